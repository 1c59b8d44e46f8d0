/*
 * Carries one turn from its checks to the engine's exit in a fixed order, and the first step that
 * fails ends the coroutine with its own RunError. The layer checks, the question of what Codex
 * loads and the wrapping of the command run on turn.pool, whose own failure comes back as
 * RunError::interrupted. The record from learned steers later steps: its hook trust decides
 * whether the turn goes on, and its trusted hooks and MCP servers shape the overrides. While Codex
 * runs, Reading passes events to the outlet and notes a status among them, which closing needs
 * afterwards.
 */
#include "run/codex/codex.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "detect/detect.hpp"
#include "package/package.hpp"
#include "process/pool.hpp"
#include "run/codex/line.hpp"
#include "run/codex/stream.hpp"
#include "sandbox/policy/names.hpp"
#include "sandbox/policy/policy.hpp"
#include "sandbox/policy/programs.hpp"
#include "text/text.hpp"
#include "trust/layer.hpp"

namespace corvane::run::codex {

namespace {

constexpr auto engine_codex = engine::Engine::Codex;

RunError guard_failed(std::string_view why) {
  return RunError::package(std::string(why));
}

} // namespace

std::expected<void, RunError> layers_approved(const trust::grants::Grants& grants,
                                              const std::filesystem::path& folder,
                                              const places::Places& places) {
  auto layers = trust::layer::around(folder, places);
  if (!layers)
    return std::unexpected(RunError::layer(layers.error().message()));
  // The first layer without a grant ends the check and its folder is named in the error; with no
  // layers at all the folder passes.
  for (const auto& layer : *layers) {
    if (grants.admits(trust::Executable(layer)))
      continue;
    return std::unexpected(RunError::unapproved(layer.folder.string()));
  }
  return {};
}

boost::asio::awaitable<std::expected<void, RunError>> approved_now(Turn& turn) {
  // GCC 12 destroys a temporary inside a co_await expression twice: each job is named first.
  auto job = [grants = turn.grants, folder = turn.order.folder, places = turn.places] {
    return layers_approved(grants, folder, places);
  };
  auto checked = co_await process::on_pool(turn.pool, std::move(job));
  // Two results are nested here: the outer one fails when the pool did not finish the job, the
  // inner one is the answer of layers_approved and is passed on unchanged.
  if (!checked)
    co_return std::unexpected(RunError::interrupted(checked.error().message()));
  co_return std::move(*checked);
}

package::codex::Loaded learned(const std::filesystem::path& program, const places::Places& places,
                               const home::Home& home, Loads& loads) {
  // The seal is taken before Codex is asked, so the answer is remembered under the state that
  // preceded the question.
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
  // A record that cannot be turned into JSON costs only the note's details: the note still goes
  // out, with a default value in their place.
  try {
    note.loaded = loaded.to_json();
  } catch (const std::exception&) {
    note.loaded = json::Value();
  }
  return note;
}

// args puts a continuation's id as a bare word after "resume" or "fork", where a leading "-" would
// read as an option.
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
  // An unusable id is dropped without an error, and the line's events still go out.
  if (auto thread = stream::thread_started(line); thread && usable_thread(*thread))
    outlet_.native(session_, engine_codex, std::move(*thread));
  for (auto& made : stream::events(line)) {
    // The kind is read before the event is moved into the outlet.
    if (made.kind == event::Kind::Status)
      status_seen_ = true;
    outlet_.event(session_, std::move(made));
  }
}

// A stop outranks the exit's success: stopped with success gives Stopped, even after Codex sent a
// status. Without a stop, a status already seen gives nothing, and an unseen one gives Done or
// Failed by the exit.
std::optional<event::Event> closing(const child::Exit& exit, bool status_seen) {
  if (!exit.stopped && status_seen)
    return std::nullopt;
  auto status = exit.stopped   ? event::Status::Stopped
                : exit.success ? event::Status::Done
                               : event::Status::Failed;
  return exit.explaining(event::Event::status_event(engine_codex, event::Source::Stream, status));
}

boost::asio::awaitable<std::expected<void, RunError>> run(Turn& turn, images::Seams seams) {
  const auto& order = turn.order;
  if (auto approved = co_await approved_now(turn); !approved)
    co_return std::unexpected(approved.error());
  turn.timing.lap(timing::Step::Layers);

  auto program = detect::find(engine_codex, turn.places);
  if (!program)
    co_return std::unexpected(RunError::missing(engine_codex));
  auto continuation = turn.continuation(engine_codex);
  if (!continuation)
    co_return std::unexpected(continuation.error());

  // The hooks must be in place before learned runs, since its record says whether Codex trusts
  // them. The result is also used later, when handed builds PATH.
  auto hooks =
      package::guard_this_machine(turn.writes, turn.home, turn.places, engine_codex, turn.grants);
  if (!hooks)
    co_return std::unexpected(guard_failed(hooks.error().message()));
  turn.timing.lap(timing::Step::Guard);

  // home and loads are captured by reference, so the turn must outlive the job; awaiting it below
  // keeps the turn in use until then.
  auto learn = [program = *program, places = turn.places, &home = turn.home, &loads = turn.loads] {
    return learned(program, places, home, loads);
  };
  auto record = co_await process::on_pool(turn.pool, std::move(learn));
  if (!record)
    co_return std::unexpected(RunError::interrupted(record.error().message()));
  // The note goes out before the trust check, so a turn refused for untrusted hooks still reports
  // what Codex loaded.
  turn.outlet.event(order.session_id, loaded_note(*record));
  if (!record->hooks_trusted)
    co_return std::unexpected(RunError::untrusted());
  turn.timing.lap(timing::Step::HooksReach);

  // Packaging the hooks and asking Codex take time in which a layer can change, so the approval is
  // checked again before anything is built on it.
  if (auto approved = co_await approved_now(turn); !approved)
    co_return std::unexpected(approved.error());
  turn.timing.lap(timing::Step::Layers);

  auto session = turn.session_home(engine_codex, *continuation);
  if (!session)
    co_return std::unexpected(session.error());

  auto origin = turn.home.image_origin();
  auto kept = co_await images::fetched(std::move(origin), order.images, *session, std::move(seams));
  if (!kept)
    co_return std::unexpected(RunError::image(kept.error().message()));

  sandbox::policy::SessionPlaces places_of_session{
      engine_codex, {session->home, session->own}, session->writable};
  auto policy = sandbox::Policy::for_run(engine_codex, order.folder, turn.places, turn.home,
                                         &places_of_session);
  if (!policy)
    co_return std::unexpected(RunError::sandbox(policy.error().message()));
  // The two narrowings add up: a Plan turn with images gets both the project folder and the image
  // folder read-only.
  if (order.permission_mode == cloud::protocol::RunPermission::Plan)
    *policy =
        sandbox::Policy::reading_only(std::move(*policy), order.folder, turn.places, turn.home);
  if (!kept->empty())
    *policy = sandbox::Policy::reading_only(std::move(*policy), session->own / "images",
                                            turn.places, turn.home);

  auto overrides = driven(turn.places, turn.home, *session, record->trusted_hooks);
  auto servers = servers_off(turn.places, order.folder);
  if (!servers)
    co_return std::unexpected(RunError::package(std::move(servers.error())));
  overrides.insert(overrides.end(), servers->begin(), servers->end());
  // Only onto a gateway Codex holds: a server table made by an override alone has no transport,
  // and Codex refuses to start on it.
  if (!record->mcp_servers.empty())
    overrides.push_back(gateway_reach());
  if (auto search = web_search(order.tools, turn.home.harness()))
    overrides.push_back(std::move(*search));
  // An override replaces the configured value, so the user's own instructions are joined in front:
  // "A" of theirs and "B" of the order become "A", a blank line, "B". Without instructions in the
  // order nothing is overridden.
  if (auto instructions =
          developer_instructions(their_instructions(turn.places, order.folder), order.instructions))
    overrides.push_back(std::move(*instructions));
  turn.timing.lap(timing::Step::Policy);
  policy->work = turn.work;

  auto words = args(order, *continuation, overrides, *kept);
  auto variables = handed(turn.places, turn.home, *hooks, *session);
  if (!variables)
    co_return std::unexpected(guard_failed(variables.error().message()));
  // Codex runs from the file its program resolves to, wherever it is installed, and its box
  // shows that file with its package (and the node that runs it) read-only.
  const char* search = std::getenv("PATH");
  auto start = sandbox::policy::started(*program,
                                        search ? std::optional<std::string>(search) : std::nullopt);
  *policy = sandbox::Policy::showing(std::move(*policy), start.shown, turn.places, turn.home);
  // The leading words go ahead of "exec", the first word args makes, so the started program meets
  // them before Codex's arguments.
  words.insert(words.begin(), start.leading.begin(), start.leading.end());
  // The lambda is mutable because it moves its captures into the command, so it can run only once.
  auto wrap = [sandbox = turn.sandbox, policy = std::move(*policy),
               program = start.program.string(), words = std::move(words),
               variables = std::move(*variables)]() mutable {
    return sandbox->command(policy, std::move(program), std::move(words), std::move(variables));
  };
  auto wrapped = co_await process::on_pool(turn.pool, std::move(wrap));
  if (!wrapped)
    co_return std::unexpected(RunError::interrupted(wrapped.error().message()));
  if (!*wrapped)
    co_return std::unexpected(RunError::sandbox(wrapped->error().message()));
  turn.timing.lap(timing::Step::BoxWrap);
  auto command = std::move(**wrapped);
  command.command().current_dir(order.folder);

  auto plan = turn.plan_of("codex", std::nullopt, stream::acts, nullptr);
  // The handler is moved into drive, so Reading is shared to let status_seen be asked after the
  // exit.
  auto reading = std::make_shared<Reading>(turn.outlet, order.session_id);
  child::Handler handler = [reading](const json::Value& line) { (*reading)(line); };
  auto exit = co_await child::drive(std::move(command), plan, std::move(handler));
  // Done before the exit is checked, so it also happens when drive failed.
  turn.linked_back(*session);
  if (!exit)
    co_return std::unexpected(exit.error());
  if (auto last = closing(*exit, reading->status_seen()))
    turn.outlet.event(order.session_id, std::move(*last));
  co_return std::expected<void, RunError>{};
}

} // namespace corvane::run::codex
