#pragma once

// Guarded path sets: the places the built-in laws guard, each in its spellings, and the one
// question asked of them, whether a text names a place of the set in any spelling.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "guard/paths/links.hpp"
#include "guard/paths/spot.hpp"

namespace corvane::guard::paths {

// One guarded place. An absolute spot is a place at one location; a relative one is a name
// that counts wherever it stands (`.codex/auth.json` under any folder).
struct Guarded {
  Spot spot;
  // A path inside the place is guarded too.
  bool inside = false;

  friend bool operator==(const Guarded&, const Guarded&) = default;
};

struct Set;

// Guarded places as a tree of their parts from the root, for a word compared part by part.
struct PartTree {
  struct Node {
    std::string part;
    // Positions in `nodes`; 0 is none (the root is no node's child).
    std::uint32_t first_child = 0;
    std::uint32_t next = 0;
    // An entry ends here; one that guards what lies inside ends here; one ends further down.
    bool ends = false;
    bool ends_inside = false;
    bool below = false;
  };
  std::vector<Node> nodes{Node{}};

  void add(std::span<const std::string> parts, bool inside);
  // Whether the names reach an entry as `covers` reaches it without patterns: exactly, inside
  // one that guards its inside, or (with `above`) at a folder on the way to one.
  [[nodiscard]] bool reaches(std::span<const std::string_view> names, bool above) const noexcept;
};

// The spots of the words one reading has worked out, by frame and word, shared by the sets it
// asks whose fences are the same (a set with other fences works its own out each time).
// Belongs to one reading on one thread, like its `Resolutions`.
class Spelled {
public:
  // The spots `word` may name in `frame`, which the reading calls `frame_key`.
  [[nodiscard]] const std::vector<Spot>& of(const Set& set, std::string_view word,
                                            const Frame& frame, std::string_view frame_key,
                                            const Resolutions& resolutions);

private:
  friend struct Set;
  // The walk of the plain words met so far, and the joined text of the last one.
  Trail trail_;
  std::string joined_;
  std::vector<Spot> fences_;
  bool fenced_ = false;
  // The set whose fences were last compared with ours, and whether they are the same.
  const Set* compared_ = nullptr;
  bool same_fences_ = false;
  std::unordered_map<std::string, std::vector<Spot>> memo_;
  std::vector<Spot> scratch_;
  std::string key_;
};

// Built once with the built-in laws and only read afterwards; `named_by` may run on any thread.
struct Set {
  // Each spelling its own entry, no two equal, in the order added.
  std::vector<Guarded> guarded;
  // Places whose own links are never followed.
  std::vector<Spot> fences;
  // The entries of `guarded` kept by `guard`: the absolute ones, and the relative ones by their
  // first part, so that a spot without patterns meets only those that can match it.
  std::vector<std::size_t> absolute_entries;
  // The same entries as one tree.
  PartTree absolute_tree;
  std::unordered_map<std::string, std::vector<std::size_t>> relative_by_first;
  // The first bytes of the keys of `relative_by_first`: a part with another first byte meets
  // no relative entry.
  std::array<bool, 256> relative_first_bytes{};

  // A set with no guarded places, fenced at the lexical forms (drive forms on) of `places`.
  [[nodiscard]] static Set fenced(std::span<const std::filesystem::path> places);

  // Adds `entry` unless an equal one is there already.
  void guard(Guarded entry);

  // Adds `place` as spelled and as found on disk after links, each lower-cased.
  void anchored(const std::filesystem::path& place, bool inside);

  // Whether `text`, read in `frame`, names a place of the set. With `above`, a folder on the
  // way to a guarded place counts as naming it. Disk answers go through `resolutions`.
  [[nodiscard]] bool named_by(std::string_view text, const Frame& frame, bool above,
                              const Resolutions& resolutions) const;
  // The same, with the spots of each word kept in `spelled` under `frame_key`.
  [[nodiscard]] bool named_by(std::string_view text, const Frame& frame, bool above,
                              const Resolutions& resolutions, Spelled& spelled,
                              std::string_view frame_key) const;

  // Whether one word, taken as it stands (no brace expansion), names a place of the set.
  [[nodiscard]] bool word_names(std::string_view word, const Frame& frame, bool above,
                                const Resolutions& resolutions, Spelled& spelled,
                                std::string_view frame_key) const;

  // The spellings one word (no braces) may name in `frame`: its joined and drive forms, the
  // forms a variable or an unknown folder leaves floating, and their on-disk forms; no repeats.
  [[nodiscard]] std::vector<Spot> spots(std::string_view word, const Frame& frame,
                                        const Resolutions& resolutions) const;
};

} // namespace corvane::guard::paths
