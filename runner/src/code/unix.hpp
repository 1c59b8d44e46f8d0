#pragma once

// Folder handles beneath a pinned path: every name is opened beneath an open folder, one
// component at a time, and no call follows a link, so a handle keeps naming the folder it
// opened even when the path is moved or swapped for a link while an action runs. A `Locked` is
// git's own lock file beside its target, so git and the runner exclude each other while a file
// is rewritten.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owner/owner.hpp"
#include "process/async.hpp"

namespace corvane::code::unix {

using Path = std::filesystem::path;
using owner::Fd;
using owner::IoError;

// What one entry of a folder is, its link not followed.
enum class EntryKind {
  Folder,
  File,  // a regular file
  Other, // a link, a named pipe, a socket, a device
};

[[nodiscard]] EntryKind kind_of(mode_t mode) noexcept;

class Locked;

// One open folder, opened read-only, folder-only, no-follow and close-on-exec.
class Folder {
public:
  explicit Folder(Fd fd) noexcept : fd_(std::move(fd)) {}

  // The folder at the absolute path, opened from "/" one plain component at a time.
  [[nodiscard]] static std::expected<Folder, IoError> pinned(const Path& path);

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

  // The common open beneath the folder: `flags` plus no-follow and close-on-exec.
  [[nodiscard]] std::expected<Fd, IoError> opened_as(std::string_view name, int flags,
                                                     mode_t mode) const;
  // The sub-folder of the name.
  [[nodiscard]] std::expected<Folder, IoError> entered(std::string_view name) const;
  // The plain file of the name, open for reading; a pipe in its place is refused without
  // blocking on it.
  [[nodiscard]] std::expected<Fd, IoError> file(std::string_view name) const;
  [[nodiscard]] std::expected<EntryKind, IoError> kind(std::string_view name) const;
  // The status of the entry of the name, its link not followed.
  [[nodiscard]] std::expected<struct stat, IoError> status(std::string_view name) const;
  // The sub-folder, made when missing.
  [[nodiscard]] std::expected<Folder, IoError> made(std::string_view name) const;
  // A new sub-folder; one already there is a failure.
  [[nodiscard]] std::expected<Folder, IoError> claimed(std::string_view name) const;
  // Whether the path still names this very folder, a final link not followed.
  [[nodiscard]] std::expected<bool, IoError> is_at(const Path& path) const;
  // Every name but "." and "..", raw, in the order the folder yields them.
  [[nodiscard]] std::expected<std::vector<std::string>, IoError> names() const;
  // The lock file beside the name; one already there belongs to another writer.
  [[nodiscard]] std::expected<Locked, IoError> locked(std::string_view name) const;
  // The text of the link at the name; none when the name is no link.
  [[nodiscard]] std::expected<std::optional<std::string>, IoError>
  target(std::string_view name) const;
  // A second name at the destination for the plain file of the name: a hard link, or a private
  // copy where the system refuses one (0600, or 0700 for an executable file).
  [[nodiscard]] std::expected<void, IoError> link_into(std::string_view name,
                                                       const Path& destination) const;
  [[nodiscard]] std::expected<void, IoError> linked_at(std::string_view name,
                                                       std::string_view text) const;
  [[nodiscard]] std::expected<void, IoError> unlinked_as(std::string_view name, int flags) const;

private:
  Fd fd_;
};

// A lock file, the target's name and ".lock", held in the target's folder. Dropped before it
// landed, it removes the lock file and leaves the target as it was.
class Locked {
public:
  Locked(std::string target, Fd folder, Fd file) noexcept
      : target_(std::move(target)), lock_(target_ + ".lock"), folder_(std::move(folder)),
        file_(std::move(file)) {}
  Locked(Locked&& other) noexcept;
  Locked& operator=(Locked&&) = delete;
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked();

  [[nodiscard]] const std::string& target() const noexcept { return target_; }
  [[nodiscard]] int folder() const noexcept { return folder_.get(); }

  // Writes the bytes to the lock file and renames it over the target. An existing target's
  // permission bits go to the new file first, so a private file stays private; `mode`, when
  // given, is the new file's instead.
  [[nodiscard]] std::expected<void, IoError> land(std::string_view bytes,
                                                  std::optional<mode_t> mode = std::nullopt) &&;

private:
  std::string target_;
  std::string lock_;
  Fd folder_;
  Fd file_;
  bool landed_ = false;
};

// The plain file of the name beneath the folder descriptor, open for reading; a pipe in its
// place is refused without blocking on it.
[[nodiscard]] std::expected<Fd, IoError> plain_file_at(int folder, std::string_view name);

// SIGKILL to the process group the child leads; nothing once the child was collected.
void stop_group(process::AsyncChild& child) noexcept;

// An owned copy of a raw file name.
[[nodiscard]] inline std::string name_of(std::string_view bytes) {
  return std::string(bytes);
}

} // namespace corvane::code::unix
