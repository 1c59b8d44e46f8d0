// Texts of a line: backslash escapes, `$'…'` strings, patch headers, and UTF-8 checks.

#include <algorithm>
#include <cstdint>
#include <string>

#include "guard/shell/bytes.hpp"
#include "guard/shell/shell.hpp"
#include "text/text.hpp"

namespace corvane::guard::shell {
namespace {

constexpr std::string_view header_prefixes[] = {
    "+++ ", "--- ", "*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};

} // namespace

std::string unescaped(std::string_view text) {
  if (text.find('\\') == std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Stepping onto the escaped character here keeps a second backslash from opening an escape of
    // its own. A backslash that ends the text escapes nothing and is dropped.
    if (++i >= text.size())
      break;
    // A backslash before a newline continues the line, so both characters go.
    if (text[i] != '\n')
      out += text[i];
  }
  return out;
}

std::optional<std::string> ansi_c_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size())
      return std::nullopt;
    char c = s[++i];
    switch (c) {
    case 'a':
      out += '\x07';
      continue;
    case 'b':
      out += '\x08';
      continue;
    case 'e':
    case 'E':
      out += '\x1B';
      continue;
    case 'f':
      out += '\x0C';
      continue;
    case 'n':
      out += '\x0A';
      continue;
    case 'r':
      out += '\x0D';
      continue;
    case 't':
      out += '\x09';
      continue;
    case 'v':
      out += '\x0B';
      continue;
    case '\\':
    case '\'':
    case '"':
    case '?':
      out += c;
      continue;
    case 'c':
      // `\c` is not decoded, and the whole text is given up rather than returned half decoded.
      return std::nullopt;
    default:
      break;
    }
    // Zero means that the letter opens no hex escape. Digits are taken up to the limit: `\x414`
    // reads `41`, code 65, and leaves the last `4` as plain text.
    std::size_t most = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (most > 0) {
      char32_t code = 0;
      std::size_t taken = 0;
      while (taken < most && i + 1 < s.size() && text::hex_value(s[i + 1]) >= 0) {
        code = code * 16 + static_cast<char32_t>(text::hex_value(s[++i]));
        ++taken;
      }
      if (taken == 0 || !text::append_utf8(out, code))
        return std::nullopt;
      continue;
    }
    if (c >= '0' && c <= '7') {
      char32_t code = static_cast<char32_t>(c - '0');
      for (int more = 0; more < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++more)
        code = code * 8 + static_cast<char32_t>(s[++i] - '0');
      if (!text::append_utf8(out, code))
        return std::nullopt;
      continue;
    }
    // An unknown escape keeps its backslash, so `\q` stays two characters.
    out += '\\';
    out += c;
  }
  // The shell's strings end at a NUL: `$'r\0m'` is `r`.
  if (std::size_t nul = out.find('\0'); nul != std::string::npos)
    out.resize(nul);
  return out;
}

std::vector<std::string> headers(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line needs its own case: `npos + 1` wraps to 0, so `substr` would return the same
    // text and the loop would never end.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    for (std::string_view prefix : header_prefixes) {
      if (!line.starts_with(prefix))
        continue;
      std::string_view rest = line.substr(prefix.size());
      // A tab ends the path, as diffs may put a time stamp after it. With no tab, `find` gives
      // `npos` and the whole rest is kept.
      rest = text::trimmed(rest.substr(0, rest.find('\t')));
      // `/dev/null` stands for the absent side of an added or deleted file, so it names no written
      // path.
      if (!rest.empty() && rest != "/dev/null")
        out.emplace_back(rest);
      break;
    }
  }
  return out;
}

// The text is recorded in `fed` even when it holds no header; only the paths are checked for
// duplicates.
void fed_into(std::string_view text, Script& script) {
  for (auto& path : headers(text))
    if (std::ranges::find(script.written, path) == script.written.end())
      script.written.push_back(std::move(path));
  script.fed.emplace_back(text);
}

} // namespace corvane::guard::shell
