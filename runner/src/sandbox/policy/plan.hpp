#pragma once

// The runner's own places as the kernel spells them, the folders a boxed command may be given
// to write, and the places a run itself replaces: what every box policy is built on.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "places/places.hpp"
#include "sandbox/ground/ground.hpp"
#include "sandbox/policy/error.hpp"

namespace corvane::home {
class Home;
}

namespace corvane::sandbox::policy {

using Path = std::filesystem::path;
using ground::Place;

// Where the users' homes lie: "/Users" on macOS, "/home" here.
[[nodiscard]] const Path& users_root();

// The limits a boxed command is held to.
struct Bounds {
  std::vector<Place> unreachable;
  std::vector<Place> tools;
  Place home;
  std::vector<Place> roots;

  [[nodiscard]] static Bounds of(const places::Places& places, const Path& runner_home);
  // The path's real spelling when a box may be given it to write; `kept` are further places
  // it must not lie in.
  [[nodiscard]] std::expected<Path, PolicyError> writable(const Path& path,
                                                          std::span<const Path> kept = {}) const;
  // Whether a run could turn (replace) the folder.
  [[nodiscard]] bool turnable(const Path& path, std::span<const Place> turned) const;
};

// The places a run replaces whole: the engines' account files and the session homes.
struct Flips {
  std::vector<Place> places;
  [[nodiscard]] static Flips of(const places::Places& places, const Path& runner_home);
};

// Puts paths into their trusted real spelling.
struct Spelling {
  Bounds bounds;
  std::vector<Place> turned;

  [[nodiscard]] static Spelling of(const places::Places& places, const Path& runner_home,
                                   std::span<const Path> writes);
  [[nodiscard]] Path real(const Path& path) const;
  [[nodiscard]] std::vector<Path> each(std::span<const Path> paths) const;
};

struct Plan {
  places::Places places; // respelled
  Path home;             // the runner home, real
  Path socket;           // the runner socket, real
  Spelling spelling;
  Bounds bounds;
  Flips flips;
  // The program the hooks call at every spelling a call passes (`command::spellings`), as the
  // hook lines spell it; empty when it cannot be named.
  std::vector<Path> hook_spellings;

  [[nodiscard]] static Plan of(const places::Places& places, const home::Home& runner_home,
                               std::span<const Path> writes);
  // Every place no run may change, in the box's spelling, sorted.
  [[nodiscard]] std::expected<std::vector<Path>, std::string> guarded() const;
  // Whether a box may be let read the path without showing anything it must not.
  [[nodiscard]] bool showable(const Path& path,
                              const std::optional<Path>& excepted = std::nullopt) const;
};

// The places no run may read, in every spelling.
[[nodiscard]] std::vector<Path> unreachable(const places::Places& places,
                                            const home::Home& runner_home);
// Every place no run may change, in every spelling, sorted.
[[nodiscard]] std::expected<std::vector<Path>, std::string> guarded(const places::Places& places,
                                                                    const home::Home& runner_home);

} // namespace corvane::sandbox::policy
