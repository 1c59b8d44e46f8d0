#pragma once

// The one error of the file hosts: nine variants, each reaching the cloud as a refusal with a
// code, a sentence and an HTTP-like status.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/protocol.hpp"
#include "sandbox/sandbox.hpp"
#include "json/json.hpp"

namespace corvane::files {

// The most machine folders held open and file calls carried at once.
inline constexpr std::size_t hosts_limit = 64;

class FilesError {
public:
  enum class Kind { Admission, Sandbox, Library, Prepare, Refused, Ended, Busy, Crowded, Repeated };

  // The admission's own sentence: the daemon admits, and only its words travel here.
  [[nodiscard]] static FilesError admission(std::string message) {
    return {Kind::Admission, std::move(message)};
  }
  [[nodiscard]] static FilesError sandbox(const sandbox::SandboxError& error) {
    return {Kind::Sandbox, error.message()};
  }
  [[nodiscard]] static FilesError library(std::string text) {
    return {Kind::Library, std::move(text)};
  }
  [[nodiscard]] static FilesError prepare(std::string text) {
    return {Kind::Prepare, std::move(text)};
  }
  // `Prepare` of "<path>: <reason>".
  [[nodiscard]] static FilesError prepare(const std::string& path, const std::string& reason) {
    return {Kind::Prepare, path + ": " + reason};
  }
  [[nodiscard]] static FilesError refused(std::string code, std::string message,
                                          std::uint16_t status) {
    FilesError out{Kind::Refused, std::move(message)};
    out.code_ = std::move(code);
    out.status_ = status;
    return out;
  }
  [[nodiscard]] static FilesError ended() { return {Kind::Ended}; }
  [[nodiscard]] static FilesError busy() { return {Kind::Busy}; }
  [[nodiscard]] static FilesError crowded() { return {Kind::Crowded}; }
  [[nodiscard]] static FilesError repeated() { return {Kind::Repeated}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;
  // The refusal the cloud is sent.
  [[nodiscard]] cloud::protocol::FileOutcome outcome() const;

  friend bool operator==(const FilesError&, const FilesError&) = default;

private:
  FilesError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string code_;
  std::uint16_t status_ = 0;
};

// The `Refused` a host's failure object names: its code ("unknown" unless a string), message
// (empty unless a string) and status (500 unless a whole number from 400 to 599).
[[nodiscard]] FilesError refusal_of(const json::Value& failure);

} // namespace corvane::files
