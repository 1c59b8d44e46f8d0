/*
 * Works out, for one set of places and written folders, how paths are really spelled and which of
 * them a box may write, show or must keep unchanged. A plan first builds a speller from the places
 * as given, respells the places, the runner home and the socket with it, and then builds its
 * limits again from the respelled ones. The speller and the show test both ask whether a run could
 * replace a folder on the way, which is judged from the writable limits and from the places a run
 * replaces.
 */
#include "sandbox/policy/plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ranges>

#include "command/command.hpp"
#include "home/home.hpp"
#include "sandbox/policy/names.hpp"
#include "sandbox/policy/programs.hpp"

namespace corvane::sandbox::policy {

namespace {

std::vector<Place> grounded(std::span<const Path> paths) {
  std::vector<Place> out;
  out.reserve(paths.size());
  for (const auto& path : paths)
    out.push_back(Place::of(path));
  return out;
}

bool any_lies_in(const Place& place, std::span<const Place> others) {
  return std::ranges::any_of(others, [&](const Place& other) { return place.lies_in(other); });
}

// `lstat` looks at the entry itself, so a link counts by its own owner and not by its target's. An
// entry that cannot be looked at counts as not owned.
bool owned_by_user(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

} // namespace

const Path& users_root() {
#ifdef __APPLE__
  static const Path root = "/Users";
#else
  static const Path root = "/home";
#endif
  return root;
}

Bounds Bounds::of(const places::Places& places, const Path& runner_home) {
  Bounds out;
  out.unreachable = grounded(unreachable_places(places, runner_home));
  std::vector<Path> tools;
  for (auto name : tool_places)
    tools.push_back(places.home / name);
  out.tools = grounded(tools);
  out.home = Place::of(places.home);
  out.roots = {Place::of(users_root())};
  return out;
}

// Each refusal carries the path as it was given, while success returns the real spelling, so
// callers should go on with the result and not with their argument.
std::expected<Path, PolicyError> Bounds::writable(const Path& path,
                                                  std::span<const Path> kept) const {
  const auto refused = [&] {
    return std::unexpected(PolicyError(PolicyError::Kind::NotWritable, path.string()));
  };
  if (!path.is_absolute())
    return refused();
  const Place place = Place::of(path);
  if (!place.exists() || place.kind != ground::Kind::Folder || !place.real)
    return refused();
  // This refuses the home itself and every folder above it, such as "/".
  if (home.lies_in(place))
    return refused();
  // Both directions are refused: a folder inside a secret place would give access to it, and a
  // folder around one would include it.
  for (const auto& secret : unreachable)
    if (place.lies_in(secret) || secret.lies_in(place))
      return refused();
  // The folder is compared by identity with each kept place, itself and through its enclosing
  // folders, so another spelling does not hide a match. A kept place that does not exist is
  // skipped, and one lying inside the folder does not refuse it.
  for (const auto& other : kept) {
    const Place held = Place::of(other);
    if (held.exists() && (place.identity == held.identity ||
                          std::ranges::find(place.folders, held.identity) != place.folders.end()))
      return refused();
  }
  for (const auto& tool : tools)
    if (tool.lies_in(place))
      return refused();
  return *place.real;
}

bool Bounds::turnable(const Path& path, std::span<const Place> turned) const {
  auto folders = Place::of(path).enclosing(); // deepest first, ending with "/"
  std::vector<bool> noted(folders.size(), false);
  bool above = false;
  // Walks from "/" down to the deepest folder, and `above` never goes back to false. So a folder
  // below a writable one is noted even where `writable` would refuse that folder by itself.
  for (std::size_t i = folders.size(); i-- > 0;) {
    above = above || writable(folders[i]).has_value();
    noted[i] = above;
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // Writing inside a noted or turned place counts only for folders the user owns; the others are
    // passed over. One match is enough.
    if (!owned_by_user(folders[i]))
      continue;
    if (noted[i] || any_lies_in(Place::of(folders[i]), turned))
      return true;
  }
  return false;
}

// Only the account files are taken from each engine's state, so no session is needed. The session
// homes count as one place, whichever session is in use.
Flips Flips::of(const places::Places& places, const Path& runner_home) {
  std::vector<Path> paths;
  for (auto engine : {engine::Engine::ClaudeCode, engine::Engine::Codex}) {
    auto state = own(engine, places, nullptr);
    paths.insert(paths.end(), state.accounts.begin(), state.accounts.end());
  }
  paths.push_back(runner_home / "session-homes");
  return {grounded(paths)};
}

Spelling Spelling::of(const places::Places& places, const Path& runner_home,
                      std::span<const Path> writes) {
  Spelling out;
  out.bounds = Bounds::of(places, runner_home);
  // The written folders join the replaced places, because a command can rename or relink whatever
  // lies in a folder it may write.
  out.turned = Flips::of(places, runner_home).places;
  for (const auto& path : writes)
    out.turned.push_back(Place::of(path));
  return out;
}

Path Spelling::real(const Path& path) const {
  return ground::real_spelling(path,
                               [&](const Path& folder) { return bounds.turnable(folder, turned); });
}

std::vector<Path> Spelling::each(std::span<const Path> paths) const {
  std::vector<Path> out;
  out.reserve(paths.size());
  for (const auto& path : paths)
    out.push_back(real(path));
  return out;
}

// The order of the steps matters. The speller needs the places as given, and everything after it
// uses that speller. `bounds` and `flips` are then built from the respelled places and so can
// differ from the ones inside `spelling`.
Plan Plan::of(const places::Places& places, const home::Home& runner_home,
              std::span<const Path> writes) {
  Plan plan;
  plan.spelling = Spelling::of(places, runner_home.path(), writes);
  plan.places = places.respelled([&](const Path& path) { return plan.spelling.real(path); });
  // Only the extension changes, on a copy of the lock's path: "x.lock" would give "x.sock" in the
  // same folder.
  plan.socket = plan.spelling.real(Path(runner_home.runner_lock()).replace_extension("sock"));
  plan.home = plan.spelling.real(runner_home.path());
  plan.bounds = Bounds::of(plan.places, plan.home);
  plan.flips = Flips::of(plan.places, plan.home);
  // A program that cannot be named is shown nowhere: its hooks then fail closed.
  if (auto program = command::hook_program_now(runner_home, places))
    plan.hook_spellings = command::spellings(program->path);
  return plan;
}

// The program folders are respelled before they join the list. If they cannot be found the call
// fails with the reason, and no shorter list is returned.
std::expected<std::vector<Path>, std::string> Plan::guarded() const {
  auto folders = program_folders(home, places);
  if (!folders)
    return std::unexpected(folders.error());
  const auto respelled = spelling.each(*folders);
  const auto all = guarded_places(places, home, respelled);
  return every_spelling(all);
}

// Every test must pass; the first that fails refuses. `excepted` lifts the secret test for one
// place only, the one that lies in it and holds it at once, so other secret places inside or
// around it still refuse.
bool Plan::showable(const Path& path, const std::optional<Path>& excepted) const {
  const auto resolved = ground::Resolved::of(path);
  const Place place = Place::of(path);
  const std::optional<Place> except =
      excepted ? std::optional<Place>(Place::of(*excepted)) : std::nullopt;
  for (const auto& secret : bounds.unreachable) {
    if (except && secret.lies_in(*except) && except->lies_in(secret))
      continue;
    if (place.lies_in(secret) || secret.lies_in(place))
      return false;
    // A steered path is also checked through its `unsteered` identities, so it is refused when a
    // secret place is among them, even if its final place lies elsewhere.
    if (place.steered && secret.exists() &&
        std::ranges::find(place.unsteered, secret.identity) != place.unsteered.end())
      return false;
  }
  if (bounds.home.lies_in(place) || any_lies_in(place, bounds.roots))
    return false;
  if (place.steered) {
    if (!place.exists())
      return false;
    if (place.lies_in(bounds.home) || any_lies_in(place, bounds.roots)) {
      const bool tool = std::ranges::any_of(bounds.tools, [&](const Place& t) {
        return t.exists() && !t.steered && place.lies_in(t);
      });
      if (!tool)
        return false;
    }
  }
  if (!place.real)
    return false;
  // A path held by a folder that a run can replace could lead somewhere else later, so it is
  // refused although it is fine at this moment.
  for (const auto& held : resolved.held)
    if (bounds.turnable(held.path, flips.places))
      return false;
  return true;
}

// The list takes the places as given and as respelled, then the real path of each, so a path is
// found whichever way it is written. No written folders are passed, since no particular box is
// meant.
std::vector<Path> unreachable(const places::Places& places, const home::Home& runner_home) {
  const Plan plan = Plan::of(places, runner_home, {});
  auto all = unreachable_places(places, runner_home.path());
  auto real = unreachable_places(plan.places, plan.home);
  all.insert(all.end(), real.begin(), real.end());
  return each_spelling(all);
}

std::expected<std::vector<Path>, std::string> guarded(const places::Places& places,
                                                      const home::Home& runner_home) {
  const Plan plan = Plan::of(places, runner_home, {});
  auto out = plan.guarded();
  if (!out)
    return out;
  // The folders are fetched again for the places as given, since the plan's list knows them only
  // respelled. The last step sorts the joined lists and drops what they share.
  auto folders = program_folders(runner_home.path(), places);
  if (!folders)
    return std::unexpected(folders.error());
  auto given = guarded_places(places, runner_home.path(), *folders);
  out->insert(out->end(), given.begin(), given.end());
  return every_spelling(*out);
}

} // namespace corvane::sandbox::policy
