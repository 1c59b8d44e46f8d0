/*
 * Turns the two error classes into the sentences the owner reads, by switching on the stored kind
 * and filling in the stored text. A TrustError of kind Layer has no words of its own and hands
 * over to the LayerError it carries. Neither switch has a default, so a compiler that warns about
 * unhandled enumerators can point at a kind added without a sentence. Such a kind would otherwise
 * fall through to the empty string at the end.
 */
#include "trust/error.hpp"

#include <fmt/format.h>

namespace corvane::trust {

std::string LayerError::message() const {
  switch (kind_) {
  case Kind::NotPlain:
    return fmt::format("{} is not a plain .codex folder, and Corvane never lets Codex load it",
                       path_);
  case Kind::TooLarge:
    return fmt::format("the Codex layer at {} is too large for Corvane to pin", path_);
  case Kind::OwnPlace:
    return fmt::format(
        "{} is a Codex, Claude, agents or Corvane place of this user, never a project layer",
        path_);
  case Kind::Credential:
    return fmt::format("{} holds a CLI credential, so Corvane never reads it as a layer", path_);
  // The one layer kind that prints reason_. The factories of the other kinds leave it empty.
  case Kind::Unreadable:
    return fmt::format("cannot read the Codex layer at {}: {}", path_, reason_);
  }
  return {};
}

std::string TrustError::message() const {
  switch (kind_) {
  case Kind::NoPending:
    return fmt::format(
        "no pending harness resource has the pin {}: run `corvane approve` to list them", text_);
  // text_ is the pin after trimming and lower-casing, so it can differ from what the owner typed.
  case Kind::Ambiguous:
    return fmt::format("the pin {} names more than one pending resource: give more of it", text_);
  case Kind::NotListed:
    return fmt::format("the pin {} was not in the last list of pending resources: run `corvane "
                       "approve` to list them again",
                       text_);
  // Also the answer for text of the right length that is not hex. The limits come from the
  // constants Grants::chosen checks against, so sentence and check change together: now it reads
  // "a pin is 16 to 64 hex characters".
  case Kind::PinLength:
    return fmt::format("a pin is {} to {} hex characters", typed_pin_min, typed_pin_max);
  case Kind::NotFolder:
    return fmt::format("{} is not a folder on this machine", text_);
  case Kind::TooWide:
    return fmt::format("{} is the whole disk, the user's home or a folder above it, which is "
                       "never a root: register a project folder",
                       text_);
  case Kind::HoldsKept:
    return fmt::format("{} holds or sits in a place the runner keeps from every run (its own "
                       "home, a toolchain, a secret or the `corvane` command), which is never a "
                       "root: register a project folder",
                       text_);
  case Kind::KeptUnknown:
    return fmt::format(
        "Corvane grants no root while it cannot name every place a root must never hold: {}",
        text_);
  case Kind::NoPresence:
    return "this machine cannot confirm that you are present: approve in the Corvane app";
  case Kind::PresenceFailed:
    return fmt::format("this machine could not confirm that you are present: {}", text_);
  // The kinds with a fixed sentence ignore text_, even when the constructor was given one.
  case Kind::Declined:
    return "the approval was declined";
  case Kind::Busy:
    return "another approval is waiting for you: finish it first";
  case Kind::Cooling:
    return "an approval was just declined: wait a moment before asking again";
  case Kind::NeedsRoot:
    return fmt::format("a grant on this machine needs root: run `{}` in your own terminal", text_);
  case Kind::Store:
    return fmt::format("the grants on this machine cannot be read or written: {}", text_);
  case Kind::RootOnly:
    return "a grant on this machine needs root: run it with sudo in your own terminal";
  case Kind::NoSudoUser:
    return "a grant is written for the user who ran sudo or pkexec, and none is named";
  case Kind::RootHelper:
    return "a grant on this machine is written by `corvane grant`, the helper that runs as root";
  case Kind::TypeToConfirm:
    return "a grant is confirmed by typing in your own terminal, so nothing was written";
  case Kind::NotConfirmed:
    return "the grant was not confirmed, so nothing was written";
  // Only the converting constructor fills layer_. The explicit one accepts Kind::Layer too and
  // leaves it unset, so the test keeps an empty optional from being dereferenced.
  case Kind::Layer:
    return layer_ ? layer_->message() : std::string{};
  }
  return {};
}

} // namespace corvane::trust
