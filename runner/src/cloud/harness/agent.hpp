#pragma once

// The cloud's agent definitions as the local agent views.

#include <optional>
#include <string_view>

#include "json/json.hpp"

namespace corvane::cloud::harness::agent {

[[nodiscard]] std::optional<json::Value> view(std::string_view id, std::string_view name,
                                              const json::Value& spec);

} // namespace corvane::cloud::harness::agent
