#include "cloud/harness/agent.hpp"

#include <array>

#include "cloud/harness/harness.hpp"

namespace corvane::cloud::harness::agent {

using json::Value;

namespace {
constexpr std::array<std::string_view, 6> carried_keys = {"model",      "effort", "maxTurns",
                                                          "background", "tools",  "skills"};
}

std::optional<Value> view(std::string_view id, std::string_view name, const Value& spec) {
  auto view = described(id, "agent", name, spec, "role", "instructions");
  if (!view)
    return std::nullopt;
  if (auto mode = text_member(spec, "permissionMode"))
    (*view)["permissionMode"] = std::move(*mode);
  return carried(std::move(*view), spec, carried_keys);
}

} // namespace corvane::cloud::harness::agent
