#pragma once

// The daemon's side of a served MCP server: how the gate reads each line the run's gateway
// sends before it passes it on, and the lines the gate writes itself. A process of the run's box
// can open the served connection too, so the gate passes only what a gateway sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"

namespace corvane::gateway::gate {

// The lines a gate holds per connection and the calls it lets wait.
inline constexpr std::size_t queued_lines = 64;
inline constexpr std::size_t held_calls = 16;

inline constexpr std::string_view too_many_held =
    "Corvane already holds the most tool calls it lets wait at once, so this one was not called.";
inline constexpr std::string_view waiting_message = "Waiting for your answer in Corvane";
inline constexpr std::string_view nameless_call = "A tool call names the tool it calls";

// One client message, as the gate reads it.
struct Line {
  struct Passed {
    friend bool operator==(const Passed&, const Passed&) = default;
  };
  struct Dropped {
    friend bool operator==(const Dropped&, const Dropped&) = default;
  };
  struct Call {
    json::Value id;
    std::string name;
    json::Value arguments;
    std::optional<json::Value> progress;
    bool typed = false;
    friend bool operator==(const Call&, const Call&) = default;
  };
  struct Malformed {
    json::Value id;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  struct Cancelled {
    json::Value request;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  // A request of a method no gateway sends: answered "method not found", never passed on.
  struct Unsent {
    json::Value id;
    std::string method;
    friend bool operator==(const Unsent&, const Unsent&) = default;
  };
  std::variant<Passed, Dropped, Call, Malformed, Cancelled, Unsent> kind;
  friend bool operator==(const Line&, const Line&) = default;
};

// Classifies one parsed client message; `version` is the connection's negotiated version.
[[nodiscard]] Line read_line(const json::Value& message, std::optional<std::string_view> version);

// The message's compact JSON, members in sorted order, and one newline.
[[nodiscard]] std::string line_of(const json::Value& message);

// The gate's own lines.
[[nodiscard]] std::string refusal(const json::Value& id, std::string_view text, bool typed);
[[nodiscard]] std::string malformed(const json::Value& id);
[[nodiscard]] std::string progressed(const json::Value& token, std::uint64_t count);
[[nodiscard]] std::string unsent(const json::Value& id, std::string_view method);

} // namespace corvane::gateway::gate
