/*
 * Turns a box policy into the plan, survey and settings a launch works with. `plan_of` copies the
 * policy's members and keeps a copy of the whole policy; `Survey::of` surveys that copy, and
 * `settings` renders from the two together. With both present, the policy does the rendering and
 * the plan's own path lists are not read, so editing those lists alone does not change the result.
 * Without a policy, the lists are written out as literal paths.
 */
#include "sandbox/plan.hpp"

#include "sandbox/policy.hpp"
#include "sandbox/survey/survey.hpp"

namespace corvane::sandbox {

namespace {

json::Value literal(const Path& path) {
  json::Value out = json::Value::object();
  out["literal"] = true;
  out["path"] = path.string();
  return out;
}

json::Value literals(const std::vector<Path>& paths) {
  json::Value out = json::Value::array();
  for (const auto& path : paths)
    out.push_back(literal(path));
  return out;
}

// A policy's refusal as a launch gives it: its own words under the launch's "cannot plan".
SandboxError unplannable(const policy::PolicyError& error) {
  // `message()` would wrap an Unplannable text in a planning sentence of its own, so the bare text
  // is passed for that kind.
  return SandboxError(
      SandboxError::Kind::Unplannable,
      {error.kind() == policy::PolicyError::Kind::Unplannable ? error.text() : error.message()});
}

// Counts path components with the root as one, so "/a/b" has depth 3.
std::size_t depth(const Path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

} // namespace

// Whole components are compared, so "/a/bc" is not beneath "/a/b", while a path is beneath itself.
bool beneath(const Path& path, const Path& root) {
  // An empty place names nothing, so nothing lies beneath it.
  if (root.empty())
    return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty())
      continue; // a trailing separator
    if (p == path.end() || *p != *r)
      return false;
  }
  return true;
}

// The deepest hidden place over `place` decides, and a read place must be at least that deep. With
// "/home" hidden (2) and "/home/u/src" read (4), files in `src` are readable; hiding
// "/home/u/src/key" (5) closes that part again.
bool Plan::reads_place(const Path& place) const {
  std::size_t hidden = 0;
  bool any_hidden = false;
  for (const auto& dark : unreadable)
    if (beneath(place, dark)) {
      any_hidden = true;
      hidden = std::max(hidden, depth(dark));
    }
  if (!any_hidden)
    return true;
  for (const auto& read : reads)
    if (beneath(place, read) && depth(read) >= hidden)
      return true;
  return false;
}

Plan plan_of(const Policy& policy) {
  Plan plan;
  // The first written place serves as the working folder, so the order of `writes` matters. With
  // no writes the folder stays empty.
  if (!policy.writes.empty())
    plan.folder = policy.writes.front();
  plan.writes = policy.writes;
  for (const auto& made : policy.made)
    plan.made.push_back(Made{
        made.kind == policy::Made::Kind::File ? Made::Kind::File : Made::Kind::Folder, made.path});
  plan.unchangeable = policy.guarded;
  plan.reads = policy.readable;
  plan.unreadable = policy.unreadable;
  plan.hosts = policy.hosts;
  plan.sockets = policy.sockets;
  plan.nesting = policy.nested;
  plan.resident = policy.resident;
  plan.network = policy.network_mode;
  // The plan owns its own copy, so it does not depend on the caller's object staying alive.
  plan.policy = std::make_shared<Policy>(policy);
  return plan;
}

Survey Survey::of(const Plan& plan) {
  Survey out;
  // Without a policy `full` stays null, which later sends `settings` to the literal lists.
  if (!plan.policy)
    return out;
  out.full = std::make_shared<survey::Survey>(survey::Survey::of(*plan.policy));
  out.absent = out.full->absent;
  if (auto refused = out.full->refusal())
    out.refusal = unplannable(*refused);
  return out;
}

// The place is recorded before the full survey is asked, so it stays in `written` even when an
// error is returned.
std::expected<void, SandboxError> Survey::wrote(const Path& place) {
  written.push_back(place);
  if (full)
    return full->wrote(place);
  return {};
}

void Survey::stand_in(const Path& place) {
  stood_in.push_back(place);
  if (full)
    full->stood_in({place});
}

std::expected<json::Value, SandboxError> settings(const Plan& plan, const Survey& survey) {
  if (plan.policy && survey.full) {
    auto rendered = plan.policy->settings(*survey.full);
    if (!rendered)
      return std::unexpected(unplannable(rendered.error()));
    return std::move(*rendered);
  }
  json::Value filesystem = json::Value::object();
  filesystem["allowRead"] = literals(plan.reads);
  filesystem["allowWrite"] = literals(plan.writes);
  filesystem["denyRead"] = literals(plan.unreadable);
  filesystem["denyWrite"] = literals(plan.unchangeable);
  json::Value network = json::Value::object();
  network["allowedDomains"] = plan.hosts;
  network["deniedDomains"] = json::Value::array();
  json::Value out = json::Value::object();
  out["filesystem"] = std::move(filesystem);
  out["network"] = std::move(network);
  // The key is left out altogether when nesting is off.
  if (plan.nesting)
    out["allowNestedUserNamespaces"] = true;
  return out;
}

} // namespace corvane::sandbox
