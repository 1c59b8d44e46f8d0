/*
 * Decides which names and folders a code order may use. Names are judged by their characters
 * alone, while folders are resolved through the grants to a canonical path and then checked at
 * every level up to the root.
 */
#include "code/admission.hpp"

#include <system_error>

namespace corvane::code {

namespace {

bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The shape of a git folder, links followed.
bool looks_like_git_folder(const Path& folder) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(folder / "HEAD", ignored) &&
         std::filesystem::is_directory(folder / "objects", ignored) &&
         std::filesystem::is_directory(folder / "refs", ignored);
}

} // namespace

// Requiring a letter or digit first keeps a name from being read as a command-line option.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || !letter_or_digit(name.front()))
    return false;
  for (char c : name.substr(1))
    if (!letter_or_digit(c) && c != '-' && c != '.' && c != '/' && c != '_')
      return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.back() == '/')
    return false;
  // Only the last component's extension counts, compared in lower case: "fix/a.LOCK" gives
  // "a.LOCK", then "lock", and is refused, while "v1.2" passes.
  const std::string_view last =
      name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  const std::size_t dot = last.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    std::string extension(last.substr(dot + 1));
    for (auto& c : extension)
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (extension == "lock")
      return false;
  }
  return true;
}

std::optional<Path> real_path(const Path& path) {
  std::error_code error;
  auto out = std::filesystem::canonical(path, error);
  if (error)
    return std::nullopt;
  return out;
}

std::expected<Path, CodeError> admitted_folder(const Path& folder,
                                               const trust::grants::Grants& grants) {
  std::error_code error;
  if (!folder.is_absolute() || !std::filesystem::is_directory(folder, error))
    return std::unexpected(CodeError::not_absolute(folder.string()));
  auto canonical = grants.rooted(folder);
  if (!canonical)
    return std::unexpected(CodeError::unrooted(folder.string()));
  for (const auto& part : *canonical)
    if (part.native() == ".git")
      return std::unexpected(CodeError::in_git_folder(canonical->string()));
  // The shape test finds git folders not called ".git": for /srv/repo.git/hooks, the parent
  // holding HEAD, objects and refs gets it refused. The root is its own parent, which ends the
  // walk.
  for (Path at = *canonical;; at = at.parent_path()) {
    if (looks_like_git_folder(at))
      return std::unexpected(CodeError::in_git_folder(canonical->string()));
    if (at == at.parent_path())
      break;
  }
  return *canonical;
}

} // namespace corvane::code
