#include "cloud/harness/skill.hpp"

#include <array>

#include "cloud/harness/harness.hpp"

namespace corvane::cloud::harness::skill {

using json::Value;

namespace {
constexpr std::array<std::string_view, 3> carried_keys = {"activation", "globs", "args"};
}

std::optional<Value> view(std::string_view id, std::string_view name, const Value& spec) {
  auto trigger = text_member(spec, "trigger");
  auto body = text_member(spec, "body");
  if (!trigger || !body)
    return std::nullopt;
  Value view = labelled(id, "skill", name);
  view["description"] = std::move(*trigger);
  view["body"] = std::move(*body);
  return carried(std::move(view), spec, carried_keys);
}

} // namespace corvane::cloud::harness::skill
