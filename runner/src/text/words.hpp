#pragma once

// Enumerations written as words. An enumeration is declared once with its words, beside it in
// its own namespace, and the JSON layer, fmt and the command line find them there:
//
//   inline constexpr text::Word<Engine> engine_words[] = {{"claude-code", Engine::ClaudeCode}, …};
//   constexpr text::Words<Engine> enum_words(Engine) { return {engine_words}; }
//
// `unit` lets a JSON reader also take the word in its unit-variant object form, {"codex": null}
// (or {"codex": {}}), which a peer writing tagged enumerations that way sends.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane::text {

template <class E> using Word = std::pair<std::string_view, E>;

enum class UnitForm : std::uint8_t {
  No,          // the word alone
  Null,        // also {"word": null}
  NullOrEmpty, // also {"word": null} and {"word": {}}
};

template <class E> struct Words {
  std::span<const Word<E>> table;
  UnitForm unit = UnitForm::No;
};

// An enumeration whose words `enum_words` (found by argument-dependent lookup) gives.
template <class E>
concept Worded = std::is_enum_v<E> && requires(E e) {
  { enum_words(e) } -> std::same_as<Words<E>>;
};

template <Worded E> [[nodiscard]] constexpr Words<E> words_of() noexcept {
  return enum_words(E{});
}

// The word of a value; the tables are total, so the empty fallback is never reached.
template <Worded E> [[nodiscard]] constexpr std::string_view to_word(E value) noexcept {
  for (const auto& [word, entry] : words_of<E>().table)
    if (entry == value)
      return word;
  return {};
}

// The value a word names exactly (case-sensitive), or none.
template <Worded E>
[[nodiscard]] constexpr std::optional<E> from_word(std::string_view word) noexcept {
  for (const auto& [known, entry] : words_of<E>().table)
    if (known == word)
      return entry;
  return std::nullopt;
}

// Every word, in table order, for messages that list what is accepted.
template <Worded E> [[nodiscard]] std::vector<std::string_view> all_words() {
  std::vector<std::string_view> out;
  for (const auto& entry : words_of<E>().table)
    out.push_back(entry.first);
  return out;
}

} // namespace corvane::text

template <corvane::text::Worded E> struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E value, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::text::to_word(value), ctx);
  }
};
