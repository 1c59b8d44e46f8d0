#include "code/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "owner/unix.hpp"
#include "text/text.hpp"

namespace corvane::code::store {

namespace {

constexpr std::array<std::string_view, 8> walked = {
    "HEAD", "config", "config.worktree", "index", "packed-refs", "objects", "refs", "worktrees"};

// The alternates file's path in lower case, when the path is one.
std::optional<std::string> alternates(std::string_view path) {
  if (store::parts(path).size() != 3)
    return std::nullopt;
  const std::string lower = text::ascii_lower(path);
  if (lower == "objects/info/alternates" || lower == "objects/info/http-alternates")
    return lower;
  return std::nullopt;
}

constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";
constexpr std::size_t packed_buffer = 8192;
constexpr mode_t object_mode = 0444;

bool is_hex(std::string_view text, bool lower_only) {
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !(upper && !lower_only))
      return false;
  }
  return true;
}

// 40 or 64 hexadecimal digits of either case.
bool is_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && is_hex(text, false);
}

std::string_view trailing_trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\f' || text.back() == '\v'))
    text.remove_suffix(1);
  return text;
}

bool is_ref_name(std::string_view name) {
  return name.size() > 4 && name.starts_with("refs/");
}

// A missing file, or a folder part that is missing or no folder: what git reads as absent.
bool missing(const owner::IoError& error) {
  return error.is_not_found() ||
         (error.kind() == owner::IoError::Kind::Os && error.code() == ENOTDIR);
}

// The folder the parts lead to beneath the git folder; none stands for the git folder itself.
std::expected<std::optional<unix::Folder>, owner::IoError>
descended(const unix::Folder& git, const std::vector<std::string>& folders, bool make) {
  std::optional<unix::Folder> at;
  for (const auto& part : folders) {
    const unix::Folder& from = at ? *at : git;
    auto next = make ? from.made(part) : from.entered(part);
    if (!next)
      return std::unexpected(std::move(next.error()));
    at = std::move(*next);
  }
  return at;
}

owner::IoError from_code(const std::error_code& error) {
  return owner::IoError::os(error.value());
}

// The names of an ordinary folder.
std::expected<std::vector<std::string>, owner::IoError>
listed(const std::filesystem::path& folder) {
  std::error_code error;
  std::vector<std::string> out;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    out.push_back(it->path().filename().native());
  if (error)
    return std::unexpected(from_code(error));
  return out;
}

} // namespace

std::vector<std::string_view> parts(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = path.find('/', from);
    out.push_back(path.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos)
      return out;
    from = at + 1;
  }
}

std::expected<Steps, CodeError> steps(std::string_view name) {
  auto split = parts(name);
  for (auto part : split)
    if (part.empty() || part == "." || part == "..")
      return std::unexpected(CodeError::not_git_name(std::string(name)));
  Steps out;
  out.last = std::string(split.back());
  split.pop_back();
  for (auto part : split)
    out.folders.emplace_back(part);
  return out;
}

CodeError unread(std::string_view path, const owner::IoError& error) {
  return CodeError::failed(fmt::format("read {}", path), error.message());
}

CodeError unwritten(std::string_view name, const owner::IoError& error) {
  return CodeError::failed(fmt::format("write {}", name), error.message());
}

std::expected<std::string, owner::IoError>
loose(const unix::Folder& git, const std::vector<std::string>& folders, std::string_view last) {
  auto at = descended(git, folders, false);
  if (!at)
    return std::unexpected(std::move(at.error()));
  auto fd = (*at ? **at : git).file(last);
  if (!fd)
    return std::unexpected(std::move(fd.error()));
  auto bytes = owner::read_whole(fd->get(), ref_limit);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > ref_limit)
    bytes->resize(ref_limit);
  if (!text::is_utf8(*bytes))
    return std::unexpected(owner::IoError::invalid_data(std::string(not_utf8)));
  return std::move(*bytes);
}

std::expected<std::optional<std::string>, owner::IoError> packed(const unix::Folder& git,
                                                                 std::string_view name) {
  auto fd = git.file("packed-refs");
  if (!fd) {
    if (missing(fd.error()))
      return std::optional<std::string>();
    return std::unexpected(std::move(fd.error()));
  }
  const auto matched = [name](std::string_view line) -> std::optional<std::string> {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(space + 1) != name)
      return std::nullopt;
    const std::string_view id = line.substr(0, space);
    if (!is_id(id))
      return std::nullopt;
    return std::string(id);
  };
  std::array<char, packed_buffer> buffer{};
  std::string line;
  std::size_t total = 0;
  for (;;) {
    auto n = owner::read_into(fd->get(), buffer.data(), buffer.size());
    if (!n)
      return std::unexpected(std::move(n.error()));
    if (*n == 0)
      break;
    total += *n;
    std::string_view chunk(buffer.data(), *n);
    for (std::size_t at; (at = chunk.find('\n')) != std::string_view::npos;) {
      line.append(chunk.substr(0, at));
      chunk.remove_prefix(at + 1);
      if (!text::is_utf8(line))
        return std::unexpected(owner::IoError::invalid_data(std::string(not_utf8)));
      if (auto id = matched(line))
        return id;
      line.clear();
    }
    line.append(chunk);
    // Past the limit the file is read no further; a line cut there is never matched.
    if (total >= packed_limit)
      return std::optional<std::string>();
  }
  if (!text::is_utf8(line))
    return std::unexpected(owner::IoError::invalid_data(std::string(not_utf8)));
  return matched(line);
}

std::expected<std::optional<std::string>, CodeError> reference(const unix::Folder& git,
                                                               std::string_view name) {
  if (!is_ref_name(name))
    return std::unexpected(CodeError::not_git_name(std::string(name)));
  auto parts = steps(name);
  if (!parts)
    return std::unexpected(std::move(parts.error()));
  auto text = loose(git, parts->folders, parts->last);
  if (text) {
    const std::string_view value = trailing_trimmed(*text);
    if (is_id(value))
      return std::optional<std::string>(std::string(value));
    return std::optional<std::string>();
  }
  if (!missing(text.error()))
    return std::unexpected(unread(name, text.error()));
  auto found = packed(git, name);
  if (!found)
    return std::unexpected(unread("packed-refs", found.error()));
  return std::move(*found);
}

std::expected<Head, CodeError> head(const unix::Folder& git, std::string_view name) {
  auto parts = steps(name);
  if (!parts)
    return std::unexpected(std::move(parts.error()));
  auto text = loose(git, parts->folders, parts->last);
  if (!text)
    return std::unexpected(unread(name, text.error()));
  const std::string_view value = trailing_trimmed(*text);
  if (value.starts_with("ref: ")) {
    const std::string_view target = value.substr(5);
    if (target.size() < 11 || !target.starts_with("refs/heads/"))
      return std::unexpected(CodeError::no_branch());
    auto id = reference(git, target);
    if (!id)
      return std::unexpected(std::move(id.error()));
    return Head{std::string(target), std::move(*id)};
  }
  if (is_id(value))
    return Head{std::string(name), std::string(value)};
  return std::unexpected(
      CodeError::failed(fmt::format("read {}", name), "HEAD names no branch and no commit"));
}

std::expected<std::optional<std::string>, CodeError> held(const unix::Locked& lock,
                                                          std::string_view name) {
  auto fd = unix::plain_file_at(lock.folder(), lock.target());
  if (!fd) {
    if (fd.error().is_not_found())
      return std::optional<std::string>();
    return std::unexpected(unread(name, fd.error()));
  }
  auto bytes = owner::read_whole(fd->get(), file_limit);
  if (!bytes)
    return std::unexpected(unread(name, bytes.error()));
  if (bytes->size() > file_limit)
    return std::unexpected(
        unread(name, owner::IoError::invalid_data("the file is larger than its limit")));
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<unix::Locked, CodeError> locked(const unix::Folder& git, std::string_view name) {
  auto parts = steps(name);
  if (!parts)
    return std::unexpected(std::move(parts.error()));
  auto at = descended(git, parts->folders, true);
  if (!at)
    return std::unexpected(unwritten(name, at.error()));
  auto lock = (*at ? **at : git).locked(parts->last);
  if (!lock)
    return std::unexpected(unwritten(name, lock.error()));
  return std::move(*lock);
}

std::expected<void, CodeError> written(const unix::Folder& git, std::string_view name,
                                       std::string_view bytes) {
  auto lock = locked(git, name);
  if (!lock)
    return std::unexpected(std::move(lock.error()));
  if (auto landed = std::move(*lock).land(bytes); !landed)
    return std::unexpected(unwritten(name, landed.error()));
  return {};
}

std::expected<void, CodeError> track(const unix::Folder& git, std::string_view ref,
                                     std::string_view id) {
  if (!is_ref_name(ref))
    return std::unexpected(CodeError::not_git_name(std::string(ref)));
  return written(git, ref, std::string(id) + "\n");
}

std::expected<bool, CodeError> copied(const unix::Folder& git, std::string_view name,
                                      const std::filesystem::path& destination) {
  auto parts = steps(name);
  if (!parts)
    return std::unexpected(std::move(parts.error()));
  auto at = descended(git, parts->folders, false);
  if (!at) {
    if (missing(at.error()))
      return false;
    return std::unexpected(unread(name, at.error()));
  }
  auto fd = (*at ? **at : git).file(parts->last);
  if (!fd) {
    if (missing(fd.error()))
      return false;
    return std::unexpected(unread(name, fd.error()));
  }
  auto bytes = owner::read_whole(fd->get(), file_limit);
  if (!bytes)
    return std::unexpected(unread(name, bytes.error()));
  if (bytes->size() > file_limit)
    return std::unexpected(CodeError::failed(
        fmt::format("read {}", name), fmt::format("the file is larger than {} bytes", file_limit)));
  owner::Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out)
    return std::unexpected(unwritten(name, owner::IoError::last()));
  if (auto wrote = owner::write_all(out.get(), *bytes); !wrote)
    return std::unexpected(unwritten(name, wrote.error()));
  return true;
}

bool is_object_folder(std::string_view path) {
  if (path == "objects" || path == "objects/pack")
    return true;
  return path.size() == 10 && path.starts_with("objects/") && is_hex(path.substr(8), true);
}

bool is_object_file(std::string_view path) {
  if (!text::is_utf8(path))
    return false;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return false;
  const std::string_view folder = path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  if (folder == "objects/pack") {
    if (!name.starts_with("pack-"))
      return false;
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos)
      return false;
    const std::string_view digits = name.substr(5, dot - 5);
    const std::string_view extension = name.substr(dot + 1);
    return (digits.size() == 40 || digits.size() == 64) && is_hex(digits, true) &&
           (extension == "idx" || extension == "rev" || extension == "pack");
  }
  return folder.size() == 10 && is_object_folder(folder) &&
         (name.size() == 38 || name.size() == 62) && is_hex(name, true);
}

std::expected<void, CodeError> entered(const unix::Folder& parent, std::string_view name,
                                       const std::string& path, std::size_t depth,
                                       const Visit& visit) {
  if (auto borrowed = alternates(path))
    return visit(Found{Found::Borrowed{std::move(*borrowed)}});
  auto kind = parent.kind(name);
  if (!kind) {
    if (kind.error().is_not_found())
      return {};
    return std::unexpected(unread(path, kind.error()));
  }
  switch (*kind) {
  case unix::EntryKind::File:
    return visit(Found{Found::File{&parent, std::string(name), path}});
  case unix::EntryKind::Other:
    return std::unexpected(CodeError::linked_git_folder(path));
  case unix::EntryKind::Folder:
    break;
  }
  if (depth >= depth_limit)
    return std::unexpected(CodeError::failed(
        fmt::format("read {}", path), fmt::format("folders nest past {} levels", depth_limit)));
  auto folder = parent.entered(name);
  if (!folder)
    return std::unexpected(unread(path, folder.error()));
  if (auto answered = visit(Found{Found::Folder{path}}); !answered)
    return answered;
  auto names = folder->names();
  if (!names)
    return std::unexpected(unread(path, names.error()));
  for (const auto& each : *names)
    if (auto step = entered(*folder, each, path + "/" + each, depth + 1, visit); !step)
      return step;
  return {};
}

std::expected<void, CodeError> walk(const unix::Folder& git, const Visit& visit) {
  for (auto name : walked)
    if (auto step = entered(git, name, std::string(name), 0, visit); !step)
      return step;
  return {};
}

std::expected<std::optional<std::string>, CodeError> vetted(const unix::Folder& git) {
  std::optional<std::string> borrowed;
  auto walked_through =
      walk(git, [&borrowed](const Found& found) -> std::expected<void, CodeError> {
        if (const auto* one = std::get_if<Found::Borrowed>(&found.found))
          borrowed = one->path;
        return {};
      });
  if (!walked_through)
    return std::unexpected(std::move(walked_through.error()));
  return borrowed;
}

std::expected<void, CodeError> snapshot(const unix::Folder& git,
                                        const std::filesystem::path& destination) {
  return walk(git, [&destination](const Found& found) -> std::expected<void, CodeError> {
    if (const auto* folder = std::get_if<Found::Folder>(&found.found)) {
      if (!is_object_folder(folder->path))
        return {};
      const auto place = destination / folder->path;
      if (::mkdir(place.c_str(), 0777) != 0)
        return std::unexpected(unread(folder->path, owner::IoError::last()));
      return {};
    }
    if (const auto* file = std::get_if<Found::File>(&found.found)) {
      if (!is_object_file(file->path))
        return {};
      const auto place = destination / file->path;
      if (auto linked = file->parent->link_into(file->name, place); !linked)
        return std::unexpected(unread(file->path, linked.error()));
      struct stat st {};
      if (::lstat(place.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(CodeError::linked_git_folder(file->path));
      return {};
    }
    return std::unexpected(CodeError::borrowed(std::get<Found::Borrowed>(found.found).path));
  });
}

std::expected<void, CodeError> landed_objects(const std::filesystem::path& source,
                                              const unix::Folder& git) {
  auto objects = git.entered("objects");
  if (!objects)
    return std::unexpected(unread("objects", objects.error()));
  const auto unread_source = [&source](const owner::IoError& error) {
    return unread(source.string(), error);
  };
  auto folders = listed(source / "objects");
  if (!folders)
    return std::unexpected(unread_source(folders.error()));
  for (const auto& name : *folders) {
    const std::string path = "objects/" + name;
    if (name == "pack" || !is_object_folder(path))
      continue;
    auto into = objects->made(name);
    if (!into)
      return std::unexpected(unread(path, into.error()));
    auto files = listed(source / path);
    if (!files)
      return std::unexpected(unread_source(files.error()));
    for (const auto& file : *files) {
      const std::string object = path + "/" + file;
      if (!is_object_file(object))
        continue;
      auto kind = into->kind(file);
      if (kind)
        continue;
      if (!kind.error().is_not_found())
        return std::unexpected(unread(object, kind.error()));
      auto bytes = owner::read_path(source / object, owner::unbounded, O_NOFOLLOW);
      if (!bytes)
        return std::unexpected(unread_source(bytes.error()));
      auto lock = into->locked(file);
      if (!lock)
        return std::unexpected(unread(object, lock.error()));
      if (auto landed = std::move(*lock).land(*bytes, object_mode); !landed)
        return std::unexpected(unread(object, landed.error()));
    }
  }
  return {};
}

std::expected<void, CodeError> committed(const std::filesystem::path& source,
                                         const unix::Folder& git, unix::Locked second,
                                         const Landing& request) {
  auto ref = locked(git, request.ref);
  if (!ref)
    return std::unexpected(std::move(ref.error()));
  auto current = held(*ref, request.ref);
  if (!current)
    return std::unexpected(std::move(current.error()));
  std::optional<std::string> value;
  if (*current) {
    value = std::string(trailing_trimmed(text::lossy_utf8(**current)));
  } else if (is_ref_name(request.ref)) {
    auto found = packed(git, request.ref);
    if (!found)
      return std::unexpected(unread("packed-refs", found.error()));
    value = std::move(*found);
  }
  if (value != request.old)
    return std::unexpected(CodeError::changed());
  auto now = head(git, request.head);
  if (!now)
    return std::unexpected(std::move(now.error()));
  if (now->ref != request.ref)
    return std::unexpected(CodeError::changed());
  if (auto objects = landed_objects(source, git); !objects)
    return objects;
  if (auto landed = std::move(second).land(request.bytes); !landed)
    return std::unexpected(unwritten(request.second, landed.error()));
  if (auto landed = std::move(*ref).land(request.id + "\n"); !landed)
    return std::unexpected(unwritten(request.ref, landed.error()));
  return {};
}

} // namespace corvane::code::store
