#pragma once

// The strict JSON layer every record of the runner goes through.
//
// Two value types, two writing orders:
// - `Value` holds JSON the runner does not model (hook payloads, tool inputs): objects keep
//   their members sorted by key in byte order and are written in that order.
// - `Ordered` is what modelled records write: members in the order the record declares them.
//
// Reading is strict: a member named twice fails ("duplicate field `x`"), a required member
// that is missing fails ("missing field `x`"), an absent or null optional reads as absent.
// Numbers keep their written identity (1 stays an integer, 1.0 a float). Writing never
// throws on invalid UTF-8: such bytes are written as U+FFFD.

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/try.hpp"
#include "text/words.hpp"

namespace corvane::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Objects nested deeper than this are refused when reading, so no later recursive walk of a
// value (writing it, comparing it) can exhaust the stack.
constexpr std::size_t depth_limit = 128;

class JsonError {
public:
  enum class Kind {
    Syntax,    // the text is not one JSON value
    Duplicate, // a member named twice
    Missing,   // a required member absent
    Type,      // a value of the wrong JSON type
    Variant,   // a tag or enumeration word the reader does not know
    Length,    // an array form with the wrong number of members
    Invalid,   // a value of the right type that the record refuses
  };

  JsonError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static JsonError syntax(std::string detail) { return {Kind::Syntax, std::move(detail)}; }
  static JsonError duplicate(std::string_view field) {
    return {Kind::Duplicate, std::string(field)};
  }
  static JsonError missing(std::string_view field) { return {Kind::Missing, std::string(field)}; }
  // `got` is the value found, `expected` what the reader wanted ("a string", "struct Life").
  static JsonError type(const Value& got, std::string_view expected);
  // `word` is the unknown variant; `known` lists the accepted ones.
  static JsonError variant(std::string_view word, const std::vector<std::string_view>& known);
  static JsonError length(std::size_t got, std::string_view expected);
  static JsonError invalid(std::string detail) { return {Kind::Invalid, std::move(detail)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  // "duplicate field `x`", "missing field `x`", "unknown variant `x`, expected one of `a`, `b`",
  // "invalid type: string \"x\", expected u32", "invalid length 2, expected struct Life", …
  [[nodiscard]] std::string message() const;

private:
  Kind kind_;
  std::string detail_;
};

template <class T> using Result = std::expected<T, JsonError>;

// What a member named twice in one object does: fail the read, or count once with its last
// value (the reading some peers' records call for), anywhere or only in the outermost value;
// or, with `LastWinsInNamed`, only in the objects that are the value of a member whose name is
// one of `named` (maps keyed by data inside a record otherwise read strictly).
enum class Repeats { Refused, LastWins, LastWinsAtTop, LastWinsInNamed };

// Reads `text` as exactly one JSON value (whitespace around it allowed), refusing nesting
// deeper than `depth_limit` and, unless told otherwise, duplicate members. Never throws.
[[nodiscard]] Result<Value> parse(std::string_view text, Repeats repeats = Repeats::Refused,
                                  std::initializer_list<std::string_view> named = {});

// The text of an exception the JSON library threw, without its "[json.exception.…] " tag.
[[nodiscard]] std::string library_text(const std::exception& e);

// Compact text (no whitespace). Invalid UTF-8 in strings is written as U+FFFD.
[[nodiscard]] std::string compact(const Value& value);
[[nodiscard]] std::string compact(const Ordered& value);
// Pretty text with `indent` spaces per level and no trailing newline.
[[nodiscard]] std::string pretty(const Value& value, int indent = 2);
[[nodiscard]] std::string pretty(const Ordered& value, int indent = 2);

// A short description of a value's type for error texts: `string "x"`, `integer 7`, `map`, …
[[nodiscard]] std::string describe(const Value& value);

// --- typed reading and writing -----------------------------------------------------------
//
// A record type R takes part by declaring
//   static json::Result<R> from_json(const json::Value&);
//   json::Ordered to_json() const;
// Builtins, std::vector, std::optional and std::map<std::string, T> are handled here.

template <class T>
concept Readable = requires(const Value& v) {
  { T::from_json(v) } -> std::same_as<Result<T>>;
};
template <class T>
concept Writable = requires(const T& t) {
  { t.to_json() } -> std::convertible_to<Ordered>;
};

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T> [[nodiscard]] Result<T> read(const Value& v);

// Reads one word of an enumeration's table (and its unit-variant form where the table admits
// it); anything else fails naming the text and listing every accepted word.
template <text::Worded E> [[nodiscard]] Result<E> read_word(const Value& v) {
  constexpr auto words = text::words_of<E>();
  const std::string* word = nullptr;
  if (v.is_string()) {
    word = &v.get_ref<const std::string&>();
  } else if (words.unit != text::UnitForm::No && v.is_object() && v.size() == 1) {
    const auto& inner = v.begin().value();
    if (inner.is_null() ||
        (words.unit == text::UnitForm::NullOrEmpty && inner.is_object() && inner.empty()))
      word = &v.begin().key();
  }
  if (!word)
    return std::unexpected(JsonError::type(
        v, words.unit == text::UnitForm::NullOrEmpty ? "variant identifier" : "a string"));
  if (const auto named = text::from_word<E>(*word))
    return *named;
  return std::unexpected(JsonError::variant(*word, text::all_words<E>()));
}

namespace detail {
template <class T> constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else
    return "an integer";
}

template <class T> Result<T> read_integer(const Value& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return static_cast<T>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max())
        return static_cast<T>(n);
    } else if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) {
      return static_cast<T>(n);
    }
  }
  return std::unexpected(JsonError::type(v, integer_name<T>()));
}
} // namespace detail

template <class T> Result<T> read(const Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (text::Worded<T>) {
    return read_word<T>(v);
  } else if constexpr (Readable<T>) {
    return T::from_json(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean())
      return std::unexpected(JsonError::type(v, "a boolean"));
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number())
      return std::unexpected(JsonError::type(v, "f64"));
    return v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string())
      return std::unexpected(JsonError::type(v, "a string"));
    return v.get_ref<const std::string&>();
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null())
      return T{};
    auto inner = read<typename T::value_type>(v);
    if (!inner)
      return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array())
      return std::unexpected(JsonError::type(v, "a sequence"));
    T out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto one = read<typename T::value_type>(item);
      if (!one)
        return std::unexpected(std::move(one.error()));
      out.push_back(std::move(*one));
    }
    return out;
  } else if constexpr (is_string_map<T>::value) {
    if (!v.is_object())
      return std::unexpected(JsonError::type(v, "a map"));
    T out;
    for (const auto& [key, item] : v.items()) {
      auto one = read<typename T::mapped_type>(item);
      if (!one)
        return std::unexpected(std::move(one.error()));
      out.emplace(key, std::move(*one));
    }
    return out;
  } else {
    static_assert(!sizeof(T), "json::read: type has no from_json");
  }
}

template <class T> [[nodiscard]] Ordered write(const T& v) {
  if constexpr (Writable<T>) {
    return v.to_json();
  } else if constexpr (std::is_same_v<T, Value>) {
    return Ordered(v); // generic values keep their byte-ordered members
  } else if constexpr (std::is_same_v<T, Ordered>) {
    return v;
  } else if constexpr (text::Worded<T>) {
    return Ordered(std::string(text::to_word(v)));
  } else if constexpr (is_optional<T>::value) {
    return v ? write(*v) : Ordered(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Ordered out = Ordered::array();
    for (const auto& item : v)
      out.push_back(write(item));
    return out;
  } else if constexpr (is_string_map<T>::value) {
    Ordered out = Ordered::object();
    for (const auto& [key, item] : v)
      out[key] = write(item);
    return out;
  } else {
    return Ordered(v);
  }
}

// The members of one JSON object, read by name.
class Fields {
public:
  // Fails with a type error naming `expected` ("struct Life") when `v` is not an object.
  [[nodiscard]] static Result<Fields> of(const Value& v, std::string_view expected);

  [[nodiscard]] const Value* get(std::string_view name) const {
    auto it = object_->find(name);
    return it == object_->end() ? nullptr : &*it;
  }
  [[nodiscard]] bool has(std::string_view name) const { return get(name) != nullptr; }
  [[nodiscard]] const Value& value() const noexcept { return *object_; }

  template <class T> [[nodiscard]] Result<T> required(std::string_view name) const {
    const Value* v = get(name);
    if (!v)
      return std::unexpected(JsonError::missing(name));
    return read<T>(*v);
  }

  // Absent or null reads as absent.
  template <class T> [[nodiscard]] Result<std::optional<T>> optional(std::string_view name) const {
    const Value* v = get(name);
    if (!v || v->is_null())
      return std::optional<T>{};
    auto one = read<T>(*v);
    if (!one)
      return std::unexpected(std::move(one.error()));
    return std::optional<T>{std::move(*one)};
  }

  // Absent or null reads as `fallback`.
  template <class T> [[nodiscard]] Result<T> or_default(std::string_view name, T fallback) const {
    const Value* v = get(name);
    if (!v || v->is_null())
      return fallback;
    return read<T>(*v);
  }

private:
  explicit Fields(const Value& v) : object_(&v) {}
  const Value* object_;
};

// Builds one object with its members in declared order.
class Writer {
public:
  template <class T> Writer& field(std::string_view name, const T& v) {
    object_[std::string(name)] = write(v);
    return *this;
  }
  // Left out when absent.
  template <class T> Writer& optional(std::string_view name, const std::optional<T>& v) {
    if (v)
      object_[std::string(name)] = write(*v);
    return *this;
  }
  [[nodiscard]] Ordered done() { return std::move(object_); }

private:
  Ordered object_ = Ordered::object();
};

// An object keyed by enumeration words (engines, moments, concepts) into a sorted map, each
// member's value read by `read_value`; a key that is not exactly one of the words fails.
template <text::Worded K, class ReadValue>
[[nodiscard]] auto read_keyed(const Value& v, ReadValue read_value)
    -> Result<std::map<K, typename std::invoke_result_t<ReadValue, const Value&>::value_type>> {
  using V = typename std::invoke_result_t<ReadValue, const Value&>::value_type;
  if (!v.is_object())
    return std::unexpected(JsonError::type(v, "a map"));
  std::map<K, V> out;
  for (const auto& [key, item] : v.items()) {
    CORVANE_TRY(k, read<K>(Value(key)));
    CORVANE_TRY(one, read_value(item));
    out.emplace(k, std::move(one));
  }
  return out;
}

template <text::Worded K, class V> [[nodiscard]] Result<std::map<K, V>> read_keyed(const Value& v) {
  return read_keyed<K>(v, [](const Value& item) { return read<V>(item); });
}

} // namespace corvane::json

// Worded enumerations go into nlohmann values as their words (`j["engine"] = engine`).
template <corvane::text::Worded E> struct nlohmann::adl_serializer<E, void> {
  template <class J> static void to_json(J& j, E value) {
    j = std::string(corvane::text::to_word(value));
  }
};
