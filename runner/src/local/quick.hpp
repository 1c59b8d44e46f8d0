#pragma once

// A quick path for the JSON of local lines, which every hook call crosses twice. It only
// accelerates: where it declines, the strict reader and writer of the json layer decide, so a
// line reads and writes exactly as they would have it (and fails with their messages).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace corvane::local::quick {

// The value of `text`, or none where the strict reader must look: anything that is not plainly
// well-formed JSON, a member named twice, nesting past the depth limit, a number it cannot hold.
[[nodiscard]] std::optional<json::Value> parsed(std::string_view text);

// Reads one text as `parsed` does, or one object of it member by member, for the records read
// straight from their lines. Each step is false where the strict reader must look instead, or
// where the value is not of the kind asked for; the caller then leaves the whole text to it.
class Reader {
public:
  explicit Reader(std::string_view text) noexcept : s_(text) {}

  // The whole text as one value.
  [[nodiscard]] std::optional<json::Value> document();

  // Past the opening brace of an object that makes up the whole text.
  [[nodiscard]] bool opened() noexcept;
  // The next member's name, past its colon; false at the closing brace or on any doubt.
  [[nodiscard]] bool member(std::string& name);
  // The member's value as a string, as null, or as any value.
  [[nodiscard]] bool string_value(std::string& out);
  [[nodiscard]] bool null_value() noexcept;
  [[nodiscard]] bool any_value(json::Value& out);
  // True once the object closed with nothing but white space after it.
  [[nodiscard]] bool finished() noexcept;

private:
  void blank() noexcept;
  bool literal(std::string_view word) noexcept;
  bool value(json::Value& out, std::size_t depth);
  bool closed_at_once(char close) noexcept;
  enum class Next { More, Done, Bad };
  Next next(char close) noexcept;
  bool object(json::Value& out, std::size_t depth);
  bool key(std::string& name);
  bool array(json::Value& out, std::size_t depth);
  bool hex4(std::uint32_t& code) noexcept;
  bool string(std::string& out);
  bool digits() noexcept;
  bool number(json::Value& out);

  std::string_view s_;
  std::size_t at_ = 0;
  bool first_ = true;   // no member read yet
  bool closed_ = false; // the object's closing brace was read
};

// Appends the compact form of the value to `out`; false (with `out` left partly written) when a
// string is not valid UTF-8 or the value holds something it does not write.
[[nodiscard]] bool written(const json::Ordered& value, std::string& out);
[[nodiscard]] bool written(const json::Value& value, std::string& out);
// Appends the text as a JSON string, in the same escaping.
[[nodiscard]] bool string_written(std::string_view text, std::string& out);

// How far from `at` the bytes stand in a JSON string as they are: no quote, backslash,
// control byte or start of a multi-byte sequence. Eight bytes are looked at a time.
[[nodiscard]] std::size_t plain_end(std::string_view s, std::size_t at) noexcept;

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0.
[[nodiscard]] std::size_t sequence(std::string_view bytes, std::size_t at) noexcept;

// True when the bytes are valid UTF-8; plain ASCII is checked a word at a time.
[[nodiscard]] bool is_utf8(std::string_view bytes) noexcept;

} // namespace corvane::local::quick
