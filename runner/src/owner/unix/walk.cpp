/*
 * Resolves relative paths beneath an open root folder, leaving it to the kernel's openat2 to
 * refuse any step outside. A path is first split into plain components, then either opened in one
 * call for reading or walked folder by folder to reach the parent of a name about to change.
 * Reading may pass through links that stay beneath the root, while the walk towards a change
 * accepts none. Paths refused here for leaving the root give EXDEV, the error openat2 itself uses
 * for an escape.
 */
#include "owner/unix/walk.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "owner/unix.hpp"

namespace corvane::owner::unix {

namespace {

constexpr std::uint64_t read_resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
// With links refused as well, a change lands in the folder that was spelled out, not in one a link
// points to.
constexpr std::uint64_t change_resolve = read_resolve | RESOLVE_NO_SYMLINKS;

// Returns an empty Fd on failure with errno left for the caller to read.
Fd opened2(int base, const char* path, std::uint64_t flags, std::uint64_t resolve,
           mode_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // openat2 rejects a nonzero mode with EINVAL when nothing is to be created.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve;
  for (;;) {
    long fd = ::syscall(SYS_openat2, base, path, &how, sizeof how);
    // The kernel asks for a retry when a rename raced the walk.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    return Fd(static_cast<int>(fd));
  }
}

// The components of a relative path; empty and "." components dropped. ".", "" and a path
// holding ".." or a NUL name nothing beneath.
std::expected<std::vector<std::string>, IoError> components(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos)
    return std::unexpected(IoError::os(EXDEV));
  if (relative.starts_with('/'))
    return std::unexpected(IoError::os(EXDEV));
  // "a//./b/" gives "a" and "b". An empty result is no error here: read takes it as the root
  // itself, parent refuses it.
  std::vector<std::string> out;
  while (!relative.empty()) {
    auto slash = relative.find('/');
    auto part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    if (part.empty() || part == ".")
      continue;
    if (part == "..")
      return std::unexpected(IoError::os(EXDEV));
    out.emplace_back(part);
  }
  return out;
}

} // namespace

// Shows whether openat2 can be used at all, as older kernels and some sandboxes refuse it.
// RESOLVE_BENEATH is left out because it would reject the absolute path "/".
std::expected<void, IoError> beneath_probe() {
  Fd fd = opened2(AT_FDCWD, "/", O_PATH | O_DIRECTORY, RESOLVE_NO_MAGICLINKS);
  if (!fd)
    return std::unexpected(IoError::last());
  return {};
}

std::expected<Root, IoError> Root::opened(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(IoError::invalid_input("the root's path holds a NUL byte"));
  if (auto probe = beneath_probe(); !probe)
    return std::unexpected(probe.error());
  // O_NOFOLLOW covers only the last component; links earlier in the path are followed, and the
  // spelling taken next shows where they led.
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return std::unexpected(IoError::last());
  auto spelled = kernel_spelling(fd.get());
  if (!spelled)
    return std::unexpected(spelled.error());
  if (!spelled->is_absolute())
    return std::unexpected(IoError::invalid_data("the root has no spelling"));
  return Root(std::move(fd), std::move(*spelled));
}

std::expected<Fd, IoError> Root::read(std::string_view relative, int flags,
                                      bool follow_last) const {
  auto names = components(relative);
  if (!names)
    return std::unexpected(names.error());
  std::string joined;
  for (const auto& name : *names)
    joined += (joined.empty() ? "" : "/") + name;
  if (joined.empty())
    joined = ".";
  // A path descriptor takes no open flags beyond these; it opens nothing that could block.
  const int extra = (flags & O_PATH) ? 0 : O_NONBLOCK | O_NOCTTY;
  // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer. Without follow_last
  // only a link at the final name is refused; links in the middle are still followed beneath the
  // root.
  Fd fd = opened2(fd_.get(), joined.c_str(),
                  static_cast<std::uint64_t>(flags | extra | (follow_last ? 0 : O_NOFOLLOW)),
                  read_resolve);
  if (!fd)
    return std::unexpected(IoError::last());
  return fd;
}

// For "a/b/c" where only "a" exists, this makes "a/b", adds "a/b" to made and returns that folder
// open with the name "c", which is not itself looked up. With made null, a missing folder is an
// error. Folders made before a later failure stay, and stay listed.
std::expected<Parent, IoError> Root::parent(std::string_view relative,
                                            std::vector<std::string>* made) const {
  auto names = components(relative);
  if (!names)
    return std::unexpected(names.error());
  if (names->empty())
    return std::unexpected(IoError::os(EXDEV)); // the root is no name in a parent
  Parent out;
  out.name = std::move(names->back());
  names->pop_back();
  // The root is held as a path-only descriptor, so a readable one is opened for the walk to start
  // from and replace at each step.
  Fd current = opened2(fd_.get(), ".", O_RDONLY | O_DIRECTORY, change_resolve);
  if (!current)
    return std::unexpected(IoError::last());
  std::string walked;
  for (const auto& name : *names) {
    walked += (walked.empty() ? "" : "/") + name;
    Fd next =
        opened2(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, change_resolve);
    if (!next && errno == ENOENT && made) {
      // EEXIST means another process made the folder first: it is used but not listed as made
      // here. Opening again without following links checks what now holds the name.
      if (::mkdirat(current.get(), name.c_str(), 0755) == 0)
        made->push_back(walked);
      else if (errno != EEXIST)
        return std::unexpected(IoError::last());
      next =
          opened2(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, change_resolve);
    }
    if (!next)
      return std::unexpected(IoError::last());
    current = std::move(next);
  }
  out.folder = std::move(current);
  return out;
}

std::expected<std::string, IoError> Root::relative_of(int fd) const {
  auto spelled = kernel_spelling(fd);
  if (!spelled)
    return std::unexpected(spelled.error());
  std::string_view path = spelled->native();
  std::string_view root = real_.native();
  if (path == root)
    return std::string(".");
  // This root already ends in the separator, so the check below for a slash after the prefix would
  // fail: "/etc" gives "etc".
  if (root == "/")
    return std::string(path.substr(1));
  // The slash check keeps siblings out: with root "/srv/box", "/srv/box/a" gives "a" but
  // "/srv/boxes/a" is refused.
  if (!path.starts_with(root) || path.size() <= root.size() || path[root.size()] != '/')
    return std::unexpected(IoError::os(EXDEV));
  return std::string(path.substr(root.size() + 1));
}

} // namespace corvane::owner::unix
