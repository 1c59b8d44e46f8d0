/*
 * Finds `.codex` folders and turns each into a SHA-256 digest of what it holds. `around` climbs
 * from the working folder and calls `of` on each candidate; `of` hands one hash and one Tally to
 * `fold`, which recurses through the tree and stops at the first refusal. The digest depends on
 * the order and framing of the bytes fed, so changing either gives unchanged folders new digests.
 * `approvable` and `first_unapproved` stand beside that walk: one compares resolved paths, the
 * other asks the grants about finished layers.
 */
#include "trust/layer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "harness/within.hpp"
#include "owner/owner.hpp"
#include "owner/unix.hpp"
#include "text/text.hpp"
#include "trust/grants.hpp"
#include "trust/shown.hpp"

namespace corvane::trust::layer {

namespace {

constexpr std::string_view layer_name = ".codex";
constexpr std::array<std::string_view, 2> credential_names = {"auth.json", ".credentials.json"};

std::string display(const Path& path) {
  return shown_path(path);
}

// Takes the reason from errno, so it has to run before any other call that may set errno, closing
// a descriptor included.
LayerError unreadable_now(const Path& path) {
  return unreadable(path, std::error_code(errno, std::generic_category()));
}

std::expected<std::vector<std::string>, LayerError> names_in(const Path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(unreadable_now(folder));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    auto error = unreadable_now(folder);
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        auto error = unreadable_now(folder);
        ::closedir(dir);
        return std::unexpected(std::move(error));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives names in no fixed order; without the sort the same folder could hash differently
  // from one run to the next.
  std::sort(names.begin(), names.end());
  return names;
}

// The whole regular file, refused once it holds more than `room` bytes.
std::expected<std::string, LayerError> contents(const Path& layer_folder, const Path& file,
                                                std::uint64_t room) {
  owner::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(unreadable_now(file));
  auto bytes = owner::read_whole(fd.get(), static_cast<std::size_t>(room));
  if (!bytes)
    return std::unexpected(unreadable_now(file));
  if (bytes->size() > room) // the file grew after its size was read
    return std::unexpected(LayerError::too_large(display(layer_folder)));
  return std::move(*bytes);
}

void feed_text(digest::Sha256& hash, std::string_view bytes) {
  hash.update(text::lossy_utf8(bytes));
}

void feed_word(digest::Sha256& hash, std::string_view word) {
  hash.update(word);
  hash.update(std::string_view("\0", 1));
}

} // namespace

LayerError unreadable(const Path& path, const std::error_code& error) {
  return LayerError::unreadable(display(path), owner::IoError::os(error.value()).message());
}

Path resolved(const Path& path) {
  std::error_code ec;
  Path canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

// Each entry feeds its relative path, a NUL, a kind word with its NUL, the kind's data and a
// closing NUL. A folder `a` holding a file `b` with the text `hi` feeds `a`, `folder`, then `a/b`,
// `file`, the length 2, `hi`, and last the closing NULs of `b` and `a`. After an error the hash
// covers a partial tree and must not be finished.
std::expected<void, LayerError> fold(const Path& layer_folder, const Path& folded,
                                     digest::Sha256& hash, Tally& tally) {
  CORVANE_TRY(names, names_in(folded));
  for (const auto& name : names) {
    Path entry = folded / name;
    if (std::find(credential_names.begin(), credential_names.end(), name) != credential_names.end())
      return std::unexpected(LayerError::credential(display(entry)));
    // Counts before comparing: entry 4096 passes and 4097 is refused, over the whole tree because
    // the recursion shares the tally.
    if (++tally.entries > entries_max)
      return std::unexpected(LayerError::too_large(display(layer_folder)));
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0)
      return std::unexpected(unreadable_now(entry));
    feed_text(hash, entry.lexically_relative(layer_folder).generic_string());
    hash.update(std::string_view("\0", 1));
    if (S_ISDIR(info.st_mode)) {
      feed_word(hash, "folder");
      if (auto inner = fold(layer_folder, entry, hash, tally); !inner)
        return inner;
    } else if (S_ISREG(info.st_mode)) {
      tally.bytes += static_cast<std::uint64_t>(info.st_size);
      if (tally.bytes > bytes_max)
        return std::unexpected(LayerError::too_large(display(layer_folder)));
      // What was left before this file: with 8,000,000 bytes counted earlier, a file of 100,000
      // gets 8,388,608 - 8,000,000 = 388,608 as its room.
      auto room = bytes_max - (tally.bytes - static_cast<std::uint64_t>(info.st_size));
      CORVANE_TRY(bytes, contents(layer_folder, entry, room));
      feed_word(hash, "file");
      std::array<std::uint8_t, 8> length{};
      // Low byte first, whatever the machine's byte order: 258 bytes give 2, 1 and six zeros. The
      // length marks where the content ends, since content may itself hold NULs.
      for (std::size_t i = 0; i < length.size(); ++i)
        length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(bytes.size()) >> (8 * i));
      hash.update(length);
      hash.update(bytes);
    } else if (S_ISLNK(info.st_mode)) {
      std::error_code ec;
      Path target = std::filesystem::read_symlink(entry, ec);
      if (ec)
        return std::unexpected(unreadable(entry, ec));
      feed_word(hash, "link");
      feed_text(hash, target.native());
    } else {
      return std::unexpected(LayerError::not_plain(display(entry)));
    }
    hash.update(std::string_view("\0", 1));
  }
  return {};
}

std::expected<Layer, LayerError> of(const Path& folder) {
  // lstat does not follow a `.codex` that is itself a link, so the S_ISDIR test below refuses it.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return std::unexpected(unreadable_now(folder));
  // A folder whose path is not UTF-8 has no canonical form to pin, so it is never loaded.
  if (!S_ISDIR(info.st_mode) || folder.filename() != layer_name || !text::is_utf8(folder.native()))
    return std::unexpected(LayerError::not_plain(display(folder)));
  digest::Sha256 hash;
  Tally tally;
  if (auto folded = fold(folder, folder, hash, tally); !folded)
    return std::unexpected(std::move(folded.error()));
  return Layer{folder, digest::hex(hash.finish())};
}

std::expected<std::vector<Layer>, LayerError> around(const Path& working,
                                                     const places::Places& places) {
  auto account = owner::unix::account_home();
  std::error_code ec;
  Path current = std::filesystem::canonical(working, ec);
  if (ec)
    return std::unexpected(unreadable(working, ec));
  std::vector<Path> homes{resolved(places.home)};
  if (account)
    homes.push_back(resolved(*account));
  Path own_codex = resolved(places.codex);
  std::vector<Layer> layers;
  for (;;) {
    // Tested before the candidate, so a home's own `.codex` is not collected and a working folder
    // that is a home gives no layers. From /home/u/a/b with the home /home/u, the result is the
    // `.codex` of b, then that of a, where they exist.
    if (std::find(homes.begin(), homes.end(), current) != homes.end())
      break;
    Path parent = current.parent_path();
    if (parent == current)
      break;
    Path candidate = current / layer_name;
    if (candidate != own_codex) {
      struct stat info {};
      if (::lstat(candidate.c_str(), &info) == 0) {
        CORVANE_TRY(layer, of(candidate));
        layers.push_back(std::move(layer));
      } else if (errno != ENOENT) {
        // Only a missing entry means no layer here; any other failure ends the search, so a layer
        // that could not be looked at is not passed over.
        return std::unexpected(unreadable_now(candidate));
      }
    }
    current = parent;
  }
  return layers;
}

std::expected<void, LayerError> approvable(const Path& folder, const places::Places& places,
                                           const Path& runner_home,
                                           const std::optional<Path>& account_home) {
  Path asked = resolved(folder);
  std::vector<Path> homes{places.home};
  if (account_home)
    homes.push_back(*account_home);
  for (const auto& home : homes)
    if (resolved(home) / layer_name == asked)
      return std::unexpected(LayerError::own_place(display(folder)));
  for (const Path* own : {&places.claude, &places.codex, &places.agents, &runner_home}) {
    Path place = resolved(*own);
    // Both directions count: a folder around one of these places would take the place in with it.
    if (harness::at_or_below(asked, place) || harness::at_or_below(place, asked))
      return std::unexpected(LayerError::own_place(display(folder)));
  }
  return {};
}

// Keeps the order of `layers`, so after `around` the nearest unapproved layer is the one given.
std::optional<Layer> first_unapproved(const std::vector<Layer>& layers,
                                      const grants::Grants& grants) {
  for (const auto& layer : layers)
    if (!grants.admits(Executable(layer)))
      return layer;
  return std::nullopt;
}

} // namespace corvane::trust::layer
