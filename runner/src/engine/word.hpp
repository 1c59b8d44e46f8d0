#pragma once

// Reading of enumeration words that may also arrive in their unit-variant object form,
// {"codex": null}: a peer that writes tagged enums that way must still be understood.

#include <cstddef>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/json.hpp"

namespace corvane::engine {

// Exactly one of the table's words, case-sensitive, or an object with exactly one member
// named by one of them whose value is null. Anything else is an error naming the text and
// listing every accepted word.
template <class E, std::size_t N>
[[nodiscard]] json::Result<E> read_unit_word(const json::Value& v,
                                             const std::pair<std::string_view, E> (&table)[N]) {
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
    return json::read_word(json::Value(v.begin().key()), table);
  return json::read_word(v, table);
}

// The word of `value` in its table; the table is total, so the fallback is never reached.
template <class E, std::size_t N>
[[nodiscard]] constexpr std::string_view word_of(E value,
                                                 const std::pair<std::string_view, E> (&table)[N]) {
  for (const auto& [word, entry] : table)
    if (entry == value)
      return word;
  return {};
}

// Parses a bare word against the table: the value, or none.
template <class E, std::size_t N>
[[nodiscard]] constexpr const E* find_word(std::string_view text,
                                           const std::pair<std::string_view, E> (&table)[N]) {
  for (const auto& entry : table)
    if (entry.first == text)
      return &entry.second;
  return nullptr;
}

// An object keyed by enumeration words (engines, moments, concepts) into a sorted map, each
// member's value read by `read_value`; a key that is not exactly one of the words fails.
template <class K, class ReadValue>
[[nodiscard]] auto read_keyed(const json::Value& v, ReadValue read_value) -> json::Result<
    std::map<K, typename std::invoke_result_t<ReadValue, const json::Value&>::value_type>> {
  using V = typename std::invoke_result_t<ReadValue, const json::Value&>::value_type;
  if (!v.is_object())
    return std::unexpected(json::JsonError::type(v, "a map"));
  std::map<K, V> out;
  for (const auto& [key, item] : v.items()) {
    CORVANE_TRY(k, json::read<K>(json::Value(key)));
    CORVANE_TRY(one, read_value(item));
    out.emplace(k, std::move(one));
  }
  return out;
}

template <class K, class V>
[[nodiscard]] json::Result<std::map<K, V>> read_keyed(const json::Value& v) {
  return read_keyed<K>(v, [](const json::Value& item) { return json::read<V>(item); });
}

} // namespace corvane::engine
