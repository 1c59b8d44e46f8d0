/*
 * Opens the way to a key file one folder at a time and writes the key at its end. `target` splits
 * the path into plain names and opens each folder relative to the descriptor of the one before,
 * vetting it before going further. The result owns the last folder's descriptor, and `saved`
 * creates, renames and removes through that descriptor, so the folder that was judged is the one
 * written to even if its path changes meanwhile. Failures come back as text for the caller to
 * wrap.
 */
#include "pair/key/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "pair/key/acl.hpp"
#include "pair/key/unix.hpp"
#include "trust/shown.hpp"

namespace corvane::pair::key::save {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string os_text(int code) {
  return owner::IoError::os(code).message();
}

std::string shown(const Path& path) {
  return trust::shown_path(path);
}

// Whether `path` lies under `home`, component by component; the rest when it does.
std::optional<std::vector<std::string>> rest_under(const Path& path, const Path& home) {
  // Whole components are compared, so `/home/ab/k` is not under `/home/a`, while
  // `/home/a/.config/k` leaves `.config` and `k`.
  auto p = path.begin();
  for (auto h = home.begin(); h != home.end(); ++h) {
    if (h->empty())
      continue; // a trailing separator
    if (p == path.end() || *p != *h)
      return std::nullopt;
    ++p;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p)
    rest.push_back(p->string());
  return rest;
}

} // namespace

// System calls end a name at its first NUL byte, so a name holding one would reach a different,
// shorter file. The position counts from zero: `a`, NUL, `b` reports 1.
std::expected<std::string, std::string> c_name(std::string_view name) {
  if (auto at = name.find('\0'); at != std::string_view::npos)
    return std::unexpected(fmt::format("nul byte found in provided data at position: {}", at));
  return std::string(name);
}

std::expected<void, std::string> Folder::vetted(uid_t uid) const {
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0)
    return std::unexpected(fmt::format("cannot read {}: {}", shown(path), os_text(errno)));
  // Whoever owns a folder can replace its entries whatever mode the key file has, so the folder is
  // judged as strictly as the file. Root is accepted because it can do so anywhere.
  if (status.st_uid != 0 && status.st_uid != uid)
    return std::unexpected(fmt::format(
        "another user on this machine (uid {}, while you are uid {}) owns {} and can swap what it "
        "holds: save the key in a folder you own",
        status.st_uid, uid, shown(path)));
  // Mode 0755 passes and 0775 does not. The sticky bit earns no exception: a 1777 folder is
  // refused, and the message shows its low nine bits, 777.
  if ((status.st_mode & 022) != 0)
    return std::unexpected(fmt::format("other users on this machine can write {} (mode {:o}) and "
                                       "swap what it holds: run `chmod go-w {}` and save again",
                                       shown(path), status.st_mode & 0777, shown(path)));
  if (auto shared = acl::unshared(fd.get(), path.string()))
    return std::unexpected(fmt::format("{}: {}", shown(path), *shared));
  return {};
}

std::expected<Target, std::string> target(const Path& path, const Path& home, uid_t uid) {
  if (!path.is_absolute())
    return std::unexpected(std::string(not_plain));
  Path start = "/";
  std::vector<std::string> parts;
  // Below the home the walk starts at the home itself, so the folders above it are not vetted and
  // may be links. For other paths it starts at the root and vets each folder on the way.
  if (auto rest = home.is_absolute() ? rest_under(path, home) : std::nullopt) {
    start = home;
    parts = std::move(*rest);
  } else {
    for (const auto& part : path)
      parts.push_back(part.string());
  }
  std::vector<std::string> names;
  for (const auto& part : parts) {
    // The root component and the empty one after a trailing slash are dropped, so `/a/b/` names
    // the file `b` in `/a`.
    if (part.empty() || part == "/")
      continue;
    // Dot names are refused, not resolved, so each remaining name leads exactly one folder down.
    if (part == "." || part == "..")
      return std::unexpected(std::string(not_plain));
    names.push_back(part);
  }
  // Reached when the path is the home folder or the root itself, which leaves no file name.
  if (names.empty())
    return std::unexpected(std::string(not_plain));
  std::string file = names.back();
  names.pop_back();

  // The starting folder is the one open that follows links.
  Folder current{start, owner::Fd(::open(start.c_str(), folder_flags))};
  if (!current.fd)
    return std::unexpected(fmt::format("cannot open {}: {}", shown(start), os_text(errno)));
  if (auto fit = current.vetted(uid); !fit)
    return std::unexpected(std::move(fit.error()));
  for (const auto& name : names) {
    auto c = c_name(name);
    if (!c)
      return std::unexpected(std::move(c.error()));
    Path next = current.path / name;
    auto open_next = [&] {
      return ::openat(current.fd.get(), c->c_str(), folder_flags | O_NOFOLLOW);
    };
    int fd = open_next();
    if (fd < 0 && errno == ENOENT) {
      // Another process may make the folder between the failed open and this call, so EEXIST is no
      // error. The second open and the vetting below judge the folder whoever made it.
      if (::mkdirat(current.fd.get(), c->c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("cannot make {}: {}", shown(next), os_text(errno)));
      fd = open_next();
    }
    if (fd < 0) {
      // Systems differ in which of these errors they give for a link opened with O_DIRECTORY and
      // O_NOFOLLOW, so both get the same text.
      if (errno == ENOTDIR || errno == ELOOP)
        return std::unexpected(fmt::format(
            "{} is a link or not a folder: name a folder you own, with no link on the way",
            shown(next)));
      return std::unexpected(fmt::format("cannot open {}: {}", shown(next), os_text(errno)));
    }
    Folder opened{std::move(next), owner::Fd(fd)};
    if (auto fit = opened.vetted(uid); !fit)
      return std::unexpected(std::move(fit.error()));
    // Stepping down comes after the vetting, so `current` is a folder that passed whenever the
    // next name is opened from it.
    current = std::move(opened);
  }
  return Target{std::move(current), std::move(file)};
}

std::expected<void, std::string> Target::saved(std::string_view key, uid_t uid) const {
  auto temp_name = c_name(temporary());
  if (!temp_name)
    return std::unexpected(std::move(temp_name.error()));
  auto file_name = c_name(name);
  if (!file_name)
    return std::unexpected(std::move(file_name.error()));
  const Path temp_path = folder.path / temporary();
  // O_EXCL makes creation fail when the name is taken, even by a link, so two saves cannot write
  // the same sibling. The early return leaves that sibling alone because this call did not make
  // it.
  owner::Fd file(::openat(folder.fd.get(), temp_name->c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    if (errno == EEXIST)
      return std::unexpected(fmt::format("{} already exists: another save is running, or one "
                                         "stopped part way; remove it and save again",
                                         shown(temp_path)));
    return std::unexpected(fmt::format("cannot create {}: {}", shown(temp_path), os_text(errno)));
  }
  // The steps that can fail once the sibling exists run in one lambda, so a single place below
  // removes it for each of them.
  auto written = [&]() -> std::expected<void, std::string> {
    // A new file can inherit a default access list from its folder, so it is checked while still
    // empty, before the key goes in.
    if (auto shared = unix::only_yours(file.get(), temp_path.string(), uid))
      return std::unexpected(std::move(*shared));
    std::string bytes = std::string(key) + "\n";
    std::string_view left = bytes;
    while (!left.empty()) {
      ssize_t wrote = ::write(file.get(), left.data(), left.size());
      if (wrote < 0) {
        if (errno == EINTR)
          continue;
        return std::unexpected(
            fmt::format("cannot write {}: {}", shown(temp_path), os_text(errno)));
      }
      left.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // The bytes are flushed before the rename, otherwise a crash could leave the final name on a
    // file without its contents.
    if (::fdatasync(file.get()) != 0)
      return std::unexpected(fmt::format("cannot write {}: {}", shown(temp_path), os_text(errno)));
    // The rename replaces an earlier key file in one step, so a reader finds the old key or the
    // new one, not a partial one.
    if (::renameat(folder.fd.get(), temp_name->c_str(), folder.fd.get(), file_name->c_str()) != 0)
      return std::unexpected(fmt::format("cannot move the key into place: {}", os_text(errno)));
    return {};
  }();
  file.reset();
  if (!written) {
    if (::unlinkat(folder.fd.get(), temp_name->c_str(), 0) != 0)
      return std::unexpected(
          fmt::format("{}; {} stays behind: remove it", written.error(), shown(temp_path)));
    return written;
  }
  // The rename is a change to the folder, so the folder needs its own flush. The key is already in
  // place here, and a failure is reported without undoing it.
  if (::fsync(folder.fd.get()) != 0)
    return std::unexpected(fmt::format(
        "the key is in place, but {} could not be flushed to disk ({}), so a crash before the next "
        "flush can lose it: run `sync` to keep it",
        shown(folder.path), os_text(errno)));
  return {};
}

} // namespace corvane::pair::key::save
