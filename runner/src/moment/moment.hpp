#pragma once

// The engine-neutral names of the points in a session at which an engine calls the hook relay.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "text/words.hpp"

namespace corvane::moment {

// Declaration order is the sort order of moment-keyed maps and the order of `all_moments`.
enum class Moment : std::uint8_t {
  SessionStart, // a session starts
  Prompt,       // a prompt is submitted
  BeforeTool,   // a tool call is about to run
  AfterTool,    // a tool call has run (for Claude Code also when it failed)
  Permission,   // the engine asks permission for a call
  TurnEnd,      // the engine ends its turn (for Claude Code also when the turn failed)
  Agent,        // a subagent starts or stops
  Compact,      // the conversation is compacted
  SessionEnd,   // a session ends
  Notify,       // the engine notifies the user (Claude Code only)
  Other,        // every other hook event an engine has
};

inline constexpr std::array<Moment, 11> all_moments = {
    Moment::SessionStart, Moment::Prompt,  Moment::BeforeTool, Moment::AfterTool,
    Moment::Permission,   Moment::TurnEnd, Moment::Agent,      Moment::Compact,
    Moment::SessionEnd,   Moment::Notify,  Moment::Other,
};

// The JSON name, which is also the text form in command lines, logs and messages.
inline constexpr text::Word<Moment> moment_words[] = {
    {"session-start", Moment::SessionStart},
    {"prompt", Moment::Prompt},
    {"before-tool", Moment::BeforeTool},
    {"after-tool", Moment::AfterTool},
    {"permission", Moment::Permission},
    {"turn-end", Moment::TurnEnd},
    {"agent", Moment::Agent},
    {"compact", Moment::Compact},
    {"session-end", Moment::SessionEnd},
    {"notify", Moment::Notify},
    {"other", Moment::Other},
};
// JSON also takes the word's unit-variant form.
constexpr text::Words<Moment> enum_words(Moment) noexcept {
  return {moment_words, text::UnitForm::Null};
}

using text::to_word;

// A word that names no moment. It keeps the given text exactly: no trimming, no case change.
class MomentError {
public:
  enum class Kind {
    Unknown, // carries the text
  };

  explicit MomentError(std::string text) : text_(std::move(text)) {}

  [[nodiscard]] Kind kind() const noexcept { return Kind::Unknown; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // "Corvane knows no moment named {}"
  [[nodiscard]] std::string message() const {
    return fmt::format("Corvane knows no moment named {}", text_);
  }

private:
  std::string text_;
};

// The positional word of `corvane hook`: exactly one of the eleven names, case-sensitive.
[[nodiscard]] inline std::expected<Moment, MomentError> parse_moment(std::string_view text) {
  if (const auto m = corvane::text::from_word<Moment>(text))
    return *m;
  return std::unexpected(MomentError(std::string(text)));
}

} // namespace corvane::moment
