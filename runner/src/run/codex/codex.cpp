// GCC 12 misreads how Asio allocates coroutine frames (-Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "run/codex/codex.hpp"

#include <fmt/format.h>

#include "detect/detect.hpp"
#include "package/package.hpp"
#include "process/pool.hpp"
#include "run/codex/line.hpp"
#include "run/codex/stream.hpp"
#include "sandbox/policy/names.hpp"
#include "sandbox/policy/policy.hpp"
#include "text/text.hpp"
#include "trust/layer.hpp"

namespace corvane::run::codex {

namespace {

using Kind = RunError::Kind;
constexpr auto engine_codex = engine::Engine::Codex;

} // namespace

RunError missing() {
  return {Kind::Missing, fmt::format("{} is not installed on this machine", "codex")};
}

RunError untrusted() {
  return {Kind::Untrusted,
          "Corvane's Codex hooks are not trusted yet, so its laws would not run: trust them once "
          "in Codex (`/hooks`) and start the run again"};
}

RunError interrupted(std::string_view why) {
  return {Kind::Interrupted, fmt::format("the run was interrupted inside the runner: {}", why)};
}

RunError guard_failed(std::string_view why) {
  return {Kind::Package, fmt::format("Corvane cannot guard this run: {}", why)};
}

std::expected<void, RunError> layers_approved(const trust::grants::Grants& grants,
                                              const std::filesystem::path& folder,
                                              const places::Places& places) {
  auto layers = trust::layer::around(folder, places);
  if (!layers)
    return std::unexpected(RunError(Kind::Layer, layers.error().message()));
  for (const auto& layer : *layers) {
    if (grants.admits(trust::Executable(layer)))
      continue;
    return std::unexpected(RunError(
        Kind::Unapproved,
        fmt::format("the Codex project layer {0} is not approved on this machine: read it, then "
                    "run `corvane approve --layer {0}` in your own terminal",
                    layer.folder.string())));
  }
  return {};
}

boost::asio::awaitable<std::expected<void, RunError>> approved_now(seam::Turn& turn) {
  // GCC 12 destroys a temporary inside a co_await expression twice: each job is named first.
  auto job = [grants = turn.grants, folder = turn.order.folder, places = turn.places] {
    return layers_approved(grants, folder, places);
  };
  auto checked = co_await process::on_pool(turn.blocking, std::move(job));
  if (!checked)
    co_return std::unexpected(interrupted(checked.error().message()));
  co_return std::move(*checked);
}

package::codex::Loaded learned(const std::filesystem::path& program, const places::Places& places,
                               const home::Home& home, Loads& loads) {
  auto sealed = seal(program, places, home.path());
  if (auto known = loads.recalled(sealed))
    return std::move(*known);
  auto asked = package::codex::loaded(places, home.path());
  loads.remember(sealed, asked);
  return asked;
}

event::Event loaded_note(const package::codex::Loaded& loaded) {
  auto note = event::Event::make(event::Kind::Note, engine_codex, event::Source::Stream)
                  .with_text("loaded");
  try {
    note.loaded = loaded.to_json();
  } catch (const std::exception&) {
    note.loaded = json::Value();
  }
  return note;
}

bool usable_thread(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128 || id.front() == '-')
    return false;
  for (char c : id) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '-' && c != '_')
      return false;
  }
  return true;
}

void Reading::operator()(const json::Value& line) {
  if (auto thread = stream::thread_started(line); thread && usable_thread(*thread))
    outlet_.native(session_, engine_codex, std::move(*thread));
  for (auto& made : stream::events(line)) {
    if (made.kind == event::Kind::Status)
      status_seen_ = true;
    outlet_.event(session_, std::move(made));
  }
}

std::optional<event::Event> closing(const seam::Exit& exit, bool status_seen) {
  if (!exit.stopped && status_seen)
    return std::nullopt;
  auto status = exit.stopped   ? event::Status::Stopped
                : exit.success ? event::Status::Done
                               : event::Status::Failed;
  return seam::explaining(exit,
                          event::Event::status_event(engine_codex, event::Source::Stream, status));
}

event::Event seam::explaining(const Exit& exit, event::Event event) {
  auto tail = text::trimmed(exit.tail);
  if (!event.text && event.status == event::Status::Failed && !tail.empty())
    event.text = fmt::format("the engine stopped with an error: {}", tail);
  return event;
}

boost::asio::awaitable<std::expected<void, RunError>> run(seam::Turn& turn, images::Seams seams) {
  const auto& order = turn.order;
  if (auto approved = co_await approved_now(turn); !approved)
    co_return std::unexpected(approved.error());
  turn.lap("layers");

  auto program = detect::find(engine_codex, turn.places);
  if (!program)
    co_return std::unexpected(missing());
  auto continuation = turn.continuation(engine_codex);
  if (!continuation)
    co_return std::unexpected(continuation.error());

  auto hooks =
      package::guard_this_machine(turn.writes, turn.home, turn.places, engine_codex, turn.grants);
  if (!hooks)
    co_return std::unexpected(guard_failed(hooks.error().message()));
  turn.lap("guard");

  auto learn = [program = *program, places = turn.places, &home = turn.home, &loads = turn.loads] {
    return learned(program, places, home, loads);
  };
  auto record = co_await process::on_pool(turn.blocking, std::move(learn));
  if (!record)
    co_return std::unexpected(interrupted(record.error().message()));
  turn.outlet.event(order.session_id, loaded_note(*record));
  if (!record->hooks_trusted)
    co_return std::unexpected(untrusted());
  turn.lap("hooks reach");

  if (auto approved = co_await approved_now(turn); !approved)
    co_return std::unexpected(approved.error());
  turn.lap("layers");

  auto session = turn.session_home(engine_codex, *continuation);
  if (!session)
    co_return std::unexpected(session.error());

  auto origin = turn.home.image_origin();
  auto kept = co_await images::fetched(std::move(origin), order.images, *session, std::move(seams));
  if (!kept)
    co_return std::unexpected(RunError(Kind::Image, kept.error().message()));

  sandbox::policy::SessionPlaces places_of_session{
      engine_codex, {session->home, session->own}, session->writable};
  auto policy = sandbox::Policy::for_run(engine_codex, order.folder, turn.places, turn.home,
                                         &places_of_session);
  if (!policy)
    co_return std::unexpected(RunError(Kind::Sandbox, policy.error().message()));
  if (order.permission_mode == cloud::protocol::RunPermission::Plan)
    *policy =
        sandbox::Policy::reading_only(std::move(*policy), order.folder, turn.places, turn.home);
  if (!kept->empty())
    *policy = sandbox::Policy::reading_only(std::move(*policy), session->own / "images",
                                            turn.places, turn.home);

  auto overrides = driven(turn.places, turn.home, *session, record->trusted_hooks);
  if (auto search = web_search(order.tools, turn.home.harness()))
    overrides.push_back(std::move(*search));
  if (auto instructions =
          developer_instructions(their_instructions(turn.places, order.folder), order.instructions))
    overrides.push_back(std::move(*instructions));
  turn.lap("policy");

  auto words = args(order, *continuation, overrides, *kept);
  auto variables = handed(turn.places, turn.home, *hooks, *session);
  if (!variables)
    co_return std::unexpected(guard_failed(variables.error().message()));
  auto wrap = [sandbox = turn.sandbox, policy = std::move(*policy), program = program->string(),
               words = std::move(words), variables = std::move(*variables)]() mutable {
    return sandbox->command(policy, std::move(program), std::move(words), std::move(variables));
  };
  auto wrapped = co_await process::on_pool(turn.blocking, std::move(wrap));
  if (!wrapped)
    co_return std::unexpected(interrupted(wrapped.error().message()));
  if (!*wrapped)
    co_return std::unexpected(RunError(Kind::Sandbox, wrapped->error().message()));
  turn.lap("box wrap");
  auto command = std::move(**wrapped);
  command.command().current_dir(order.folder);

  seam::ChildPlan plan;
  plan.program = "codex";
  plan.session = order.session_id;
  plan.folder = order.folder;
  plan.acts = stream::acts;
  plan.permission = order.permission_mode;
  auto reading = std::make_shared<Reading>(turn.outlet, order.session_id);
  seam::LineHandler handler = [reading](const json::Value& line) { (*reading)(line); };
  auto exit = co_await turn.drive(std::move(command), std::move(plan), std::move(handler));
  turn.linked_back(*session);
  if (!exit)
    co_return std::unexpected(exit.error());
  if (auto last = closing(*exit, reading->status_seen()))
    turn.outlet.event(order.session_id, std::move(*last));
  co_return std::expected<void, RunError>{};
}

} // namespace corvane::run::codex
