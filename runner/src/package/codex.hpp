#pragma once

// Every exchange with the Codex program about its configuration: the runner's MCP entry, kept
// through `codex mcp`, and what Codex has loaded, asked of `codex app-server`. Every operation
// blocks.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "home/home.hpp"
#include "package/manifest/manifest.hpp"
#include "places/places.hpp"
#include "json/json.hpp"

namespace corvane::package::codex {

using Path = std::filesystem::path;
using manifest::McpEntry;

enum class CodexMcp : std::uint8_t { Skipped, Unchanged, Added, Failed };
[[nodiscard]] std::string_view to_text(CodexMcp state) noexcept;

enum class McpRemoval { Removed, NothingToRemove, Kept };

class CodexError {
public:
  enum class Kind { NotInstalled, CannotStart, TimedOut, CannotAsk, Refused };
  CodexError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

private:
  Kind kind_;
  std::string detail_; // "<program>: <error>" of CannotStart, the error of CannotAsk or Refused
};

struct Loaded {
  std::vector<std::string> skills;
  std::vector<std::string> agents;
  std::vector<json::Value> mcp_servers;
  std::vector<json::Value> hooks;
  bool hooks_trusted = false;
  std::optional<std::string> hooks_error;
  // (key, current hash) of every trusted hook from a file in the Codex folder; never written.
  std::vector<std::pair<std::string, std::string>> trusted_hooks;

  [[nodiscard]] json::Value to_json() const;
};

inline constexpr std::string_view server_name = "corvane";

[[nodiscard]] McpEntry our_entry(const Path& program, const home::Home& home);
[[nodiscard]] bool is_entry(const json::Value& value, const McpEntry& entry);
[[nodiscard]] CodexMcp ensure_codex_mcp(const std::optional<Path>& codex, const Path& program,
                                        const home::Home& home);
[[nodiscard]] McpRemoval remove_our_mcp(const std::optional<Path>& codex, const McpEntry& entry);
[[nodiscard]] std::expected<std::vector<json::Value>, CodexError>
hooks(const Path& codex, const places::Places& places, const Path& folder);
[[nodiscard]] std::vector<std::string>
owned_names(const Path& folder, const std::optional<std::string>& inner, std::string_view header);
[[nodiscard]] Loaded loaded(const places::Places& places, const Path& folder);

} // namespace corvane::package::codex
