#pragma once

// Finding the engines a user installed, Claude Code and Codex, and what the runner needs to
// know of each: its program, its version, whether and how it is signed in, and Codex's models.
// Nothing here fails: whatever cannot be learnt is absent. Every operation blocks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "places/places.hpp"
#include "json/json.hpp"

namespace corvane::detect {

using Path = std::filesystem::path;
using engine::Engine;

enum class SignIn : std::uint8_t { None, Subscription, Token, ApiKey, KeyHelper, Provider, Other };

[[nodiscard]] std::string_view to_word(SignIn sign_in) noexcept;

struct EngineModel {
  std::string model_id;
  std::string name;
  std::optional<bool> image_input; // left out of the JSON when unknown

  [[nodiscard]] json::Value to_json() const;
  bool operator==(const EngineModel&) const = default;
};

struct Account {
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<Path> folder;
  std::optional<std::vector<EngineModel>> models; // Codex only
  std::optional<std::string> default_model;       // Codex only
  bool signed_in = false;
  SignIn sign_in = SignIn::None;

  [[nodiscard]] json::Value to_json() const;
  bool operator==(const Account&) const = default;
};

struct EngineInfo {
  Path path;
  std::optional<std::string> version;
  std::optional<Account> account;
  bool signed_in = false;
  Engine engine = Engine::ClaudeCode;

  // "engine", "version" (null when absent), "signedIn", "path"; the account is written apart.
  [[nodiscard]] json::Value to_json() const;
  bool operator==(const EngineInfo&) const = default;
};

// What `quiet_in` ran: whether the program exited normally with 0, and its trimmed output.
struct Ran {
  bool succeeded = false;
  std::string output;
};

inline constexpr std::chrono::seconds detection_limit{15};
inline constexpr std::size_t output_limit = 1'048'576;
inline constexpr std::size_t models_cache_limit = 8'388'608;
inline constexpr std::size_t config_limit = 1'048'576;
inline constexpr std::size_t models_max = 32;

// The engine's program file name: "claude", "codex", "corvane".
[[nodiscard]] std::string_view program_name(Engine engine) noexcept;

[[nodiscard]] std::optional<Path> find(Engine engine, const places::Places& places);
[[nodiscard]] std::optional<Path> in_folders(const std::vector<Path>& folders,
                                             const std::vector<std::string>& names);
// The folders of a PATH value, in its order, empty entries kept.
[[nodiscard]] std::vector<Path> path_folders(std::string_view path);
// Set when what a detection runs is no longer wanted (the daemon stops): each program still
// running is killed within `call_off_pause`, and its answer is none. None: never called off.
using CallOff = const std::atomic<bool>*;
inline constexpr std::chrono::milliseconds call_off_pause{100};

[[nodiscard]] std::optional<std::string> version(Engine engine, const Path& program,
                                                 CallOff off = nullptr);
[[nodiscard]] std::optional<Account> account(Engine engine, const Path& program,
                                             const std::optional<Path>& folder,
                                             CallOff off = nullptr);
// Runs the program with the cleaned environment plus `variables`, standard input and error on
// the null device; none when it does not start, outlives `limit` or is called off.
[[nodiscard]] std::optional<Ran>
quiet_in(const Path& program, const std::vector<std::string>& arguments,
         const std::vector<std::pair<std::string, std::string>>& variables,
         std::chrono::nanoseconds limit, CallOff off = nullptr);
[[nodiscard]] std::optional<std::string> text_within(const Path& path, std::size_t limit);
[[nodiscard]] std::optional<std::string> field_within(const json::Value& value,
                                                      std::string_view member, std::size_t limit);
[[nodiscard]] std::optional<std::vector<EngineModel>> models_of(std::string_view cache_text);
[[nodiscard]] std::optional<std::string> default_model(const places::Places& places);
[[nodiscard]] std::optional<std::string>
codex_default_model_of(const std::vector<std::string>& texts);
// Claude Code, then Codex; an engine whose program is not found is left out.
[[nodiscard]] std::vector<EngineInfo> engines(const places::Places& places, CallOff off = nullptr);
// The same engines' programs alone, their other facts absent: nothing is run.
[[nodiscard]] std::vector<EngineInfo> found(const places::Places& places);

} // namespace corvane::detect
