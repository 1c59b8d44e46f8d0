#pragma once

// Finding and placing paths in texts never meant as paths (shell words, option values, tool
// input fields), and comparing a named path with a guarded one part by part. Nothing here
// reads the disk.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "guard/paths/spot.hpp"

namespace corvane::guard::paths {

// Brace expansion stops once this many words are finished or waiting.
constexpr std::size_t brace_bound = 64;

// A place a call aims at: the path itself, or somewhere below a folder (the fixed part of a
// path before its first pattern component).
struct Place {
  enum class Kind { Exact, Under };
  Kind kind = Kind::Exact;
  std::string path;

  friend bool operator==(const Place&, const Place&) = default;
};

// The texts of `text` that may name a path: split at white space and shell marks, each piece
// brace-expanded; no repeats.
[[nodiscard]] std::vector<std::string> candidates(std::string_view text);

// One candidate with its list pieces (`a,b`, `a:b`) and the values glued to short options
// (`-o/file`).
[[nodiscard]] std::vector<std::string> pieces(std::string_view candidate);

// Every piece of every candidate of `text`; no repeats.
[[nodiscard]] std::vector<std::string> placements(std::string_view text);

// The words of `{a,b}` groups; the text itself when it has no group.
[[nodiscard]] std::vector<std::string> braces(std::string_view text);

// The words of `braces`, made in one buffer that serves one text after another.
class BraceWords {
public:
  // Expands `text`; its words stay until the next call.
  void expand(std::string_view text);
  // Expands `text`, giving each word to `visit` as it is finished, in order, until `visit`
  // gives true; whether it did. A word lasts only while it is visited.
  template <class Visit> bool each(std::string_view text, Visit&& visit) {
    using Visitor = std::remove_reference_t<Visit>;
    // The visitor's own type, constness included, is restored before it is called.
    void* const visitor = const_cast<void*>(static_cast<const void*>(std::addressof(visit)));
    return run(
        text,
        [](void* self, std::string_view word) {
          return static_cast<bool>((*static_cast<Visitor*>(self))(word));
        },
        visitor);
  }
  [[nodiscard]] std::size_t size() const noexcept { return finished_.size(); }
  [[nodiscard]] std::string_view operator[](std::size_t at) const noexcept {
    return std::string_view(out_).substr(finished_[at].first, finished_[at].second);
  }

private:
  bool run(std::string_view text, bool (*visit)(void*, std::string_view), void* visitor);

  // The waiting words one after another, each from its start.
  std::string waiting_;
  std::vector<std::size_t> starts_;
  std::string word_;
  std::vector<std::size_t> commas_;
  std::string out_;
  std::vector<std::pair<std::size_t, std::size_t>> finished_;
};

// The pieces of `text` between white space and shell marks, which `candidates` expands.
void candidate_pieces(std::string_view text, std::vector<std::string_view>& out);

// The texts of `placements`, made in one buffer that serves one text after another.
class Placements {
public:
  Placements();
  Placements(const Placements&) = delete;
  Placements& operator=(const Placements&) = delete;

  // Works out the placements of `text`; they stay until the next call.
  void of(std::string_view text);
  [[nodiscard]] std::size_t size() const noexcept { return at_.size(); }
  [[nodiscard]] std::string_view operator[](std::size_t at) const noexcept { return at_[at]; }

private:
  // The texts, and the list of them, are kept in blocks of a fixed size that never move, so
  // that a large text's placements are not one buffer grown and moved again and again.
  static constexpr std::size_t block_size = 16384;
  std::string_view kept(std::string_view text);

  // The set holds positions in the list, so each text is stored once; a text is looked up
  // before it is stored.
  struct Hash {
    using is_transparent = void;
    const Placements* owner;
    std::size_t operator()(std::size_t at) const noexcept;
    std::size_t operator()(std::string_view text) const noexcept;
  };
  struct Equal {
    using is_transparent = void;
    const Placements* owner;
    bool operator()(std::size_t a, std::size_t b) const noexcept;
    bool operator()(std::string_view a, std::size_t b) const noexcept;
    bool operator()(std::size_t a, std::string_view b) const noexcept;
  };
  BraceWords words_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = block_size;
  std::deque<std::string_view> at_;
  std::unordered_set<std::size_t, Hash, Equal> seen_;
};
// Whether `braces` of `text` gives more than the text itself: its first `{` opens a group.
[[nodiscard]] bool expands(std::string_view text);

// The root of a text (`/`, or an upper-case drive letter) and what follows it; none when the
// text is not rooted.
[[nodiscard]] std::optional<std::pair<char, std::string_view>> rooted(std::string_view text);

// `text` placed in the frame's working folder, with `~`, `$HOME`, `${HOME}` and drive-relative
// forms; `\` read as `/`. A text that cannot be placed comes back as spelled.
[[nodiscard]] std::string joined(std::string_view text, const Frame& frame);
// The same, made in `out`.
void joined_into(std::string_view text, const Frame& frame, std::string& out);

// Whether one name matches a glob part by the shell's rules (`*`, `?`, `[...]`; a hidden name
// only when the pattern spells its dot).
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view name);

// Whether `text`, read in the frame, leads through a descriptor of a process that is not one of
// the tool's standard streams (`/proc/self/fd/3`, `/dev/fd/5/x`, `/proc/<pid>/fd/1`): a place
// that cannot be known.
[[nodiscard]] bool through_descriptor(std::string_view text, const Frame& frame);
// Whether a rooted text (`/` separators) lies in `/proc` or `/dev`, whose links the reader of a
// path would resolve through its own process rather than the tool's.
[[nodiscard]] bool of_a_process(std::string_view text);

// The place a text aims at in a frame; none when it cannot be told.
[[nodiscard]] std::optional<Place> place(std::string_view text, const Frame& frame);

// Whether the named parts reach the guarded parts: exactly, or (with `inside`) below them, or
// (with `above`) at a folder on the way to them. With `patterns`, `*`, `?`, `[...]`, `**` and
// variables in named parts take their pattern meaning.
[[nodiscard]] bool covers(std::span<const std::string> named, std::span<const std::string> guarded,
                          bool inside, bool above, bool patterns);

} // namespace corvane::guard::paths
