/*
 * Takes one Claude Code turn from finding the program to its closing events, as a coroutine in
 * which a failed check returns its error before later steps run. `run` reaches the turn through
 * the callbacks of its seam, gathers what the launch needs into one value, and passes the boxed
 * command with a line handler to the drive. The handler feeds output lines to a `Lines` object
 * kept in the coroutine's frame, whose state then yields the closing events. `seam_of` builds
 * those callbacks over a live turn, which has to outlive the seam.
 */
#include "run/claude/claude.hpp"

#include <utility>

#include <fmt/format.h>

#include "detect/detect.hpp"
#include "package/package.hpp"
#include "places/places.hpp"
#include "run/claude/lines.hpp"
#include "run/claude/release.hpp"
#include "sandbox/policy/programs.hpp"

namespace corvane::run::claude {

// The order of the checks matters: nothing is packaged for an engine that is missing or too old,
// and no session home is asked for until the hooks reach and the settings pass. An engine that
// starts and then fails or is stopped still ends this coroutine with a value, since its outcome is
// told by the closing events; an error means the turn could not be launched or driven.
boost::asio::awaitable<std::expected<void, RunError>> run(Seam& seam) {
  const auto& order = seam.order;
  constexpr auto engine = engine::Engine::ClaudeCode;
  auto program = detect::find(engine, seam.places);
  if (!program) {
    RunError error = RunError::missing(engine);
    co_return std::unexpected(std::move(error));
  }
  // A release that cannot be read ends the turn as interrupted, while one that is read but refused
  // below is reported with the found and the required version.
  auto release = co_await Release::read(seam.pool, *program);
  if (!release) {
    RunError error = RunError::interrupted(release.error().message());
    co_return std::unexpected(std::move(error));
  }
  if (auto gate = Release::admitted(*release); !gate) {
    RunError error = RunError::too_old(gate.error().found, gate.error().required);
    co_return std::unexpected(std::move(error));
  }

  auto hooks =
      package::guard_this_machine(seam.writes, seam.home, seam.places, engine, seam.grants);
  if (!hooks) {
    RunError error = RunError::package(hooks.error().message());
    co_return std::unexpected(std::move(error));
  }
  seam.lap(timing::Step::Guard);
  // Here a value is the problem, the reverse of the `expected` results around it. It needs the
  // path that packaging has just returned, so it cannot move above that step.
  if (auto problem = package::claude_hooks_reach(seam.home, hooks->path)) {
    RunError error = RunError::unreachable(*problem);
    co_return std::unexpected(std::move(error));
  }
  seam.lap(timing::Step::HooksReach);

  auto continuation = seam.continuation();
  if (!continuation) {
    RunError error = std::move(continuation.error());
    co_return std::unexpected(std::move(error));
  }
  // Called once and kept: for a new session it makes a fresh id, so a second call would name a
  // different session.
  const auto session_arg = native_for(*continuation);
  if (auto widens = settings_that_widen(seam.places, seam.home)) {
    RunError error = RunError::unboxable(*widens);
    co_return std::unexpected(std::move(error));
  }
  auto session = seam.session_home(*continuation);
  if (!session) {
    RunError error = std::move(session.error());
    co_return std::unexpected(std::move(error));
  }
  auto kept = co_await seam.images(*session);
  if (!kept) {
    RunError error = std::move(kept.error());
    co_return std::unexpected(std::move(error));
  }
  std::vector<Picture> pictures;
  for (const auto& [media, bytes] : *kept)
    pictures.push_back({media, bytes});

  // The base URL is read here and passed on, so the policy is built from this value and not from a
  // later look at the environment.
  const Gathered gathered{order,
                          seam.places,
                          seam.home,
                          *session,
                          *hooks,
                          session_arg,
                          pictures,
                          places::variable("PATH"),
                          places::variable("ANTHROPIC_BASE_URL")};
  // Keeps the kind of a launch error when it becomes a run error; `Unboxable` leaves the switch
  // for the return below it.
  auto refused = [](const LaunchError& error) {
    switch (error.kind) {
    case LaunchError::Kind::Sandbox:
      return RunError::sandbox(error.message());
    case LaunchError::Kind::Package:
      return RunError::package(error.message());
    case LaunchError::Kind::Unboxable:
      break;
    }
    return RunError::unboxable(error.message());
  };
  auto launch = launch_of(gathered);
  if (!launch) {
    RunError error = refused(launch.error());
    co_return std::unexpected(std::move(error));
  }
  seam.lap(timing::Step::Policy);
  auto variables = variables_of(gathered);
  if (!variables) {
    RunError error = refused(variables.error());
    co_return std::unexpected(std::move(error));
  }

  // Claude Code runs from the file its program resolves to, wherever it is installed, and its
  // box shows that file with its package (and the node that runs a script) read-only.
  launch->policy.work = seam.work;
  auto start = sandbox::policy::started(*program, places::variable("PATH"));
  auto policy =
      sandbox::Policy::showing(std::move(launch->policy), start.shown, seam.places, seam.home);
  // The leading words go in front of the engine's own arguments, so `-p` comes after them and is
  // read by Claude Code, not by the program that starts it.
  launch->args.insert(launch->args.begin(), start.leading.begin(), start.leading.end());
  // The policy and arguments have been moved out of `launch` by now, but its input is still whole
  // and is moved into the drive further down.
  auto command = seam.sandbox.command(policy, start.program.string(), std::move(launch->args),
                                      std::move(*variables));
  if (!command) {
    RunError error = RunError::sandbox(command.error().message());
    co_return std::unexpected(std::move(error));
  }
  seam.lap(timing::Step::BoxWrap);
  command->command().current_dir(order.folder);

  Lines lines;
  // The handler borrows `lines` and `seam` by reference. That holds because the drive is awaited
  // in this same frame, which keeps both alive until the last line is handled.
  Drive drive{std::move(launch->input), "claude", stream::acts, stream::session_began,
              [&](const json::Value& line) {
                // One line may yield several reports at once, so the four checks are independent
                // and not alternatives.
                auto reports = lines.take(line);
                if (reports.delta)
                  seam.delta(std::move(*reports.delta));
                if (reports.windows)
                  seam.rated(seam.places.claude, std::move(*reports.windows));
                for (auto& e : reports.events)
                  seam.event(std::move(e));
                if (reports.native)
                  seam.native(std::move(*reports.native));
              }};
  auto exited = co_await seam.drive(std::move(*command), std::move(drive));
  // Done before the result is looked at, so it also happens when the drive failed.
  seam.linked_back(*session);
  if (!exited) {
    RunError error = std::move(exited.error());
    co_return std::unexpected(std::move(error));
  }
  auto closing = lines.finish(exited->success, exited->stopped);
  for (auto& e : closing)
    seam.event(exited->explaining(std::move(e)));
  co_return std::expected<void, RunError>{};
}

// The reference members have to be bound when the seam is made, so the aggregate is filled by
// position: seven parts of the turn, then ten empty callbacks assigned below. A member added to
// `Seam` among these shifts the list. `turn.sandbox` must hold a sandbox, as it is dereferenced
// here.
Seam seam_of(Turn& turn, const images::Seams& images) {
  constexpr auto engine = engine::Engine::ClaudeCode;
  // The callbacks capture this reference, which is bound to the string inside the turn, so it
  // stays valid after this function returns.
  const std::string& session = turn.order.session_id;
  Seam seam{turn.order, turn.home, turn.places, turn.grants, turn.writes, *turn.sandbox,
            turn.pool,  {},        {},          {},          {},          {},
            {},         {},        {},          {},          {}};
  seam.work = turn.work;
  seam.lap = [&turn](timing::Step step) { turn.timing.lap(step); };
  seam.continuation = [&turn] { return turn.continuation(engine); };
  seam.session_home = [&turn](const Continuation& continuation) {
    return turn.session_home(engine, continuation);
  };
  seam.linked_back = [&turn](const sandbox::session::SessionHome& home) { turn.linked_back(home); };
  // A lambda coroutine reads its captures from the closure, not from its own frame, so the seam
  // holding this callback must stay in place until the fetch completes.
  seam.images = [&turn, images](const sandbox::session::SessionHome& home)
      -> boost::asio::awaitable<
          std::expected<std::vector<std::pair<std::string, std::string>>, RunError>> {
    auto origin = turn.home.image_origin();
    auto kept = co_await images::fetched(std::move(origin), turn.order.images, home, images);
    if (!kept) {
      RunError error = RunError::image(kept.error().message());
      co_return std::unexpected(std::move(error));
    }
    std::vector<std::pair<std::string, std::string>> pictures;
    for (auto& image : *kept)
      pictures.emplace_back(std::string(images::mime_name(image.media)), std::move(image.bytes));
    co_return pictures;
  };
  seam.drive =
      [&turn](process::AsyncCommand command,
              Drive drive) -> boost::asio::awaitable<std::expected<child::Exit, RunError>> {
    // The plan lives in this frame and `child::drive` takes it by reference. Awaiting here keeps
    // it alive for the whole drive; returning the inner awaitable directly would leave that
    // reference dangling.
    auto plan = turn.plan_of(drive.program, std::move(drive.input), std::move(drive.acts),
                             std::move(drive.began));
    co_return co_await child::drive(std::move(command), plan, std::move(drive.handler));
  };
  seam.event = [&turn, &session](event::Event made) {
    turn.outlet.event(session, std::move(made));
  };
  seam.delta = [&turn, &session](event::Delta delta) {
    turn.outlet.delta(session, std::move(delta));
  };
  seam.native = [&turn, &session](std::string native) {
    turn.outlet.native(session, engine, native);
  };
  seam.rated = [&turn](const places::Path& folder, cloud::protocol::Windows windows) {
    turn.outlet.rated(folder, std::move(windows));
  };
  return seam;
}

} // namespace corvane::run::claude
