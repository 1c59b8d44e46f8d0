#pragma once

// Text shaped like a credential, wherever it comes from: a URL's password, vendor tokens by
// their prefix, access key ids, private key blocks, JSON web tokens, the token after "bearer",
// values after credential names, netrc passwords and whole credential-file lines.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "redact/names.hpp"

namespace corvane::redact {

using Span = std::pair<std::size_t, std::size_t>;

struct Scanned {
  std::vector<Span> spans;
  std::vector<Span> pairs;   // key (or netrc entry) to the end of its value
  std::size_t open_from = 0; // the earliest key whose value may go on past the text's end
};

struct ValueAt {
  enum class Kind { Found, Pending, None };
  Kind kind = Kind::None;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t origin = 0;
  bool reaches_end = false;
};

struct QuoteContext {
  char quote = '"';
  std::size_t depth = 0;
};

struct NetrcContext {
  bool yes = false;
  std::size_t start = 0;
};

// Each operation reads the process's credential names unless handed others; without names
// only URL passwords and JSON web tokens are found.
using Names = const names::CredentialNames*;

[[nodiscard]] Scanned scanned(std::string_view text, Names names = names::names());
[[nodiscard]] std::vector<Span> shapes(std::string_view text, Names names = names::names());
[[nodiscard]] bool carries_a_secret(std::string_view text, Names names = names::names());
[[nodiscard]] std::vector<Span> decoded_shapes(std::string_view text, Names names = names::names());
[[nodiscard]] ValueAt value_from(std::string_view text, std::size_t at, bool header,
                                 std::size_t origin, std::optional<QuoteContext> quote);
[[nodiscard]] std::size_t bracketed(std::string_view text, std::size_t at);
[[nodiscard]] NetrcContext netrc_context(std::string_view text, std::size_t at,
                                         Names names = names::names());
[[nodiscard]] std::size_t netrc_open_from(std::string_view text, std::size_t length,
                                          Names names = names::names());

// Where a private key block whose label's closing hyphens end at `after_label` ends: after the
// closing armour's hyphens; nothing while the block is still open.
[[nodiscard]] std::optional<std::size_t> key_block_close(std::string_view text,
                                                         std::size_t after_label) noexcept;

} // namespace corvane::redact
