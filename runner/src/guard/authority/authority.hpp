#pragma once

// Settling who has the last word on a call once the laws have ruled: the laws, nobody, a
// person in the Inbox, or the engine's own permission rules; then the session's Tools
// settings and the unattended rule.

#include <cstdint>
#include <functional>
#include <string_view>

#include "guard/laws/ruling.hpp"
#include "harness/tools.hpp"

namespace corvane::guard::authority {

using laws::Ruling;

enum class Decider : std::uint8_t { person, person_then_engine, denied, allowed, engine };

struct Settled {
  Ruling ruling;
  Decider decider = Decider::engine;

  friend bool operator==(const Settled&, const Settled&) = default;
};

// The two rulings of one judgement: A, and B with the ask laws counted too.
struct Rulings {
  Ruling a;
  Ruling b;
};

using Rule = std::function<Decider(const Ruling&)>;

// The deciding rules of the four callers.
[[nodiscard]] Rule permission_request(bool engine_decides);
[[nodiscard]] Rule before_tool(bool engine_decides, bool unruled_to_person);
[[nodiscard]] Rule code_action();
[[nodiscard]] Rule decide_prompt();

[[nodiscard]] Settled settle(Rulings rulings, const Rule& rule);
[[nodiscard]] Settled chosen(harness::Permission setting, std::string_view tool, Settled settled);
[[nodiscard]] Settled unattended(Settled settled);

} // namespace corvane::guard::authority
