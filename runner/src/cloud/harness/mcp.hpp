#pragma once

// The cloud's MCP server resources as the local server views.

#include <optional>
#include <string_view>

#include "json/json.hpp"

namespace corvane::cloud::harness::mcp {

// The server view of a spec whose place is this machine, or none.
[[nodiscard]] std::optional<json::Value> view(std::string_view id, std::string_view name,
                                              const json::Value& spec);

// The plain entries of a place's "env" as an object of names to texts, the later of two names
// winning; every other entry stays in the cloud.
[[nodiscard]] json::Value plain_env(const json::Value* env);

} // namespace corvane::cloud::harness::mcp
