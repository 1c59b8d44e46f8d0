#pragma once

// A presence proves that a person was at the machine when a grant was written: it seals a
// payload under a key of its own, verifies such a seal later, and forgets a key. The store is
// built over one presence type; none of them holds state that changes.

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "trust/error.hpp"

namespace corvane::trust::presence {

// The terminal an owner's request came with, already checked by the daemon, and the request's
// connection, whose hang-up ends the dialogue. Neither descriptor is owned here.
struct Terminal {
  int terminal = -1;
  int connection = -1;
};

// "Corvane grant " and 32 lower-case hex digits: the one form of a key's label.
inline constexpr std::string_view label_lead = "Corvane grant ";

// The 32 hex digits of a well-formed label; none for any other text.
[[nodiscard]] std::optional<std::string_view> label_digits(std::string_view label);

template <class P>
concept Presence = requires(const P& p, std::string_view text,
                            const std::optional<Terminal>& terminal) {
  // label, reason, payload, terminal: the signature's bytes.
  { p.seal(text, text, text, terminal) } -> std::same_as<std::expected<std::string, TrustError>>;
  // label, payload, signature.
  { p.verify(text, text, text) } -> std::same_as<bool>;
  { p.forget(text) } -> std::same_as<std::expected<void, TrustError>>;
};

} // namespace corvane::trust::presence
