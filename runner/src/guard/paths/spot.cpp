/*
 * Compares working-folder frames by path components rather than raw text, derives the frame left
 * when a folder is lost, and offers stateless tests and cleanup for path texts. Neither text test
 * covers the other: `*` is a pattern but no variable, while a lone trailing `$` passes only the
 * pattern test.
 */
#include "guard/paths/spot.hpp"

#include <algorithm>
#include <array>

#include "guard/paths/text_parts.hpp"
#include "text/text.hpp"

namespace corvane::guard::paths {

namespace {

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
  return text::compare_paths(a.native(), b.native()) == 0;
}

} // namespace

bool Frame::same(const Frame& other) const noexcept {
  if (lost != other.lost || linked != other.linked || drives != other.drives)
    return false;
  if (!same_components(home, other.home))
    return false;
  if (folder.has_value() != other.folder.has_value())
    return false;
  // Both folders are set or both empty by now, so `other.folder` can be dereferenced whenever
  // `folder` is set.
  return !folder || same_components(*folder, *other.folder);
}

Frame Frame::lost_frame() const {
  // Values follow the member order of `Frame`; `adrift` is not passed on and falls back to false.
  return Frame{home, std::nullopt, true, linked, drives};
}

std::string plain(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // ASCII is valid UTF-8 as it stands; most paths are.
  std::string out = is_ascii(native) ? native : text::lossy_utf8(native);
  // `\\?\C:\x` becomes `C:\x`; the bare four-character prefix becomes empty.
  if (out.size() > 3 && out.starts_with("\\\\?\\"))
    out.erase(0, 4);
  return out;
}

bool is_pattern(std::string_view text) noexcept {
  static constexpr std::array<bool, 256> marks = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : std::string_view("$*?[`"))
      table[c] = true;
    return table;
  }();
  // Without the unsigned cast, a UTF-8 byte above 0x7F could be a negative index where `char` is
  // signed.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return marks[static_cast<unsigned char>(c)]; });
}

bool is_variable(std::string_view text) noexcept {
  if (text.find('`') != std::string_view::npos)
    return true;
  // A `$` that opens nothing does not end the search: in `a$/$b` the second one decides.
  for (std::size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
    if (at + 1 >= text.size())
      break;
    const char next = text[at + 1];
    const bool alnum = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                       (next >= '0' && next <= '9');
    if (alnum || std::string_view("_{(@*#?$!-").find(next) != std::string_view::npos)
      return true;
  }
  return false;
}

} // namespace corvane::guard::paths
