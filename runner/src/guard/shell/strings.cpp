// Texts of a line: backslash escapes, `$'…'` strings, patch headers, and UTF-8 checks.

#include <algorithm>
#include <cstdint>
#include <string>

#include "guard/shell/bytes.hpp"
#include "guard/shell/shell.hpp"

namespace corvane::guard::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

constexpr std::string_view header_prefixes[] = {
    "+++ ", "--- ", "*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};

} // namespace

bool valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t code;
    if (b >= 0xC2 && b <= 0xDF)
      len = 2, code = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF)
      len = 3, code = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4)
      len = 4, code = b & 0x07;
    else
      return false;
    if (i + len > n)
      return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (c & 0x3F);
    }
    if ((len == 3 && code < 0x800) || (len == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool append_utf8(std::string& out, char32_t code) {
  if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
    return false;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i >= text.size())
      break;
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
      return std::nullopt;
    default:
      break;
    }
    std::size_t most = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    if (most > 0) {
      char32_t code = 0;
      std::size_t taken = 0;
      while (taken < most && i + 1 < s.size() && hex_value(s[i + 1]) >= 0) {
        code = code * 16 + static_cast<char32_t>(hex_value(s[++i]));
        ++taken;
      }
      if (taken == 0 || !append_utf8(out, code))
        return std::nullopt;
      continue;
    }
    if (c >= '0' && c <= '7') {
      char32_t code = static_cast<char32_t>(c - '0');
      for (int more = 0; more < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++more)
        code = code * 8 + static_cast<char32_t>(s[++i] - '0');
      if (!append_utf8(out, code))
        return std::nullopt;
      continue;
    }
    out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> headers(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    for (std::string_view prefix : header_prefixes) {
      if (!line.starts_with(prefix))
        continue;
      std::string_view rest = line.substr(prefix.size());
      rest = trimmed(rest.substr(0, rest.find('\t')));
      if (!rest.empty() && rest != "/dev/null")
        out.emplace_back(rest);
      break;
    }
  }
  return out;
}

void fed_into(std::string_view text, Script& script) {
  for (auto& path : headers(text))
    if (std::ranges::find(script.written, path) == script.written.end())
      script.written.push_back(std::move(path));
  script.fed.emplace_back(text);
}

} // namespace corvane::guard::shell
