/*
 * Decides whether a path ends in a protected name, whatever case or Unicode form it is spelled in.
 * The caller folds each component once with folded() and hands the last one or two results to
 * is_protected(), which compares them byte for byte with the table. That works only while the
 * table's entries are themselves in folded form, so a new entry must be too.
 */
#include "run/checkpoint/fenced.hpp"

#include <algorithm>
#include <array>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "text/text.hpp"

namespace corvane::run::checkpoint::fenced {

namespace {

// The names whose writes a box refuses, in the box policy's order.
constexpr std::array<std::string_view, 48> protected_names = {
    ".agents",
    ".bash_login",
    ".bash_logout",
    ".bash_profile",
    ".bashrc",
    ".claude",
    ".codex",
    ".config/lefthook.json",
    ".config/lefthook.toml",
    ".config/lefthook.yaml",
    ".config/lefthook.yml",
    ".cursor",
    ".devcontainer",
    ".envrc",
    ".gemini",
    ".git",
    ".gitconfig",
    ".gitmodules",
    ".husky",
    ".idea",
    ".lefthook-local.json",
    ".lefthook-local.toml",
    ".lefthook-local.yaml",
    ".lefthook-local.yml",
    ".lefthook.json",
    ".lefthook.toml",
    ".lefthook.yaml",
    ".lefthook.yml",
    ".mcp.json",
    ".pre-commit-config.yaml",
    ".pre-commit-config.yml",
    ".profile",
    ".ripgreprc",
    ".vscode",
    ".windsurf",
    ".zed",
    ".zlogin",
    ".zprofile",
    ".zshenv",
    ".zshrc",
    "lefthook-local.json",
    "lefthook-local.toml",
    "lefthook-local.yaml",
    "lefthook-local.yml",
    "lefthook.json",
    "lefthook.toml",
    "lefthook.yaml",
    "lefthook.yml",
};

// Every protected name is ASCII lower case already, so it is its own folded form.
bool one_piece(std::string_view name) {
  // An entry with a slash cannot match here, because a single path component contains none.
  return std::any_of(protected_names.begin(), protected_names.end(),
                     [&](std::string_view p) { return p == name; });
}
bool two_pieces(std::string_view before, std::string_view last) {
  // Only entries with a slash count. ".config/lefthook.yml" splits into ".config" and
  // "lefthook.yml", and both must equal the given components, so "lefthook.yml" under another
  // folder does not match this entry.
  return std::any_of(protected_names.begin(), protected_names.end(), [&](std::string_view p) {
    auto slash = p.find('/');
    return slash != std::string_view::npos && p.substr(0, slash) == before &&
           p.substr(slash + 1) == last;
  });
}

} // namespace

std::optional<std::string> folded(std::string_view component) {
  // Plain ASCII needs no normalising, so ".GIT" becomes ".git" without calling ICU.
  if (std::all_of(component.begin(), component.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return text::ascii_lower(component);
  if (!text::is_utf8(component))
    return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status))
    return std::nullopt;
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(component.data(), static_cast<std::int32_t>(component.size())));
  // Decomposing first lets composed and decomposed spellings fold alike, and folding can yield
  // text that is no longer decomposed, hence the second pass. For example, ".baſhrc" with a long s
  // folds to ".bashrc".
  s = nfd->normalize(s, status);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  s = nfd->normalize(s, status);
  // ICU calls do nothing once `status` holds a failure, so one check covers both passes.
  if (U_FAILURE(status))
    return std::nullopt;
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool is_protected(const std::optional<std::string>& last,
                  const std::optional<std::string>& before) {
  // A last component without a folded form matches nothing, whatever stands before it.
  if (!last)
    return false;
  if (one_piece(*last))
    return true;
  // `before` is needed only for the two-piece entries; a path of one component passes none.
  return before && two_pieces(*before, *last);
}

} // namespace corvane::run::checkpoint::fenced
