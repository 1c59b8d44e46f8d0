#pragma once

// The parts of a repository's git folder that git reads, walked through folder handles: what
// admission vets before an action touches the repository. Every refusal is a `CodeError`.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "code/error.hpp"
#include "code/unix.hpp"

namespace corvane::code::store {

// A name inside the git folder split into its folder parts and its last part.
struct Steps {
  std::vector<std::string> folders;
  std::string last;
  bool operator==(const Steps&) const = default;
};

// "{}" is not a plain git name" for a name with an empty, "." or ".." part.
[[nodiscard]] std::expected<Steps, CodeError> steps(std::string_view name);

// A failed read of `path` in the code actions' words.
[[nodiscard]] CodeError unread(std::string_view path, const owner::IoError& error);

// What the walk reports for one entry.
struct Found {
  struct Folder {
    std::string path; // relative to the git folder
  };
  struct File {
    const unix::Folder* parent;
    std::string name;
    std::string path;
  };
  struct Borrowed {
    std::string path; // "objects/info/alternates" or "objects/info/http-alternates"
  };
  std::variant<Folder, File, Borrowed> found;
};

// Answers each entry; a refusal stops the walk with it.
using Visit = std::function<std::expected<void, CodeError>(const Found&)>;

// The deepest folder level the walk enters.
inline constexpr std::size_t depth_limit = 32;

// Walks "HEAD", "config", "config.worktree", "index", "packed-refs", "objects", "refs" and
// "worktrees" of the git folder, in that order; nothing else of it is visited.
[[nodiscard]] std::expected<void, CodeError> walk(const unix::Folder& git, const Visit& visit);

// One step of the walk: the entry `name` of `parent`, at `path` and `depth`.
[[nodiscard]] std::expected<void, CodeError> entered(const unix::Folder& parent,
                                                     std::string_view name, const std::string& path,
                                                     std::size_t depth, const Visit& visit);

// The walk with nothing to do but remember the last alternates file met.
[[nodiscard]] std::expected<std::optional<std::string>, CodeError> vetted(const unix::Folder& git);

} // namespace corvane::code::store
