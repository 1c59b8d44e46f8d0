// Learning the host's secrets from its environment.

#include <cmath>
#include <map>

#include <unicode/utf8.h>

#include "redact/redactor.hpp"
#include "text/text.hpp"
#include "text/url.hpp"

namespace corvane::redact {

namespace {

// Shannon entropy per character.
double bits_per_char(std::string_view text) {
  // U8_NEXT steps over at least one byte and yields a negative value for ill-formed input, so bad
  // bytes are all counted as one character. "aaaa" gives 0 bits, "abab" 1 and "abcd" 2; an empty
  // text skips both loops and gives 0, with no division by zero.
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
  // Only the candidate is lowered, so an entry of learned_defaults can match only if it is itself
  // in lower case.
  const std::string lower = text::lowered(candidate);
  for (const auto& plain : rules.learned_defaults)
    if (lower == plain)
      return false;
  return bits_per_char(candidate) >= rules.learned_min_bits_per_char;
}

// The password of an absolute URL, as the URL writes it (percent-encoded); nothing for a text
// that is no URL or a URL without a password.
std::optional<std::string> password_of(std::string_view input) {
  auto url = text::url::parse(input);
  if (!url || url->password().empty())
    return std::nullopt;
  return url->password();
}

} // namespace

// The written form comes first and is kept whatever happens to the decoding: "p%40ss" gives
// "p%40ss" and "p@ss".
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
    // A broken escape such as "%4" at the end or "%zz" leaves no sure decoding, so only the
    // written form is returned.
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
    // A value that is not UTF-8 is skipped whole, before its name is looked at.
    if (!text::is_utf8(value))
      continue;
    const std::string name = text::lossy_utf8(raw_name);
    std::vector<std::string> candidates;
    // Without a names table every value is a candidate in full. With one, a value under an
    // ordinary name can still give up the password of a URL it holds.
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
