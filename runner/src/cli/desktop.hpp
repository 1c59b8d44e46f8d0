#pragma once

// The desktop app's commands: `desktop host`, which hosts the runner as the app's child until the
// app closes its standard input, and `desktop ask <command>`, which answers one question of the
// app as one JSON line. Both use the default home only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/error.hpp"
#include "text/words.hpp"
#include "json/json.hpp"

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

// The most an ask reads from standard input.
inline constexpr std::size_t ask_limit = 65'536;

// The JSON object the app writes for an ask. Any other member, or one named twice, is refused.
struct Input {
  std::optional<std::string> pin;
  std::optional<std::string> folder;

  [[nodiscard]] static json::Result<Input> from_json(const json::Value& v);
  bool operator==(const Input&) const = default;
};

// `desktop host` on the calling thread: the exit status.
[[nodiscard]] int host();

// `desktop ask <word>`, its input read from `in` and its answer printed as one JSON line.
[[nodiscard]] std::expected<void, CliError> ask(Asked word, int in);

} // namespace corvane::cli::desktop
