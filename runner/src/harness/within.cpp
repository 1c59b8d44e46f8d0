/*
 * Decides whether something bound to folders applies at a site, meaning the folders, working
 * folder and places a session or call touches. `reached_in` turns paths on both sides into the
 * places they lead to through links, and `at_or_below` then compares them part by part. `Site::of`
 * gathers the resolved folders and working folder, `Site::aiming` adds the places a call aims at,
 * and `binds` or `covers` gives the answer. A site that cannot be placed counts as bound.
 */
#include "harness/within.hpp"

#include <algorithm>
#include <system_error>

namespace corvane::harness {

namespace fs = std::filesystem;

json::Result<Within> Within::from_json(const json::Value& v) {
  // The array form is [id, folders], with exactly two elements.
  if (v.is_array()) {
    if (v.size() != 2)
      return std::unexpected(json::JsonError::length(v.size(), "struct Within with 2 elements"));
    CORVANE_TRY(id, json::read<std::string>(v[0]));
    CORVANE_TRY(folders, json::read<std::vector<std::string>>(v[1]));
    return Within{std::move(id), std::move(folders)};
  }
  CORVANE_TRY(fields, json::Fields::of(v, "struct Within"));
  CORVANE_TRY(id, fields.required<std::string>("id"));
  CORVANE_TRY(folders, fields.required<std::vector<std::string>>("folders"));
  return Within{std::move(id), std::move(folders)};
}

json::Ordered Within::to_json() const {
  return json::Writer{}.field("id", id).field("folders", folders).done();
}

// A resource that is no object, one without "workspace" and one whose "workspace" does not read
// all give none; the read error is dropped.
std::optional<Within> within(const json::Value& resource) {
  if (!resource.is_object())
    return std::nullopt;
  auto member = resource.find("workspace");
  if (member == resource.end())
    return std::nullopt;
  auto read = Within::from_json(*member);
  if (!read)
    return std::nullopt;
  return std::move(*read);
}

// The root stays as a part of its own: "/a//b/./" gives "/", "a", "b". ".." is kept, since
// dropping it needs knowledge of links.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    auto text = part.string();
    if (text.empty() || text == ".")
      continue;
    parts.push_back(std::move(text));
  }
  return parts;
}

// Whole parts are compared, so "/a/bc" is not below "/a/b", and a folder is at or below itself.
// ".." is not resolved here, so paths should have been through `reached_in` first.
bool at_or_below(const fs::path& path, const fs::path& folder) {
  auto inner = components(path);
  auto outer = components(folder);
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool operator==(const Place& a, const Place& b) {
  if (a.kind_ != b.kind_)
    return false;
  return a.kind_ == Place::Kind::Unknown || components(a.path_) == components(b.path_);
}

namespace {

fs::path joined(const std::vector<std::string>& parts, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i)
    out /= parts[i];
  return out;
}

// "." parts dropped, each ".." removing the part before it.
fs::path lexically_plain(const fs::path& path) {
  std::vector<std::string> kept;
  for (auto& part : components(path)) {
    if (part == "..") {
      // ".." at the root stays at the root: "/a/../.." gives "/".
      if (kept.size() > 1 || (kept.size() == 1 && kept.front() != "/"))
        kept.pop_back();
    } else {
      kept.push_back(std::move(part));
    }
  }
  return joined(kept, kept.size());
}

} // namespace

// Finds where a path leads even when its end does not exist yet. The longest prefix that resolves
// is made canonical, and the rest is walked by hand. Each link followed in that walk uses one unit
// of `budget`, so a circle of links ends in none.
std::optional<fs::path> reached_in(const fs::path& path, unsigned budget) {
  if (!path.is_absolute())
    return std::nullopt;
  auto parts = components(path);
  std::error_code error;
  fs::path base;
  std::size_t used = 0;
  for (std::size_t count = parts.size(); count >= 1; --count) {
    auto canonical = fs::canonical(joined(parts, count), error);
    if (!error) {
      base = std::move(canonical);
      used = count;
      break;
    }
  }
  if (used == 0)
    return std::nullopt;
  if (used == parts.size())
    return base;

  fs::path copy = base;
  bool climbed = false;
  for (std::size_t i = used; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part == "/")
      return std::nullopt;
    if (part == "..") {
      copy = copy.parent_path();
      climbed = true;
      continue;
    }
    copy /= part;
    auto target = fs::read_symlink(copy, error);
    if (error)
      continue; // not a link, or not there yet
    if (budget == 0)
      return std::nullopt;
    // A dangling link is followed by its text, a relative one from the link's own folder. With
    // only "/a" existing and "/a/l" linking to "/b", "/a/l/x" goes on as "/b/x".
    fs::path next = target.is_absolute() ? target : copy.parent_path() / target;
    for (std::size_t rest = i + 1; rest < parts.size(); ++rest)
      next /= parts[rest];
    return reached_in(next, budget - 1);
  }
  // Climbing may lead back onto existing ground, so the result is resolved once more. `copy` holds
  // no ".." by now, so this step needs no budget.
  if (climbed)
    return reached_in(copy, budget);
  return copy;
}

// Gives the place a bound folder stands for on this machine, or none when it may not bind anything
// here.
std::optional<fs::path> bound_at(std::string_view folder, const fs::path& home) {
  std::size_t start = 0;
  while (start <= folder.size()) {
    // A backslash also separates parts here, so "a\..\b" is refused like "a/../b".
    auto end = folder.find_first_of("/\\", start);
    if (end == std::string_view::npos)
      end = folder.size();
    if (folder.substr(start, end - start) == "..")
      return std::nullopt;
    start = end + 1;
  }
  fs::path path;
  if (folder.empty()) {
    return std::nullopt; // the empty path reaches nothing
  } else if (folder == "~") {
    path = home;
  } else if (folder.starts_with("~/")) {
    // The rest names a place under the home folder, even when more slashes lead it.
    auto rest = folder.substr(2);
    // Joining an absolute path would replace `home`: "~//etc" has to become "etc" under home, not
    // "/etc".
    while (rest.starts_with('/'))
      rest.remove_prefix(1);
    path = home / fs::path(rest);
  } else if (folder.starts_with('~')) {
    return std::nullopt;
  } else {
    path = fs::path(folder);
  }
  auto place = reached_in(path, link_budget);
  if (!place)
    return std::nullopt;
  auto home_place = reached_in(home, link_budget).value_or(home);
  // The home folder and the folders above it are refused: with home "/home/u", neither "~" nor
  // "/home" binds, while "/home/u/src" does.
  if (at_or_below(home_place, *place))
    return std::nullopt;
  return place;
}

std::vector<fs::path> Within::on_this_machine(const fs::path& home) const {
  std::vector<fs::path> bound;
  for (const auto& folder : folders)
    if (auto place = bound_at(folder, home))
      bound.push_back(std::move(*place));
  return bound;
}

bool Within::binds(const Site& site) const {
  // Tested first, so such a site is bound even when none of the folders reaches a place here.
  if ((site.folders.empty() && !site.cwd) || site.unplaced)
    return true;
  return covers(on_this_machine(site.home), site);
}

bool Within::covers(std::span<const fs::path> bound, const Site& site) {
  if ((site.folders.empty() && !site.cwd) || site.unplaced)
    return true;
  auto under_bound = [&](const fs::path& path) {
    return std::any_of(bound.begin(), bound.end(),
                       [&](const fs::path& folder) { return at_or_below(path, folder); });
  };
  if (std::any_of(site.folders.begin(), site.folders.end(), under_bound))
    return true;
  if (std::any_of(site.places.begin(), site.places.end(), under_bound))
    return true;
  // A tree counts when it overlaps a bound folder either way: tree "/w" touches bound "/w/a",
  // while "/w" as an exact place does not.
  return std::any_of(site.trees.begin(), site.trees.end(), [&](const fs::path& tree) {
    return std::any_of(bound.begin(), bound.end(), [&](const fs::path& folder) {
      return at_or_below(tree, folder) || at_or_below(folder, tree);
    });
  });
}

Site Site::of(const std::vector<fs::path>& folders, const std::optional<fs::path>& cwd,
              fs::path home) {
  Site site;
  // Folders that reach no place are dropped. If none is left and `cwd` does not resolve either,
  // `covers` treats the site as bound.
  for (const auto& folder : folders)
    if (auto place = reached_in(folder, link_budget))
      site.folders.push_back(std::move(*place));
  if (cwd)
    site.cwd = reached_in(*cwd, link_budget);
  if (site.cwd)
    site.places.push_back(*site.cwd);
  site.home = std::move(home);
  return site;
}

// No list, or one place that is unknown or unreachable, marks the whole site unplaced, which
// `binds` and `covers` answer with true.
Site Site::aiming(Site site, std::optional<std::vector<Place>> places) {
  if (!places) {
    site.unplaced = true;
    return site;
  }
  for (const auto& place : *places) {
    if (place.kind() == Place::Kind::Unknown) {
      site.unplaced = true;
      return site;
    }
    std::vector<fs::path> reached;
    // Links make the two readings of ".." differ. With "/w/l" linking to "/x/y", "/w/l/../f"
    // reaches "/x/f" through the link but "/w/f" by its text, and both are recorded.
    for (const auto& spelling : {place.path(), lexically_plain(place.path())}) {
      auto one = reached_in(spelling, link_budget);
      if (!one)
        continue;
      bool seen = std::any_of(reached.begin(), reached.end(),
                              [&](const fs::path& p) { return components(p) == components(*one); });
      if (!seen)
        reached.push_back(std::move(*one));
    }
    if (reached.empty()) {
      site.unplaced = true;
      return site;
    }
    auto& into = place.kind() == Place::Kind::Exact ? site.places : site.trees;
    for (auto& one : reached)
      into.push_back(std::move(one));
  }
  return site;
}

} // namespace corvane::harness

// Has to agree with `operator==`: unknown places hash alike whatever their path, and others hash
// by kind and parts, so "/a/./b" and "/a/b" match.
std::size_t std::hash<corvane::harness::Place>::operator()(
    const corvane::harness::Place& place) const noexcept {
  std::size_t seed = static_cast<std::size_t>(place.kind());
  if (place.kind() == corvane::harness::Place::Kind::Unknown)
    return seed;
  for (const auto& part : corvane::harness::components(place.path()))
    seed ^= std::hash<std::string>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}
