/*
 * Maps what the laws ruled to whoever decides the call. Each factory returns a rule that depends
 * only on the ruling's kind and the flags it captured; settle applies such a rule to a pair of
 * rulings, and chosen and unattended adjust the outcome. Run unattended after chosen, because the
 * Ask setting can turn an allowed call into one that waits for a person.
 */
#include "guard/authority/authority.hpp"

#include <string>

namespace corvane::guard::authority {

namespace {
using Kind = Ruling::Kind;
} // namespace

Rule permission_request(bool engine_decides) {
  return [engine_decides](const Ruling& r) {
    switch (r.kind) {
    case Kind::Deny:
      return Decider::denied;
    case Kind::Ask:
    case Kind::None:
      return engine_decides ? Decider::engine : Decider::person;
    case Kind::Allow:
      return engine_decides ? Decider::engine : Decider::allowed;
    }
    // Reached only by a kind outside the enumerators, which is denied rather than let through.
    return Decider::denied;
  };
}

Rule before_tool(bool engine_decides, bool unruled_to_person) {
  return [engine_decides, unruled_to_person](const Ruling& r) {
    switch (r.kind) {
    case Kind::Deny:
      return Decider::denied;
    case Kind::Ask:
      return engine_decides ? Decider::person_then_engine : Decider::person;
    case Kind::Allow:
      return engine_decides ? Decider::engine : Decider::allowed;
    case Kind::None:
      // Only false for engine_decides with true for unruled_to_person gives person; the other
      // three combinations leave the call to the engine.
      return engine_decides || !unruled_to_person ? Decider::engine : Decider::person;
    }
    return Decider::denied;
  };
}

Rule code_action() {
  return [](const Ruling& r) {
    switch (r.kind) {
    case Kind::Deny:
      return Decider::denied;
    case Kind::Allow:
      return Decider::allowed;
    case Kind::Ask:
    case Kind::None:
      return Decider::person;
    }
    return Decider::denied;
  };
}

Rule decide_prompt() {
  return [](const Ruling& r) {
    switch (r.kind) {
    case Kind::Deny:
    // This caller has no step for a person, so an ask is a denial.
    case Kind::Ask:
      return Decider::denied;
    case Kind::Allow:
    case Kind::None:
      return Decider::engine;
    }
    return Decider::denied;
  };
}

Settled settle(Rulings rulings, const Rule& rule) {
  // Read before the move below empties A. When A alone already goes to a person, that stands
  // whatever B adds; person_then_engine does not count here, so the rule is then applied to the
  // kept ruling.
  const bool a_to_person = rule(rulings.a) == Decider::person;
  Ruling kept = laws::strictest(std::move(rulings.a), std::move(rulings.b));
  const Decider decider = a_to_person ? Decider::person : rule(kept);
  return {std::move(kept), decider};
}

Settled chosen(harness::Permission setting, std::string_view tool, Settled settled) {
  // A denial is final and keeps its own law and message, even when the tool is off.
  if (settled.decider == Decider::denied)
    return settled;
  switch (setting) {
  case harness::Permission::On:
    // On waives only the question no law asked: a call sent to a person by an Ask ruling still
    // waits.
    if ((settled.decider == Decider::person || settled.decider == Decider::person_then_engine) &&
        settled.ruling.is(Kind::None))
      settled.decider = Decider::allowed;
    return settled;
  case harness::Permission::Ask:
    if (settled.decider != Decider::allowed && settled.decider != Decider::engine)
      return settled;
    // An Ask or Deny ruling already carries its reason and is kept; an Allow or None is replaced,
    // so the person sees that the setting asked.
    if (!settled.ruling.is(Kind::Deny) && !settled.ruling.is(Kind::Ask))
      settled.ruling = Ruling::ask(std::string(laws::own::tool_asks),
                                   std::string(laws::own::tool_asks_message));
    settled.decider = Decider::person;
    return settled;
  case harness::Permission::Off:
    return {Ruling::deny(std::string(laws::own::tool_off),
                         std::string(tool) + std::string(laws::own::tool_off_message)),
            Decider::denied};
  }
  return settled;
}

Settled unattended(Settled settled) {
  if (settled.decider != Decider::person)
    return settled;
  // The law that sent the call to a person stays named in the denial, and the unattended law
  // stands in only when there is none. The message is replaced either way.
  std::string law = settled.ruling.law.empty() ? std::string(laws::own::unattended)
                                               : std::move(settled.ruling.law);
  return {Ruling::deny(std::move(law), std::string(laws::own::unattended_message)),
          Decider::denied};
}

} // namespace corvane::guard::authority
