#pragma once

// One turn with Codex: the project layers approved, the runner's hooks packaged and trusted by
// Codex, the session home and the prompt's images laid out, Codex started in a box under the
// runner's profile and its stream read into session events until it exits.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "package/codex.hpp"
#include "run/adapter.hpp"
#include "run/child.hpp"
#include "run/codex/seal.hpp"
#include "run/error.hpp"
#include "run/images.hpp"
#include "run/loads.hpp"
#include "trust/grants.hpp"

namespace corvane::run::codex {

// Runs the turn; success, or the error that ended it.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RunError>>
run(Turn& turn, images::Seams seams = images::Seams::system());

// Every Codex project layer around the folder is approved on this machine. Blocks.
[[nodiscard]] std::expected<void, RunError> layers_approved(const trust::grants::Grants& grants,
                                                            const std::filesystem::path& folder,
                                                            const places::Places& places);
// `layers_approved` on the blocking pool, with copies of what it reads.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RunError>> approved_now(Turn& turn);

// What Codex loads, recalled by its seal or asked of Codex and remembered. Blocks.
[[nodiscard]] package::codex::Loaded learned(const std::filesystem::path& program,
                                             const places::Places& places, const home::Home& home,
                                             Loads& loads);

// The "loaded" note every turn reports.
[[nodiscard]] event::Event loaded_note(const package::codex::Loaded& loaded);

// Whether a thread id may stand as the engine session id: 1 to 128 letters, digits, "-" and
// "_", not beginning with "-".
[[nodiscard]] bool usable_thread(std::string_view id) noexcept;

// The line handler's state: the turn's outlet, and whether a status event went out.
class Reading {
public:
  Reading(Outlet& outlet, std::string session) : outlet_(outlet), session_(std::move(session)) {}
  void operator()(const json::Value& line);
  [[nodiscard]] bool status_seen() const noexcept { return status_seen_; }

private:
  Outlet& outlet_;
  std::string session_;
  bool status_seen_ = false;
};

// The status the runner adds after Codex exited: always after a stop, else only when Codex
// sent none of its own.
[[nodiscard]] std::optional<event::Event> closing(const child::Exit& exit, bool status_seen);

} // namespace corvane::run::codex
