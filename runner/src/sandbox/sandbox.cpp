/*
 * Turns a refusal to box into the text a user reads, and supplies the launcher that refuses
 * everything. A SandboxError holds a kind and a list of texts, and message places those texts by
 * position, so whoever builds the error must give them in the order its kind expects. NoBox
 * answers both command and ready with the one reason it was made with.
 */
#include "sandbox/sandbox.hpp"

#include <fmt/format.h>

namespace corvane::sandbox {

namespace {

// A position past the end gives a shared empty string, so an error built with too few texts still
// yields a message. The string is static because the function returns a reference, which must
// outlive the call.
const std::string& text_at(const std::vector<std::string>& texts, std::size_t at) {
  static const std::string none;
  return at < texts.size() ? texts[at] : none;
}

} // namespace

// The reference points into this error's own texts, so it must not be kept longer than the error.
const std::string& SandboxError::reason() const noexcept {
  return text_at(texts_, 0);
}

// This rests on the order of the enum: OutsideBox to Unplannable give true, while HookReplaceable,
// HookOtherBuild and RuntimeVersion give false. A new kind with one text has to be declared before
// HookReplaceable, and moving that entry changes the answer for others.
bool SandboxError::single() const noexcept {
  return static_cast<int>(kind_) < static_cast<int>(Kind::HookReplaceable);
}

std::string SandboxError::message() const {
  const auto& a = text_at(texts_, 0);
  const auto& b = text_at(texts_, 1);
  const auto& c = text_at(texts_, 2);
  // There is no default case, so a compiler that warns about incomplete enum switches can point
  // out a kind without a message.
  switch (kind_) {
  case Kind::OutsideBox:
    return fmt::format("Corvane runs nothing outside its box, and {}", a);
  case Kind::Unprepared:
    return fmt::format("cannot prepare the box: {}", a);
  case Kind::NestingFails:
    return fmt::format("Corvane starts no run whose CLI cannot box its own tools inside Corvane's "
                       "box, and on this machine a box inside the box fails: {}",
                       a);
  case Kind::Unguarded:
    return fmt::format(
        "Corvane starts no run while it cannot name every place a run must never write: {}", a);
  case Kind::FilterFails:
    return fmt::format("Corvane runs no command of its own engine outside the filter that keeps "
                       "it to the proxy, and on this machine that filter does not start: {}",
                       a);
  case Kind::HostNotPublic:
    return fmt::format("a boxed command reaches only a public host name, and {} is none", a);
  case Kind::WriteRefused:
    return fmt::format("a boxed command writes only an existing folder outside the home's own "
                       "and the runner's places, and {} is none",
                       a);
  case Kind::PathNotPlain:
    return fmt::format(
        "a boxed command is kept from or hidden only a plain absolute path, and {} is none", a);
  case Kind::ReadRefused:
    return fmt::format(
        "a boxed server reads only an existing regular file named by its real absolute path or "
        "one under ~/, reached through no link and no folder a run can change, outside the "
        "home's own and the runner's places, and {} is not one: name the server's data file in "
        "its reads, and a socket in its connects",
        a);
  case Kind::ConnectRefused:
    return fmt::format(
        "a boxed server connects only to an existing unix socket named by its real absolute "
        "path or one under ~/, reached through no link and no folder a run can change, outside "
        "the home's own and the runner's places, and {} is not one: name the server's socket in "
        "its connects, and a file in its reads",
        a);
  case Kind::KnownSocket:
    return fmt::format(
        "{} is one of the known sockets of the user's session bus, systemd, a container engine, "
        "the gpg agent, the keyring or the ssh agent the runner's SSH_AUTH_SOCK names, any of "
        "which acts as the user outside the box, so no boxed server may connect to it",
        a);
  case Kind::HookHidden:
    return fmt::format(
        "the hooks of a driven run call {}, which the box hides from the CLI it runs, so every "
        "session would fail at its end: install Corvane with its installer, which places it "
        "where the box reads it, and start it from there",
        a);
  case Kind::HookUnloadable:
    return fmt::format("Corvane starts no run whose box keeps the program its hooks call from "
                       "loading, so no law could check the run's calls, and {}",
                       a);
  case Kind::Unplannable:
    return fmt::format("Corvane starts no run it cannot plan its box for whole: {}", a);
  case Kind::HookReplaceable:
    return fmt::format(
        "the hooks of a driven run call {}, and {}, so a run could replace the program that "
        "guards it: {}",
        a, b, c);
  // The texts are the hook program, the running program's path and the fix, the order in which
  // hooks_reach fills them. The version comes from the constant, not from the error.
  case Kind::HookOtherBuild:
    return fmt::format("the hooks of a driven run call {}, which is another build than the "
                       "Corvane {} running from {}, so every hook would judge a run by an older "
                       "or newer law: {}",
                       a, runner_version, b, c);
  // Only the path and the version found come from the error; the expected version and the package
  // come from constants, so the advice follows known_version when that changes.
  case Kind::RuntimeVersion:
    return fmt::format("the sandbox runtime {} is version {}, and Corvane knows what srt mounts "
                       "only at version {}: run `sudo npm install --global {}@{}`",
                       a, b, known_version, package_name, known_version);
  }
  // Reached only with a kind value outside the enum, which then shows its first text alone.
  return a;
}

// All arguments are ignored and nothing is started. The reason is copied, not moved, so each later
// call gives the same error.
std::expected<process::AsyncCommand, SandboxError>
NoBox::command(const Policy&, std::string, std::vector<std::string>, Variables) const {
  return std::unexpected(SandboxError::outside_box(reason_));
}

// Gives the same error as command, so a caller that asks here first learns the reason without
// putting a command together.
std::expected<void, SandboxError> NoBox::ready() const {
  return std::unexpected(SandboxError::outside_box(reason_));
}

} // namespace corvane::sandbox
