// Learning the host's secrets from its environment.

#include <cmath>
#include <map>

#include <unicode/utf8.h>

#include "text/text.hpp"
#include "redact/redactor.hpp"
#include "text/text.hpp"

namespace corvane::redact {

namespace {

// Shannon entropy per character.
double bits_per_char(std::string_view text) {
  std::map<std::int32_t, std::size_t> counts;
  std::size_t length = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    ++counts[c];
    ++length;
  }
  double bits = 0;
  for (auto [c, count] : counts) {
    const double share = static_cast<double>(count) / static_cast<double>(length);
    bits -= share * std::log2(share);
  }
  return bits;
}

bool learnable(const spelling::ScrubRules& rules, const std::string& candidate) {
  if (text::utf16_length(candidate) < rules.known_secret_min_chars)
    return false;
  const std::string lower = text::lowered(candidate);
  for (const auto& plain : rules.learned_defaults)
    if (lower == plain)
      return false;
  return bits_per_char(candidate) >= rules.learned_min_bits_per_char;
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The bytes the URL standard percent-encodes in a password.
bool userinfo_encoded(unsigned char c) {
  if (c < 0x20 || c > 0x7e)
    return true;
  return std::string_view(" \"#<>?`{}/:;=@[\\]^|").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool forbidden_host(unsigned char c, bool special) {
  if (std::string_view(" #/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos ||
      c == 0 || c == '\t' || c == '\n' || c == '\r')
    return true;
  return special && (c < 0x20 || c == '%' || c == 0x7f);
}

// The password of an absolute URL by the WHATWG rules, as the URL writes it; nothing for a
// text that is no URL or a URL without a password.
std::optional<std::string> password_of(std::string_view input) {
  std::string url;
  std::size_t b = 0;
  std::size_t e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20)
    ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20)
    --e;
  for (char c : input.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r')
      url.push_back(c);
  if (url.empty() || !is_ascii_alpha(url[0]))
    return std::nullopt;
  std::size_t i = 1;
  while (i < url.size() && (is_ascii_alpha(url[i]) || is_ascii_digit(url[i]) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.'))
    ++i;
  if (i >= url.size() || url[i] != ':')
    return std::nullopt;
  std::string scheme = url.substr(0, i);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  if (scheme == "file")
    return std::nullopt;
  const bool special =
      scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  std::size_t p = i + 1;
  if (special) {
    while (p < url.size() && (url[p] == '/' || url[p] == '\\'))
      ++p;
  } else {
    if (url.compare(p, 2, "//") != 0)
      return std::nullopt;
    p += 2;
  }
  std::size_t end = p;
  while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#' &&
         !(special && url[end] == '\\'))
    ++end;
  const std::string_view authority = std::string_view(url).substr(p, end - p);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos)
    return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  std::string_view host = authority.substr(at + 1);
  // The port, when written, must be a number below 65536.
  if (!host.starts_with('[')) {
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      const std::string_view port = host.substr(colon + 1);
      std::uint64_t value = 0;
      for (char c : port) {
        if (!is_ascii_digit(c))
          return std::nullopt;
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 65536);
      }
      if (value > 65535)
        return std::nullopt;
      host = host.substr(0, colon);
    }
    // A special host is read percent-decoded.
    std::string decoded;
    for (std::size_t j = 0; j < host.size(); ++j) {
      if (special && host[j] == '%' && j + 2 < host.size() && text::hex_value(host[j + 1]) >= 0 &&
          text::hex_value(host[j + 2]) >= 0) {
        decoded.push_back(
            static_cast<char>(text::hex_value(host[j + 1]) * 16 + text::hex_value(host[j + 2])));
        j += 2;
      } else {
        decoded.push_back(host[j]);
      }
    }
    for (unsigned char c : decoded)
      if (forbidden_host(c, special))
        return std::nullopt;
  } else if (!host.contains(']')) {
    return std::nullopt;
  }
  if (host.empty())
    return std::nullopt;
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  std::string password;
  for (unsigned char c : userinfo.substr(colon + 1)) {
    if (userinfo_encoded(c)) {
      password.push_back('%');
      password += spelling::hex(std::string_view(reinterpret_cast<const char*>(&c), 1), true);
    } else {
      password.push_back(static_cast<char>(c));
    }
  }
  if (password.empty())
    return std::nullopt;
  return password;
}

} // namespace

std::vector<std::string> url_passwords_of(std::string_view text) {
  auto written = password_of(text);
  if (!written)
    return {};
  std::vector<std::string> out{*written};
  std::string decoded;
  for (std::size_t i = 0; i < written->size(); ++i) {
    const char c = (*written)[i];
    if (c != '%') {
      decoded.push_back(c);
      continue;
    }
    if (i + 2 >= written->size() || text::hex_value((*written)[i + 1]) < 0 ||
        text::hex_value((*written)[i + 2]) < 0)
      return out;
    decoded.push_back(static_cast<char>(text::hex_value((*written)[i + 1]) * 16 +
                                        text::hex_value((*written)[i + 2])));
    i += 2;
  }
  if (text::is_utf8(decoded) && decoded != *written)
    out.push_back(std::move(decoded));
  return out;
}

std::vector<std::string>
secrets_of(std::span<const std::pair<std::string, std::string>> environment, Rules rules,
           Names names) {
  std::vector<std::string> learned;
  if (!rules)
    return learned;
  for (const auto& [raw_name, value] : environment) {
    if (!text::is_utf8(value))
      continue;
    const std::string name = text::lossy_utf8(raw_name);
    std::vector<std::string> candidates;
    if (!names || names->is_environment_secret(name))
      candidates.push_back(value);
    else
      candidates = url_passwords_of(value);
    for (auto& candidate : candidates)
      if (learnable(*rules, candidate))
        learned.push_back(std::move(candidate));
  }
  return learned;
}

} // namespace corvane::redact
