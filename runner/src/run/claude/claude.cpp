#include "run/claude/claude.hpp"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "detect/detect.hpp"
#include "package/package.hpp"
#include "run/claude/lines.hpp"
#include "run/claude/release.hpp"

namespace corvane::run::claude {

namespace {

Failure failed(Failure::Kind kind, std::string message) {
  return {kind, std::move(message)};
}

Failure packaging(const std::string& message) {
  return failed(Failure::Kind::Package, fmt::format("Corvane cannot guard this run: {}", message));
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value)
    return std::nullopt;
  return std::string(value);
}

} // namespace

boost::asio::awaitable<std::expected<void, Failure>> run(Seam& seam) {
  const auto& order = seam.order;
  auto program = detect::find(engine::Engine::ClaudeCode, seam.places);
  if (!program) {
    Failure failure = failed(Failure::Kind::Missing, "claude is not installed on this machine");
    co_return std::unexpected(std::move(failure));
  }
  auto release = co_await Release::read(seam.pool, *program);
  if (!release) {
    Failure failure = failed(
        Failure::Kind::Interrupted,
        fmt::format("the run was interrupted inside the runner: {}", release.error().message()));
    co_return std::unexpected(std::move(failure));
  }
  if (auto gate = Release::admitted(*release); !gate) {
    Failure failure = failed(Failure::Kind::TooOld, gate.error().message());
    co_return std::unexpected(std::move(failure));
  }

  auto hooks = package::guard_this_machine(seam.writes, seam.home, seam.places,
                                           engine::Engine::ClaudeCode, seam.grants);
  if (!hooks) {
    Failure failure = packaging(hooks.error().message());
    co_return std::unexpected(std::move(failure));
  }
  seam.lap("guard");
  if (auto problem = package::claude_hooks_reach(seam.home, hooks->path)) {
    Failure failure = failed(
        Failure::Kind::Unreachable,
        fmt::format("Corvane's Claude Code hooks would not reach this machine's runner ({}), so "
                    "its laws would not run: open Corvane again and start the run again",
                    *problem));
    co_return std::unexpected(std::move(failure));
  }
  seam.lap("hooks reach");

  auto continuation = seam.continuation();
  if (!continuation) {
    Failure failure = std::move(continuation.error());
    co_return std::unexpected(std::move(failure));
  }
  const auto session_arg = native_for(*continuation);
  if (auto widens = settings_that_widen(seam.places, seam.home)) {
    Failure failure =
        failed(Failure::Kind::Unboxable,
               fmt::format("Corvane starts no run where the CLI cannot box its own tools, and {}",
                           *widens));
    co_return std::unexpected(std::move(failure));
  }
  auto session = seam.session_home(*continuation);
  if (!session) {
    Failure failure = std::move(session.error());
    co_return std::unexpected(std::move(failure));
  }
  auto kept = co_await seam.images(*session);
  if (!kept) {
    Failure failure = std::move(kept.error());
    co_return std::unexpected(std::move(failure));
  }
  std::vector<Picture> pictures;
  for (const auto& [media, bytes] : *kept)
    pictures.push_back({media, bytes});

  const Gathered gathered{order,    seam.places,      seam.home,
                          *session, *hooks,           session_arg,
                          pictures, variable("PATH"), variable("ANTHROPIC_BASE_URL")};
  auto refused = [](const LaunchError& error) {
    switch (error.kind) {
    case LaunchError::Kind::Sandbox:
      return failed(Failure::Kind::Sandbox, error.message());
    case LaunchError::Kind::Package:
      return packaging(error.message());
    case LaunchError::Kind::Unboxable:
      break;
    }
    return failed(
        Failure::Kind::Unboxable,
        fmt::format("Corvane starts no run where the CLI cannot box its own tools, and {}",
                    error.message()));
  };
  auto launch = launch_of(gathered);
  if (!launch) {
    Failure failure = refused(launch.error());
    co_return std::unexpected(std::move(failure));
  }
  seam.lap("policy");
  auto variables = variables_of(gathered);
  if (!variables) {
    Failure failure = refused(variables.error());
    co_return std::unexpected(std::move(failure));
  }

  auto command = seam.sandbox.command(launch->policy, program->string(), std::move(launch->args),
                                      std::move(*variables));
  if (!command) {
    Failure failure = failed(Failure::Kind::Sandbox, command.error().message());
    co_return std::unexpected(std::move(failure));
  }
  seam.lap("box wrap");
  command->command().current_dir(order.folder);

  Lines lines;
  Drive drive{std::move(launch->input), "claude", stream::acts, stream::session_began,
              [&](const json::Value& line) {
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
  seam.linked_back(*session);
  if (!exited) {
    Failure failure = std::move(exited.error());
    co_return std::unexpected(std::move(failure));
  }
  auto closing = lines.finish(exited->success, exited->stopped);
  for (auto& e : closing)
    seam.event(seam.explaining(*exited, std::move(e)));
  co_return std::expected<void, Failure>{};
}

} // namespace corvane::run::claude
