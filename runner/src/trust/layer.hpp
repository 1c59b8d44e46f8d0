#pragma once

// Codex project layers: the `.codex` folders between a working folder and the user's home
// that Codex loads into its runs, each pinned by a digest of everything it holds.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "digest/digest.hpp"
#include "places/places.hpp"
#include "trust/error.hpp"
#include "trust/executable.hpp"

namespace corvane::trust::grants {
struct Grants;
}

namespace corvane::trust::layer {

using Path = std::filesystem::path;

// Entries of any kind, at every depth below the layer folder.
constexpr std::size_t entries_max = 4096;
// Bytes over all regular files below the layer folder.
constexpr std::uint64_t bytes_max = 8 * 1024 * 1024;

// The layers from the working folder upward, nearest first, stopping at the user's home.
[[nodiscard]] std::expected<std::vector<Layer>, LayerError> around(const Path& working,
                                                                   const places::Places& places);

// The layer of a `.codex` folder.
[[nodiscard]] std::expected<Layer, LayerError> of(const Path& folder);

// The running count and total of one fold.
struct Tally {
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
};

// Feeds the hash with the entries of `folded`, depth first in byte order of names; paths are
// relative to `layer_folder`.
[[nodiscard]] std::expected<void, LayerError> fold(const Path& layer_folder, const Path& folded,
                                                   digest::Sha256& hash, Tally& tally);

// Nothing when the folder may be approved as a layer; OwnPlace for the home's own `.codex` and
// for folders in or around the user's Claude, Codex and agents folders or the runner's home.
[[nodiscard]] std::expected<void, LayerError> approvable(const Path& folder,
                                                         const places::Places& places,
                                                         const Path& runner_home,
                                                         const std::optional<Path>& account_home);

// The canonical form of the path, or the path itself when it has none.
[[nodiscard]] Path resolved(const Path& path);

[[nodiscard]] LayerError unreadable(const Path& path, const std::error_code& error);

// The first layer whose executable the grants do not admit.
[[nodiscard]] std::optional<Layer> first_unapproved(const std::vector<Layer>& layers,
                                                    const grants::Grants& grants);

} // namespace corvane::trust::layer
