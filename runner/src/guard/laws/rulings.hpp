#pragma once

// What the account's laws answer for one tool call or prompt: the two rulings and the notes
// of the warn and log laws it broke, and the early ruling of a call that cannot be read.

#include <span>
#include <string>
#include <vector>

#include "guard/laws/account.hpp"
#include "guard/laws/ruling.hpp"
#include "moment/moment.hpp"

namespace corvane::guard::laws {

struct LawNote {
  std::string resource_id;
  std::string name;
  std::string message;
  Enforcement enforcement = Enforcement::Warn;

  friend bool operator==(const LawNote&, const LawNote&) = default;
};

// Ruling A counts the asking laws of changing kinds only when asked to; ruling B counts every
// asking law.
struct Rulings {
  Ruling a;
  Ruling b;
  std::vector<LawNote> notes;

  friend bool operator==(const Rulings&, const Rulings&) = default;
};

inline constexpr std::string_view unreadable_law_denial =
    "A Corvane law could not be read on this machine, so the tool is denied.";
inline constexpr std::string_view unjudged_law_denial =
    "Corvane could not judge this call against its laws, so the tool is denied.";
inline constexpr std::string_view unreadable_law_note =
    "A Corvane law could not be read on this machine.";

// For the account's laws, before-tool and permission stand for each other.
[[nodiscard]] bool watches(const SpecLaw& law, moment::Moment moment);
// Whether the law takes part in a ruling folded with the flag `asks_too`.
[[nodiscard]] bool counts(const SpecLaw& law, bool asks_too, moment::Moment moment);

// The deny of the first law, reason by reason, that would judge a call it cannot read; none
// when no law would or the call reads.
[[nodiscard]] Ruling unjudged_by(std::span<const SpecLaw> laws, const std::vector<bool>& binding,
                                 std::span<const Unread> unread, bool asks_too,
                                 moment::Moment moment);

} // namespace corvane::guard::laws
