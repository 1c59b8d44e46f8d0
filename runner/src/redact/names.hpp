#pragma once

// What the runner knows about the names that credentials are written beside: JSON keys,
// environment variables, settings, headers, query parameters, cookies and netrc words. The
// knowledge is the embedded names table, read once per process.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/json.hpp"

namespace re2 {
class RE2;
}

namespace corvane::redact::names {

using Set = std::unordered_set<std::string>;

struct KeyPrefix {
  std::string prefix;
  std::size_t min_chars = 0;

  static json::Result<KeyPrefix> from_json(const json::Value& v);
};

struct NetrcRead {
  std::vector<std::string> paired_fields;
  std::vector<std::string> lone_fields;
  std::vector<std::string> secret_fields;

  static json::Result<NetrcRead> from_json(const json::Value& v);
};

struct AwsKeys {
  std::vector<std::string> prefixes;
  std::size_t chars = 0;

  static json::Result<AwsKeys> from_json(const json::Value& v);
};

struct PrivateKeyRead {
  std::vector<std::string> label_ends;

  static json::Result<PrivateKeyRead> from_json(const json::Value& v);
};

struct LineShapeRead {
  std::string pattern;

  static json::Result<LineShapeRead> from_json(const json::Value& v);
};

// The table as written.
struct NamesRead {
  std::size_t max_chars = 0;
  std::string plural_ending;
  std::vector<std::string> form_words;
  std::vector<std::string> flag_prefixes;
  std::vector<std::string> cursor_keys;
  std::vector<std::string> keys;
  std::vector<std::string> glued_keys;
  std::vector<std::string> environment_keys;
  std::vector<std::string> environment_prefixes;
  std::vector<std::string> query_keys;
  std::vector<std::string> environment_plain_names;
  std::vector<std::string> headers; // the header names; labels carry no meaning
  std::vector<std::string> schemed_headers;
  std::vector<std::string> schemes;
  std::vector<std::string> cookies; // the cookie names
  NetrcRead netrc;
  std::vector<KeyPrefix> key_prefixes;
  AwsKeys aws_keys;
  PrivateKeyRead private_key;
  std::vector<std::string> bearer_prose;
  std::vector<LineShapeRead> line_shapes;

  static json::Result<NamesRead> from_json(const json::Value& v);
};

class Netrc {
public:
  Set paired;
  Set lone;
  Set secret;

  [[nodiscard]] bool is_paired_field(std::string_view word) const;
  [[nodiscard]] bool is_lone_field(std::string_view word) const;
  [[nodiscard]] bool is_secret_field(std::string_view word) const;
};

class CredentialNames {
public:
  CredentialNames();
  ~CredentialNames();
  CredentialNames(CredentialNames&&) noexcept;
  CredentialNames& operator=(CredentialNames&&) noexcept;

  // Nothing when a line shape does not compile.
  [[nodiscard]] static std::optional<CredentialNames> of(NamesRead read);

  // The words of a name, or nothing when it is longer than `longest` UTF-16 code units.
  [[nodiscard]] static std::optional<std::vector<std::string>> parts_of(std::size_t longest,
                                                                        std::string_view name);
  [[nodiscard]] static bool is_joined_in(std::size_t longest, std::string_view name,
                                         const Set& set);

  [[nodiscard]] bool is_credential_key(std::string_view name) const;
  [[nodiscard]] bool is_environment_secret(std::string_view name) const;
  [[nodiscard]] bool is_setting_secret(std::string_view name) const;
  [[nodiscard]] bool is_query_key(std::string_view word) const;
  [[nodiscard]] bool is_scheme(std::string_view word) const;
  [[nodiscard]] bool is_bearer_prose(std::string_view word) const;

  std::string plural_ending;
  std::vector<std::string> glued_keys;
  std::vector<std::string> environment_prefixes;
  std::vector<KeyPrefix> key_prefixes;
  std::vector<std::string> aws_prefixes;
  std::size_t aws_chars = 0;
  std::vector<std::string> private_key_label_ends;
  // Compiled over bytes, so lines that are not valid UTF-8 are still read.
  std::vector<std::unique_ptr<re2::RE2>> line_shapes;
  Set form_words;
  Set flag_prefixes;
  Set cursor_keys;
  Set credential_keys;
  Set environment_keys;
  Set query_keys;
  Set environment_plain_names;
  Set header_names;
  Set schemed_headers;
  Set schemes;
  Netrc netrc;
  Set bearer_prose;
  std::size_t max_chars = 0;
  std::size_t longest_key = 0;

  // Derived once, for the scanner's quick refusals: the first bytes of the token prefixes,
  // whether any key, cursor, glued or query entry holds no ASCII letter, and the lengths and
  // first letters of the netrc secret fields.
  std::array<bool, 256> prefix_leads{};
  bool letterless_keys = false;
  std::array<bool, 256> secret_field_leads{};
  std::size_t longest_secret_field = 0;

private:
  [[nodiscard]] bool credential_words(const std::vector<std::string>& words) const;
};

// The process's one credential names, or nothing when the embedded table is unusable.
[[nodiscard]] const CredentialNames* names();

// Reads a names table text; what `names()` is built from.
[[nodiscard]] std::optional<CredentialNames> read_names(std::string_view text);

// Unicode White_Space, '-', '.' and '_'.
[[nodiscard]] bool is_separator(char32_t c) noexcept;

// Lower-cased by the full Unicode mapping, separators removed.
[[nodiscard]] std::string joined(std::string_view text);

} // namespace corvane::redact::names
