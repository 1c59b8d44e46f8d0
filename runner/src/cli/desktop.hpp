#pragma once

// The command words of `corvane desktop ask`.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "text/words.hpp"

namespace corvane::cli::desktop {

enum class Asked : std::uint8_t {
  Pending,
  Approve,
  Decline,
  Roots,
  Trees,
  AddRoot,
  RemoveRoot,
  Remove,
  Sandbox,
  InstallSandbox,
};

inline constexpr text::Word<Asked> asked_words[] = {
    {"pending", Asked::Pending},
    {"approve", Asked::Approve},
    {"decline", Asked::Decline},
    {"roots", Asked::Roots},
    {"trees", Asked::Trees},
    {"add-root", Asked::AddRoot},
    {"remove-root", Asked::RemoveRoot},
    {"remove", Asked::Remove},
    {"sandbox", Asked::Sandbox},
    {"install-sandbox", Asked::InstallSandbox},
};
constexpr text::Words<Asked> enum_words(Asked) noexcept {
  return {asked_words};
}

// Exact and case-sensitive; none for every other word.
[[nodiscard]] constexpr std::optional<Asked> named(std::string_view word) noexcept {
  return text::from_word<Asked>(word);
}

} // namespace corvane::cli::desktop
