#include "harness/context.hpp"

#include "harness/harness.hpp"

namespace corvane::harness {

json::Result<Instruction> Instruction::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Instruction"));
  // "text" is another name of "body": both at once is the member given twice.
  if (fields.has("body") && fields.has("text"))
    return std::unexpected(json::JsonError::duplicate("body"));
  CORVANE_TRY(body, fields.required<std::string>(fields.has("text") ? "text" : "body"));
  return Instruction{std::move(body)};
}

namespace context {
std::string of(const Harness& harness) {
  auto instructions = harness.of<Instruction>("instruction");
  if (instructions.empty())
    return {};
  std::string text = "Corvane instructions:\n";
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    if (i)
      text += "\n\n";
    text += instructions[i].body;
  }
  return text;
}
} // namespace context

} // namespace corvane::harness
