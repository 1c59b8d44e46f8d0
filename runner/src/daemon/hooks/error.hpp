#pragma once

// Why a step of hook answering has nothing to go on with: the session and built-in-law steps,
// and a hook gate's run (its child, its post, its answer).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "process/pool.hpp"

namespace corvane::daemon::hooks {

// None reaches the engine as such: each becomes a log line, a call without a session, a gate's
// failure or a deny ruling.
class HookError {
public:
  enum class Kind {
    HandLate,      // the hand-session call ran past its limit
    HandUnnamed,   // the cloud's answer named no session
    HandFailed,    // the cloud's text
    BuiltinFailed, // the blocking job that reads the built-in laws' ruling, its pool error
    // A gate's run.
    Io,        // a system or stream error's text: the child's start, pipes, wait or folder
    Box,       // the box's text: it cannot run the command
    NoBox,     // no box launcher is set
    Cloud,     // the cloud client's text, for a prompt gate's post
    Signalled, // the command hook was ended by a signal
    Exited,    // the command hook's exit status
    NotJson,   // the answer's JSON error
    NoOutput,  // a 2xx answer that is neither JSON nor empty
    // An HTTP gate's post.
    Address,    // the URL reader's text
    NotHttps,   //
    NoHost,     //
    NoPort,     //
    Resolver,   // the resolver's own text
    LateLookup, // host
    Unresolved, // host, the resolver's text
    NoAddress,  // host
    NotPublic,  // host
    Tls,        // the TLS settings' text
    Unanswered, // why the endpoint did not answer
    Status,     // the endpoint's status
    TooLong,    // the cap in bytes
    BrokeOff,   // the read error's text
    NotText,    // the answer is not UTF-8
  };

  [[nodiscard]] static HookError hand_late() { return {Kind::HandLate}; }
  [[nodiscard]] static HookError hand_unnamed() { return {Kind::HandUnnamed}; }
  [[nodiscard]] static HookError hand_failed(std::string text) {
    return {Kind::HandFailed, std::move(text)};
  }
  [[nodiscard]] static HookError builtin_failed(process::PoolError source) {
    HookError error(Kind::BuiltinFailed);
    error.pool_ = std::move(source);
    return error;
  }

  [[nodiscard]] static HookError io(std::string text) { return {Kind::Io, std::move(text)}; }
  [[nodiscard]] static HookError box(std::string text) { return {Kind::Box, std::move(text)}; }
  [[nodiscard]] static HookError no_box() { return {Kind::NoBox}; }
  [[nodiscard]] static HookError cloud(std::string text) { return {Kind::Cloud, std::move(text)}; }
  [[nodiscard]] static HookError signalled() { return {Kind::Signalled}; }
  [[nodiscard]] static HookError exited(std::int64_t code) { return {Kind::Exited, {}, code}; }
  [[nodiscard]] static HookError not_json(std::string json_error) {
    return {Kind::NotJson, std::move(json_error)};
  }
  [[nodiscard]] static HookError no_output() { return {Kind::NoOutput}; }

  [[nodiscard]] static HookError address(std::string text) {
    return {Kind::Address, std::move(text)};
  }
  [[nodiscard]] static HookError not_https() { return {Kind::NotHttps}; }
  [[nodiscard]] static HookError no_host() { return {Kind::NoHost}; }
  [[nodiscard]] static HookError no_port() { return {Kind::NoPort}; }
  [[nodiscard]] static HookError resolver(std::string text) {
    return {Kind::Resolver, std::move(text)};
  }
  [[nodiscard]] static HookError late_lookup(std::string host) {
    return {Kind::LateLookup, {}, 0, std::move(host)};
  }
  [[nodiscard]] static HookError unresolved(std::string host, std::string text) {
    return {Kind::Unresolved, std::move(text), 0, std::move(host)};
  }
  [[nodiscard]] static HookError no_address(std::string host) {
    return {Kind::NoAddress, {}, 0, std::move(host)};
  }
  [[nodiscard]] static HookError not_public(std::string host) {
    return {Kind::NotPublic, {}, 0, std::move(host)};
  }
  [[nodiscard]] static HookError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  [[nodiscard]] static HookError unanswered(std::string why) {
    return {Kind::Unanswered, std::move(why)};
  }
  [[nodiscard]] static HookError status(unsigned status) { return {Kind::Status, {}, status}; }
  [[nodiscard]] static HookError too_long(std::size_t cap) {
    return {Kind::TooLong, {}, static_cast<std::int64_t>(cap)};
  }
  [[nodiscard]] static HookError broke_off(std::string text) {
    return {Kind::BrokeOff, std::move(text)};
  }
  [[nodiscard]] static HookError not_text() { return {Kind::NotText}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The source's text: the cloud's, the system's, the box's or the resolver's.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The exit status, the HTTP status or the cap.
  [[nodiscard]] std::int64_t number() const noexcept { return number_; }
  [[nodiscard]] const std::string& host() const noexcept { return host_; }
  [[nodiscard]] const std::optional<process::PoolError>& pool() const noexcept { return pool_; }

  [[nodiscard]] std::string message() const;

private:
  HookError(Kind kind, std::string text = {}, std::int64_t number = 0, std::string host = {})
      : kind_(kind), text_(std::move(text)), number_(number), host_(std::move(host)) {}

  Kind kind_;
  std::string text_;
  std::int64_t number_ = 0;
  std::string host_;
  std::optional<process::PoolError> pool_;
};

} // namespace corvane::daemon::hooks
