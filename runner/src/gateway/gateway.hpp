#pragma once

// The MCP server each engine session starts as `corvane mcp`: the cloud's tools, carried out by
// the daemon, and the harness's MCP servers relayed under `<server>__<tool>`, each call judged
// by its server's settings and its approval on this machine.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/capabilities.hpp"
#include "engine/engine.hpp"
#include "gateway/gate.hpp"
#include "gateway/pins.hpp"
#include "guard/tools/tools.hpp"
#include "harness/mcp.hpp"
#include "home/home.hpp"
#include "places/places.hpp"
#include "sandbox/sandbox.hpp"
#include "trust/grants.hpp"
#include "json/json.hpp"

namespace corvane::gateway {

// Joins a relayed server's name and its tool's name in the engine's tool names.
inline constexpr std::string_view separator = "__";

inline constexpr std::string_view server_version = CORVANE_VERSION;

class GatewayError {
public:
  enum class Kind {
    Runtime,     // the system's text
    Stdio,       // why the engine's side failed
    Stopped,     // the task's failure
    NotRunning,  // a local error's text
    Lost,        // the blocking job's failure
    Start,       // the system's text
    Sandbox,     // the box error's own text
    Handshake,   // the MCP failure
    ListTimeout, //
    List,        // the MCP failure
  };

  GatewayError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

private:
  Kind kind_;
  std::string detail_;
};

// The four cloud tools with the concept each stands for, in catalog order.
[[nodiscard]] std::vector<std::pair<engine::capabilities::Concept, json::Value>> cloud_catalog();
// The cloud tools the engine reaches through Corvane.
[[nodiscard]] std::vector<json::Value> cloud_tools(engine::Engine engine);

struct Route {
  struct Cloud {
    std::string name;
    friend bool operator==(const Cloud&, const Cloud&) = default;
  };
  struct Relayed {
    std::string server;
    std::string tool;
    friend bool operator==(const Relayed&, const Relayed&) = default;
  };
  struct Nowhere {
    friend bool operator==(const Nowhere&, const Nowhere&) = default;
  };
  std::variant<Cloud, Relayed, Nowhere> to;
  friend bool operator==(const Route&, const Route&) = default;
};

// Where a called name goes. A server name ending in "_" is refused at start, so the first "__"
// always ends the server's name.
[[nodiscard]] Route route(std::string_view name, engine::Engine engine);

// Whether the daemon asks the user before it carries out a cloud tool of this name.
[[nodiscard]] bool asks_first(std::string_view name);

inline constexpr std::string_view not_a_tool_result =
    "The Corvane cloud sent a result that is not a tool result.";

// The daemon's "result" as an MCP tool result; anything else is an error result that says so.
[[nodiscard]] json::Value as_result(const json::Value& result);
// The error result of one sentence.
[[nodiscard]] json::Value failure(std::string_view text);

// What one running relayed server offers.
struct Offer {
  std::vector<json::Value> tools; // as the server listed them at its start
  trust::grants::Served served;
  bool gated = false; // served through the daemon, whose gate asks where the settings say Ask
  // The definitions of the tools as listed: an ungated server's tools are held to their pins
  // here, as the daemon's gate holds a gated one's.
  gate::Definitions definitions = {};

  [[nodiscard]] guard::tools::Hints hints(std::string_view tool) const;
  // Why a call of the tool is not made, or nothing when it may go ahead.
  [[nodiscard]] std::optional<std::string> refusal(std::string_view tool) const;
  // The tools the engine is shown, each under `<server>__<tool>`, leaving out those that are Off.
  // An ungated server's tool whose definition changed since it last ran is left out too.
  [[nodiscard]] std::vector<json::Value> listed(std::string_view server,
                                                const gate::Pins* pins = nullptr) const;
};

// The server's own setting for the tool when its settings list it, else Ask: an Off that is not
// the server's own comes from the ceilings of its approval.
[[nodiscard]] harness::Permission own_setting(const harness::ToolPermissions& settings,
                                              std::string_view tool);

// Whether two entries run the same program the same way; tool settings are not compared.
[[nodiscard]] bool runs_the_same(const harness::Mcp& a, const harness::Mcp& b);

// Serves one engine session on standard input and output until the engine closes it.
[[nodiscard]] std::expected<void, GatewayError>
serve(const home::Home& home, const places::Places& places, engine::Engine engine);
// The same on the given descriptors, which it takes over, boxing relayed servers with
// `launcher` in place of the machine's own box launcher when one is given.
[[nodiscard]] std::expected<void, GatewayError>
serve_on(const home::Home& home, const places::Places& places, engine::Engine engine, int in,
         int out, std::shared_ptr<const sandbox::Sandbox> launcher = nullptr);

} // namespace corvane::gateway
