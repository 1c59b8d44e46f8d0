#include "cloud/harness/skill.hpp"

#include <array>

#include "cloud/harness/harness.hpp"

namespace corvane::cloud::harness::skill {

using json::Value;

namespace {
constexpr std::array<std::string_view, 3> carried_keys = {"activation", "globs", "args"};
}

std::optional<Value> view(std::string_view id, std::string_view name, const Value& spec) {
  auto view = described(id, "skill", name, spec, "trigger", "body");
  if (!view)
    return std::nullopt;
  return carried(std::move(*view), spec, carried_keys);
}

} // namespace corvane::cloud::harness::skill
