#pragma once

// Workspace bindings and sites: which sessions and calls a resource of a shared workspace
// applies to, judged on the real places paths reach on this machine.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace corvane::harness {

struct Site;

// A resource's binding to a shared workspace: its id and the folders it covers, as absolute
// paths or as "~" and "~/…" under the user's home folder.
struct Within {
  std::string id;
  std::vector<std::string> folders;

  [[nodiscard]] static json::Result<Within> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;

  // The places the folders bind for this home folder, in order, without those binding nothing.
  [[nodiscard]] std::vector<std::filesystem::path>
  on_this_machine(const std::filesystem::path& home) const;
  // True when the binding covers the site; a site whose place is unknown is always covered.
  [[nodiscard]] bool binds(const Site& site) const;
  // `binds` for a binding whose places `on_this_machine` gave for the site's home folder.
  [[nodiscard]] static bool covers(std::span<const std::filesystem::path> bound, const Site& site);

  friend bool operator==(const Within&, const Within&) = default;
};

// The binding of a resource's "workspace" member, or nothing when it has none or it does not
// read.
[[nodiscard]] std::optional<Within> within(const json::Value& resource);

// Links a path may follow before it counts as reaching nothing.
constexpr unsigned link_budget = 40;

// The place an absolute path reaches, following links, also where its tail does not exist yet.
[[nodiscard]] std::optional<std::filesystem::path> reached_in(const std::filesystem::path& path,
                                                              unsigned budget);

// The place a workspace folder binds on this machine: never the root, the home folder or a
// folder above it, never a path that climbs with "..".
[[nodiscard]] std::optional<std::filesystem::path> bound_at(std::string_view folder,
                                                            const std::filesystem::path& home);

// One place a call names.
class Place {
public:
  enum class Kind {
    Exact,   // the absolute path the call names, with no pattern in it
    Under,   // the folder before a path's first pattern part: anything below it
    Unknown, // a place that cannot be worked out
  };

  [[nodiscard]] static Place exact(std::filesystem::path path) {
    return {Kind::Exact, std::move(path)};
  }
  [[nodiscard]] static Place under(std::filesystem::path path) {
    return {Kind::Under, std::move(path)};
  }
  [[nodiscard]] static Place unknown() { return {Kind::Unknown, {}}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // Paths compare by their components, so /a/b and /a//b/ are one place.
  friend bool operator==(const Place& a, const Place& b);

private:
  Place(Kind kind, std::filesystem::path path) : kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::filesystem::path path_;
};

// Where a session works and, once a call is read, where the call aims.
struct Site {
  std::vector<std::filesystem::path> folders; // the session's folders, as reached
  std::optional<std::filesystem::path> cwd;   // the call's working folder, as reached
  std::vector<std::filesystem::path> places;  // exact places of the session or call
  std::vector<std::filesystem::path> trees;   // folders below which a call may reach anything
  std::filesystem::path home;                 // the user's home folder, as given
  bool unplaced = false;                      // the call's aim could not be worked out

  [[nodiscard]] static Site of(const std::vector<std::filesystem::path>& folders,
                               const std::optional<std::filesystem::path>& cwd,
                               std::filesystem::path home);
  // The site extended with the places a call names; nothing means they could not be read.
  [[nodiscard]] static Site aiming(Site site, std::optional<std::vector<Place>> places);

  friend bool operator==(const Site&, const Site&) = default;
};

// A path's components: the root, then each name, without empty or "." parts.
[[nodiscard]] std::vector<std::string> components(const std::filesystem::path& path);
// True when `path` is `folder` or lies beneath it, by whole components.
[[nodiscard]] bool at_or_below(const std::filesystem::path& path,
                               const std::filesystem::path& folder);

} // namespace corvane::harness

template <> struct std::hash<corvane::harness::Place> {
  std::size_t operator()(const corvane::harness::Place& place) const noexcept;
};
