/*
 * Fills a package folder under the home with the carried manifest, two host scripts and the native
 * parts of a library found in the module tree, and answers with its path. The native parts are
 * first picked by name and checked for their version, and nothing goes into the package before
 * that has passed. Each file is then handed whole to one writer, which leaves it alone when the
 * bytes on disk already match. The run holds one lock throughout, and the first error ends it.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "files/files.hpp"
#include "files/package.hpp"
#include "home/home.hpp"
#include "owner/owner.hpp"
#include "sandbox/srt.hpp"

namespace corvane::files {
namespace {

// Two starts never write the package folder at the same time.
std::mutex making;

// Every entry of a native part's folder counts toward this, the skipped ones too: sixteen pass, a
// seventeenth ends the run.
constexpr std::size_t native_entries_max = 16;
// No file of the library comes near this; a larger one is not the library's.
constexpr std::size_t file_bytes_max = 64U << 20;

// A name of plain components only: no root, no "." or "..".
bool plain(const std::string& name) {
  // An empty path has no parts, so the test below would let it through.
  if (name.empty())
    return false;
  const Path path(name);
  if (path.has_root_path())
    return false;
  // A trailing slash gives an empty last part, so "a/" is refused, while "@a/b" passes as two
  // parts.
  return std::ranges::none_of(path, [](const Path& part) {
    return part.empty() || part == "." || part == "..";
  });
}

bool exists_unfollowed(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

std::expected<void, FilesError> written(const Path& path, std::string_view bytes) {
  // The limit is one byte past the size wanted, so that a longer file cannot pass for its own
  // beginning: for ten bytes, eleven are allowed.
  if (auto now = owner::read_path(path, bytes.size() + 1, O_NOFOLLOW); now && *now == bytes)
    return {};
  if (auto wrote = home::write_private(path, bytes); !wrote)
    return std::unexpected(FilesError::prepare(path.string(), wrote.error().message()));
  return {};
}

std::expected<Path, FilesError> made(const Path& home, const sandbox::Srt& srt) {
  std::lock_guard lock(making);
  auto manifest = Manifest::carried();
  if (!manifest)
    return std::unexpected(FilesError::prepare(manifest.error().message()));
  const auto hint = install_hint(*manifest);
  auto modules = srt.modules();
  if (!modules)
    return std::unexpected(FilesError::library(hint));
  const auto prefix = fmt::format("{}-{}", manifest->name, platform());
  const Path library = *modules / manifest->name;

  struct Kept {
    std::string name;
    Path folder;
  };
  std::vector<Kept> kept;
  for (const auto& [name, version] : manifest->optional_dependencies) {
    if (!name.starts_with(prefix) || !plain(name))
      continue;
    std::optional<Path> chosen;
    // The part may be nested under the library or lie beside it; the nested one is looked at
    // first, and the first with a package.json wins.
    for (const auto& candidate : {library / "node_modules" / name, *modules / name})
      if (exists_unfollowed(candidate / "package.json")) {
        chosen = candidate;
        break;
      }
    // A part that is not installed is passed over, since it is optional; only having none at all
    // is an error, further down.
    if (!chosen)
      continue;
    const Path shipped_path = *chosen / "package.json";
    if (auto held = srt.held_alike(shipped_path); !held)
      return std::unexpected(FilesError::library(fmt::format("{}; {}", held.error().message(), hint)));
    auto text = owner::read_path(shipped_path, file_bytes_max, O_NOFOLLOW);
    if (!text)
      return std::unexpected(FilesError::prepare(shipped_path.string(), text.error().message()));
    auto value = json::parse(*text);
    if (!value)
      return std::unexpected(FilesError::prepare(shipped_path.string(), value.error().message()));
    auto shipped = Shipped::from_json(*value);
    if (!shipped)
      return std::unexpected(FilesError::prepare(shipped_path.string(), shipped.error().message()));
    // The two are compared as plain strings, so the manifest must name an exact version: a range
    // such as "^1.2.0" would match nothing.
    if (shipped->version != version)
      return std::unexpected(FilesError::library(fmt::format(
          "{} is {} where Corvane ships {}; {}", name, shipped->version, version, hint)));
    kept.push_back({name, *chosen});
  }
  if (kept.empty())
    return std::unexpected(FilesError::library(hint));

  const Path package = joined(home, {"packages", "files"});
  if (auto made = folder(package / "dist"); !made)
    return std::unexpected(made.error());
  for (const auto& [path, bytes] :
       {std::pair{package / "package.json", manifest_text()},
        std::pair{package / "dist" / "file-host.mjs", host_script()},
        std::pair{package / "dist" / "file-boundary.mjs", boundary_script()}})
    if (auto wrote = written(path, bytes); !wrote)
      return std::unexpected(wrote.error());

  for (const auto& [name, from] : kept) {
    const Path to = package / "node_modules" / name;
    if (auto made = folder(to); !made)
      return std::unexpected(made.error());
    std::error_code error;
    std::filesystem::directory_iterator it(from, error);
    if (error)
      return std::unexpected(FilesError::prepare(from.string(), error.message()));
    std::size_t count = 0;
    for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
      if (error)
        return std::unexpected(FilesError::prepare(from.string(), error.message()));
      if (++count > native_entries_max)
        return std::unexpected(FilesError::prepare(
            from.string(), "the native part holds more files than Corvane copies"));
      std::error_code type_error;
      // The entry's own type is asked for, so a link is skipped even when it leads to a regular
      // file.
      const auto status = it->symlink_status(type_error);
      if (type_error || !std::filesystem::is_regular_file(status))
        continue;
      const Path file = it->path();
      if (auto held = srt.held_alike(file); !held)
        return std::unexpected(FilesError::library(held.error().message()));
      auto bytes = owner::read_path(file, file_bytes_max, O_NOFOLLOW);
      if (!bytes)
        return std::unexpected(FilesError::prepare(file.string(), bytes.error().message()));
      if (auto wrote = written(to / file.filename(), *bytes); !wrote)
        return std::unexpected(wrote.error());
    }
  }
  return package;
}

} // namespace corvane::files
