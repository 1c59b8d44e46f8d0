#pragma once

// The two small records path reasoning passes around: a `Spot` (one spelling of a place as
// comparable components) and a `Frame` (one possible working folder), with the text tests
// every path operation shares. Nothing here reads the disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"
#include "json/json.hpp"

namespace corvane::guard::paths {

// One spelling of a place. Parts are lower-cased by the full Unicode lowercase mapping; none
// is empty or `.`; a drive path keeps its drive (`c:`) as its first part.
struct Spot {
  std::vector<std::string> parts;
  bool absolute = false;
  // Parts are matched as patterns (`*`, `?`, `[...]`, `**`, variables). Named paths only.
  bool pattern = false;
  // Names a place when it matches any tail of that place's parts. Named paths only.
  bool floating = false;

  friend bool operator==(const Spot&, const Spot&) = default;
};

// What the walk of working folders reads of a read script: its two flags, whether it names a
// search path for `cd`, and the folders its simple commands are moved to, command by command
// and in order within each, as views of the script's texts.
struct Walk {
  bool links = false;
  bool opaque = false;
  bool search = false;
  std::vector<std::string_view> folders;
};

// One possible working folder in which a path text is read.
struct Frame {
  std::filesystem::path home;
  // None: no folder is known, so relative paths cannot be placed.
  std::optional<std::filesystem::path> folder;
  // A move went somewhere the walk cannot follow.
  bool lost = false;
  // The script may make, move or follow links.
  bool linked = false;
  // Drive-letter paths count as absolute and get their drive spelling after a join.
  bool drives = false;
  // Lost only because a command the reading cannot follow may run anywhere, not by a move:
  // a bare name read in it is no path of a place.
  bool adrift = false;

  // Sameness: equal flags, homes with equal components, folders both none or both equal by
  // components (so `/w//a` and `/w/a` are the same).
  [[nodiscard]] bool same(const Frame& other) const noexcept;
  // This frame with its folder forgotten: home, linked and drives kept, lost set.
  [[nodiscard]] Frame lost_frame() const;

  // The frame after a move to `target`, or the lost frame when the move cannot be followed.
  [[nodiscard]] Frame moved_to(std::string_view target) const;
  // The frame a tool call starts in: `base` moved to the input's "/workdir" or
  // "/action/working_directory".
  [[nodiscard]] static Frame started(const Frame& base, const json::Value& input);
  // Every working folder a script's commands may run in, `start` first, without duplicates,
  // at most 33 frames. No walk (no script): just `start`.
  [[nodiscard]] static std::vector<Frame> walked(const Frame& start, const Walk* walk);
};

// A path's text with invalid UTF-8 replaced and a Windows verbatim prefix (`\\?\`) removed.
[[nodiscard]] std::string plain(const std::filesystem::path& path);

// True when the text holds `$`, `*`, `?`, `[` or a backquote.
[[nodiscard]] bool is_pattern(std::string_view text) noexcept;

// True when the text holds a backquote, or a `$` followed by an ASCII letter or digit or one of
// `_{(@*#?$!-`.
[[nodiscard]] bool is_variable(std::string_view text) noexcept;

using text::lowered;

} // namespace corvane::guard::paths
