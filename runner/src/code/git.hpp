#pragma once

// The git command as the code actions show it and run it, and the small text operations every
// text that reaches the user or the cloud passes: quoting for display, the removal of
// credentials from URLs, and the last part of a long text. The one git run outside a box is the
// push, from a private bare repository holding only the repository's objects, so none of the
// user's hooks or repository settings take part and only the commit that was shown leaves.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code/error.hpp"
#include "code/pad.hpp"
#include "code/unix.hpp"
#include "process/command.hpp"

namespace corvane::code::git {

using Path = std::filesystem::path;

// How long a push may run before its process group is stopped: long enough for a large push
// over a slow line, short enough that a prompt nobody can answer does not hold an action.
inline constexpr std::chrono::seconds push_limit{600};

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

// The push of exactly the commit to the branch.
[[nodiscard]] Call push_call(std::string_view url, std::string_view commit,
                             std::string_view branch);

// The private bare repository one push runs from: the repository's objects as links, its
// shallow list, and nothing else of it. Dropping it removes its folder.
class Private {
public:
  [[nodiscard]] static std::expected<Private, CodeError>
  made(const Path& pushes, const unix::Folder& git, std::string_view url, std::string_view commit,
       std::string_view branch);

  [[nodiscard]] const Path& folder() const noexcept { return pad_.folder(); }
  [[nodiscard]] const Call& call() const noexcept { return call_; }

private:
  Private(pad::Pad pad, Call call) : pad_(std::move(pad)), call_(std::move(call)) {}
  pad::Pad pad_;
  Call call_;
};

// The daemon's git runner. Every git call runs with the same environment and configuration;
// its only setting is how long a push may run.
class Git {
public:
  // Why a remote URL is not pushed to.
  struct Refused {
    bool credentials = false; // else: neither https nor ssh
    std::string shown;        // the URL with credentials removed
    bool operator==(const Refused&) const = default;
  };

  Git() = default;
  explicit Git(std::chrono::nanoseconds limit) : limit_(limit) {}

  // The URL when it is an https or ssh remote without a password.
  [[nodiscard]] std::expected<std::string, Refused> push_url(std::string_view url) const;
  // git for the call in the private repository, with the fixed environment and configuration.
  [[nodiscard]] process::Command command(const Path& folder, const Call& call) const;
  // Pushes the private repository's one commit, in a session of its own with no terminal;
  // stopped with everything it started once the limit passes.
  [[nodiscard]] std::expected<void, CodeError> push(const Private& repository) const;

private:
  std::chrono::nanoseconds limit_ = push_limit;
};

// The URL tests: the authority of the text after a scheme, whether it holds a password, and
// whether it can stand for a host.
[[nodiscard]] std::string_view authority_of(std::string_view text);
[[nodiscard]] bool has_password(std::string_view authority);
[[nodiscard]] bool is_host(std::string_view text);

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
