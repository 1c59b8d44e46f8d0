#pragma once

// The version gate of Claude Code: the version a `claude` program reports, read once per
// program file and asked again when the file changes, and the lowest version that keeps a tool
// from the runner.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "process/pool.hpp"

namespace corvane::run::claude {

using Path = std::filesystem::path;

// A semantic version: three numbers and the dot-separated pre-release identifiers; build
// metadata is read and ignored, as precedence ignores it.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::string text; // as read

  [[nodiscard]] static std::optional<Version> parse(std::string_view text);
  // Precedence: a pre-release orders before its release.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// What identifies a program file for the version cache.
struct Stamp {
  Path canonical;
  std::uintmax_t size = 0;
  std::optional<std::int64_t> modified; // nanoseconds of the file clock

  [[nodiscard]] static std::optional<Stamp> of(const Path& program);
  bool operator==(const Stamp&) const = default;
};

inline constexpr std::string_view lowest_admitted = "2.1.227";

// Why a found version is refused: the found version's text (none when unreadable) and the
// lowest admitted one.
struct TooOld {
  std::optional<std::string> found;
  std::string required;

  // "Claude Code {} cannot keep a tool from Corvane here; update to {} or later"
  [[nodiscard]] std::string message() const;
};

struct Release {
  std::optional<Version> version;

  // The version of the program, from the cache while the file is unchanged; a version that
  // cannot be read is not kept, so the next turn asks again. Blocks.
  [[nodiscard]] static Release of(const Path& program);
  // `of` on the blocking pool.
  [[nodiscard]] static boost::asio::awaitable<process::Pooled<Release>>
  read(boost::asio::any_io_executor pool, Path program);
  [[nodiscard]] static std::expected<void, TooOld> admitted(const Release& release);
};

} // namespace corvane::run::claude
