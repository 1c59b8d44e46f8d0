#pragma once

// What Codex loads is asked of Codex itself, which takes seconds; the answer is kept, once its
// hooks are trusted, under a seal over everything that shapes it on this machine.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "package/codex.hpp"
#include "places/places.hpp"

namespace corvane::run::codex {

// The lower-case hex SHA-256 of one line per item that shapes what Codex loads: the program
// file, the configuration files, the user's agents and skills. Blocks.
[[nodiscard]] std::string seal(const std::filesystem::path& program, const places::Places& places,
                               const std::filesystem::path& folder);

// The text the seal digests, line by line.
[[nodiscard]] std::string sealed_text(const std::filesystem::path& program,
                                      const places::Places& places,
                                      const std::filesystem::path& folder);

} // namespace corvane::run::codex
