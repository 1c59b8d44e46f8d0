#pragma once

// The result of surveying a box's policy: the places the box is kept from writing in every
// spelling, the further places it may read, the written places with the kernel's spelling of
// each, the protected places not there yet, and every reason found not to start the box.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sandbox/policy/error.hpp"
#include "sandbox/sandbox.hpp"

namespace corvane::sandbox::survey {

using Path = std::filesystem::path;

// Why a box may not start. The payload, where a kind has one, is the `detail` or `second`.
struct Why {
  enum class Kind : std::uint8_t {
    Unlisted,
    Unspelled,
    LinkOut,
    Twins,    // count of other names
    WeakDisk, // description of the disk
    TooLarge,
    GuardedLink,
    GuardedAgain, // the second name
    WrittenAgain, // the second name
    MountInside,  // the written folder
    NoMountTable,
    Unopenable,
    Unjudged,
    LinkOnTheWay, // the written folder
  };
  Kind kind = Kind::Unlisted;
  std::uint64_t count = 0;
  std::string detail;
  Path second;
  bool operator==(const Why&) const = default;

  [[nodiscard]] static Why plain(Kind kind) { return {kind, 0, {}, {}}; }
  [[nodiscard]] static Why twins(std::uint64_t count) { return {Kind::Twins, count, {}, {}}; }
  [[nodiscard]] static Why weak_disk(std::string description) {
    return {Kind::WeakDisk, 0, std::move(description), {}};
  }
  [[nodiscard]] static Why naming(Kind kind, Path second) {
    return {kind, 0, {}, std::move(second)};
  }

  // Lower wins when one refusal is reported.
  [[nodiscard]] int rank() const noexcept;
};

struct Refused {
  Path path;
  Why why;
  bool operator==(const Refused&) const = default;
  // The sentence that says why.
  [[nodiscard]] std::string message() const;
};

// A written place as the policy names it and as the kernel spells it.
struct Written {
  Path given;
  Path spelled;
  bool operator==(const Written&) const = default;
};

// At most this many other names of one protected file are kept from a box.
inline constexpr std::uint64_t most_twins = 128;
// At most this many names are surveyed in all.
inline constexpr std::uint64_t most_names = 2'000'000;

struct Survey {
  // Every place the policy lets a box write, surveyed for a way to a place no run may change.
  [[nodiscard]] static Survey of(const Policy& policy);

  std::vector<Path> kept;
  std::vector<Path> absent;
  std::vector<Path> readable;
  std::vector<Written> written;
  std::vector<Refused> refused;

  // None, or the most important refusal (lowest rank, then the earliest).
  [[nodiscard]] std::optional<policy::PolicyError> refusal() const;
  // Appends the folder at `path` with the kernel's spelling of it; "{} has no spelling: {}"
  // when it cannot be opened as a folder or spelled.
  [[nodiscard]] std::expected<void, SandboxError> wrote(const Path& path);
  // Appends each path not already kept (compared component by component).
  void stood_in(std::vector<Path> paths);

  bool operator==(const Survey&) const = default;
};

} // namespace corvane::sandbox::survey
