#pragma once

// The worktree listing the cloud asks for: one record for each work tree under the registered
// roots, with its head, its distance from the repository's trunk and its changes. Every text
// taken from a repository is tested or cut before it enters a record.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/protocol.hpp"
#include "trust/grants.hpp"

struct git_repository;
struct git_oid;

namespace corvane::code::worktree {

using Path = std::filesystem::path;
using corvane::cloud::protocol::Worktree;

inline constexpr std::size_t text_limit = 1024;   // UTF-16 units of a path, name or branch
inline constexpr std::size_t subject_limit = 200; // UTF-16 units of a subject
inline constexpr std::size_t dirty_listed = 12;

// The records of every tree `tree::trees` gives, in its order. Never fails: a tree that cannot
// be read is left out.
[[nodiscard]] std::vector<Worktree> worktrees(const trust::grants::Grants& grants);

// The text without control characters, cut where the next character would pass `most` UTF-16
// units; none when nothing remains.
[[nodiscard]] std::optional<std::string> cut(std::string_view text, std::size_t most);

// Whether the path lies in `repository/first/second`.
[[nodiscard]] bool under(const Path& path, const Path& repository, std::string_view first,
                         std::string_view second);

// Whether a status entry's path may be listed among the dirty files.
[[nodiscard]] bool dirty_of(std::string_view path);

// The repository's trunk: the first of origin's HEAD, origin/main, origin/master, main and
// master that peels to a commit.
[[nodiscard]] std::optional<std::string> trunk_of(git_repository* repository);

} // namespace corvane::code::worktree
