/*
 * Judges an open key file by owner, mode and access list, and saves a key taken from standard
 * input. The save vets the destination before it asks for the key, so a bad path fails before
 * anything is typed.
 */
#include "pair/key/unix.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "pair/key/acl.hpp"
#include "pair/key/key.hpp"
#include "pair/key/save.hpp"
#include "trust/shown.hpp"

namespace corvane::pair::key::unix {

std::optional<std::string> only_yours(int fd, const std::string& path, uid_t uid) {
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    return owner::IoError::last().message();
  if (status.st_uid != 0 && status.st_uid != uid)
    return fmt::format("another user on this machine owns it (uid {}, while you are uid {}) and "
                       "chose the key it holds: write the key to a file you own and pair again",
                       status.st_uid, uid);
  // Each permission bit for group or others refuses the file, execute included: 0400 and 0600
  // pass, 0640 does not.
  if ((status.st_mode & 077) != 0)
    return fmt::format(
        "other users on this machine can read it (mode {:o}): run `chmod 600 {}` and pair again",
        status.st_mode & 0777, trust::shown(path));
  return acl::unshared(fd, path);
}

Result<void> save(const Path& path, const Path& home, uid_t uid) {
  auto place = save::target(path, home, uid);
  if (!place)
    return std::unexpected(PairError::key_unsaved(path.string(), std::move(place.error())));
  // `-` selects standard input, so no file is opened or checked on this route.
  auto key = key_from("-", uid);
  if (!key)
    return std::unexpected(std::move(key.error()));
  if (auto written = place->saved(*key, uid); !written)
    return std::unexpected(PairError::key_unsaved(path.string(), std::move(written.error())));
  return {};
}

} // namespace corvane::pair::key::unix
