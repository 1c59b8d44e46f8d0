/*
 * Builds the errors of the local sockets and turns each into one sentence for a person. A factory
 * pairs a kind with the parts that kind needs, and the remaining parts keep their empty or zero
 * defaults. The constructor is private, so fresh errors come from these factories, and message()
 * can pick its wording by kind alone. A new kind needs an enumerator, a factory and a case in
 * message().
 */
#include "local/error.hpp"

#include <fmt/format.h>

#include "text/text.hpp"

namespace corvane::local {

// Only the I/O part is named in the braces, so path(), json() and home() stay empty for this kind.
// Arguments are taken by value and moved in, which spares a second copy.
LocalError LocalError::not_running(owner::IoError io) {
  return {Kind::NotRunning, {.io = std::move(io)}};
}
LocalError LocalError::already_running(Path socket) {
  return {Kind::AlreadyRunning, {.path = std::move(socket)}};
}
LocalError LocalError::cannot_listen(Path socket, owner::IoError io) {
  return {Kind::CannotListen, {.path = std::move(socket), .io = std::move(io)}};
}
LocalError LocalError::cannot_lock(Path lock, owner::IoError io) {
  return {Kind::CannotLock, {.path = std::move(lock), .io = std::move(io)}};
}
LocalError LocalError::socket_failed(owner::IoError io) {
  return {Kind::SocketFailed, {.io = std::move(io)}};
}
LocalError LocalError::no_answer() {
  return {Kind::NoAnswer, {}};
}
LocalError LocalError::refused(std::string text) {
  return {Kind::Refused, {.text = std::move(text)}};
}
LocalError LocalError::no_request() {
  return {Kind::NoRequest, {}};
}
LocalError LocalError::too_large() {
  return {Kind::TooLarge, {}};
}
LocalError LocalError::not_contract(json::JsonError error) {
  return {Kind::NotContract, {.json = std::move(error)}};
}
LocalError LocalError::path_too_long(Path socket) {
  return {Kind::PathTooLong, {.path = std::move(socket)}};
}
// The subject goes into the same text part that holds a refusal's words or what a still running
// runner said, so the meaning of text() depends on the kind.
LocalError LocalError::other_user(std::string subject) {
  return {Kind::OtherUser, {.text = std::move(subject)}};
}
LocalError LocalError::still_running(Path socket, std::string said) {
  return {Kind::StillRunning, {.path = std::move(socket), .text = std::move(said)}};
}
LocalError LocalError::busy(std::uint64_t running) {
  return {Kind::Busy, {.running = running}};
}
LocalError LocalError::home_failed(home::HomeError error) {
  return {Kind::HomeFailed, {.home = std::move(error)}};
}
LocalError LocalError::stopped(std::chrono::nanoseconds silence) {
  return {Kind::Stopped, {.silence = silence}};
}
LocalError LocalError::other_build() {
  return {Kind::OtherBuild, {}};
}

// The path and I/O texts are prepared first because several cases share them; an unset part
// becomes an empty string, so no empty optional is read. For example, busy(2) gives "the Corvane
// runner is busy with 2 running sessions".
std::string LocalError::message() const {
  const std::string path = parts_.path ? parts_.path->string() : std::string();
  const std::string io = parts_.io ? parts_.io->message() : std::string();
  switch (kind_) {
  case Kind::NotRunning:
    return fmt::format("the Corvane runner is not running on this machine ({})", io);
  case Kind::AlreadyRunning:
    return fmt::format("a Corvane runner already answers on {}", path);
  case Kind::CannotListen:
    return fmt::format("cannot listen on {}: {}", path, io);
  case Kind::CannotLock:
    return fmt::format("cannot take the runner's lock {}: {}", path, io);
  case Kind::SocketFailed:
    return fmt::format("the local socket failed: {}", io);
  case Kind::NoAnswer:
    return "the runner closed the local socket without an answer";
  case Kind::Refused:
    return fmt::format("the runner refused: {}", parts_.text);
  case Kind::NoRequest:
    return "a local caller sent no request in time";
  case Kind::TooLarge:
    return "a local message is larger than the runner reads";
  case Kind::NotContract:
    return fmt::format("a local message is not the contract's JSON: {}",
                       parts_.json ? parts_.json->message() : std::string());
  case Kind::PathTooLong:
    return fmt::format("the socket path {} is longer than this system allows", path);
  case Kind::OtherUser:
    return fmt::format("{} is served by another user, so Corvane does not talk to it", parts_.text);
  case Kind::StillRunning:
    return fmt::format("a Corvane runner still answers on {} and did not stop when asked ({}): "
                       "stop it, then try again",
                       path, parts_.text);
  case Kind::Busy:
    return fmt::format("the Corvane runner is busy with {} running sessions", parts_.running);
  case Kind::HomeFailed:
    return parts_.home ? parts_.home->message() : std::string();
  case Kind::Stopped:
    return fmt::format("the runner stopped answering: nothing came for {}",
                       text::duration(parts_.silence));
  case Kind::OtherBuild:
    return "Corvane on this machine runs another build: restart it with `systemctl --user "
           "restart corvane`";
  }
  // Every listed kind returns above. Without a default case, a compiler's switch warning can point
  // out a new kind that has no sentence yet.
  return {};
}

} // namespace corvane::local
