/*
 * Works out whether a tool may run by taking the stricter of what the current settings say and
 * what the approved lists allow. A tool's own entry decides first, and its hints matter only when
 * it has none. The same lookup also compares whole settings with the approved lists, by trying the
 * tool names found in either under every combination of hints. With no approved list, the answer
 * is Off.
 */
#include "guard/tools/tools.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::guard::tools {

namespace {

// Relies on the enumerators of `Permission` running from loosest to strictest; `loosens` and
// `tightens` compare by the same order.
Permission stricter(Permission a, Permission b) { return std::max(a, b); }

// The strictest permission of `tool` under the approved lists; off when there are none.
Permission approved_of(std::span<const ToolPermissions> approved, std::string_view tool,
                       Hints hints) {
  if (approved.empty())
    return Permission::Off;
  // The first list only supplies a starting value. `ceiling` reads it again, which changes
  // nothing, since the maximum of equal values is the same value.
  return ceiling(approved, tool, hints, permission_of(approved.front(), tool, hints));
}

// Whether some tool and combination of hints compares as `differs` between the new settings
// and the approved ones.
template <class Differs>
bool any_tool(const ToolPermissions& settings, std::span<const ToolPermissions> approved,
              Differs differs) {
  std::vector<std::string> names = anywhere(settings, approved);
  std::size_t longest = 0;
  for (const auto& name : names)
    longest = std::max(longest, name.size());
  // A name one longer than the longest listed matches no entry, so it stands for every tool that
  // the lists leave out. With `read` and `write` it is six `x`; with no names at all it is a
  // single `x`.
  names.emplace_back(longest + 1, 'x');
  for (const auto& name : names) {
    for (const Hints hints : Hints::every()) {
      if (differs(permission_of(settings, name, hints), approved_of(approved, name, hints)))
        return true;
    }
  }
  return false;
}

} // namespace

std::array<Hints, 8> Hints::every() {
  std::array<Hints, 8> out{};
  // For example, n = 5 has bits 0 and 2 set: read-only and open-world, but not destructive.
  for (unsigned n = 0; n < 8; ++n)
    out[n] = Hints{(n & 1U) != 0, (n & 2U) != 0, (n & 4U) != 0};
  return out;
}

void Sighted::saw(const std::string& tool, Hints hints) {
  // Repeated declarations merge towards the riskier reading: read-only holds only if each one said
  // so, while destructive or open-world sticks once declared. A later, milder declaration
  // therefore cannot relax an earlier one.
  if (auto at = seen_.find(tool); at != seen_.end()) {
    at->second.read_only = at->second.read_only && hints.read_only;
    at->second.destructive = at->second.destructive || hints.destructive;
    at->second.open_world = at->second.open_world || hints.open_world;
    return;
  }
  // Tested after the lookup, so a full map still merges hints for tools it knows. A new name is
  // dropped, and `hints` then returns nothing for it.
  if (seen_.size() >= limit)
    return;
  seen_.emplace(tool, hints);
}

std::optional<Hints> Sighted::hints(const std::string& tool) const {
  if (auto at = seen_.find(tool); at != seen_.end())
    return at->second;
  return std::nullopt;
}

Permission permission_of(const ToolPermissions& settings, std::string_view tool, Hints hints) {
  // The first entry with the name wins, and neither the hints nor `auto_allow` can change it.
  for (const auto& setting : settings.tools) {
    if (setting.name == tool)
      return setting.permission;
  }
  switch (settings.auto_allow) {
  case harness::AutoAllow::Nothing:
    return Permission::Ask;
  case harness::AutoAllow::Reads:
    return hints.read_only ? Permission::On : Permission::Ask;
  case harness::AutoAllow::LowRisk:
    // Read-only is enough by itself, whatever the other two hints say. Default hints, being
    // destructive and open-world, lead to Ask.
    return hints.read_only || (!hints.destructive && !hints.open_world) ? Permission::On
                                                                        : Permission::Ask;
  case harness::AutoAllow::Everything:
    return Permission::On;
  }
  return Permission::Ask;
}

// With no approved list this returns `start` unchanged, so callers that want Off in that case must
// test for it first.
Permission ceiling(std::span<const ToolPermissions> approved, std::string_view tool, Hints hints,
                   Permission start) {
  Permission out = start;
  for (const auto& list : approved)
    out = stricter(out, permission_of(list, tool, hints));
  return out;
}

Permission permission_within(const ToolPermissions& settings,
                             std::span<const ToolPermissions> approved, std::string_view tool,
                             Hints hints) {
  const Permission own = permission_of(settings, tool, hints);
  if (approved.empty())
    return Permission::Off;
  return stricter(own, approved_of(approved, tool, hints));
}

bool loosens(const ToolPermissions& settings, std::span<const ToolPermissions> approved) {
  // With no approved list the ceiling is Off, so any tool set to On or Ask counts as loosened.
  // Both this and `tightens` can be true when different tools moved in opposite directions.
  return any_tool(settings, approved, [](Permission p, Permission c) { return p < c; });
}

bool tightens(const ToolPermissions& settings, std::span<const ToolPermissions> approved) {
  if (approved.empty())
    return false;
  return any_tool(settings, approved, [](Permission p, Permission c) { return p > c; });
}

std::vector<std::string> anywhere(const ToolPermissions& settings,
                                  std::span<const ToolPermissions> approved) {
  // Names in several lists appear several times; `any_tool` then merely repeats a comparison.
  std::vector<std::string> out;
  for (const auto& setting : settings.tools)
    out.push_back(setting.name);
  for (const auto& list : approved) {
    for (const auto& setting : list.tools)
      out.push_back(setting.name);
  }
  return out;
}

std::string off_refusal(std::string_view server, std::string_view tool, Permission own) {
  // `own` is the permission before the cap. If that is not Off, the refusal is put down to the
  // approval.
  if (own == Permission::Off)
    return fmt::format("The tool {} of {} is Off in Corvane, so it was not called.", tool, server);
  return no_longer_approved(server, tool);
}

std::string no_longer_approved(std::string_view server, std::string_view tool) {
  return fmt::format("The tool {} was not called: {} changed since it was approved on this "
                     "machine, and waits to be approved again.",
                     tool, server);
}

} // namespace corvane::guard::tools
