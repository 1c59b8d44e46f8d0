#pragma once

// File-system operations that hold up against another local user: private folders, files
// opened beneath a checked folder without following links, programs only root can change,
// lock files and the named pipes that hand a box its environment.
//
// Any place a stranger can write may be swapped for a link, a second name or a pipe at any
// moment, so names are opened one component at a time relative to an open parent, never
// following a link, and what was opened is judged through its descriptor.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owner/owner.hpp"

namespace corvane::owner::unix {

using Path = std::filesystem::path;

// What a name inside a folder is.
enum class EntryKind {
  Folder,
  File,  // a regular file
  Link,  // a symbolic link
  Other, // a named pipe, a socket, a device
};

// One name of a folder listing.
struct Entry {
  std::string name;
  std::uint64_t inode = 0;
  std::optional<EntryKind> kind; // absent when the listing does not tell it
  bool operator==(const Entry&) const = default;
};

// What `Folder::looked` finds at a name.
struct Looked {
  std::uint64_t device = 0; // a negative device number counts as 0
  std::uint64_t inode = 0;
  EntryKind kind = EntryKind::Other;
  bool operator==(const Looked&) const = default;
};

// The path the kernel gives for an open descriptor (through /proc/self/fd): where the place it
// holds lies now, whatever names led to it.
[[nodiscard]] std::expected<Path, IoError> kernel_spelling(int fd);

// Every name in the open folder but "." and "..", in the order the system gives, read whole
// through a copy of the descriptor; the folder stays open and each listing starts from its
// beginning.
[[nodiscard]] std::expected<std::vector<Entry>, IoError> entries_of(int folder);

// An open folder, closed when dropped. Every name is taken relative to the descriptor, never
// through a path, and no link is followed.
class Folder {
public:
  explicit Folder(Fd fd) noexcept : fd_(std::move(fd)) {}

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

  // Every name in the folder but "." and "..", in the order the system gives; the folder
  // itself stays open and a second listing starts from the beginning again.
  [[nodiscard]] std::expected<std::vector<Entry>, IoError> entries() const;
  // The name's own metadata, links not followed.
  [[nodiscard]] std::expected<Looked, IoError> looked(std::string_view name) const;
  // The target the link at the name holds.
  [[nodiscard]] std::expected<std::string, IoError> link_of(std::string_view name) const;
  // A link with the name to the target; whatever already holds the name is left there.
  [[nodiscard]] std::expected<void, IoError> linked(std::string_view name,
                                                    std::string_view target) const;
  // Removes every symbolic link directly inside the folder; stops at the first failure.
  [[nodiscard]] std::expected<void, IoError> unlinked_links() const;
  // The path the kernel gives for the open folder (through /proc/self/fd).
  [[nodiscard]] std::expected<Path, IoError> kernel_spelling() const;
  // None, or why file numbers on the folder's disk cannot be trusted. Never fails.
  [[nodiscard]] std::optional<std::string> weakness() const;

private:
  Fd fd_;
};

// An open lock file holding the whole-file exclusive advisory lock. Dropping it unlocks and
// closes the file and leaves the file in place; `release` removes the file as well.
class Lock {
public:
  explicit Lock(Fd fd) noexcept : fd_(std::move(fd)) {}
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

private:
  void unlock() noexcept;
  Fd fd_;
};

// The identity of a place: its device and inode numbers.
struct Identity {
  std::uint64_t device = 0; // the system's device number widened with its sign
  std::uint64_t inode = 0;
  bool operator==(const Identity&) const = default;
};

// A relative path split for descending beneath a root.
struct Beneath {
  std::vector<std::string> folders;
  std::string name;
};

// Makes the path (and every missing folder above it) with mode 0700 and requires it to be a
// folder of the effective user, not a link, with no unsafe folder above it; a folder open to
// group or others is tightened to 0700.
[[nodiscard]] std::expected<void, IoError> folder(const Path& path);

// Fails naming the first name directly inside the folder that the effective user does not own:
// a folder once open to others may hold what a stranger put there, which tightening its mode
// leaves in place.
[[nodiscard]] std::expected<void, IoError> owned_within(const Path& folder);

// Fails naming the first folder above the path (as given, then as really spelled) that a user
// other than root or the effective user can change.
[[nodiscard]] std::expected<void, IoError> held_above(const Path& path);

// The path's real spelling, when the path, every place above it and the real file can be
// changed by root alone.
[[nodiscard]] std::expected<Path, IoError> held_by_root(const Path& path);

// The path's real spelling, when the real file and every folder above it can be changed by
// `user` or root alone.
[[nodiscard]] std::expected<Path, IoError> changed_only_by(const Path& path, uid_t user);

// True when the path and every folder above it are folders only root or the effective user
// can change. Never fails.
[[nodiscard]] bool held_from_others(const Path& path);

// True when the path is a symbolic link owned by root or the effective user.
[[nodiscard]] bool link_held(const Path& path);

// Splits a relative path into its folder names and final name; refuses anything that could
// leave its root.
[[nodiscard]] std::expected<Beneath, IoError> beneath(const Path& relative);

// True when `path` is `base` or lies beneath it, compared by whole components; a trailing
// separator of the base counts for nothing.
[[nodiscard]] bool within(const Path& path, const Path& base);

// Opens the name inside the open folder with `flags` plus close-on-exec and no-follow (`mode`,
// less the umask, where a file is created).
[[nodiscard]] std::expected<Fd, IoError> opened_at(int folder, std::string_view name, int flags,
                                                   mode_t mode = 0600);

// The folder at `relative` beneath `base`, made where missing, owned by the effective user.
[[nodiscard]] std::expected<Folder, IoError> laid(const Path& base, const Path& relative);

// A new file (mode 0600) at `relative` beneath `base`, open for writing; the folders on the way
// are made where missing. Anything already at the final name fails.
[[nodiscard]] std::expected<Fd, IoError> made_beneath(const Path& base, const Path& relative);

// The existing regular file of one name at `relative` beneath `base`, open for reading.
[[nodiscard]] std::expected<Fd, IoError> opened_beneath(const Path& base, const Path& relative);

// A lock counts only while the path names the file it holds: both operations take the lock of
// the file named now, trying again when a holder released (and removed) the file meanwhile.
// The lock file is made without following a link at its own name.

// The lock, or none when another process holds it.
[[nodiscard]] std::expected<std::optional<Lock>, IoError> exclusive(const Path& path);

// The lock once it is free; waits without limit.
[[nodiscard]] std::expected<Lock, IoError> waited(const Path& path);

// Removes the lock file first, then lets the lock go.
void release(const Path& path, Lock lock);

// A new named pipe of mode 0600 at the path.
[[nodiscard]] std::expected<void, IoError> named_pipe(const Path& path);

// The pipe open for writing (without blocking), or none while no reader has it open.
[[nodiscard]] std::expected<std::optional<Fd>, IoError> pipe_writer(const Path& path);

// Releases a reader blocked opening the pipe, then removes it.
[[nodiscard]] std::expected<void, IoError> pipe_closed(const Path& path);

// A file made to be put in place of another, created exclusively with mode 0600 and no link
// followed.
struct Temporary {
  Path path;
  Fd fd;
};
[[nodiscard]] std::expected<Temporary, IoError> temporary_at(Path path);

// How `write_whole` puts its file in place: over the target, or only under a name not taken.
enum class Placing : std::uint8_t { Replace, New };

// The one way a file is written whole: the bytes go into the temporary file, which takes
// `mode`, reaches the device, is put in place and then its folder reaches the device too. A
// reader sees the old file or the new one, never a part; the temporary file never stays.
// `ready`, when given, runs once the temporary file is whole and just before it is put in
// place; its error leaves the target as it was.
using Ready = std::function<std::expected<void, IoError>()>;
[[nodiscard]] std::expected<void, IoError> write_whole(Temporary temporary, const Path& target,
                                                       std::string_view bytes, mode_t mode,
                                                       Placing placing, const Ready& ready = {});

// The effective user's home folder from the account database, when absolute.
[[nodiscard]] std::optional<Path> account_home();

// The identity of the place the path names (links followed).
[[nodiscard]] std::optional<Identity> place_identity(const Path& path);

} // namespace corvane::owner::unix
