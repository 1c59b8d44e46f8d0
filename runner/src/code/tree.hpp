#pragma once

// The work trees of the repositories under the registered roots: each repository's main work
// tree and its linked worktrees, marked where the runner made them. Read-only and blocking.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "code/error.hpp"
#include "local/protocol.hpp"
#include "trust/grants.hpp"

struct git_repository;

namespace corvane::code::tree {

using Path = std::filesystem::path;
using local::protocol::Tree;

// Entries of a root looked at, and trees in one listing.
inline constexpr std::size_t entries_read = 256;
inline constexpr std::size_t trees_listed = 200;

// `<repository>/.corvane/worktrees`, where session trees are made.
[[nodiscard]] Path made_root(const Path& repository);
// The path's last component as text, invalid bytes replaced; the whole path without one.
[[nodiscard]] std::string named(const Path& path);
// The folder itself when it holds ".git", else its child folders that do, among its first 256
// entries, in path order. Never fails.
[[nodiscard]] std::vector<Path> repositories_in(const Path& folder);
// The work trees of the repository at exactly the folder, its main work tree first.
[[nodiscard]] std::expected<std::vector<Tree>, CodeError> trees_of(const Path& repository);
// Every work tree under the registered roots, each once, at most 200. Never fails.
[[nodiscard]] std::vector<Tree> trees(const trust::grants::Grants& grants);

} // namespace corvane::code::tree
