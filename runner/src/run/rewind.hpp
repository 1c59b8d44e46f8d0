#pragma once

// The rewind order: restore a session's folder to a turn's checkpoint, rewind its carried
// conversation, or have the engine summarise it, then report to the cloud. What it needs of
// the daemon comes through the seams of its context, so this module includes no daemon.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/protocol.hpp"
#include "engine/engine.hpp"
#include "event/event.hpp"

namespace corvane::home {
class Home;
}
namespace corvane::places {
struct Places;
}

namespace corvane::run {

class Runs;

// The hidden summary turn's order, as the turn runner would admit and run it.
struct SummaryOrder {
  std::string session_id;
  engine::Engine engine = engine::Engine::ClaudeCode;
  std::filesystem::path folder;
  std::string prompt;
  std::string native_id;
};

struct RewindContext {
  const home::Home& home;
  const places::Places& places;
  Runs& runs;
  boost::asio::any_io_executor pool; // the blocking pool
  // The engine's own session id the daemon's sessions know, read once at the start.
  std::function<std::optional<std::string>(std::string_view session)> native_of;
  // The grants in force when asked: the canonical folder when a registered root holds it.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> rooted;
  // The daemon's outlet: checkpoint events over the link, others through the mirror.
  std::function<void(const std::string& session, event::Event event)> outlet;
  // Whether the box launcher can run a box now; its refusal's text otherwise.
  std::function<std::expected<void, std::string>()> sandbox_ready;
  // Admits and runs the hidden, quiet summary turn; gives the recording's answer (none when
  // the engine said nothing) or the failure's text.
  std::function<boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>(
      SummaryOrder)>
      summary_turn;
};

// The failure of the summary turn while this runner runs no engine turns.
inline constexpr std::string_view no_engine_turns = "this runner runs no engine turns yet";

// Runs one rewind order to its end; nobody waits for it.
[[nodiscard]] boost::asio::awaitable<void> rewind(RewindContext context,
                                                  cloud::protocol::RewindOrder order);

// "Summarise, for your own later use, …" with the message's first 400 bytes.
[[nodiscard]] std::string summary_prompt(std::string_view message);

} // namespace corvane::run
