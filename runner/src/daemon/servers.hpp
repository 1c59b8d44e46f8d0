#pragma once

// The MCP servers the daemon starts for the runs it drives: which servers a gateway may offer,
// the start of one in a box of its own on a "serve" request, the relay of its lines through the
// gate, and the gate's admission of every tool call: the approval still holds, the tool's
// setting, its definition against its pin, and the Inbox where a person decides.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "gateway/guard.hpp"
#include "harness/mcp.hpp"
#include "local/local.hpp"
#include "local/protocol.hpp"
#include "process/linux.hpp"
#include "process/owned.hpp"
#include "trust/grants.hpp"

namespace corvane::daemon {
class Daemon;
}

namespace corvane::daemon::servers {

namespace asio = boost::asio;

// The most servers started for runs at once.
inline constexpr std::size_t server_permits = 32;

inline constexpr std::string_view not_driven =
    "only the gateway of a run Corvane drives asks it to start a server";

using Ancestry = std::span<const process::Ancestor>;

// The approved stdio servers of the laws in force, each with its ceilings, in harness order.
[[nodiscard]] std::vector<trust::grants::Served> offered(const Daemon& daemon);

// The caller's session when it is a run the daemon drives.
[[nodiscard]] std::optional<std::string> driving(Daemon& daemon, Ancestry ancestry);

// The answer to "servers": every caller gets the list, and "boxed" says whether it is driven.
[[nodiscard]] local::protocol::ServersAnswer servers(Daemon& daemon, Ancestry ancestry);

// The requested server's entry, the driven session and its folder, or the refusal.
struct Serving {
  harness::Mcp server;
  std::string session;
  std::filesystem::path folder;
};
[[nodiscard]] std::expected<Serving, std::string> serving(Daemon& daemon, const std::string& name,
                                                          Ancestry ancestry);

// The server started in a box of its own in `folder`, killed when dropped; or the refusal.
[[nodiscard]] asio::awaitable<std::expected<process::Owned, std::string>>
started(Daemon& daemon, const harness::Mcp& server, std::filesystem::path folder);

// Answers one "serve" request: a refusal, or the relay started on a task of its own, which
// writes the "served" line itself.
[[nodiscard]] asio::awaitable<std::expected<void, local::LocalError>>
serve(std::shared_ptr<Daemon> daemon, local::Connection connection,
      local::protocol::ServeRequest request, Ancestry ancestry);

// The daemon's admission for one server of one run.
class Gate final : public gateway::gate::Admit {
public:
  Gate(std::string session, harness::Mcp server, std::shared_ptr<Daemon> daemon)
      : session_(std::move(session)), server_(std::move(server)), daemon_(std::move(daemon)) {}

  [[nodiscard]] asio::awaitable<std::optional<std::string>>
  admit(gateway::gate::HeldCall call) override;
  void saw(std::span<const std::pair<std::string, guard::tools::Hints>> tools) override;
  // Asks the person in the Inbox; nothing when they let the call go.
  [[nodiscard]] asio::awaitable<std::optional<std::string>>
  asked(const std::string& tool, json::Value arguments, std::string reason);

private:
  std::string session_;
  harness::Mcp server_;
  std::shared_ptr<Daemon> daemon_;
};

} // namespace corvane::daemon::servers
