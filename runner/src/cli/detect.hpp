#pragma once

// `corvane detect`: what this machine offers the runner, as one pretty JSON document: the
// engines found and their accounts, the adapters this program carries, whether the machine is
// paired, the home folder and, for a folder, what Codex has loaded there. Nothing is written.

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "cli/error.hpp"
#include "engine/adapter.hpp"
#include "home/home.hpp"
#include "places/places.hpp"
#include "json/json.hpp"

namespace corvane::cli {

// Where the adapter descriptors come from: the built-in table, or a broken one in tests.
using Descriptors =
    std::expected<std::vector<engine::adapter::Descriptor>, engine::events::EventsError> (*)();

// The document, every object's keys in byte order; `CliError::Package` when the adapter table
// fails, before any engine is asked.
[[nodiscard]] std::expected<json::Value, CliError>
detection(const home::Home& home, const places::Places& places,
          const std::optional<std::filesystem::path>& folder,
          Descriptors descriptors = engine::adapter::local_descriptors);

// Writes the document, two-space indented, and a newline to `out`; on a failure nothing is
// written.
[[nodiscard]] std::expected<void, CliError>
detect(const home::Home& home, const places::Places& places,
       const std::optional<std::filesystem::path>& folder, int out = STDOUT_FILENO,
       Descriptors descriptors = engine::adapter::local_descriptors);

} // namespace corvane::cli
