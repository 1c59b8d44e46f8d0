/*
 * Decides whether tool settings can rule looser or stricter than a set of ceilings by trying cases
 * instead of comparing the lists entry by entry. Both public tests pass a comparison to one
 * search, which resolves permissions per tool name and hint combination and stops at the first
 * match. The comparisons and std::max need Permission's enumerators to run from loosest to
 * strictest.
 */
#include "trust/bounds.hpp"

#include <algorithm>
#include <string>

namespace corvane::trust::bounds {

namespace {

using harness::AutoAllow;
using harness::Permission;
using harness::ToolPermissions;

struct Hints {
  bool read_only;
  bool destructive;
  bool open_world;
};

Permission permission_of(const ToolPermissions& settings, const std::string& tool, Hints hints) {
  // The first entry with this name wins, whatever the hints or the level say.
  for (const auto& setting : settings.tools)
    if (setting.name == tool)
      return setting.permission;
  switch (settings.auto_allow) {
  case AutoAllow::Nothing:
    return Permission::Ask;
  case AutoAllow::Reads:
    return hints.read_only ? Permission::On : Permission::Ask;
  case AutoAllow::LowRisk:
    // A read-only tool passes even when destructive or open_world is set.
    return hints.read_only || (!hints.destructive && !hints.open_world) ? Permission::On
                                                                        : Permission::Ask;
  case AutoAllow::Everything:
    return Permission::On;
  }
  return Permission::Ask;
}

// True when, for some tool and hints, `differs(own, ceiling)` holds.
template <class Differs>
bool somewhere(const ToolPermissions& settings, const std::vector<ToolPermissions>& ceilings,
               Differs differs) {
  std::vector<std::string> names;
  for (const auto& tool : settings.tools)
    names.push_back(tool.name);
  for (const auto& ceiling : ceilings)
    for (const auto& tool : ceiling.tools)
      names.push_back(tool.name);
  std::size_t longest = 0;
  for (const auto& name : names)
    longest = std::max(longest, name.size());
  // A name longer than every listed one is named by no list: only the levels decide for it.
  names.emplace_back(longest + 1, 'x');
  for (const auto& name : names)
    for (unsigned bits = 0; bits < 8; ++bits) {
      // For example, bits = 5 gives read_only and open_world without destructive.
      Hints hints{(bits & 1U) != 0, (bits & 2U) != 0, (bits & 4U) != 0};
      // Without ceilings the bound stays Off, so any looser permission counts as loosening. With
      // ceilings it starts at On, so each one can only tighten it.
      Permission strictest = Permission::Off;
      if (!ceilings.empty()) {
        strictest = Permission::On;
        for (const auto& ceiling : ceilings)
          strictest = std::max(strictest, permission_of(ceiling, name, hints));
      }
      if (differs(permission_of(settings, name, hints), strictest))
        return true;
    }
  return false;
}

} // namespace

bool loosens(const ToolPermissions& settings, const std::vector<ToolPermissions>& ceilings) {
  return somewhere(settings, ceilings, [](Permission own, Permission cap) { return own < cap; });
}

bool tightens(const ToolPermissions& settings, const std::vector<ToolPermissions>& ceilings) {
  if (ceilings.empty())
    return false;
  return somewhere(settings, ceilings, [](Permission own, Permission cap) { return own > cap; });
}

} // namespace corvane::trust::bounds
