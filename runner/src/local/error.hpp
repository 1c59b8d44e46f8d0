#pragma once

// The one error of the runner lock, the local sockets and their protocol.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "home/home.hpp"
#include "owner/owner.hpp"
#include "json/json.hpp"

namespace corvane::local {

using Path = std::filesystem::path;

class LocalError {
public:
  enum class Kind {
    NotRunning,     // I/O error of the connect
    AlreadyRunning, // socket path
    CannotListen,   // socket path, I/O error
    CannotLock,     // lock path, I/O error
    SocketFailed,   // I/O error
    NoAnswer,       //
    Refused,        // the refusal's text
    NoRequest,      //
    TooLarge,       //
    NotContract,    // JSON error
    PathTooLong,    // socket path
    OtherUser,      // subject text
    StillRunning,   // socket path, what the runner said
    Busy,           // count of running sessions
    HomeFailed,     // a home error
    Stopped,        // how long nothing came
    OtherBuild,     // nothing
  };

  [[nodiscard]] static LocalError not_running(owner::IoError io);
  [[nodiscard]] static LocalError already_running(Path socket);
  [[nodiscard]] static LocalError cannot_listen(Path socket, owner::IoError io);
  [[nodiscard]] static LocalError cannot_lock(Path lock, owner::IoError io);
  [[nodiscard]] static LocalError socket_failed(owner::IoError io);
  [[nodiscard]] static LocalError no_answer();
  [[nodiscard]] static LocalError refused(std::string text);
  [[nodiscard]] static LocalError no_request();
  [[nodiscard]] static LocalError too_large();
  [[nodiscard]] static LocalError not_contract(json::JsonError error);
  [[nodiscard]] static LocalError path_too_long(Path socket);
  // `subject` is the socket path on the client's side, "a caller of uid {}" on the server's.
  [[nodiscard]] static LocalError other_user(std::string subject);
  [[nodiscard]] static LocalError still_running(Path socket, std::string said);
  [[nodiscard]] static LocalError busy(std::uint64_t running);
  [[nodiscard]] static LocalError home_failed(home::HomeError error);
  // A runner that keeps its callers alive went silent for `silence`.
  [[nodiscard]] static LocalError stopped(std::chrono::nanoseconds silence);
  // The runner answers, but runs another build than the caller, which must not take its answer.
  [[nodiscard]] static LocalError other_build();

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::optional<Path>& path() const noexcept { return parts_.path; }
  [[nodiscard]] const std::optional<owner::IoError>& io() const noexcept { return parts_.io; }
  [[nodiscard]] const std::optional<json::JsonError>& json() const noexcept { return parts_.json; }
  [[nodiscard]] const std::optional<home::HomeError>& home() const noexcept { return parts_.home; }
  // The refusal's text, the subject, or what the runner said.
  [[nodiscard]] const std::string& text() const noexcept { return parts_.text; }
  [[nodiscard]] std::uint64_t running() const noexcept { return parts_.running; }
  [[nodiscard]] std::chrono::nanoseconds silence() const noexcept { return parts_.silence; }

  [[nodiscard]] std::string message() const;

private:
  struct Parts {
    std::optional<Path> path = {};
    std::optional<owner::IoError> io = {};
    std::optional<json::JsonError> json = {};
    std::optional<home::HomeError> home = {};
    std::string text = {};
    std::uint64_t running = 0;
    std::chrono::nanoseconds silence{};
  };
  LocalError(Kind kind, Parts parts) : kind_(kind), parts_(std::move(parts)) {}

  Kind kind_;
  Parts parts_;
};

} // namespace corvane::local
