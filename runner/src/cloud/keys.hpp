#pragma once

// Reading the cloud's records: a key a record does not name is skipped, and a record may come
// as an object by key or as an array of its values in declared order.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/try.hpp"
#include "json/json.hpp"

namespace corvane::cloud {

// The keys of one record: from an object by name, or from an array of its values in declared
// order (after `skip` leading elements: a tagged record's array begins with its tag).
class Keys {
public:
  static json::Result<Keys> of(const json::Value& v, std::span<const std::string_view> declared,
                               std::string_view record, std::size_t skip = 0) {
    if (v.is_object())
      return Keys(v, declared, skip);
    if (v.is_array()) {
      if (v.size() > declared.size() + skip)
        return std::unexpected(json::JsonError::length(v.size(), record));
      return Keys(v, declared, skip);
    }
    return std::unexpected(json::JsonError::type(v, record));
  }

  [[nodiscard]] const json::Value* get(std::string_view name) const {
    if (value_->is_object()) {
      auto it = value_->find(name);
      return it == value_->end() ? nullptr : &*it;
    }
    auto at = std::find(declared_.begin(), declared_.end(), name);
    auto index = static_cast<std::size_t>(at - declared_.begin()) + skip_;
    return at == declared_.end() || index >= value_->size() ? nullptr : &(*value_)[index];
  }

  template <class T, class Read>
  [[nodiscard]] json::Result<T> required(std::string_view name, Read read) const {
    const json::Value* v = get(name);
    if (!v)
      return std::unexpected(json::JsonError::missing(name));
    return read(*v);
  }
  template <class T> [[nodiscard]] json::Result<T> required(std::string_view name) const {
    return required<T>(name, [](const json::Value& v) { return json::read<T>(v); });
  }
  // Absent when missing or null.
  [[nodiscard]] json::Result<std::optional<std::string>> text(std::string_view name) const {
    const json::Value* v = get(name);
    if (!v || v->is_null())
      return std::optional<std::string>{};
    CORVANE_TRY(one, json::read<std::string>(*v));
    return std::optional<std::string>{std::move(one)};
  }
  // Empty only when missing; null fails like any other value that is not an array.
  template <class T, class Read>
  [[nodiscard]] json::Result<std::vector<T>> list(std::string_view name, Read read) const {
    const json::Value* v = get(name);
    if (!v)
      return std::vector<T>{};
    if (!v->is_array())
      return std::unexpected(json::JsonError::type(*v, "a sequence"));
    std::vector<T> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
      CORVANE_TRY(one, read(item));
      out.push_back(std::move(one));
    }
    return out;
  }

private:
  Keys(const json::Value& v, std::span<const std::string_view> declared, std::size_t skip)
      : value_(&v), declared_(declared), skip_(skip) {}
  const json::Value* value_;
  std::span<const std::string_view> declared_;
  std::size_t skip_;
};

} // namespace corvane::cloud
