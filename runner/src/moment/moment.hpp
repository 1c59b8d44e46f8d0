#pragma once

// The engine-neutral names of the points in a session at which an engine calls the hook relay.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/word.hpp"
#include "json/json.hpp"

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

inline constexpr std::pair<std::string_view, Moment> moment_words[] = {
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

// The JSON name, which is also the text form in command lines, logs and messages.
[[nodiscard]] constexpr std::string_view to_word(Moment moment) noexcept {
  return engine::word_of(moment, moment_words);
}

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
  if (const Moment* m = engine::find_word(text, moment_words))
    return *m;
  return std::unexpected(MomentError(std::string(text)));
}

// JSON: a name, or an object with exactly one member of that name whose value is null.
[[nodiscard]] inline json::Result<Moment> moment_from_json(const json::Value& v) {
  return engine::read_unit_word(v, moment_words);
}

inline void to_json(json::Value& j, Moment m) {
  j = std::string(to_word(m));
}
inline void to_json(json::Ordered& j, Moment m) {
  j = std::string(to_word(m));
}

// The hook relay's longest wait for the daemon's answer line at each moment. The waits for a
// person (before-tool, permission) outlast the Inbox ask; session-end must not hold up the
// engine's exit.
[[nodiscard]] constexpr std::chrono::nanoseconds read_timeout(Moment moment) noexcept {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  switch (moment) {
  case Moment::Prompt:
    return seconds(30);
  case Moment::BeforeTool:
  case Moment::Permission:
    return seconds(7240);
  case Moment::TurnEnd:
    return seconds(80);
  case Moment::SessionEnd:
    return milliseconds(900);
  default:
    return seconds(15);
  }
}

} // namespace corvane::moment

template <>
[[nodiscard]] inline corvane::json::Result<corvane::moment::Moment>
corvane::json::read<corvane::moment::Moment>(const corvane::json::Value& v) {
  return corvane::moment::moment_from_json(v);
}

template <> struct fmt::formatter<corvane::moment::Moment> : fmt::formatter<std::string_view> {
  auto format(corvane::moment::Moment m, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::moment::to_word(m), ctx);
  }
};
