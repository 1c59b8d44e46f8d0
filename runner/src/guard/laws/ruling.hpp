#pragma once

// What the laws say about one call, why a call cannot be read, and the one order of strictness
// by which two rulings meet.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"

namespace corvane::guard::laws {

struct Ruling {
  // In this order; the rank is a separate order (none, allow, ask, deny).
  enum class Kind : std::uint8_t { None, Deny, Ask, Allow };

  Kind kind = Kind::None;
  std::string law;
  std::string message;

  [[nodiscard]] static Ruling none() { return {}; }
  [[nodiscard]] static Ruling deny(std::string law, std::string message) {
    return {Kind::Deny, std::move(law), std::move(message)};
  }
  [[nodiscard]] static Ruling ask(std::string law, std::string message) {
    return {Kind::Ask, std::move(law), std::move(message)};
  }
  [[nodiscard]] static Ruling allow(std::string law, std::string message) {
    return {Kind::Allow, std::move(law), std::move(message)};
  }

  [[nodiscard]] int rank() const noexcept;
  [[nodiscard]] bool is(Kind k) const noexcept { return kind == k; }

  friend bool operator==(const Ruling&, const Ruling&) = default;
};

// "none", "deny", "ask" or "allow".
[[nodiscard]] std::string_view to_word(Ruling::Kind kind) noexcept;

// The stricter of the two by rank; `a` on a tie.
[[nodiscard]] Ruling strictest(Ruling a, Ruling b);

// One reason a call cannot be read, and the kind of law calls it stops (run or write).
struct Unread {
  std::string message;
  engine::ToolKind kind = engine::ToolKind::Run;

  friend bool operator==(const Unread&, const Unread&) = default;
};

using Unreads = std::vector<Unread>;

// The laws the runner holds itself, and their fixed messages.
namespace own {
inline constexpr std::string_view cli_places = "corvane_cli_places";
inline constexpr std::string_view trust = "corvane_trust";
inline constexpr std::string_view guard_files = "corvane_guard_files";
inline constexpr std::string_view read_only = "corvane_read_only";
inline constexpr std::string_view plan_stays = "corvane_plan_stays";
inline constexpr std::string_view cli_bookkeeping = "corvane_cli_bookkeeping";
inline constexpr std::string_view tool_asks = "corvane_tool_asks";
inline constexpr std::string_view tool_off = "corvane_tool_off";
inline constexpr std::string_view unattended = "corvane_unattended";
inline constexpr std::string_view cli_asks = "corvane_cli_asks";
inline constexpr std::string_view unlawed_change = "corvane_unlawed_change";
inline constexpr std::string_view unlawed_shell = "corvane_unlawed_shell";

inline constexpr std::string_view cli_places_message =
    "Corvane never lets a tool reach a coding CLI's credentials, transcripts or sessions.";
inline constexpr std::string_view trust_message =
    "Only the user, in a terminal, decides what Corvane runs and pairs on this machine.";
inline constexpr std::string_view guard_files_message =
    "Corvane never lets a tool change its own home, a repository's git or agent settings, or a "
    "shell's startup files.";
inline constexpr std::string_view read_only_message =
    "This run is read-only, so Corvane lets it read and never change files or anything else.";
inline constexpr std::string_view plan_stays_message =
    "On your machine a Plan run stays read-only to its end. Approve the plan, then send your "
    "next message in Ask or Accept edits.";
inline constexpr std::string_view cli_bookkeeping_message =
    "This tool only keeps the CLI's own books, so Corvane never asks before it.";
inline constexpr std::string_view tool_asks_message =
    "Your Tools settings ask before this tool: answer it in the session.";
// Follows the tool name.
inline constexpr std::string_view tool_off_message =
    " is Off in your Tools settings, so Corvane does not run it: carry on without it, or say "
    "what it needed.";
inline constexpr std::string_view unattended_message =
    "This run is unattended, so nobody can approve this call and Corvane denies it: carry on "
    "without it, or say what it needed.";
inline constexpr std::string_view cli_asks_message =
    "The CLI asks before this tool: answer it in the session.";
inline constexpr std::string_view unlawed_change_message =
    "No law allows this change: answer it in the session.";
inline constexpr std::string_view unlawed_shell_message =
    "No law allows this command: answer it in the session.";
} // namespace own

} // namespace corvane::guard::laws
