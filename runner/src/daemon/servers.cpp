/*
 * Starts approved MCP servers for driven runs and decides on the tool calls sent to them. A serve
 * request is resolved to a session, folder and server entry, takes a slot, starts the boxed child
 * and hands connection, child and slot to a detached relay. The relay runs the traffic through the
 * guard with a Gate, then kills the child's process group. The Gate reads approvals, pins and
 * settings anew for a call, so a change made after the start still counts; text it returns is a
 * refusal, and an empty optional lets the call through.
 */
#include "daemon/servers.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/inbox.hpp"
#include "daemon/state.hpp"
#include "gateway/gateway.hpp"
#include "gateway/pins.hpp"
#include "process/pool.hpp"
#include "sandbox/policy.hpp"

namespace corvane::daemon::servers {

namespace {

namespace gate = gateway::gate;
namespace protocol = local::protocol;

std::string not_approved_in_inbox(std::string_view tool, std::string_view server) {
  return fmt::format(
      "The tool {} of {} was not approved in the Corvane Inbox, so it was not called.", tool,
      server);
}

// What started servers run in: the test's box when it set one, else the daemon's.
std::shared_ptr<const sandbox::Sandbox> box_of(const Daemon& daemon) {
  return daemon.seams().box ? daemon.seams().box : daemon.boundary().box();
}

// One started server's relay: the "served" line, the gate, then the server's end.
asio::awaitable<void> relay(std::shared_ptr<Daemon> daemon, local::Connection connection,
                            process::Owned child, Serving serving, Slots::Permit permit) {
  // The child and the permit are parameters, so they live in this coroutine's frame and the slot
  // stays taken until the relay has ended. The daemon pointer keeps `home` valid across the waits.
  const auto& home = daemon->home();
  const std::string name = serving.server.name;
  // Named first: GCC 12 destroys a braced temporary inside a co_await expression twice.
  protocol::ServedAnswer served{name};
  auto carried = co_await connection.into_served(std::move(served));
  if (!carried) {
    home.log(fmt::format("the server {} stopped: {}", name, carried.error().message()));
    co_return; // the child is killed as it is dropped, and the permit given back
  }
  auto executor = co_await asio::this_coro::executor;
  // From here the raw descriptor belongs to `client_in`. The duplicate gives `client_out` one of
  // its own to close, and close-on-exec keeps it out of programs started later.
  const int socket = carried->stream.release();
  gate::Stream client_in(executor, socket);
  gate::Stream client_out(executor, ::fcntl(socket, F_DUPFD_CLOEXEC, 0));
  auto& running = child.get();
  auto admit = std::make_shared<Gate>(std::move(serving.session), serving.server, daemon);
  co_await gate::guard(std::move(admit), std::move(client_in), std::move(client_out),
                       std::move(*running.stdout_pipe()), std::move(*running.stdin_pipe()),
                       std::move(carried->read_ahead));
  // Used by the two steps below. The id must be above 0, because killpg with 0 signals the
  // daemon's own group. ESRCH means the group is already gone, so control goes on to the wait,
  // which collects the child's end.
  auto failed = [&](int error) {
    home.log(fmt::format("the server {} stopped: {}", name,
                         local::LocalError::socket_failed(owner::IoError::os(error)).message()));
  };
  // The whole box goes: its runtime leads the group.
  if (auto id = running.id(); id && *id > 0 && ::killpg(*id, SIGKILL) != 0 && errno != ESRCH)
    failed(errno);
  else if (auto waited = co_await running.wait(); !waited)
    failed(waited.error().value());
  (void)permit;
}

} // namespace

std::vector<trust::grants::Served> offered(const Daemon& daemon) {
  // Held in a local so the laws cannot be replaced and freed while the grants are read.
  auto laws = daemon.laws();
  return laws->grants()->servers(laws->harness().stdio_servers());
}

std::optional<std::string> driving(Daemon& daemon, Ancestry ancestry) {
  return daemon.with_sessions(
      [&](const sessions::Sessions& sessions) -> std::optional<std::string> {
        auto session = sessions.local(ancestry);
        if (session && sessions.is_driven(*session))
          return session;
        return std::nullopt;
      });
}

protocol::ServersAnswer servers(Daemon& daemon, Ancestry ancestry) {
  protocol::ServersAnswer answer;
  answer.boxed = driving(daemon, ancestry).has_value();
  answer.servers = offered(daemon);
  if (auto runtime = daemon.boundary().runtime())
    answer.runtime = runtime->string();
  return answer;
}

std::expected<Serving, std::string> serving(Daemon& daemon, const std::string& name,
                                            Ancestry ancestry) {
  // Session and folder come from one visit to the sessions, so they belong together. A driven
  // session without a folder is refused with the same text as a caller that is not driven.
  auto found =
      daemon.with_sessions([&](const sessions::Sessions& sessions)
                               -> std::optional<std::pair<std::string, std::filesystem::path>> {
        auto session = sessions.local(ancestry);
        if (!session || !sessions.is_driven(*session))
          return std::nullopt;
        auto folder = sessions.folder_of(*session);
        if (!folder)
          return std::nullopt;
        return std::pair{std::move(*session), std::move(*folder)};
      });
  if (!found)
    return std::unexpected(std::string(not_driven));
  // The temporary list lives for the whole loop, so the matching entry can be moved out of it.
  for (auto& served : offered(daemon))
    if (served.server.name == name)
      return Serving{std::move(served.server), std::move(found->first), std::move(found->second)};
  return std::unexpected(fmt::format("{} is not a server approved on this machine", name));
}

asio::awaitable<std::expected<process::Owned, std::string>>
started(Daemon& daemon, const harness::Mcp& server, std::filesystem::path folder) {
  auto policy = sandbox::Policy::for_command(folder, daemon.places(), daemon.home());
  if (!policy)
    co_return std::unexpected(policy.error().message());
  // The base policy is built for the run's folder; this step widens it by what the server's own
  // entry reads and connects to.
  auto reach = sandbox::Policy::reaching_into(std::move(*policy), server.reads, server.connects,
                                              daemon.places(), daemon.home());
  if (!reach)
    co_return std::unexpected(reach.error().message());
  auto environment = server.environment();
  if (!environment)
    co_return std::unexpected(fmt::format("the server {} is not started: {}", server.name,
                                          environment.error().message()));
  // The launcher blocks while it prepares the box.
  auto job = [box = box_of(daemon), policy = std::move(*reach), server,
              variables = std::move(*environment)]() mutable {
    return box->command(policy, server.command, server.args, std::move(variables));
  };
  // Two layers can fail: the outer result is the pool job's, the inner one the launcher's.
  // `**command` below is reached only after both are checked.
  auto command = co_await process::on_pool(daemon.blocking(), std::move(job));
  if (!command)
    co_return std::unexpected(command.error().message());
  if (!*command)
    co_return std::unexpected(command->error().message());
  auto& starting = **command;
  // The relay dereferences both pipes, so stdin and stdout must be piped here. What the server
  // writes to stderr is discarded.
  starting.command()
      .current_dir(std::move(folder))
      .stdin_from(process::Stdio::piped())
      .stdout_to(process::Stdio::piped())
      .stderr_to(process::Stdio::null());
  auto spawned = starting.spawn(co_await asio::this_coro::executor);
  if (!spawned)
    co_return std::unexpected(spawned.error().message());
  co_return process::Owned(std::move(*spawned), process::Owned::Reach::Group);
}

asio::awaitable<std::expected<void, local::LocalError>> serve(std::shared_ptr<Daemon> daemon,
                                                              local::Connection connection,
                                                              protocol::ServeRequest request,
                                                              Ancestry ancestry) {
  auto refused = [&](std::string text) {
    return connection.answer(protocol::RefusedAnswer{std::move(text)});
  };
  auto found = serving(*daemon, request.server, ancestry);
  if (!found)
    co_return co_await refused(std::move(found.error()));
  auto session = driving(*daemon, ancestry);
  if (!session)
    co_return co_await refused(std::string(not_driven));
  found->session = std::move(*session);
  // Taken before the start, so a request over the limit is refused before its process exists. A
  // start that fails gives the slot back as this coroutine ends.
  auto permit = daemon->server_slots()->taken();
  if (!permit)
    co_return co_await refused(
        fmt::format("Corvane serves at most {} servers at once", server_permits));
  auto child = co_await started(*daemon, found->server, found->folder);
  if (!child)
    co_return co_await refused(std::move(child.error()));
  auto executor = co_await asio::this_coro::executor;
  // Detached, so the caller does not wait for the server's whole life. Success below means only
  // that the relay was started; its later failures go to the log.
  asio::co_spawn(executor,
                 relay(daemon, std::move(connection), std::move(*child), std::move(*found),
                       std::move(*permit)),
                 asio::detached);
  co_return std::expected<void, local::LocalError>{};
}

asio::awaitable<std::optional<std::string>> Gate::admit(gate::HeldCall call) {
  const auto& tool = call.tool;
  // Kept for the whole call because `same` points into it across the waits below.
  const auto approved = offered(*daemon_);
  const trust::grants::Served* same = nullptr;
  // Matched by what the entry runs, so the settings and ceilings used are those approved now, not
  // the ones in `server_` from the start.
  for (const auto& served : approved)
    if (gateway::runs_the_same(served.server, server_)) {
      same = &served;
      break;
    }
  if (!same)
    co_return guard::tools::no_longer_approved(server_.name, tool);
  const bool changed =
      gate::Pins::read(daemon_->home()).changed(server_.name, tool, call.definition);
  const auto permission =
      guard::tools::permission_within(same->server.tools, same->ceilings, tool, call.hints);
  // Off refuses without a question. Ask puts one question even when the definition changed as
  // well, and then gives the redefinition as the reason. On asks only about a changed definition,
  // so an unchanged tool passes straight through.
  switch (permission) {
  case harness::Permission::Off:
    co_return guard::tools::off_refusal(server_.name, tool,
                                        gateway::own_setting(same->server.tools, tool));
  case harness::Permission::Ask: {
    auto reason = changed ? gate::redefined(tool, server_.name)
                          : fmt::format("A tool of {} is set to Ask in Corvane.", server_.name);
    if (auto refused = co_await asked(tool, call.arguments, std::move(reason)))
      co_return refused;
    break;
  }
  case harness::Permission::On:
    if (changed)
      if (auto refused = co_await asked(tool, call.arguments, gate::redefined(tool, server_.name)))
        co_return refused;
    break;
  }
  std::vector<std::string> names;
  for (const auto& served : approved)
    names.push_back(served.server.name);
  // Reached only by admitted calls, so a refused one leaves the old pin in place and the changed
  // definition is asked about again. A pin that cannot be written refuses the call.
  if (const auto* digest = std::get_if<gate::Defined::Digest>(&call.definition.state))
    if (auto pinned = gate::Pins::pin(daemon_->home(), server_.name, tool, digest->hex, &names);
        !pinned)
      co_return pinned.error();
  co_return std::nullopt;
}

void Gate::saw(std::span<const std::pair<std::string, guard::tools::Hints>> tools) {
  daemon_->with_sessions(
      [&](sessions::Sessions& sessions) { sessions.saw(session_, server_.name, tools); });
}

asio::awaitable<std::optional<std::string>> Gate::asked(const std::string& tool,
                                                        json::Value arguments, std::string reason) {
  auto engine = daemon_->with_sessions(
      [&](const sessions::Sessions& sessions) { return sessions.engine_of(session_); });
  // A session with no known engine counts as a no, with the same text as a refusal in the Inbox.
  if (!engine)
    co_return not_approved_in_inbox(tool, server_.name);
  auto log = [daemon = daemon_](const std::string& line) { daemon->home().log(line); };
  auto answer = co_await inbox::asked(*daemon_->seams().cloud, log, std::move(arguments), session_,
                                      fmt::format("{}{}{}", server_.name, gateway::separator, tool),
                                      std::move(reason), engine::ToolKind::Mcp, *engine);
  if (answer.approved())
    co_return std::nullopt;
  co_return not_approved_in_inbox(tool, server_.name);
}

} // namespace corvane::daemon::servers
