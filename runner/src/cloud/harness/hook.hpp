#pragma once

// The cloud's hook resources as the local hook views the harness model's gates read.

#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace corvane::cloud::harness::hook {

// The hook view of a spec, or none when the spec does not make one.
[[nodiscard]] std::optional<json::Value> view(std::string_view id, std::string_view name,
                                              const json::Value& spec);

// The command text followed by each argument quoted for a POSIX shell; none when an argument is
// not text.
[[nodiscard]] std::optional<std::string> command_line(std::string_view command,
                                                      const json::Value* args);

} // namespace corvane::cloud::harness::hook
