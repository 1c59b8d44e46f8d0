/*
 * Deletes a file or a whole folder tree through open descriptors, contents before container. A
 * path is reduced to an open parent and one name, which is looked at and either unlinked or, for a
 * folder, opened, emptied and removed. Emptying runs the same steps on each subfolder, so the
 * recursion goes as deep as the tree. A name that vanishes on the way counts as gone already;
 * another error ends the work and leaves the rest in place.
 */
#include "owner/unix/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "owner/unix.hpp"

namespace corvane::owner::unix {
namespace {

std::expected<void, IoError> emptied(int folder);

// Removes the folder at the name, which the caller found to be one.
std::expected<bool, IoError> folder_removed(int parent, const char* name) {
  // If a link or a file has taken the name, these flags make the open fail instead of leading the
  // descent elsewhere.
  Fd inner(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner) {
    // Kept because the unlinkat below overwrites errno; when that fails too, the caller still
    // learns why the open failed.
    const int error = errno;
    if (error == ENOENT)
      return false;
    // Swapped for something else since it was looked at: that goes by its name.
    if (error == ENOTDIR || error == ELOOP) {
      if (::unlinkat(parent, name, 0) == 0)
        return true;
      if (errno == ENOENT)
        return false;
    }
    return std::unexpected(IoError::os(error));
  }
  if (auto done = emptied(inner.get()); !done)
    return std::unexpected(std::move(done.error()));
  inner.reset();
  // Works only on an empty folder, so a name added after the listing was read surfaces here as an
  // error.
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0)
    return true;
  if (errno == ENOENT)
    return false;
  return std::unexpected(IoError::last());
}

std::expected<void, IoError> emptied(int folder) {
  // Read whole before anything is removed, so removing does not disturb the reading.
  auto names = entries_of(folder);
  if (!names)
    return std::unexpected(std::move(names.error()));
  for (const auto& entry : *names) {
    const char* name = entry.name.c_str();
    if (entry.kind == EntryKind::Folder) {
      if (auto gone = folder_removed(folder, name); !gone)
        return std::unexpected(std::move(gone.error()));
      continue;
    }
    if (entry.kind) {
      if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT)
        continue;
      // A folder put in its place since the listing.
      if (errno != EISDIR)
        return std::unexpected(IoError::last());
    }
    // Reached when the listing gave no kind or the name has become a folder; removed_at looks at
    // it afresh.
    if (auto gone = removed_at(folder, entry.name); !gone)
      return std::unexpected(std::move(gone.error()));
  }
  return {};
}

} // namespace

std::expected<bool, IoError> removed_at(int folder, std::string_view name) {
  const std::string owned(name);
  // A slash would make the calls below walk further, and a NUL would cut the name short: "a\0b"
  // would remove "a".
  if (owned.empty() || owned == "." || owned == ".." || owned.find('/') != std::string::npos ||
      owned.find('\0') != std::string::npos)
    return std::unexpected(
        IoError::invalid_input("a name to remove must be one plain name inside its folder"));
  struct stat st {};
  if (::fstatat(folder, owned.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return false;
    return std::unexpected(IoError::last());
  }
  if (S_ISDIR(st.st_mode))
    return folder_removed(folder, owned.c_str());
  if (::unlinkat(folder, owned.c_str(), 0) == 0)
    return true;
  if (errno == ENOENT)
    return false;
  if (errno == EISDIR)
    return folder_removed(folder, owned.c_str());
  return std::unexpected(IoError::last());
}

// "a/b/" has an empty final name and is refused, while a bare "b" is taken inside the current
// folder. Links in the parent part are followed; only the final name is not. A missing parent
// means nothing stood there, hence false.
std::expected<bool, IoError> removed(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty())
    return std::unexpected(IoError::invalid_input(path.string() + ": no final name to remove"));
  const auto above = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Fd parent(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (errno == ENOENT)
      return false;
    return std::unexpected(IoError::last());
  }
  return removed_at(parent.get(), name.native());
}

} // namespace corvane::owner::unix
