/*
 * Brings names to one comparison form, so that spellings which a case-insensitive, normalising
 * disk takes for one file compare equal, and holds the table of protected names. A name read from
 * disk is first checked to be UTF-8 and only then folded. Folding takes a short way for ASCII text
 * and goes through ICU for the rest.
 */
#include "sandbox/policy/names.hpp"

#include <algorithm>
#include <string>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "text/text.hpp"

// The protected names and the name comparison stand apart from the rest of the vocabulary: the
// file boundary's native part is built from them alone.

namespace corvane::sandbox::policy {

const std::array<std::string_view, 48> protected_names = {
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

namespace {

bool ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// "É" becomes "E" plus U+0301 and then "e" plus U+0301, the same result a decomposed "é" gives.
// When ICU has no normalizer or a step fails, the text is only lower-cased as ASCII, so the caller
// gets a string and no error.
std::string decomposed_fold(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status))
    return text::ascii_lower(text);
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString first = nfd->normalize(unicode, status);
  first.foldCase(U_FOLD_CASE_DEFAULT);
  // Case folding can leave text that is no longer decomposed, and two equal names could then
  // differ byte by byte.
  icu::UnicodeString again = nfd->normalize(first, status);
  if (U_FAILURE(status))
    return text::ascii_lower(text);
  std::string out;
  again.toUTF8String(out);
  return out;
}

} // namespace

std::string canonical_fold(std::string_view text) {
  if (ascii(text))
    return text::ascii_lower(text);
  return decomposed_fold(text);
}

// Identical bytes match without folding; only `name` is checked for UTF-8, since the table side is
// expected to be a constant of ours.
bool same_name(std::string_view name, std::string_view table_name) {
  if (!text::is_utf8(name))
    return false;
  if (name == table_name)
    return true;
  return canonical_fold(name) == canonical_fold(table_name);
}

std::optional<std::string> folded_name(std::string_view name) {
  if (!text::is_utf8(name))
    return std::nullopt;
  return canonical_fold(name);
}

} // namespace corvane::sandbox::policy
