#pragma once

// The account's memory index as this machine keeps it, the memory records the cloud and the
// runner exchange, and the local choice of memories that stands in when the cloud is slow.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "home/home.hpp"
#include "json/json.hpp"

namespace corvane::memory::index {

using Path = std::filesystem::path;

// The context text's first line; its byte length is taken from every budget.
inline constexpr std::string_view context_header = "What Corvane remembers about the user:";
// A token counted as this many bytes of budget.
constexpr std::uint64_t bytes_per_token = 4;
// Words shorter than this many characters match nothing.
constexpr std::size_t word_least = 3;

// One memory of the account.
struct Remembered {
  std::string id;
  std::string text;

  static json::Result<Remembered> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const Remembered&) const = default;
};

enum class Mode : std::uint8_t { Sync, Inject, Off };

inline constexpr text::Word<Mode> mode_words[] = {
    {"sync", Mode::Sync},
    {"inject", Mode::Inject},
    {"off", Mode::Off},
};
constexpr text::Words<Mode> enum_words(Mode) noexcept {
  return {mode_words};
}

// How memory reaches each engine.
struct Modes {
  Mode claude_code = Mode::Off;
  Mode codex = Mode::Off;
  Mode corvane = Mode::Off;

  [[nodiscard]] Mode of(engine::Engine engine) const noexcept;

  static json::Result<Modes> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const Modes&) const = default;
};

// Memories chosen for one session: the cloud's recall answer, or the local choice.
struct Delivered {
  Mode mode = Mode::Off;
  std::vector<Remembered> memories;
  std::optional<std::string> workspace_id;

  // Nothing recalled, for the workspace given.
  [[nodiscard]] static Delivered nothing(std::optional<std::string> workspace = std::nullopt);

  static json::Result<Delivered> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const Delivered&) const = default;
};

struct Index {
  std::uint64_t budget_tokens = 0;
  std::uint64_t k = 0;
  std::vector<Remembered> memories;
  Modes modes;
  bool recall = false;
  std::vector<std::string> workspaces_off;

  // None when the file is missing, unreadable or not an index.
  [[nodiscard]] static std::optional<Index> load(const Path& path);
  [[nodiscard]] std::expected<void, home::HomeError> store(const Path& path) const;

  // The local choice for a session of `engine` in `workspace`, scored against `query` (already
  // trimmed and cut by the caller).
  [[nodiscard]] Delivered recalled(engine::Engine engine,
                                   const std::optional<std::string>& workspace,
                                   std::string_view query) const;

  static json::Result<Index> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const Index&) const = default;
};

// The text's words: runs of letters and numbers of at least three characters, lowered, in
// byte order.
[[nodiscard]] std::set<std::string> words(std::string_view text);

// The memories, in order, whose context fits `budget` bytes; a long one is passed over so a
// later, shorter one may still fit.
[[nodiscard]] std::vector<Remembered> fitted(const std::vector<Remembered>& memories,
                                             std::uint64_t budget);

// The header line and one "- " line per memory; empty for no memories.
[[nodiscard]] std::string context_of(const std::vector<Remembered>& memories);

} // namespace corvane::memory::index
