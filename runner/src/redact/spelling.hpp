#pragma once

// The constants that govern how the machine's secrets are learned and spelled (the embedded
// scrub rules), and the views of a text in which a secret is searched: soft wraps, line-number
// gutters, hex-dump layouts and terminal escape sequences folded away, with a map back to the
// text's own offsets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace corvane::redact::spelling {

struct Percent {
  std::string kept;
  bool space_as_plus = false;

  static json::Result<Percent> from_json(const json::Value& v);
};

// The columns of one dump line, as offsets into the text.
struct DumpColumns {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::pair<std::size_t, std::size_t> column;
};

struct DumpShape {
  std::size_t offset_digits = 0;
  std::string offset_end;
  std::size_t group_digits = 0;
  std::string text_open;
  std::string text_close;
  std::size_t bytes_per_line = 0;

  static json::Result<DumpShape> from_json(const json::Value& v);

  // The line [line_start, end) read as showing exactly `n` bytes, its hex area starting at
  // `hex_start`.
  [[nodiscard]] std::optional<DumpColumns> read(std::string_view text, std::size_t hex_start,
                                                std::size_t end, std::size_t n) const;
};

struct DumpLine {
  DumpColumns columns;
  std::size_t shape = 0;
  std::size_t end = 0;  // the line's "\n", or the "\r" of a closing "\r\n", or the text's end
  std::size_t next = 0; // after the "\n", or the text's end
};

struct Folded;

struct ScrubRules {
  std::size_t known_secret_min_chars = 0;
  std::size_t json_escapes = 0;
  std::vector<Percent> percent_spellings;
  std::vector<std::size_t> hex_group_digits;
  std::vector<std::string> hex_group_separators;
  std::vector<std::string> line_number_marks;
  double learned_min_bits_per_char = 0;
  std::vector<std::string> learned_defaults;
  std::vector<DumpShape> dump_shapes;

  static json::Result<ScrubRules> from_json(const json::Value& v);

  // The hex view, and the dump-text view after it when the text holds a dump line.
  [[nodiscard]] std::vector<Folded> views(std::string_view text) const;
  [[nodiscard]] std::optional<DumpLine> dump_line(std::string_view text, std::size_t at) const;
};

struct Folded {
  std::string text;
  // (folded position, cumulative skipped bytes), positions never decreasing.
  std::vector<std::pair<std::size_t, std::size_t>> shifts;
  bool dumped = false;

  // Mode 0 keeps a dump's hex digits, mode 1 its text column. Both leave out the terminal's
  // escape sequences (`escape_at`), so a secret that a tool coloured in parts reads whole.
  [[nodiscard]] static Folded of(const ScrubRules& rules, std::string_view text, int mode);
  // The text with only its escape sequences left out.
  [[nodiscard]] static Folded plain(std::string_view text);

  // The text offset a folded position stands for.
  [[nodiscard]] std::size_t source(std::size_t x) const noexcept;
  // The text span a folded span [a, b) stands for; its end maps through its last byte.
  [[nodiscard]] std::pair<std::size_t, std::size_t> source_span(std::size_t a,
                                                                std::size_t b) const noexcept;
};

// The length of the terminal escape sequence at `at` that only sets how the text looks (a
// control sequence, such as the colours and erases `grep --color` writes, or an escape with
// intermediate bytes), or 0 when none starts there. Escapes that carry text are not counted.
[[nodiscard]] std::size_t escape_at(std::string_view text, std::size_t at) noexcept;

// The embedded table, parsed on first use; nothing when it does not read.
[[nodiscard]] const ScrubRules* scrub_rules();

[[nodiscard]] json::Result<ScrubRules> read_scrub_rules(std::string_view text);

// Two hex digits per byte.
[[nodiscard]] std::string hex(std::string_view bytes, bool upper);

// A secret's text escaped once as the content of a JSON string.
[[nodiscard]] std::string json_escaped(std::string_view text);

// Every spelling of a secret the rules name, sorted bytewise, without duplicates.
[[nodiscard]] std::vector<std::string> spellings(const ScrubRules& rules, std::string_view secret);

// The run of base64 characters made only of the secret's bits, at one alignment and alphabet;
// `left` and `right` mark an edge character that is only partly the secret's.
struct Core {
  std::string text;
  bool left = false;
  bool right = false;
};

// The six cores: alignments 0, 1 and 2, each in the standard then the URL-safe alphabet.
[[nodiscard]] std::vector<Core> base64_cores(std::string_view secret);

// Base64 in the given 64-character alphabet, without padding.
[[nodiscard]] std::string base64(std::string_view bytes, std::string_view alphabet);

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Letters, digits, "+", "-", "/" and "_": the characters of both base64 alphabets.
[[nodiscard]] constexpr bool is_token(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '/' || c == '_';
}

} // namespace corvane::redact::spelling
