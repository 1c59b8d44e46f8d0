/*
 * Builds the errors of a turn and words them for the user. Each factory keeps a kind and at most
 * two texts, and `message` sets these into the kind's sentence when asked. The order of the two
 * texts is thus an agreement between a factory and its case in `message`: change one and the other
 * must follow. An admission error is also kept whole beside its text, for callers that need more
 * than the sentence.
 */
#include "run/error.hpp"

#include <fmt/format.h>

#include "run/checkpoint/error.hpp"

namespace corvane::run {

namespace {

// Every engine but Codex gets "claude".
std::string program_of(engine::Engine engine) {
  return engine == engine::Engine::Codex ? "codex" : "claude";
}

} // namespace

RunError RunError::admission(admission::AdmissionError error) {
  // The text is read before the error is moved from on the next line; the other way round it could
  // be lost.
  RunError made(Kind::Admission, error.message(), {});
  made.admission_ = std::move(error);
  return made;
}
RunError RunError::missing(engine::Engine engine) {
  return {Kind::Missing, program_of(engine), {}};
}
RunError RunError::too_old(std::optional<std::string> found, std::string required) {
  return {Kind::TooOld, found ? std::move(*found) : std::string("of an unreadable version"),
          std::move(required)};
}
RunError RunError::package(std::string message) {
  return {Kind::Package, std::move(message), {}};
}
RunError RunError::no_native(engine::Engine engine) {
  // Holds the engine's word, not the program name that `missing` stores; the message puts it
  // before "session id".
  return {Kind::NoNative, std::string(engine::to_word(engine)), {}};
}
RunError RunError::untrusted() {
  return {Kind::Untrusted, {}, {}};
}
RunError RunError::unreachable(std::string problem) {
  return {Kind::Unreachable, std::move(problem), {}};
}
RunError RunError::start(std::string program, std::error_code error) {
  // Only the code's text is kept, so callers cannot compare the error code later. The message
  // joins both texts, as in "cannot start codex: No such file or directory".
  return {Kind::Start, std::move(program), error.message()};
}
RunError RunError::process(std::error_code error) {
  return {Kind::Process, error.message(), {}};
}
RunError RunError::interrupted(std::string failure) {
  return {Kind::Interrupted, std::move(failure), {}};
}
RunError RunError::sandbox(std::string message) {
  return {Kind::Sandbox, std::move(message), {}};
}
RunError RunError::unheard(std::string reason) {
  // The reason lands in mid-sentence, between "from inside its box" and a comma, so it must read
  // on from there without a full stop.
  return {Kind::Unheard, std::move(reason), {}};
}
RunError RunError::unboxable(std::string text) {
  // The text finishes a sentence after "and", so it must be a clause of its own, such as "this
  // machine has no box".
  return {Kind::Unboxable, std::move(text), {}};
}
RunError RunError::unapproved(std::string layer) {
  return {Kind::Unapproved, std::move(layer), {}};
}
RunError RunError::layer(std::string message) {
  return {Kind::Layer, std::move(message), {}};
}
RunError RunError::checkpoint(const checkpoint::CheckpointError& error) {
  // The text is taken out here, so the checkpoint error need not outlive the call. The header only
  // declares its type; this file includes the full one.
  return {Kind::Checkpoint, error.message(), {}};
}
RunError RunError::image(std::string message) {
  return {Kind::Image, std::move(message), {}};
}
RunError RunError::home(std::string error) {
  return {Kind::Home, std::move(error), {}};
}

RunError RunError::crowded(std::size_t bound, bool of_session) {
  // An empty second text means the bound is the machine's: 4 reads "4 runs on this machine already
  // wait", or "4 runs of this session already wait" when it is the session's.
  return {Kind::Crowded, std::to_string(bound), of_session ? "of this session" : ""};
}

std::string RunError::message() const {
  // There is no default case: a kind added without its own case would leave the switch and get the
  // draining text below.
  switch (kind_) {
  case Kind::Admission:
  case Kind::Package:
  case Kind::Layer:
  case Kind::Sandbox:
  case Kind::Checkpoint:
  case Kind::Image:
    // Of the kinds grouped here only `Package` gets a lead-in; the others return the carried
    // message as it is.
    if (kind_ == Kind::Package)
      return fmt::format("Corvane cannot guard this run: {}", first_);
    return first_;
  case Kind::Missing:
    return fmt::format("{} is not installed on this machine", first_);
  case Kind::TooOld:
    return fmt::format("Claude Code {} cannot keep a tool from Corvane here; update to {} or later",
                       first_, second_);
  case Kind::NoNative:
    return fmt::format("cannot resume or fork: Corvane has no {} session id for this session",
                       first_);
  case Kind::Untrusted:
    return "Corvane's Codex hooks are not trusted yet, so its laws would not run: trust them "
           "once in Codex (`/hooks`) and start the run again";
  case Kind::Unreachable:
    return fmt::format("Corvane's Claude Code hooks would not reach this machine's runner ({}), "
                       "so its laws would not run: open Corvane again and start the run again",
                       first_);
  case Kind::Start:
    return fmt::format("cannot start {}: {}", first_, second_);
  case Kind::Process:
    return fmt::format("the run's process failed: {}", first_);
  case Kind::Interrupted:
    return fmt::format("the run was interrupted inside the runner: {}", first_);
  case Kind::Unheard:
    return fmt::format("Corvane stopped the run because its hooks did not reach the runner from "
                       "inside its box {}, so no law could check its calls: open Corvane again "
                       "and start the run again",
                       first_);
  case Kind::Unboxable:
    return fmt::format("Corvane starts no run where the CLI cannot box its own tools, and {}",
                       first_);
  case Kind::Unapproved:
    // The layer is used twice, once to name it and once inside the command the user is to run.
    return fmt::format("the Codex project layer {} is not approved on this machine: read it, "
                       "then run `corvane approve --layer {}` in your own terminal",
                       first_, first_);
  case Kind::Home:
    return fmt::format("Corvane cannot lay out this session's own home: {}", first_);
  case Kind::Updating:
    return "the Corvane runner is stopping to install an update: start the run again once it is "
           "back";
  case Kind::Crowded:
    return fmt::format("{} runs {} already wait for their turn: start the run again once one "
                       "has ended",
                       first_, second_.empty() ? "on this machine" : second_);
  // Leaves the switch for the closing return, which also gives the function a value on every path.
  case Kind::Draining:
    break;
  }
  return "the Corvane runner is stopping and lets its running sessions end first: start the run "
         "again once it is back";
}

} // namespace corvane::run
