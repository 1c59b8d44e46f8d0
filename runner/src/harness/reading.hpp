#pragma once

// Reading helpers shared by the harness views.

#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace corvane::harness::detail {

// Absent reads as `fallback`; a present member, null included, must read as T.
template <class T>
[[nodiscard]] json::Result<T> present_or(const json::Fields& fields, std::string_view name,
                                         T fallback) {
  const json::Value* v = fields.get(name);
  if (!v)
    return fallback;
  return json::read<T>(*v);
}

} // namespace corvane::harness::detail
