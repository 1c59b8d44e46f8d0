#pragma once

// Ignore rules in git's gitignore syntax, rooted at one folder: the lines of one `.gitignore`
// file or of a repository's exclusion text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text::ignore {

class Rules {
public:
  // One rule per line split at "\n" (with a "\r" before it removed when `drop_cr`); blank
  // lines, comments and lines that are no valid pattern are skipped.
  [[nodiscard]] static Rules parsed(std::string_view text, bool drop_cr);

  // Adds the one pattern `line` as a rule, for a caller that refuses a pattern rather than
  // skip it: the reason when it cannot be read (a line break in it, a backslash escaping
  // nothing, a bracket never closed, a range running backwards, an unknown class). A blank
  // or comment line adds nothing.
  [[nodiscard]] std::expected<void, std::string> added(std::string_view line);

  [[nodiscard]] bool empty() const noexcept { return patterns_.empty(); }
  // For a path below the rules' folder (`relative`, joined by "/"): true when the last rule that
  // matches ignores it, false when it is a "!" rule, none when no rule matches.
  [[nodiscard]] std::optional<bool> verdict(std::string_view relative, bool folder) const;

private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool folder_only = false;
    bool anchored = false; // matched against the whole relative path, else the last name
  };
  [[nodiscard]] static std::optional<Pattern> pattern_of(std::string_view line);
  std::vector<Pattern> patterns_;
};

// Whether `text` matches the glob; with `pathname`, "*", "?" and brackets never match "/" and
// "**" between slashes matches any folders.
[[nodiscard]] bool wild(std::string_view glob, std::string_view text, bool pathname);

} // namespace corvane::text::ignore
