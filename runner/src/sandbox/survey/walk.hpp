#pragma once

// The survey's working record and its parallel walk: start folders walked by a few worker
// threads, every folder and name judged, what was met gathered into one `Found`.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/ground/ground.hpp"
#include "sandbox/survey/survey.hpp"

namespace corvane::sandbox {
struct Policy;
}

namespace corvane::sandbox::twins {

using Path = std::filesystem::path;

// File numbers for the hard-link search.
struct Numbers {
  std::vector<std::uint64_t> written;              // of the entries met in written folders
  std::map<std::uint64_t, std::vector<Path>> kept; // protected files by their number

  void keep(std::uint64_t number, Path path) { kept[number].push_back(std::move(path)); }
  // Sorts the written numbers once they are all in, so that `has` can search them.
  void seal() {
    std::ranges::sort(written);
    written.erase(std::unique(written.begin(), written.end()), written.end());
  }
  [[nodiscard]] bool has(std::uint64_t number) const {
    return std::ranges::binary_search(written, number);
  }
};

// A protected place with its other names (never none).
struct Twinned {
  Path path;
  std::vector<Path> others;
};

} // namespace corvane::sandbox::twins

namespace corvane::sandbox::survey {

using ground::Identity;
using ground::IdentityLess;

// The bounds of one survey; tests lower them.
struct Limits {
  std::uint64_t names = most_names;        // names listed by all walks together
  std::uint64_t link_names = 20'000;       // names behind one followed link
  std::uint64_t twins = most_twins;        // other names of one protected file
  std::uint64_t search_names = most_names; // names the twin search lists
  unsigned workers = 0;                    // 0: the CPUs this process may run on, at most 8
};

enum class Role : std::uint8_t { Written, Engine, Protected, Guarded };

struct Task {
  std::optional<owner::unix::Folder> folder;
  Path path;
  std::optional<Path> link;
  std::optional<std::string> name;
  Identity parent;
  std::uint64_t device = 0;
  std::size_t root = 0;
  Role role = Role::Written;
  bool marked = false;
  bool start = false;
};

// A link met in a protected or guarded folder, to be followed later.
struct LinkMet {
  Path path;
  std::optional<Path> through;
  bool marked = false;
};

struct Found {
  std::vector<Path> protected_paths;
  std::map<Identity, Path, IdentityLess> written;
  std::set<Identity, IdentityLess> protected_folders;
  std::vector<LinkMet> links;
  twins::Numbers numbers;
  std::vector<Refused> refused;

  void refuse(Path path, Why why);
  void joined(Found other);
};

// The first name and parent under which a folder was met.
struct Seen {
  std::optional<std::string> name;
  Path path;
  Identity parent;
};

struct SeenLess {
  bool operator()(const std::pair<Identity, bool>& a,
                  const std::pair<Identity, bool>& b) const noexcept {
    if (a.first != b.first)
      return IdentityLess{}(a.first, b.first);
    return a.second < b.second;
  }
};

struct Surveying {
  Limits limits;
  ground::Ground grounding;
  Found found;
  std::vector<Path> root_paths;
  std::set<Identity, IdentityLess> unwalked;
  std::set<Identity, IdentityLess> named;
  std::set<Identity, IdentityLess> file_roots;
  std::set<std::uint64_t> written_devices;
  std::map<Identity, Path, IdentityLess> root_identities;
  std::vector<Path> guarded_paths;
  std::vector<std::pair<Path, Identity>> origins;
  std::vector<Written> spelled;
  // The places this survey resolves between its walks; the walks' own workers resolve afresh.
  ground::Ways ways;
  // The identities of the folders opened by path between the walks, by that path.
  std::map<Path, std::optional<Identity>> identities;

  std::mutex seen_mutex;
  std::map<std::pair<Identity, bool>, Seen, SeenLess> seen; // (identity, protected class)
  std::atomic<std::uint64_t> names_total{0};
  std::mutex link_mutex;
  std::map<Path, std::uint64_t> link_names;

  // Walks the tasks on the workers and gives what they met, joined in the workers' start order.
  [[nodiscard]] Found walked(std::vector<Task> tasks);
  void guarded(const Path& path);
  // `survey::identity_at`, asked once per path in a survey.
  [[nodiscard]] std::optional<Identity> identity_at(const Path& path);
  [[nodiscard]] bool held_on_the_way(const Path& path);
};

// The fold every name comparison of the walk uses; none for a name that is not UTF-8.
[[nodiscard]] std::optional<std::string> fold_of(std::string_view name);
// The mount points of a mount table's text; none when a line cannot be read.
[[nodiscard]] std::optional<std::vector<Path>> mount_points(std::string_view table);
// A field with its octal escapes undone; none when one spells no byte.
[[nodiscard]] std::optional<std::string> unescaped(std::string_view field);
// What lies in `start` beside `places`, walking only the folders that lead to them; the places
// are resolved through `resolver` when given.
[[nodiscard]] std::vector<Path> besides(const Path& start, const std::vector<Path>& places,
                                        bool without_links, std::vector<Refused>& refused,
                                        ground::Ways* resolver = nullptr);
[[nodiscard]] std::optional<Identity> identity_at(const Path& path);
// The identity of an open descriptor (and its device, when asked); none when it cannot be read.
[[nodiscard]] std::optional<Identity> identity_of(int fd, std::uint64_t* device = nullptr);
[[nodiscard]] std::optional<Identity> named_identity(const Path& path);

// The survey of a policy under the given bounds.
[[nodiscard]] Survey surveyed(const Policy& policy, const Limits& limits);

} // namespace corvane::sandbox::survey
