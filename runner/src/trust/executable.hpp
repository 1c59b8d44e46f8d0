#pragma once

// What a harness makes this machine run: hooks, stdio MCP servers, Codex project layers,
// agents allowed to edit and remembered rules. Each is named by its pin, the SHA-256 of a
// canonical JSON form of exactly the fields that decide what runs, so any change to one of
// them makes the resource wait for the owner again.

#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "harness/agent.hpp"
#include "harness/harness.hpp"
#include "harness/hook_gate.hpp"
#include "harness/mcp.hpp"
#include "harness/remembered.hpp"
#include "json/json.hpp"

namespace corvane::trust {

// A Codex project layer: its `.codex` folder and the digest of what the folder holds.
struct Layer {
  std::filesystem::path folder;
  std::string digest; // 64 lower-case hex digits

  friend bool operator==(const Layer&, const Layer&) = default;
};

class Executable {
public:
  enum class Kind { Hook, Mcp, Layer, Agent, Remembered };
  using Held = std::variant<harness::HookGate, harness::Mcp, Layer, harness::agent::Agent,
                            harness::Remembered>;

  Executable(harness::HookGate hook) : held_(std::move(hook)) {}       // NOLINT
  Executable(harness::Mcp server) : held_(std::move(server)) {}        // NOLINT
  Executable(Layer layer) : held_(std::move(layer)) {}                 // NOLINT
  Executable(harness::agent::Agent agent) : held_(std::move(agent)) {} // NOLINT
  Executable(harness::Remembered rule) : held_(std::move(rule)) {}     // NOLINT

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(held_.index()); }
  [[nodiscard]] const Held& held() const noexcept { return held_; }
  // The server of an Mcp executable, else nothing.
  [[nodiscard]] const harness::Mcp* server() const noexcept {
    return std::get_if<harness::Mcp>(&held_);
  }

  // The canonical form: an object whose members, at every depth, are in byte order of their
  // keys.
  [[nodiscard]] json::Value pinned() const;
  // 64 lower-case hex digits: the SHA-256 of the compact canonical form.
  [[nodiscard]] std::string pin() const;
  // The sentence the owner approves; hidden characters of the harness's texts escaped.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const Executable&, const Executable&) = default;

private:
  Held held_;
};

// The executables of a harness: its hooks moment by moment, its stdio MCP servers, then its
// agents that edit without asking; each group in harness order.
[[nodiscard]] std::vector<Executable> executables(const harness::Harness& harness);

// The ids of the resources ("rsc_" public ids only) that make an executable whose pin is held.
[[nodiscard]] std::vector<std::string> held_back(const std::vector<json::Value>& resources,
                                                 const std::set<std::string>& pins);

} // namespace corvane::trust
