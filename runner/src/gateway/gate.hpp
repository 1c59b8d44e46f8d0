#pragma once

// The daemon's side of a served MCP server: how the gate reads each line the run's gateway
// sends before it passes it on, and the lines the gate writes itself. A process of the run's box
// can open the served connection too, so the gate passes only what a gateway sends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "guard/tools/tools.hpp"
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

// --- what the gate learns of the server's tools ----------------------------------------------

inline constexpr std::size_t learned_tools = 4096;
inline constexpr std::size_t asked_lists = 16;

// Appends the value's canonical text: no white space, object members in byte order of their
// keys at every depth, whole floating-point numbers below 10^21 as integers (3.0 gives "3").
void canonical(const json::Value& value, std::string& out);
// The definition of one listed tool, whose digest a pin keeps, when it has a name.
[[nodiscard]] std::optional<json::Value> definition_of(const json::Value& tool);
// The SHA-256 of the definition's canonical text, in lowercase hex.
[[nodiscard]] std::string digest_of(const json::Value& definition);
// The tool's annotation hints, with MCP's defaults for what is absent or not a boolean.
[[nodiscard]] guard::tools::Hints hints_of(const json::Value& tool);

// What a connection's listings say of one tool.
struct Defined {
  struct Unlisted {
    friend bool operator==(const Unlisted&, const Unlisted&) = default;
  };
  struct Digest {
    std::string hex;
    friend bool operator==(const Digest&, const Digest&) = default;
  };
  struct Varied {
    friend bool operator==(const Varied&, const Varied&) = default;
  };
  struct Unrecorded {
    friend bool operator==(const Unrecorded&, const Unrecorded&) = default;
  };
  std::variant<Unlisted, Digest, Varied, Unrecorded> state;
  friend bool operator==(const Defined&, const Defined&) = default;
};

class Definitions {
public:
  void listed(const std::string& tool, const std::string& digest);
  [[nodiscard]] Defined of(const std::string& tool) const;

private:
  std::map<std::string, Defined, std::less<>> tools_;
  bool full_ = false;
};

// What one gate connection has learned from the server's answers to the client's listings.
struct Seen {
  guard::tools::Sighted sighted;
  Definitions definitions;
  std::set<std::string> asked; // compact texts of the ids of listings not yet answered
  std::optional<std::string> version;

  // Notes a client "tools/list" request, so its answer teaches.
  void asked_to_list(const json::Value& message);
};

// Reads one server message: the tools an awaited listing names, with their combined hints.
[[nodiscard]] std::vector<std::pair<std::string, guard::tools::Hints>>
learn(const json::Value& message, Seen& seen);

} // namespace corvane::gateway::gate
