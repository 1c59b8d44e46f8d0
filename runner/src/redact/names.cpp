/*
 * Decides from its words whether a name stands for a credential, using a JSON table read once per
 * process. The table text becomes a NamesRead, which CredentialNames::of turns into lookup sets,
 * compiled line patterns and precomputed bounds. A queried name is cut into lower-case words by
 * parts_of, and the words are glued together before lookup, so api_key, api-key and apiKey all
 * become apikey. Entries compared with such glued words therefore match only if they are
 * lower-case and hold no separators. A table that cannot be read or compiled gives no object, not
 * a partial one.
 */
#include "redact/names.hpp"

#include <algorithm>

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "embedded/redact_names.hpp"
#include "text/text.hpp"

namespace corvane::redact::names {

namespace {

using text::ascii_lower;

bool in(const Set& set, std::string_view word) {
  return set.find(std::string(word)) != set.end();
}

Set set_of(const std::vector<std::string>& list) {
  return Set(list.begin(), list.end());
}

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

} // namespace

json::Result<KeyPrefix> KeyPrefix::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct KeyPrefix"));
  CORVANE_TRY(prefix, f.required<std::string>("prefix"));
  CORVANE_TRY(min_chars, f.required<std::uint32_t>("minChars"));
  return KeyPrefix{std::move(prefix), min_chars};
}

json::Result<NetrcRead> NetrcRead::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct NetrcRead"));
  CORVANE_TRY(paired, f.required<std::vector<std::string>>("pairedFields"));
  CORVANE_TRY(lone, f.required<std::vector<std::string>>("loneFields"));
  CORVANE_TRY(secret, f.required<std::vector<std::string>>("secretFields"));
  return NetrcRead{std::move(paired), std::move(lone), std::move(secret)};
}

json::Result<AwsKeys> AwsKeys::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct AwsKeys"));
  CORVANE_TRY(prefixes, f.required<std::vector<std::string>>("prefixes"));
  CORVANE_TRY(chars, f.required<std::uint32_t>("chars"));
  return AwsKeys{std::move(prefixes), chars};
}

json::Result<PrivateKeyRead> PrivateKeyRead::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct PrivateKeyRead"));
  CORVANE_TRY(ends, f.required<std::vector<std::string>>("labelEnds"));
  return PrivateKeyRead{std::move(ends)};
}

json::Result<LineShapeRead> LineShapeRead::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct LineShapeRead"));
  CORVANE_TRY(pattern, f.required<std::string>("pattern"));
  return LineShapeRead{std::move(pattern)};
}

json::Result<NamesRead> NamesRead::from_json(const json::Value& v) {
  CORVANE_TRY(f, json::Fields::of(v, "struct NamesRead"));
  NamesRead r;
  std::optional<json::JsonError> failed;
  // Reads one required member into its field; the first failure is kept.
  auto take = [&]<class T>(std::string_view member, T& field) {
    if (failed)
      return;
    auto value = f.required<T>(member);
    if (value)
      field = std::move(*value);
    else
      failed = std::move(value.error());
  };
  // take deduces the type to read from its target, so maxChars goes through a 32-bit local; the
  // field itself is a size_t.
  std::uint32_t max_chars = 0;
  take("maxChars", max_chars);
  r.max_chars = max_chars;
  take("pluralEnding", r.plural_ending);
  take("formWords", r.form_words);
  take("flagPrefixes", r.flag_prefixes);
  take("cursorKeys", r.cursor_keys);
  take("keys", r.keys);
  take("gluedKeys", r.glued_keys);
  take("environmentKeys", r.environment_keys);
  take("environmentPrefixes", r.environment_prefixes);
  take("queryKeys", r.query_keys);
  take("environmentPlainNames", r.environment_plain_names);
  std::map<std::string, std::string> headers;
  take("headers", headers);
  take("schemedHeaders", r.schemed_headers);
  take("schemes", r.schemes);
  std::map<std::string, std::string> cookies;
  take("cookies", cookies);
  take("netrc", r.netrc);
  take("keyPrefixes", r.key_prefixes);
  take("awsKeys", r.aws_keys);
  take("privateKey", r.private_key);
  take("bearerProse", r.bearer_prose);
  take("lineShapes", r.line_shapes);
  if (failed)
    return std::unexpected(std::move(*failed));
  // Labels carry no meaning: only the names count.
  for (auto& [label, name] : headers)
    r.headers.push_back(name);
  for (auto& [label, name] : cookies)
    r.cookies.push_back(name);
  return r;
}

bool is_separator(char32_t c) noexcept {
  return c == '-' || c == '.' || c == '_' ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

namespace {

// Splits lower-cased UTF-8 at separators, dropping empty pieces.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past a whole character and gives a negative c for ill-formed bytes, which
    // then stay in the word unchanged.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && is_separator(static_cast<char32_t>(c))) {
      if (!word.empty())
        words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (!word.empty())
    words.push_back(std::move(word));
  return words;
}

std::string concat(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i)
    out += words[i];
  return out;
}

} // namespace

// Splits at separators but not at capitals: X-Api-Key becomes xapikey. parts_of does break at
// capitals, yet its words glued together give xapikey too, so header and cookie names stored in
// this form are found.
std::string joined(std::string_view text) {
  std::string out;
  for (auto& word : split_words(text::lowered(text)))
    out += word;
  return out;
}

// Puts spaces at the camel-case breaks, lower-cases the text and lets split_words cut it. The
// breaks must be found first, because lower-casing removes the capitals they depend on.
// oauth2Token gives oauth2 and token. An empty name gives an empty list, which is not the nullopt
// of an overlong one.
std::optional<std::vector<std::string>> CredentialNames::parts_of(std::size_t longest,
                                                                  std::string_view name) {
  if (text::utf16_length(name) > longest)
    return std::nullopt;
  // Only ASCII letters and digits break words; other bytes (parts of wider characters
  // included) never do.
  std::string spaced;
  spaced.reserve(name.size() + 8);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i >= 1) {
      const char before = name[i - 1];
      const bool lower_then_capital = (is_lower(before) || is_digit(before)) && is_upper(c);
      // The last capital of a run belongs to the next word when a lower-case letter follows:
      // HTTPServer breaks before the S, APIKey before the K.
      const bool acronym_end =
          is_upper(before) && is_upper(c) && i + 1 < name.size() && is_lower(name[i + 1]);
      if (lower_then_capital || acronym_end)
        spaced.push_back(' ');
    }
    spaced.push_back(c);
  }
  return split_words(text::lowered(spaced));
}

// An overlong name counts as absent here, whereas is_credential_key counts it as a match.
bool CredentialNames::is_joined_in(std::size_t longest, std::string_view name, const Set& set) {
  auto words = parts_of(longest, name);
  if (!words)
    return false;
  return in(set, concat(*words, 0, words->size()));
}

std::optional<CredentialNames> CredentialNames::of(NamesRead read) {
  CredentialNames n;
  RE2::Options options;
  // Over bytes: a line that is not valid UTF-8 must still be read.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  for (auto& shape : read.line_shapes) {
    // The table writes named groups in the (?<name>…) form.
    std::string pattern = shape.pattern;
    // Unescaped (?<= and (?<! are lookbehinds and stay as they are; RE2 has none, so the pattern
    // fails to compile and the whole table is refused.
    for (std::size_t at = pattern.find("(?<"); at != std::string::npos;
         at = pattern.find("(?<", at + 3)) {
      // An odd number of backslashes escapes the parenthesis, while an even number is only escaped
      // backslashes: \(?<n> stays, but \\(?<n> becomes \\(?P<n>.
      std::size_t escapes = 0;
      while (escapes < at && pattern[at - 1 - escapes] == '\\')
        ++escapes;
      // An escaped "(" is a literal, not a group.
      if (escapes % 2 == 0 && at + 3 < pattern.size() && pattern[at + 3] != '=' &&
          pattern[at + 3] != '!')
        pattern.replace(at, 3, "(?P<");
    }
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok())
      return std::nullopt;
    n.line_shapes.push_back(std::move(re));
  }
  for (auto& h : read.headers)
    n.header_names.insert(joined(h));
  for (auto& h : read.schemed_headers)
    n.schemed_headers.insert(joined(h));
  // Header and cookie names count as credential keys too. They must be inserted before longest_key
  // is measured below, or their suffixes could be cut off unseen.
  n.credential_keys = set_of(read.keys);
  n.credential_keys.insert(n.header_names.begin(), n.header_names.end());
  for (auto& c : read.cookies)
    n.credential_keys.insert(joined(c));
  for (auto& k : n.credential_keys)
    n.longest_key = std::max(n.longest_key, text::utf16_length(k));
  // Cursor keys are measured as well, since a long cursor key must still be reached to overrule a
  // shorter credential key.
  for (auto& k : read.cursor_keys)
    n.longest_key = std::max(n.longest_key, text::utf16_length(k));
  n.plural_ending = std::move(read.plural_ending);
  n.glued_keys = std::move(read.glued_keys);
  n.environment_prefixes = std::move(read.environment_prefixes);
  n.key_prefixes = std::move(read.key_prefixes);
  n.aws_prefixes = std::move(read.aws_keys.prefixes);
  n.aws_chars = read.aws_keys.chars;
  n.private_key_label_ends = std::move(read.private_key.label_ends);
  n.form_words = set_of(read.form_words);
  n.flag_prefixes = set_of(read.flag_prefixes);
  n.cursor_keys = set_of(read.cursor_keys);
  n.environment_keys = set_of(read.environment_keys);
  n.query_keys = set_of(read.query_keys);
  n.environment_plain_names = set_of(read.environment_plain_names);
  n.schemes = set_of(read.schemes);
  n.netrc.paired = set_of(read.netrc.paired_fields);
  n.netrc.lone = set_of(read.netrc.lone_fields);
  n.netrc.secret = set_of(read.netrc.secret_fields);
  n.bearer_prose = set_of(read.bearer_prose);
  n.max_chars = read.max_chars;
  for (auto& row : n.key_prefixes)
    if (!row.prefix.empty())
      n.prefix_leads[static_cast<unsigned char>(row.prefix[0])] = true;
  for (auto& prefix : n.aws_prefixes)
    if (!prefix.empty())
      n.prefix_leads[static_cast<unsigned char>(prefix[0])] = true;
  // Bytes from 0x80 up count as letters. An entry 123 is letterless, 2fa is not, and an empty
  // entry is.
  auto letterless = [](const std::string& entry) {
    return std::none_of(entry.begin(), entry.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
             static_cast<unsigned char>(c) >= 0x80;
    });
  };
  for (const Set* set : {&n.credential_keys, &n.cursor_keys, &n.query_keys})
    n.letterless_keys = n.letterless_keys || std::any_of(set->begin(), set->end(), letterless);
  n.letterless_keys =
      n.letterless_keys || std::any_of(n.glued_keys.begin(), n.glued_keys.end(), letterless);
  // Words are lower-cased before they are looked up as fields, so a word may start with either
  // case of the entry's first letter and both bytes are marked. The length is in bytes.
  for (auto& field : n.netrc.secret) {
    n.longest_secret_field = std::max(n.longest_secret_field, field.size());
    if (!field.empty()) {
      const char c = field[0];
      n.secret_field_leads[static_cast<unsigned char>(c)] = true;
      if (c >= 'a' && c <= 'z')
        n.secret_field_leads[static_cast<unsigned char>(c - 'a' + 'A')] = true;
    }
  }
  return n;
}

// Defaulted here because the header only forward-declares RE2, and destroying a unique_ptr<RE2>
// needs the complete type.
CredentialNames::CredentialNames() = default;
CredentialNames::~CredentialNames() = default;
CredentialNames::CredentialNames(CredentialNames&&) noexcept = default;
CredentialNames& CredentialNames::operator=(CredentialNames&&) noexcept = default;

namespace {

// The considered words: a trailing form word is left out when there are two or more.
std::size_t considered(const CredentialNames& n, const std::vector<std::string>& words) {
  if (words.size() >= 2 && in(n.form_words, words.back()))
    return words.size() - 1;
  return words.size();
}

} // namespace

// Tries the known endings of the name, then the whole name without its plural ending, then a last
// word that ends in a glued key. If key were a cursor key and apikey a credential key, my_api_key
// would first meet key, then apikey, and count as a credential.
bool CredentialNames::credential_words(const std::vector<std::string>& words) const {
  if (words.size() >= 2 && in(flag_prefixes, words.front()))
    return false;
  const std::size_t count = considered(*this, words);
  bool verdict = false;
  std::string suffix;
  // The suffix grows towards the front and each hit overwrites the verdict, so the longest match
  // wins; a suffix in both sets counts as a cursor key. Past longest_key no entry can match.
  for (std::size_t i = count; i-- > 0;) {
    suffix.insert(0, words[i]);
    if (text::utf16_length(suffix) > longest_key)
      break;
    if (in(cursor_keys, suffix))
      verdict = false;
    else if (in(credential_keys, suffix))
      verdict = true;
  }
  if (verdict)
    return true;
  // With a plural ending of s, api_keys gives apikeys and then apikey, which can match where the
  // exact suffixes did not. The cursor set is asked again because the shortened name was not
  // checked above.
  std::string all = concat(words, 0, count);
  if (!plural_ending.empty() && all.ends_with(plural_ending))
    all.resize(all.size() - plural_ending.size());
  if (in(credential_keys, all) && !in(cursor_keys, all))
    return true;
  if (words.empty() || count == 0)
    return false;
  const std::string& last = words[count - 1];
  if (in(cursor_keys, last))
    return false;
  // The word must be longer than the glued key: if token is one, authtoken matches here, while
  // token itself has to be found in the sets above.
  for (auto& glued : glued_keys)
    if (last.size() > glued.size() && last.ends_with(glued) &&
        text::utf16_length(last) > text::utf16_length(glued))
      return true;
  return false;
}

// A name too long to examine counts as a credential, so Redactor::value does not pass its member
// through on the strength of an unread name.
bool CredentialNames::is_credential_key(std::string_view name) const {
  auto words = parts_of(max_chars, name);
  if (!words)
    return true;
  return credential_words(*words);
}

// The order matters: a plain name is exempt even when its words would match later. The flag test
// is repeated because credential_words returns the same false for a flag as for a name without a
// match.
bool CredentialNames::is_environment_secret(std::string_view name) const {
  auto words = parts_of(max_chars, name);
  if (!words)
    return true;
  if (in(environment_plain_names, concat(*words, 0, words->size())))
    return false;
  if (credential_words(*words))
    return true;
  if (words->size() >= 2 && in(flag_prefixes, words->front()))
    return false;
  if (words->empty())
    return false;
  // Compared only after whole words, so an entry npmconfig matches npm_config_x but not
  // npm_configure.
  std::string prefix;
  for (auto& word : *words) {
    prefix += word;
    for (auto& p : environment_prefixes)
      if (prefix == p)
        return true;
  }
  const std::size_t count = considered(*this, *words);
  if (count < 2)
    return false;
  std::string suffix;
  // i stops at 1, so the first word is never part of the suffix: with an entry pass, DB_PASS
  // matches and PASS alone does not. is_setting_secret adds that whole-name case.
  for (std::size_t i = count; i-- > 1;) {
    suffix.insert(0, (*words)[i]);
    if (in(environment_keys, suffix))
      return true;
  }
  return false;
}

bool CredentialNames::is_setting_secret(std::string_view name) const {
  if (is_credential_key(name) || is_environment_secret(name))
    return true;
  auto words = parts_of(max_chars, name);
  return words && in(environment_keys, concat(*words, 0, words->size()));
}

// The word is looked up whole with its separators kept, unlike the names that go through parts_of.
bool CredentialNames::is_query_key(std::string_view word) const {
  return in(query_keys, ascii_lower(word));
}
bool CredentialNames::is_scheme(std::string_view word) const {
  return in(schemes, ascii_lower(word));
}
bool CredentialNames::is_bearer_prose(std::string_view word) const {
  return in(bearer_prose, text::lowered(word));
}
bool Netrc::is_paired_field(std::string_view word) const {
  return in(paired, ascii_lower(word));
}
bool Netrc::is_lone_field(std::string_view word) const {
  return in(lone, ascii_lower(word));
}
bool Netrc::is_secret_field(std::string_view word) const {
  return in(secret, ascii_lower(word));
}

std::optional<CredentialNames> read_names(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc)
    return std::nullopt;
  auto read = NamesRead::from_json(*doc);
  if (!read)
    return std::nullopt;
  return CredentialNames::of(std::move(*read));
}

// The static is built on the first call, once even when threads race, and lasts until the process
// exits. A failed read is kept too: later calls return nullptr without a new attempt.
const CredentialNames* names() {
  static const std::optional<CredentialNames> cell = read_names(embedded::redact_names());
  return cell ? &*cell : nullptr;
}

} // namespace corvane::redact::names
