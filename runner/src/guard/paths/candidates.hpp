#pragma once

// Finding and placing paths in texts never meant as paths (shell words, option values, tool
// input fields), and comparing a named path with a guarded one part by part. Nothing here
// reads the disk.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The place a text aims at in a frame; none when it cannot be told.
[[nodiscard]] std::optional<Place> place(std::string_view text, const Frame& frame);

// Whether the named parts reach the guarded parts: exactly, or (with `inside`) below them, or
// (with `above`) at a folder on the way to them. With `patterns`, `*`, `?`, `[...]`, `**` and
// variables in named parts take their pattern meaning.
[[nodiscard]] bool covers(std::span<const std::string> named, std::span<const std::string> guarded,
                          bool inside, bool above, bool patterns);

} // namespace corvane::guard::paths
