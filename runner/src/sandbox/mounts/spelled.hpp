#pragma once

// Write denials that hold under every spelling a case-insensitive, normalising file system
// accepts: literal rules for the kept places, glob patterns below the kernel's spelling of the
// written folder they lie in, patterns for characters that fold to ASCII, and patterns that
// forbid the protected names below every place a box may create names in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/survey/survey.hpp"

namespace corvane::sandbox::mounts::spelled {

using Path = std::filesystem::path;
using survey::Written;

// One write denial: a literal path, or a glob pattern of the runtime's syntax.
struct Rule {
  bool literal = false;
  std::string text; // the path's bytes, or the pattern
  bool operator==(const Rule&) const = default;
};

// A character whose fold, alone, is non-empty ASCII text.
struct Folding {
  char32_t point;
  std::string fold;
};

// How many ASCII characters a mixed fold holds at most at its start and at its end.
struct FoldReach {
  std::size_t lead = 0;
  std::size_t trail = 0;
};

// The process-wide tables, built once on first use.
[[nodiscard]] const std::vector<Folding>& folding_to_ascii();
[[nodiscard]] const std::vector<Folding>& mixed_folds();
[[nodiscard]] FoldReach fold_reach();

[[nodiscard]] std::string literal_pattern(std::string_view text);
[[nodiscard]] std::string folded_pattern(std::string_view text);
[[nodiscard]] std::string folded_path(std::string_view relative);
// The written folder whose given path is the longest prefix of the path, with the rest.
[[nodiscard]] std::optional<std::pair<Written, std::string>>
under(const Path& path, std::span<const Written> written);
// The 49 patterns that forbid the protected names and ".corvane" below a place.
[[nodiscard]] std::vector<std::string> created_powers(const Path& place);
[[nodiscard]] std::vector<Rule> denied(std::span<const Path> kept, std::span<const Written> written,
                                       std::span<const Path> created);

} // namespace corvane::sandbox::mounts::spelled
