/*
 * Reads, locates and changes files within one root folder. A path is first reduced by its spelling
 * to a form relative to the root, then walked from the opened root, and a file's version is the
 * SHA-256 of its whole content. A commit works in phases: it plans and checks each change, writes
 * new bytes to stage files beside their targets, renames them into place, and after a failure
 * undoes its steps in reverse. Descriptors and progress belong to the single call; the boundary
 * keeps only its root, settings and the mode for new files.
 */
#include "files/native/boundary.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "sandbox/policy/names.hpp"

namespace corvane::files::native {

namespace {

namespace unix = owner::unix;
using owner::Fd;
using owner::IoError;

// Files are hashed in pieces of this size, so a scan holds one piece and the kept slice, not the
// whole file.
constexpr std::size_t chunk_bytes = 1 << 20;

// What a commit checks it still holds: the file it hashed, not one put at the name since.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec changed{};
  timespec modified{};
};

Identity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_ctim, st.st_mtim};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Before a rename: the same inode, untouched since it was hashed.
bool untouched(const Identity& planned, const Identity& now) {
  // The change time is compared as well, because a program can set the modified time back but not
  // the change time.
  return planned.device == now.device && planned.inode == now.inode && planned.size == now.size &&
         same_time(planned.changed, now.changed) && same_time(planned.modified, now.modified);
}

// The very file, whatever was done to it since: what an undo may move back.
bool same_file(const Identity& planned, const Identity& now) {
  return planned.device == now.device && planned.inode == now.inode;
}

// After a rename, which itself moves the inode's change time: the same inode, same size, never
// written since.
bool moved_untouched(const Identity& planned, const Identity& now) {
  return planned.device == now.device && planned.inode == now.inode && planned.size == now.size &&
         same_time(planned.modified, now.modified);
}

// Splits system errors into those that say something about the path, which become refusals, and
// the rest, such as EACCES or ENOSPC, which stay faults. ELOOP is what an open that follows no
// links gives for a link, EXDEV what a walk kept beneath a folder gives when it would leave it.
std::optional<Refusal> refusal_of(int code) {
  switch (code) {
  case EEXIST:
    return Refusal::Exists;
  case EISDIR:
    return Refusal::NotFile;
  case ELOOP:
  case ENOTDIR:
  case EXDEV:
    return Refusal::Outside;
  case ENOENT:
    return Refusal::Missing;
  default:
    return std::nullopt;
  }
}

Fault fault_of(const IoError& error) {
  return Fault{error.message()};
}

// A refusal for the path when the system's error is one, else the request's failure.
template <class T> Answer<T> refused_or_failed(const IoError& error, std::string path) {
  if (error.kind() == IoError::Kind::Os)
    if (auto refusal = refusal_of(error.code()))
      return Refused{std::move(path), *refusal};
  return std::unexpected(fault_of(error));
}

// Cuts a path into its names, dropping empty ones and "." but keeping ".." for the caller:
// "a//./b/" gives a and b. Only with `backslash` set does a backslash separate names too.
std::vector<std::string> parts_of(std::string_view path, bool backslash) {
  std::vector<std::string> out;
  std::string part;
  auto flush = [&] {
    if (!part.empty() && part != ".")
      out.push_back(part);
    part.clear();
  };
  for (char c : path) {
    if (c == '/' || (backslash && c == '\\'))
      flush();
    else
      part.push_back(c);
  }
  flush();
  return out;
}

// Scans a regular file from its start, keeping the bytes in [offset, end).
struct Scan {
  std::string kept;
  std::uint64_t total = 0;
  std::string version;
};

// Reads the whole file whatever slice is asked for, since the version covers all of the content.
// An empty optional means that it holds more than `limit` bytes. `end` must not lie below
// `offset`, or the size reserved would wrap; 0 and 0 keep nothing and give just the version.
std::expected<std::optional<Scan>, IoError> scanned(int fd, std::uint64_t offset, std::uint64_t end,
                                                    std::uint64_t limit) {
  Scan out;
  digest::Sha256 sha;
  std::string chunk(chunk_bytes, '\0');
  // The slice kept is laid out once at the size the file has now, not grown as it is read.
  if (struct stat st {}; ::fstat(fd, &st) == 0 && st.st_size > 0) {
    const std::uint64_t size = std::min(static_cast<std::uint64_t>(st.st_size), limit);
    if (size > offset)
      out.kept.reserve(static_cast<std::size_t>(std::min(end, size) - offset));
  }
  for (;;) {
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(out.total));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0)
      break;
    const auto got = static_cast<std::uint64_t>(n);
    sha.update(std::string_view(chunk.data(), got));
    // The part of this piece that falls in the slice, as positions in the file. For a slice from
    // 1500000 to 1600000, the first piece of 1048576 bytes ends too early and gives nothing; the
    // second gives 100000 bytes, starting 451424 into the piece.
    const std::uint64_t from = std::max(offset, out.total);
    const std::uint64_t to = std::min(end, out.total + got);
    if (from < to)
      out.kept.append(chunk.data() + (from - out.total), to - from);
    out.total += got;
    // Counted as it is read, so a file that grows meanwhile is caught too; exactly `limit` bytes
    // still pass.
    if (out.total > limit)
      return std::optional<Scan>{};
  }
  out.version = digest::hex(sha.finish());
  return std::optional<Scan>(std::move(out));
}

// The descriptor opened for reading the very file an O_PATH descriptor names.
std::expected<Fd, IoError> reopened(int path_fd) {
  // The /proc entry leads to the pinned file itself and not through its name again, so a file put
  // at the name meanwhile is not read in its place.
  auto name = fmt::format("/proc/self/fd/{}", path_fd);
  Fd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    return std::unexpected(IoError::last());
  return fd;
}

std::string random_hex() {
  std::uint8_t bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
  }
  return digest::hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

// For "a.txt" and ".stage" this gives ".a.txt.", twelve random hex digits and ".stage". Staying in
// the target's folder keeps the later rename within one file system.
std::string sibling(std::string_view name, std::string_view suffix) {
  return fmt::format(".{}.{}{}", name, random_hex(), suffix);
}

// The present state of a file to change, at a name inside its opened parent.
struct Present {
  Identity identity;
  mode_t mode = 0;
  std::string version;
};

// One change as planned and, while it is applied, how far it got.
struct Planned {
  // Points into the caller's list, which must outlive the plan.
  const Change* change = nullptr;
  std::string relative;
  std::optional<Present> present;
  std::optional<unix::Parent> parent; // none while the folders above are missing
  std::string stage;                  // the sibling holding the new bytes
  Identity staged;                    // the stage file itself, wherever it is moved
  std::string prior;                  // the sibling a deleted file waits in
  // Set right after the system call that made it true, because undo goes by it. Staged: the stage
  // file exists. Placed: it was renamed to a free name. Exchanged: the two were swapped, and the
  // stage name holds the old file. Aside: the old file waits under `prior`.
  enum class Step { None, Staged, Placed, Exchanged, Aside } step = Step::None;
};

// On false, errno still tells why, and callers must read it before another call.
bool renamed(int folder, const std::string& from, const std::string& to, unsigned flags) {
  return ::renameat2(folder, from.c_str(), folder, to.c_str(), flags) == 0;
}

std::expected<Identity, IoError> looked(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(IoError::last());
  return identity_of(st);
}

} // namespace

std::string_view word(Refusal refusal) {
  switch (refusal) {
  case Refusal::Changed:
    return "changed";
  case Refusal::Exists:
    return "exists";
  case Refusal::Linked:
    return "linked";
  case Refusal::Missing:
    return "missing";
  case Refusal::NotFile:
    return "not_file";
  case Refusal::Outside:
    return "outside";
  case Refusal::Protected:
    return "protected";
  case Refusal::Secret:
    return "secret";
  case Refusal::TooLarge:
    return "too_large";
  }
  return "outside";
}

namespace {

// The process's file creation mask, read without setting it: umask(2) would change it for
// every thread of the host process for a moment.
mode_t creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The line reads like "Umask: 0022", with octal digits. Where the kernel gives no such line, the
  // usual 022 is taken.
  while (std::getline(status, line))
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
  return 022;
}

} // namespace

// The mode of new files is worked out once, here: with a mask of 022, 0666 becomes 0644. A later
// change of the mask is not noticed.
std::expected<Boundary, Fault> Boundary::opened(Settings settings) {
  auto root = unix::Root::opened(settings.root);
  if (!root)
    return std::unexpected(fault_of(root.error()));
  // A new file takes the mode any editor's write gives it under this mask.
  const mode_t created = 0666 & ~creation_mask();
  return Boundary(std::move(settings), std::move(*root), created);
}

// Gives the path relative to the root, "." for the root itself, or nothing when it is empty, lies
// outside or holds a zero byte, where system calls would end the name. Under the root /w/app,
// "src/../a.txt" gives "a.txt", while "/w/app2/b" gives nothing, since whole names are compared.
// The file system is not asked, so links may still lie on the way.
std::optional<std::string> Boundary::relative_form(std::string_view path) const {
  if (path.empty() || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string joined =
      path.starts_with('/') ? std::string(path) : root_.real().native() + "/" + std::string(path);
  // Spelling alone: "." and ".." are taken away as written, links left to the walker.
  std::vector<std::string> stack;
  for (auto& part : parts_of(joined, false)) {
    if (part == "..") {
      if (!stack.empty())
        stack.pop_back();
    } else {
      stack.push_back(std::move(part));
    }
  }
  auto root = parts_of(root_.real().native(), false);
  if (stack.size() < root.size() || !std::equal(root.begin(), root.end(), stack.begin()))
    return std::nullopt;
  std::string out;
  for (auto it = stack.begin() + static_cast<std::ptrdiff_t>(root.size()); it != stack.end(); ++it)
    out += (out.empty() ? "" : "/") + *it;
  return out.empty() ? std::string(".") : out;
}

// A protected place is matched as a run of whole names at any depth: "a/b" covers "x/a/b/c" but
// not "x/ab/c" or "a/x/b". Both sides are folded name by name and also cut at backslashes.
bool Boundary::is_protected(std::string_view relative) const {
  auto folded = [](std::string_view path) {
    auto parts = parts_of(path, true);
    for (auto& part : parts)
      part = sandbox::policy::canonical_fold(part);
    return parts;
  };
  const auto path = folded(relative);
  for (const auto& place : settings_.protected_paths) {
    const auto run = folded(place);
    // An empty run would be found at the start of any path that has a name in it.
    if (run.empty() || run.size() > path.size())
      continue;
    if (std::search(path.begin(), path.end(), run.begin(), run.end()) != path.end())
      return true;
  }
  return false;
}

// The kept name is let through before the other rules are asked. The main name matches alone or
// followed by a dot: with "key", both "key" and "key.old" are secret, "keys" is not.
bool Boundary::is_secret_name(std::string_view name) const {
  if (settings_.secrets_allowed || name == settings_.secret_kept)
    return false;
  if (std::ranges::find(settings_.secret_exact, name) != settings_.secret_exact.end())
    return true;
  const std::string_view secret = settings_.secret_name;
  return name == secret ||
         (name.starts_with(secret) && name.size() > secret.size() && name[secret.size()] == '.');
}

// Says where a path leads, even when its end does not exist. It takes off the last name until
// something opens, then puts the names taken off back behind the real place. If only "a" exists,
// "a/b/c.txt" is tried whole, then "a/b", then "a", and the answer is the real path of "a" with
// "/b/c.txt" after it and the entry "missing".
Answer<Located> Boundary::locate(std::string_view path) const {
  auto relative = relative_form(path);
  if (!relative)
    return Refused{std::string(path), Refusal::Outside};
  auto parts = parts_of(*relative, false);
  std::vector<std::string> missing;
  for (;;) {
    std::string prefix;
    for (const auto& part : parts)
      prefix += (prefix.empty() ? "" : "/") + part;
    // Links that stay in the root are followed, as far as the place exists.
    auto fd = root_.read(prefix.empty() ? "." : prefix, O_PATH, true);
    if (fd) {
      auto real = root_.relative_of(fd->get());
      if (!real)
        return Refused{std::string(path), Refusal::Outside};
      Located out;
      out.path = *real;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        out.path = out.path == "." ? *it : out.path + "/" + *it;
      if (!missing.empty()) {
        out.entry = "missing";
        return out;
      }
      struct stat st {};
      if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(fault_of(IoError::last()));
      out.entry = S_ISDIR(st.st_mode) ? "directory" : "file";
      out.linked = S_ISREG(st.st_mode) && st.st_nlink > 1;
      return out;
    }
    // These codes mean that the path breaks off: a name is absent, a file stands where a folder is
    // needed, or a link could not be followed. Another code ends the search.
    const int code = fd.error().code();
    if (code != ENOENT && code != ENOTDIR && code != ELOOP)
      return Refused{std::string(path), Refusal::Outside};
    // Even the root did not open, and there is no name left to take off.
    if (parts.empty())
      return Refused{std::string(path), Refusal::Outside};
    missing.push_back(parts.back());
    parts.pop_back();
  }
}

// Pins the file with a path-only descriptor and asks everything else of it: kind, size, real path
// and link count, then the content through `reopened`. So the checks and the bytes concern one
// file even when its name is given to another meanwhile.
Answer<Read> Boundary::read(std::string_view path, std::uint64_t offset,
                            std::uint64_t length) const {
  const std::string asked(path);
  auto relative = relative_form(path);
  if (!relative)
    return Refused{asked, Refusal::Outside};
  // A longer slice is shortened without a refusal; the total in the answer shows that more is
  // left.
  length = std::min(length, settings_.message_max_bytes);
  // Links that stay in the root are followed to the end; one that leads nowhere is answered as
  // a link, not as a missing file.
  auto pinned = root_.read(*relative, O_PATH, true);
  if (!pinned) {
    if (pinned.error().code() == ENOENT)
      if (auto self = root_.read(*relative, O_PATH); self) {
        struct stat st {};
        if (::fstat(self->get(), &st) == 0 && S_ISLNK(st.st_mode))
          return Refused{asked, Refusal::Outside};
      }
    return refused_or_failed<Read>(pinned.error(), asked);
  }
  struct stat st {};
  if (::fstat(pinned->get(), &st) != 0)
    return std::unexpected(fault_of(IoError::last()));
  if (!S_ISREG(st.st_mode))
    return Refused{asked, Refusal::NotFile};
  if (static_cast<std::uint64_t>(st.st_size) > settings_.versioned_max_bytes)
    return Refused{asked, Refusal::TooLarge};
  auto real = root_.relative_of(pinned->get());
  if (!real)
    return Refused{asked, Refusal::Outside};
  // The real path is looked at, not the one asked for, so a link with another name does not hide a
  // secret file. Folders on the way count as well.
  for (const auto& part : parts_of(*real, false))
    if (is_secret_name(part))
      return Refused{asked, Refusal::Secret};
  // Another hard link may carry a secret name that this path does not show, so such a file is
  // refused while the secret rules are on.
  if (!settings_.secrets_allowed && st.st_nlink > 1)
    return Refused{asked, Refusal::Linked};
  auto file = reopened(pinned->get());
  if (!file)
    return refused_or_failed<Read>(file.error(), asked);
  // Stops at the largest value instead of wrapping round: an offset 3 below it and a length of 10
  // would otherwise give an end of 6.
  const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
  auto scan = scanned(file->get(), offset, end, settings_.versioned_max_bytes);
  if (!scan)
    return refused_or_failed<Read>(scan.error(), asked);
  if (!*scan)
    return Refused{asked, Refusal::TooLarge};
  return Read{std::move((*scan)->kept), *real, (*scan)->total, std::move((*scan)->version)};
}

// Bytes without an expected version create a file, bytes with one replace it, and no bytes delete
// it. A delete without an expected version passes only when nothing is there, and then does
// nothing. On a refusal or fault the steps already taken are undone before the answer is given.
Answer<Committed> Boundary::commit(const std::vector<Change>& changes) const {
  if (changes.empty())
    return std::unexpected(Fault{"an empty commit"});
  std::vector<Planned> plan;
  std::vector<std::string> seen;
  const auto limit = settings_.versioned_max_bytes;

  // Plan: every refusal is found before anything is written.
  for (const auto& change : changes) {
    auto relative = relative_form(change.path);
    if (!relative || *relative == ".")
      return Refused{change.path, Refusal::Outside};
    // On a folding file system two spellings of one name are one file.
    std::string folded;
    for (const auto& part : parts_of(*relative, false))
      folded += sandbox::policy::canonical_fold(part) + "/";
    // The second change would be planned against a state that the first is about to alter.
    if (std::ranges::find(seen, folded) != seen.end())
      return std::unexpected(Fault{"one path changed twice in one commit"});
    seen.push_back(folded);
    if (is_protected(*relative))
      return Refused{change.path, Refusal::Protected};
    if (change.bytes && change.bytes->size() > limit)
      return Refused{change.path, Refusal::TooLarge};
    Planned planned;
    planned.change = &change;
    planned.relative = *relative;
    auto parent = root_.parent(*relative);
    if (parent) {
      struct stat st {};
      if (::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
          return Refused{change.path, Refusal::Outside};
        if (!S_ISREG(st.st_mode))
          return Refused{change.path, Refusal::NotFile};
        Fd file(::openat(parent->folder.get(), parent->name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file)
          return refused_or_failed<Committed>(IoError::last(), change.path);
        // The identity is taken from the opened file before it is hashed, so a write during the
        // hash shows as a difference when the two are compared later.
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0)
          return std::unexpected(fault_of(IoError::last()));
        auto scan = scanned(file.get(), 0, 0, limit);
        if (!scan)
          return refused_or_failed<Committed>(scan.error(), change.path);
        if (!*scan)
          return Refused{change.path, Refusal::TooLarge};
        planned.present = Present{identity_of(opened), static_cast<mode_t>(opened.st_mode & 0777),
                                  std::move((*scan)->version)};
      } else if (errno != ENOENT) {
        return refused_or_failed<Committed>(IoError::last(), change.path);
      }
      planned.parent = std::move(*parent);
    } else if (parent.error().code() != ENOENT) {
      return refused_or_failed<Committed>(parent.error(), change.path);
    }
    // The order matters: the last check reads `present`, which the second has shown to exist.
    if (!change.expected_version && planned.present)
      return Refused{change.path, Refusal::Exists};
    if (change.expected_version && !planned.present)
      return Refused{change.path, Refusal::Missing};
    if (change.expected_version && *change.expected_version != planned.present->version)
      return Refused{change.path, Refusal::Changed};
    plan.push_back(std::move(planned));
  }

  // Apply: each new file is finished beside its target, then renamed into place.
  std::vector<std::string> made;
  std::optional<Refused> refused;
  std::optional<IoError> failed;
  // A refusal names the change whose step failed.
  auto fail_os = [&](const Planned& step) {
    // This reads errno, so it must be called straight after the failing step.
    IoError error = IoError::last();
    if (auto refusal = refusal_of(error.code()))
      refused = Refused{step.relative, *refusal};
    else
      failed = error;
  };
  for (auto& step : plan) {
    if (!step.change->bytes)
      continue;
    if (!step.parent) {
      auto parent = root_.parent(step.relative, &made);
      if (!parent) {
        failed = parent.error();
        if (parent.error().kind() == IoError::Kind::Os)
          if (auto refusal = refusal_of(parent.error().code())) {
            refused = Refused{step.relative, *refusal};
            failed.reset();
          }
        break;
      }
      step.parent = std::move(*parent);
    }
    const int folder = step.parent->folder.get();
    step.stage = sibling(step.parent->name, ".stage");
    Fd fd(::openat(folder, step.stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
    if (!fd) {
      fail_os(step);
      break;
    }
    // Noted before the bytes are written, so that a failed write still gets its stage file
    // removed.
    step.step = Planned::Step::Staged;
    const mode_t mode = step.present ? step.present->mode : created_mode_;
    if (auto wrote = owner::write_all(fd.get(), *step.change->bytes); !wrote) {
      failed = wrote.error();
      break;
    }
    struct stat staged {};
    // The file was made with 0600 and stayed private while it filled, so its mode is set here. The
    // data is synced before a rename can show it, and the identity is taken last, after the
    // changes it must include.
    if (::fchmod(fd.get(), mode) != 0 || ::fdatasync(fd.get()) != 0 ||
        ::fstat(fd.get(), &staged) != 0) {
      fail_os(step);
      break;
    }
    step.staged = identity_of(staged);
  }
  // Targets are touched only once all stage files are complete, so a disk that fills up while
  // staging leaves them as they were.
  if (!refused && !failed) {
    for (auto& step : plan) {
      if (!step.parent)
        continue; // a delete of what is absent
      const int folder = step.parent->folder.get();
      const std::string& name = step.parent->name;
      if (step.present) {
        auto now = looked(folder, name);
        if (!now || !untouched(step.present->identity, *now)) {
          refused = Refused{step.change->path, Refusal::Changed};
          break;
        }
      }
      if (step.change->bytes && !step.present) {
        // With this flag a file that appeared since the plan gives EEXIST, answered as "exists",
        // and is not overwritten.
        if (!renamed(folder, step.stage, name, RENAME_NOREPLACE)) {
          fail_os(step);
          break;
        }
        step.step = Planned::Step::Placed;
      } else if (step.change->bytes) {
        if (!renamed(folder, step.stage, name, RENAME_EXCHANGE)) {
          fail_os(step);
          break;
        }
        step.step = Planned::Step::Exchanged;
        // Checked again on the file now swapped out, because it could change between the look
        // above and the swap. It still sits at the stage name, so undo can swap it back.
        auto old = looked(folder, step.stage);
        if (!old || !moved_untouched(step.present->identity, *old)) {
          refused = Refused{step.change->path, Refusal::Changed};
          break;
        }
      } else if (step.present) {
        // A delete only renames the file aside at first, so that it can still be undone.
        step.prior = sibling(name, ".prior");
        if (!renamed(folder, name, step.prior, RENAME_NOREPLACE)) {
          fail_os(step);
          break;
        }
        step.step = Planned::Step::Aside;
        auto old = looked(folder, step.prior);
        if (!old || !moved_untouched(step.present->identity, *old)) {
          refused = Refused{step.change->path, Refusal::Changed};
          break;
        }
      }
    }
  }

  // A rename changes the folder, not the file, so the folder has to be synced for the new names to
  // reach the disk.
  auto synced = [&] {
    for (auto& step : plan)
      if (step.parent)
        (void)::fsync(step.parent->folder.get());
  };
  if (refused || failed) {
    std::optional<IoError> undo_failed;
    auto undo = [&](bool ok) {
      if (!ok && !undo_failed)
        undo_failed = IoError::last();
      return ok;
    };
    for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
      if (!it->parent)
        continue;
      const int folder = it->parent->folder.get();
      const std::string& name = it->parent->name;
      // The stage name is removed only once it holds the new bytes again: after a failed swap
      // back it holds the old file.
      bool stage_new = it->step == Planned::Step::Staged;
      // What stands at the name is moved only when it is the file this commit placed there:
      // one put there since is somebody's, and stays.
      auto ours = [&] {
        auto now = looked(folder, name);
        return now && same_file(it->staged, *now);
      };
      switch (it->step) {
      case Planned::Step::Placed:
        stage_new = ours() && undo(renamed(folder, name, it->stage, RENAME_NOREPLACE));
        break;
      case Planned::Step::Exchanged:
        stage_new = ours() && undo(renamed(folder, it->stage, name, RENAME_EXCHANGE));
        break;
      case Planned::Step::Aside:
        // If something new stands at the name it is not overwritten: the rename fails, the old
        // file stays under `prior`, and the failure is reported.
        undo(renamed(folder, it->prior, name, RENAME_NOREPLACE));
        break;
      default:
        break;
      }
      if (stage_new)
        (void)::unlinkat(folder, it->stage.c_str(), 0);
    }
    // The folder made last goes first. One that is no longer empty stays, as removing it fails.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      auto parent = root_.parent(*it);
      if (parent)
        (void)::unlinkat(parent->folder.get(), parent->name.c_str(), AT_REMOVEDIR);
    }
    synced();
    // A failed undo outranks the first cause, since the files may then not stand as before.
    if (undo_failed)
      return std::unexpected(fault_of(*undo_failed));
    if (failed)
      return std::unexpected(fault_of(*failed));
    return *refused;
  }
  // The old files are dropped only now, with each change in place; until here undo needs them.
  for (auto& step : plan) {
    if (step.step == Planned::Step::Exchanged)
      (void)::unlinkat(step.parent->folder.get(), step.stage.c_str(), 0);
    if (step.step == Planned::Step::Aside)
      (void)::unlinkat(step.parent->folder.get(), step.prior.c_str(), 0);
  }
  synced();
  Committed out;
  // Versions come from the bytes given, not from reading the files back, and a delete has none.
  for (const auto& step : plan)
    out.changes.push_back({step.relative, step.change->bytes
                                              ? std::optional(digest::sha256(*step.change->bytes))
                                              : std::nullopt});
  return out;
}

} // namespace corvane::files::native
