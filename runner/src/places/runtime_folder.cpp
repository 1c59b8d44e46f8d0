#include "places/runtime_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "owner/unix.hpp"

namespace corvane::places::runtime_folder {
namespace {

// XDG_RUNTIME_DIR counts only as a private folder of this user: the runner lock and socket
// must not lie where another user could replace them. It is checked, never made or tightened.
bool is_private(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
    return false;
  return owner::unix::held_above(folder).has_value();
}

} // namespace

std::filesystem::path runtime_folder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && is_private(xdg))
    return std::filesystem::path(xdg) / "corvane";
  return short_runtime_folder();
}

std::filesystem::path user_runtime_folder() {
  return std::filesystem::path("/run/user") / std::to_string(::geteuid());
}

std::filesystem::path short_runtime_folder() {
  return std::filesystem::path("/tmp") / fmt::format("corvane-{}", ::geteuid());
}

} // namespace corvane::places::runtime_folder
