#pragma once

// The offer of an existing Claude Code setup for import: its skills, agents and MCP servers read
// from the user's configuration folder and state file, each mapped into the harness's shape or
// named with the reason it was not. It reads only, nothing outside that folder (and the state
// file's own), and sends no environment or header value.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "guard/builtin/builtin.hpp"
#include "import/front_matter.hpp"
#include "places/places.hpp"
#include "json/json.hpp"

namespace corvane::home {
class Home;
}

namespace corvane::import {

using Path = std::filesystem::path;

constexpr std::size_t entries_limit = 512;
constexpr std::size_t definition_cap = 262'144;
constexpr std::size_t state_cap = 16'777'216;
constexpr std::size_t items_limit = 64;
constexpr std::size_t answer_bytes_limit = 921'600;
constexpr std::size_t place_limit = 1'024;

// --- reading ----------------------------------------------------------------------------------

enum class Failed { Unreadable, TooLarge };

struct Reader {
  guard::builtin::Builtin builtin;
  Path root; // canonical

  // The file's text when no built-in law guards it, it lies beneath `within` once every link is
  // resolved, and it is one regular file of one name opened there without following a link.
  [[nodiscard]] std::variant<std::string, Failed> read(const Path& path, const Path& within,
                                                       std::size_t cap) const;
  // The folder's first 512 listed entries, less the hidden, the unnamed and the unplaceable,
  // sorted by component.
  [[nodiscard]] static std::vector<Path> entries(const Path& folder);
};

// The text by which a path is named to the cloud: absolute, UTF-8, at most 1,024 units, with
// nothing `spoken` would drop.
[[nodiscard]] std::optional<std::string> place_of(const Path& path);

// --- the offer --------------------------------------------------------------------------------

enum class Unmapped { Unreadable, TooLarge, NoDescription, Empty, Address, Transport, Secret };
[[nodiscard]] std::string_view text_of(Unmapped reason) noexcept;

struct Stdio {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> env; // names only
  friend bool operator==(const Stdio&, const Stdio&) = default;
};
struct Http {
  std::string url;
  std::vector<std::string> headers; // names only
  friend bool operator==(const Http&, const Http&) = default;
};
using Server = std::variant<Stdio, Http>;

struct Skill {
  std::string path, name, description;
  std::optional<std::string> args;
  std::string body;
  friend bool operator==(const Skill&, const Skill&) = default;
};
struct AgentDefinition {
  std::string path, name, description, instructions;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> tools;
  friend bool operator==(const AgentDefinition&, const AgentDefinition&) = default;
};
struct McpServer {
  std::string path, name, folder;
  Server server;
  friend bool operator==(const McpServer&, const McpServer&) = default;
};
struct Unmapping {
  std::string path, name;
  Unmapped reason = Unmapped::Unreadable;
  friend bool operator==(const Unmapping&, const Unmapping&) = default;
};

struct Found {
  std::variant<Skill, AgentDefinition, McpServer, Unmapping> item;
  [[nodiscard]] json::Ordered to_json() const;
  friend bool operator==(const Found&, const Found&) = default;
};

struct Offer {
  std::vector<Found> found;
  std::size_t left = 0;
};

// The one refusal of an order: its folder is not the Claude Code configuration folder.
enum class Refusal { Folder };

// Reads the configuration folder the order names; blocks, and keeps nothing between calls.
[[nodiscard]] std::variant<Offer, Refusal> offer(const places::Places& places,
                                                 const home::Home& home, std::string_view folder);

// The items kept of those found: at most 64, and no more than 921,600 bytes of compact JSON.
[[nodiscard]] Offer budgeted(std::vector<Found> found);

// One server entry of the state file, mapped; none when its name is empty once spoken.
[[nodiscard]] std::optional<Found> server_of(std::string_view name, const json::Value& definition,
                                             const std::string& place, const std::string& folder);

} // namespace corvane::import
