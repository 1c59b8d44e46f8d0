#pragma once

// Whether two JSON values are the same value with the same kind of number at every place
// (1, 1.0 and -0 compare equal as numbers but are read differently).

#include <cstddef>

#include "json/json.hpp"

namespace corvane::testing {

inline bool identical(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type())
    return false;
  if (a.is_object()) {
    if (a.size() != b.size())
      return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !identical(ia.value(), ib.value()))
        return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size())
      return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!identical(a[i], b[i]))
        return false;
    return true;
  }
  return a == b;
}

} // namespace corvane::testing
