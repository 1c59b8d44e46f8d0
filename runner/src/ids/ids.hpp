#pragma once

// Ids that travel between the runner, the cloud and the engines.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::ids {

// A fresh short id: the prefix, "_" and 12 lower-case base32 letters drawn
// from a random version-4 UUID ("ask_" ids are 16 characters).
[[nodiscard]] std::string short_id(std::string_view prefix);

// Whether the id is a cloud id of the three-letter prefix: prefix, "_" and 26
// lower-case Crockford base32 characters, the first of them 0 to 7.
[[nodiscard]] bool is_public(std::string_view prefix, std::string_view id) noexcept;

// Whether the id has the shape of an engine's own session id: 1 to 128 ASCII
// letters, digits, "-" or "_", not starting with "-". Safe to pass as an argument.
[[nodiscard]] bool is_native(std::string_view id) noexcept;

// A random version-4 UUID (RFC 4122) from the operating system's random source.
[[nodiscard]] std::array<std::uint8_t, 16> uuid() noexcept;

// A fresh random UUID in its hyphenated lower-case form.
[[nodiscard]] std::string uuid_text();

} // namespace corvane::ids
