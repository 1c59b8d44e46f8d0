#pragma once

// The harness's MCP servers: programs the account wants its engines to reach, started by the
// runner inside boxes and relayed to the engines.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "harness/error.hpp"
#include "harness/tools.hpp"
#include "text/words.hpp"
#include "json/json.hpp"

namespace corvane::harness {

// How a server is reached; the runner serves and starts only stdio servers.
enum class Transport : std::uint8_t {
  Stdio,  // "stdio"
  Remote, // "remote": every other text
};
inline constexpr text::Word<Transport> transport_words[] = {
    {"stdio", Transport::Stdio},
    {"remote", Transport::Remote},
};
constexpr text::Words<Transport> enum_words(Transport) noexcept {
  return {transport_words};
}

// The view of an "mcp-server" resource.
struct Mcp {
  std::string name;
  Transport transport = Transport::Stdio;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env; // ascending byte order of the names
  std::vector<std::string> reads;         // files the server's box may read
  std::vector<std::string> connects;      // socket files the server's box may connect to
  ToolPermissions tools;                  // flattened into the same object

  [[nodiscard]] static json::Result<Mcp> from_json(const json::Value& v);
  // Every member always written, "env" in key order, then the tool settings.
  [[nodiscard]] json::Ordered to_json() const;

  // The variables to set on the server's process, in ascending byte order of the names; fails
  // on the first name that is no variable name.
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, HarnessError>
  environment() const;

  friend bool operator==(const Mcp&, const Mcp&) = default;
};

} // namespace corvane::harness
