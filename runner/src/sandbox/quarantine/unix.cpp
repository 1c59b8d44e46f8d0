#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "owner/unix.hpp"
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

// The steps from the root to the path, none of them "." or "..", or none.
std::optional<std::vector<std::string>> steps_of(const Path& root, const Path& path) {
  auto relative = path.lexically_relative(root);
  if (relative.empty() || relative == "." || !beneath(path, root))
    return std::nullopt;
  std::vector<std::string> steps;
  for (const auto& step : relative) {
    auto text = step.string();
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos)
      return std::nullopt;
    steps.push_back(std::move(text));
  }
  return steps;
}

// 0 when the placeholder went or was left silently; else the error that counts.
int cleared_one(const StandIn& stand_in, std::span<const StandIn> standing) {
  auto found = steps_of(stand_in.root, stand_in.path);
  if (!found)
    return 0;
  const auto& steps = *found;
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

std::vector<StandIn> laid(std::span<const Path> roots, std::span<const Path> places) {
  std::vector<StandIn> out;
  for (const auto& place : places) {
    const auto root = std::find_if(roots.begin(), roots.end(), [&](const Path& r) {
      return place != r && beneath(place, r);
    });
    if (root == roots.end())
      continue;
    auto steps = steps_of(*root, place);
    if (!steps)
      continue;
    // The root as surveyed: a link put in its place lays nothing where it leads.
    int fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      continue;
    owner::Fd folder{fd};
    Path at = *root;
    for (const auto& step : *steps) {
      at /= step;
      int next =
          ::openat(folder.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        folder = owner::Fd{next};
        continue;
      }
      // A file or a link on the way holds nothing beneath it; only a missing name is laid.
      if (errno != ENOENT)
        break;
      if (std::any_of(out.begin(), out.end(), [&](const StandIn& s) { return s.path == at; }))
        break;
      const bool holds = std::any_of(places.begin(), places.end(), [&](const Path& other) {
        return other != at && beneath(other, at);
      });
      // Each placeholder is judged through the descriptor of what was made: a box already
      // running over the folder may put its own file or folder at the name at any moment.
      struct stat st {};
      if (!holds) {
        const int made = ::openat(folder.get(), step.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
        if (made < 0)
          break;
        owner::Fd file{made};
        if (::fstat(file.get(), &st) == 0)
          out.push_back({*root, at, identity_of(st), false});
        break;
      }
      // A folder keeps its owner's mode: the box binds it read-only, and a runtime nested in the
      // box asks the mode before the mount whether it can lay a place in it.
      if (::mkdirat(folder.get(), step.c_str(), 0700) != 0)
        break;
      const int inside =
          ::openat(folder.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inside < 0)
        break;
      owner::Fd made{inside};
      auto listed = owner::unix::entries_of(made.get());
      if (::fstat(made.get(), &st) != 0 || st.st_uid != ::geteuid() || !listed || !listed->empty())
        break;
      out.push_back({*root, at, identity_of(st), true});
      folder = std::move(made);
    }
  }
  return out;
}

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
