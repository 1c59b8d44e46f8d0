/*
 * Hosts the daemon for the desktop app, unpairs the machine and writes log lines, resolving the
 * default home afresh for each request. Hosting goes from the home through the command link, the
 * home's `ensure`, the places and the boundary to a daemon that blocks the caller until it stops.
 * A failure on the way becomes an AppHostError, which keeps a kind and a detail and builds its
 * text when asked, so the caller and the log get the same words.
 */
#include "app/app.hpp"

#include <csignal>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "command/command.hpp"
#include "daemon/waiting.hpp"
#include "pair/unpair.hpp"
#include "places/places.hpp"
#include "process/runtime.hpp"
#include "sandbox/reach.hpp"

namespace corvane::app {

namespace {

std::string no_home_text(std::string variable) {
  return home::HomeError::no_user_home(std::move(variable)).message();
}

std::expected<void, AppHostError> hosted() {
  auto home = home::Home::resolve(std::nullopt);
  if (!home)
    return std::unexpected(AppHostError::of(home.error()));
  // The engines' hooks find the runner through the command link; a runner they cannot find
  // still serves the app, so the failure is only told.
  std::optional<std::string> unlinked;
  // Only the link may fail without consequence. Missing places are logged here too, but the second
  // resolve below, once the home is ensured, returns them as the failure.
  if (auto places = places::Places::resolve(); !places)
    unlinked = no_home_text(places.error().variable);
  else if (auto program = command::hook_program(*home, *places); !program)
    unlinked = program.error().message();
  if (unlinked)
    home->log(fmt::format("the corvane command was not linked: {}", *unlinked));
  if (auto ensured = home->ensure(); !ensured)
    return std::unexpected(AppHostError::of(ensured.error()));
  auto places = places::Places::resolve();
  if (!places)
    return std::unexpected(AppHostError::no_home(places.error().variable));
  auto boundary = daemon::boundary::Boundary::for_the_app(*home);
  // A caller that hangs up early must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  // The callback moves the places and the boundary out of this frame into the serving, so it can
  // run only once.
  return daemon::start<AppHostError>(
      *home,
      [&](daemon::Runtime& runtime,
          home::Credential credential) -> std::expected<void, AppHostError> {
        // No health endpoint, no drain on an interrupt, no start-up line and no service
        // manager: the app owns this process and ends it by closing its input.
        daemon::Serving serving{*home,
                                std::move(*places),
                                std::move(credential),
                                std::move(boundary),
                                std::nullopt,
                                false,
                                {},
                                nullptr,
                                sandbox::packaged_program};
        auto served = runtime.block_on(daemon::serve(std::move(serving), runtime));
        if (!served)
          return std::unexpected(AppHostError(served.error()));
        return {};
      });
}

} // namespace

AppHostError::AppHostError(const daemon::DaemonError& error)
    : kind_(kind_of(error)), detail_(error.message()) {}

// A kind added to DaemonError without a case here would leave the switch as Sandbox does, and be
// reported as a sandbox failure.
AppHostError::Kind AppHostError::kind_of(const daemon::DaemonError& error) {
  switch (error.kind()) {
  case daemon::DaemonError::Kind::Home:
    return Kind::Home;
  case daemon::DaemonError::Kind::Local:
    return Kind::Local;
  case daemon::DaemonError::Kind::Sandbox:
    break;
  }
  return Kind::Sandbox;
}

// For NoHome the detail is just the variable's name and for Runtime the bare system text, so both
// are worded here; the other kinds already carry their finished text.
std::string AppHostError::message() const {
  switch (kind_) {
  case Kind::NoHome:
    return no_home_text(detail_);
  case Kind::Runtime:
    return fmt::format("the runner could not start its runtime: {}", detail_);
  case Kind::Home:
  case Kind::Local:
  case Kind::Sandbox:
    break;
  }
  return detail_;
}

std::expected<void, AppHostError> host_for_the_desktop() {
  auto done = hosted();
  // `log` resolves the home again. If the home itself was the failure, the line is dropped and the
  // returned error is the only report.
  if (!done)
    log(fmt::format("the app hosts no runner: {}", done.error().message()));
  return done;
}

std::expected<std::string, std::string> remove_this_machine() {
  auto home = home::Home::resolve(std::nullopt);
  if (!home)
    return std::unexpected(home.error().message());
  auto places = places::Places::resolve();
  if (!places)
    return std::unexpected(no_home_text(places.error().variable));
  // The result is nested: the outer expected fails when the work could not be run, the inner one
  // when the unpairing failed. Both must be checked before the report is read.
  auto unpaired = process::on_runtime([&](boost::asio::any_io_executor blocking) {
    return pair::unpair(*home, *places, std::move(blocking));
  });
  if (!unpaired)
    return std::unexpected(unpaired.error().message());
  if (!*unpaired)
    return std::unexpected(unpaired->error().message());
  return (*unpaired)->text();
}

void log(std::string_view message) {
  if (auto home = home::Home::resolve(std::nullopt))
    home->log(message);
}

} // namespace corvane::app
