#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sandbox/quarantine.hpp"

namespace corvane::sandbox::quarantine::unix {

namespace {

std::size_t depth(const Path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

bool silent(int code) {
  return code == ENOENT || code == EEXIST || code == ENOTDIR || code == ELOOP || code == ENOTEMPTY;
}

Identity identity_of(const struct stat& st) {
  const auto dev = static_cast<std::int64_t>(st.st_dev);
  return {dev > 0 ? static_cast<std::uint64_t>(dev) : 0, static_cast<std::uint64_t>(st.st_ino)};
}

// 0 when the placeholder went or was left silently; else the error that counts.
int cleared_one(const StandIn& stand_in, std::span<const StandIn> standing) {
  auto relative = stand_in.path.lexically_relative(stand_in.root);
  if (relative.empty() || relative == "." || !beneath(stand_in.path, stand_in.root))
    return 0;
  std::vector<std::string> steps;
  for (const auto& step : relative) {
    auto text = step.string();
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos)
      return 0;
    steps.push_back(std::move(text));
  }
  int fd = ::open(stand_in.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno;
  owner::Fd folder{fd};
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    int next =
        ::openat(folder.get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0)
      return errno;
    folder = owner::Fd{next};
  }
  const auto& last = steps.back();
  struct stat st {};
  if (::fstatat(folder.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  if (identity_of(st) != stand_in.identity)
    return 0;
  int flags = 0;
  if (S_ISDIR(st.st_mode) && stand_in.folder)
    flags = AT_REMOVEDIR;
  else if (!(S_ISREG(st.st_mode) && st.st_size == 0 && !stand_in.folder))
    return 0;
  struct stat own {};
  if (::fstat(folder.get(), &own) != 0)
    return errno;
  const bool in_stand_in = std::any_of(standing.begin(), standing.end(), [&](const StandIn& s) {
    return s.folder && s.identity == identity_of(own);
  });
  if (!in_stand_in)
    return ::unlinkat(folder.get(), last.c_str(), flags) == 0 ? 0 : errno;
  if (::fchmod(folder.get(), 0700) != 0)
    return errno;
  int removal = ::unlinkat(folder.get(), last.c_str(), flags) == 0 ? 0 : errno;
  int restoring = ::fchmod(folder.get(), own.st_mode & 07777) == 0 ? 0 : errno;
  return removal != 0 ? removal : restoring;
}

} // namespace

std::vector<Held> cleared(std::span<const StandIn> standing) {
  std::vector<const StandIn*> order;
  for (const auto& s : standing)
    order.push_back(&s);
  std::stable_sort(order.begin(), order.end(), [](const StandIn* a, const StandIn* b) {
    return depth(a->path) > depth(b->path);
  });
  std::vector<Held> out;
  for (const auto* stand_in : order)
    if (int code = cleared_one(*stand_in, standing); code != 0 && !silent(code))
      out.push_back({stand_in->path, owner::IoError::os(code).message()});
  return out;
}

} // namespace corvane::sandbox::quarantine::unix
