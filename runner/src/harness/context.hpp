#pragma once

// The harness's instructions and the context text sessions are given from them.

#include <string>

#include "json/json.hpp"

namespace corvane::harness {

class Harness;

// The view of an "instruction" resource; its text stands under "body" or "text".
struct Instruction {
  std::string body;

  [[nodiscard]] static json::Result<Instruction> from_json(const json::Value& v);

  friend bool operator==(const Instruction&, const Instruction&) = default;
};

namespace context {
// "Corvane instructions:" and a line feed, then the bodies joined by a blank line; empty when
// the harness holds no instruction.
[[nodiscard]] std::string of(const Harness& harness);
} // namespace context

} // namespace corvane::harness
