#pragma once

// The one filter everything bound for the cloud passes. It removes the machine's own secrets
// in any spelling and any text shaped like a credential, each span becoming the replacement
// text. It keeps no secret in plain: only rolling hashes and keyed prints of the spellings.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "redact/names.hpp"
#include "redact/shapes.hpp"
#include "redact/spelling.hpp"
#include "json/json.hpp"

namespace corvane::redact {

constexpr std::string_view replacement_text = "[redacted by Corvane]";

using Print = std::array<std::uint8_t, 32>;

struct PrintHash {
  std::size_t operator()(const Print& p) const noexcept;
};

// Only base64 cores have edges: an edge character only partly made of the secret's bits.
struct Edges {
  bool left = false;
  bool right = false;
};

struct Roll {
  std::unordered_set<std::uint64_t> hashes;
  std::uint64_t power = 1; // base^(length - 1) mod M
};

using Rules = const spelling::ScrubRules*;

class Redactor {
public:
  // Knows the host's learned secrets and the extras. Never fails.
  [[nodiscard]] static Redactor of_host(std::span<const std::string> extras);
  // The same over given secrets and tables; what of_host builds through.
  [[nodiscard]] static Redactor of_secrets(std::span<const std::string> extras,
                                           std::span<const std::string> host, Rules rules,
                                           Names names);

  // Scrubs the value in place.
  void value(json::Value& value) const;
  // How much of a growing text may be released now: 0 or an offset right after a line feed.
  [[nodiscard]] std::size_t settled(std::string_view text) const;
  // The spans of stored spellings in any view of the text, as offsets into the text.
  [[nodiscard]] std::vector<Span> known(std::string_view text) const;
  // The spans of stored spellings in the bytes, found in one pass over them.
  [[nodiscard]] std::vector<Span> found(std::string_view bytes) const;
  // The same spans found by one scan per stored length; the one-pass scan must equal it.
  [[nodiscard]] std::vector<Span> found_by_length(std::string_view bytes) const;
  [[nodiscard]] Print print(std::string_view bytes) const;

  // The number of stored prints, and the greatest stored length (0 when none).
  [[nodiscard]] std::size_t stored() const noexcept { return prints_.size(); }
  [[nodiscard]] std::size_t longest() const noexcept;

private:
  Redactor() = default;
  void enter(std::string_view spelling, Edges edges);
  void index();
  [[nodiscard]] std::uint64_t hash(std::string_view bytes) const noexcept;
  void take(std::string_view bytes, std::size_t at, std::size_t length, Edges edges,
            std::vector<Span>& out) const;
  void string(std::string& s) const;
  [[nodiscard]] std::vector<Span> known_in(const std::vector<spelling::Folded>& views) const;

  std::unordered_map<Print, Edges, PrintHash> prints_;
  std::array<std::uint8_t, 32> key_{};
  std::uint64_t base_ = 256;
  std::map<std::size_t, Roll> rolls_;

  // The one-pass filter: a hash of every stored spelling's first `window_` bytes, in a
  // bitmap and with the lengths of the spellings that begin so. Hashes only, like the rolls.
  // It is a rolling hash modulo 2^64 under a base of its own: one multiply per byte, and
  // every candidate it lets through is checked against the rolls and the prints.
  std::size_t window_ = 0;
  std::uint64_t filter_base_ = 1;
  std::vector<std::uint64_t> bitmap_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> starts_;
  std::array<std::uint64_t, 256> leaving_{}; // b * filter_base^window mod 2^64, for each byte
  [[nodiscard]] std::uint64_t filter_hash(std::string_view bytes) const noexcept;

  Rules rules_ = nullptr;
  Names names_ = nullptr;
};

// The secret texts learned from an environment's (name, value) pairs.
[[nodiscard]] std::vector<std::string>
secrets_of(std::span<const std::pair<std::string, std::string>> environment,
           Rules rules = spelling::scrub_rules(), Names names = names::names());

// A URL's password as written, and percent-decoded when that differs.
[[nodiscard]] std::vector<std::string> url_passwords_of(std::string_view text);

// A public agent id, or a non-empty array of session ids.
[[nodiscard]] bool is_session_id(const json::Value& value);

[[nodiscard]] std::string url_safe_base64(std::string_view bytes);

} // namespace corvane::redact
