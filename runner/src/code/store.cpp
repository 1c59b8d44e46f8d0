#include "code/store.hpp"

#include <array>

#include <fmt/format.h>

#include "text/text.hpp"

namespace corvane::code::store {

namespace {

constexpr std::array<std::string_view, 8> walked = {
    "HEAD", "config", "config.worktree", "index", "packed-refs", "objects", "refs", "worktrees"};

std::vector<std::string_view> parts_of(std::string_view path) {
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

// The alternates file's path in lower case, when the path is one.
std::optional<std::string> alternates(std::string_view path) {
  const auto parts = parts_of(path);
  if (parts.size() != 3)
    return std::nullopt;
  const std::string lower = text::ascii_lower(path);
  if (lower == "objects/info/alternates" || lower == "objects/info/http-alternates")
    return lower;
  return std::nullopt;
}

} // namespace

std::expected<Steps, CodeError> steps(std::string_view name) {
  auto parts = parts_of(name);
  for (auto part : parts)
    if (part.empty() || part == "." || part == "..")
      return std::unexpected(CodeError::not_git_name(std::string(name)));
  Steps out;
  out.last = std::string(parts.back());
  parts.pop_back();
  for (auto part : parts)
    out.folders.emplace_back(part);
  return out;
}

CodeError unread(std::string_view path, const owner::IoError& error) {
  return CodeError::failed(fmt::format("read {}", path), error.message());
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

} // namespace corvane::code::store
