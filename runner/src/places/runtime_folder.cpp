#include "places/runtime_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "owner/unix.hpp"

namespace corvane::places::runtime_folder {
namespace {

// The last folder whose way up was found safe. Once it is, only root or this user can change
// the folders above it, so the walk up is not repeated while the very same folder stands at
// the same path: same device and inode, and a status unchanged since (a folder made afresh has
// a new change time even when it reuses an inode). The folder itself is looked at every time.
struct Walked {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};
};

bool walked_before(const std::string& path, const struct stat& st, const Walked& last) {
  return last.path == path && last.device == st.st_dev && last.inode == st.st_ino &&
         last.changed.tv_sec == st.st_ctim.tv_sec && last.changed.tv_nsec == st.st_ctim.tv_nsec;
}

// XDG_RUNTIME_DIR counts only as a private folder of this user: the runner lock and socket
// must not lie where another user could replace them. It is checked, never made or tightened.
bool is_private(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
    return false;
  static std::mutex guard;
  static Walked last;
  {
    std::lock_guard hold(guard);
    if (walked_before(folder, st, last))
      return true;
  }
  if (!owner::unix::held_above(folder))
    return false;
  std::lock_guard hold(guard);
  last = Walked{folder, st.st_dev, st.st_ino, st.st_ctim};
  return true;
}

} // namespace

std::filesystem::path runtime_folder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && is_private(xdg))
    return std::filesystem::path(xdg) / "corvane";
  // A program started without the variable (Codex hands its MCP servers a few variables only)
  // still finds the folder the login manager made, where the daemon of a login session is.
  if (const auto user = user_runtime_folder(); is_private(user.string()))
    return user / "corvane";
  return short_runtime_folder();
}

std::expected<std::filesystem::path, owner::IoError> prepared() {
  auto folder = runtime_folder();
  if (auto made = owner::unix::folder(folder); !made)
    return std::unexpected(std::move(made.error()));
  if (auto own = owner::unix::owned_within(folder); !own)
    return std::unexpected(std::move(own.error()));
  return folder;
}

std::filesystem::path user_runtime_folder() {
  return std::filesystem::path("/run/user") / std::to_string(::geteuid());
}

std::filesystem::path short_runtime_folder() {
  return std::filesystem::path("/tmp") / fmt::format("corvane-{}", ::geteuid());
}

} // namespace corvane::places::runtime_folder
