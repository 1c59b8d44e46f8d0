#pragma once

// YAML read as the 1.2 core schema types it. The library hands every scalar over as text; these
// helpers say what a scalar is, and read a document's top mapping into plain values without
// walking deeper than one level, so that aliases and nesting cost no more than the text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace corvane::yaml {

// A plain scalar is a string only when the core schema reads it as none of null, bool, int or
// float; a quoted one, or one tagged `!!str`, always is.
[[nodiscard]] bool core_schema_string(const YAML::Node& node);

enum class Kind : std::uint8_t { Null, Boolean, Integer, Real, String, Sequence, Mapping, Other };

// One value. A real keeps its written text; an integer is one that fits in 64 bits (a longer
// one reads as a real). A sequence holds its elements one level deep: a nested collection is
// known by its kind alone. `Other` is a scalar of a tag the core schema lacks.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string text; // a string, or a real as written
  std::vector<Value> items;

  friend bool operator==(const Value&, const Value&) = default;
};

// The first document of `text` when it is a mapping (its entries whose keys are strings) or
// empty or null (no entries); none for a parse error, a key named twice, or any other first
// document. The parser refuses nesting deeper than its own guard, and aliases are never copied.
[[nodiscard]] std::optional<std::map<std::string, Value>> top_mapping(std::string_view text);

} // namespace corvane::yaml
