#pragma once

// The git command as the code actions show it, and the small text operations every text that
// reaches the user or the cloud passes: quoting for display, the removal of credentials from
// URLs, and the last part of a long text.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::code::git {

// The daemon's git runner. It has no settings of its own: every git call runs with the same
// environment and configuration.
class Git {};

// The text quoted for a shell: unchanged when every byte is a plain one, else in single quotes.
[[nodiscard]] std::string quoted(std::string_view text);

// One git call as the runner shows it: its arguments in order, without the program.
struct Call {
  std::vector<std::string> args;

  // "git" and every argument quoted, joined by blanks.
  [[nodiscard]] std::string line() const;
  // `line` with credentials removed.
  [[nodiscard]] std::string shown() const;
};

// The text with the user information of every URL in it replaced by "***".
[[nodiscard]] std::string unsecret(std::string_view text);

// The text's last part of at most `most` bytes, starting at a character boundary, and whether
// anything was cut off.
struct Tail {
  std::string kept;
  bool cut = false;
  bool operator==(const Tail&) const = default;
};
[[nodiscard]] Tail tail(std::string_view text, std::size_t most);

} // namespace corvane::code::git
