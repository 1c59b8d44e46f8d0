/*
 * Decides which account laws take part at a moment, and denies an unreadable call on behalf of the
 * first bound law that would have judged it.
 */
#include "guard/laws/rulings.hpp"

#include <algorithm>

#include "guard/laws/laws.hpp"

namespace corvane::guard::laws {

using moment::Moment;

bool watches(const SpecLaw& law, Moment moment) {
  auto holds = [&](Moment m) {
    return std::find(law.moments.begin(), law.moments.end(), m) != law.moments.end();
  };
  if (holds(moment))
    return true;
  // A law listing only Permission is also watched at BeforeTool, and the reverse; other moments
  // need an exact match.
  const bool tool_moment = moment == Moment::BeforeTool || moment == Moment::Permission;
  return tool_moment && (holds(Moment::BeforeTool) || holds(Moment::Permission));
}

bool counts(const SpecLaw& law, bool asks_too, Moment moment) {
  switch (law.enforcement) {
  case Enforcement::Block:
    return true;
  case Enforcement::Ask: {
    if (asks_too || moment == Moment::Prompt)
      return true;
    using engine::ToolKind;
    // Without `asks_too`, an ask law that names no tool kind does not count outside the prompt
    // moment.
    return law.tool_kind &&
           (*law.tool_kind == ToolKind::Read || *law.tool_kind == ToolKind::Search ||
            *law.tool_kind == ToolKind::Fetch);
  }
  case Enforcement::Warn:
  case Enforcement::Log:
    return false;
  }
  return false;
}

Ruling unjudged_by(std::span<const SpecLaw> laws, const std::vector<bool>& binding,
                   std::span<const Unread> unread, bool asks_too, Moment moment) {
  // Reasons come before laws: the first reason outranks a later one, even when the later one would
  // hit an earlier law.
  for (const Unread& reason : unread) {
    for (std::size_t i = 0; i < laws.size(); ++i) {
      const SpecLaw& law = laws[i];
      // A law past the end of `binding` binds, so an empty vector binds them all.
      const bool binds = i >= binding.size() || binding[i];
      if (binds && counts(law, asks_too, moment) && watches(law, moment) &&
          (!law.tool_kind || *law.tool_kind == reason.kind))
        return unjudged(law.resource_id, reason.message);
    }
  }
  return Ruling::none();
}

} // namespace corvane::guard::laws
