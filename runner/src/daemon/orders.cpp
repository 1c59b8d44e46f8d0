/*
 * Routes each order from the cloud to a direct call or a detached task, and relays tool calls the
 * other way. `on_frame` tests the order's alternatives one after another and returns at the first
 * that matches; the session id check stands before the stop and forget branches because they rely
 * on it. Each order gets a strand of its own, so one order's task is serialised within itself but
 * may run beside another's. Relayed calls wait for their answer over the link and turn failures
 * into tool errors.
 */
#include "daemon/orders.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "daemon/code.hpp"
#include "daemon/filing.hpp"
#include "daemon/forget.hpp"
#include "daemon/imports.hpp"
#include "daemon/profiles.hpp"
#include "daemon/state.hpp"
#include "ids/ids.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;
namespace wire = corvane::cloud::protocol;
namespace protocol = local::protocol;

namespace {

// The order's name on the wire.
std::string_view type_of(const wire::Incoming& order) {
  // The index of the variant's alternative picks the name, so this list must keep the same order
  // and length as the variant. An alternative added there without a name here would mislabel the
  // log lines or read past the end; the empty entry only holds its place.
  static constexpr std::string_view names[] = {"harness",
                                               "",
                                               "run",
                                               "rewind",
                                               "stop",
                                               "session.forget",
                                               "account.forget",
                                               "rules.changed",
                                               "import",
                                               "code",
                                               "files",
                                               "files.abort",
                                               "worktrees",
                                               "machine.check"};
  return names[order.command.index()];
}

} // namespace

void CloudOrders::on_frame(wire::Incoming order) {
  // Each task holds the state, which owns this service and its outlet.
  auto self = state_.shared_from_this();
  // A strand of their own for the tasks an order starts: they race waits against timers, which
  // is not safe with the branches on several of the daemon's threads at once.
  auto executor = asio::make_strand(state_.stop_notice().get_executor());
  if (std::holds_alternative<wire::Incoming::Linked>(order.command)) {
    // A new link may have missed a harness order: the sync is woken whatever the revision.
    state_.harness_sync().nudge();
    // Detached tasks have no one to report to: an exception that leaves one is dropped, so each
    // has to log its own failures.
    asio::co_spawn(executor, forget::reconcile(self), asio::detached);
    return;
  }
  if (auto* harness = std::get_if<wire::Incoming::Harness>(&order.command)) {
    state_.harness_sync().heard(harness->revision);
    return;
  }
  // A session id names paths and log lines: one that is not a session id goes no further.
  const std::string* session = nullptr;
  if (auto* stop = std::get_if<wire::Incoming::Stop>(&order.command))
    session = &stop->session_id;
  else if (auto* forget = std::get_if<wire::Incoming::SessionForget>(&order.command))
    session = &forget->session_id;
  // The log line names only the order's type, so the malformed id itself is not written to the
  // log.
  if (session && !ids::is_public("agt", *session)) {
    state_.home().log(fmt::format("cloud order {} not carried: its sessionId is not a session id",
                                  type_of(order)));
    return;
  }
  if (auto* stop = std::get_if<wire::Incoming::Stop>(&order.command)) {
    // A stop for a session without a running turn is no error; it is only logged as such.
    const bool sent = state_.runs().stop(stop->session_id);
    state_.home().log(
        fmt::format("stop {}: {}", stop->session_id, sent ? "sent" : "nothing running"));
    return;
  }
  if (auto* forget = std::get_if<wire::Incoming::SessionForget>(&order.command)) {
    asio::co_spawn(executor, forget::forget_logged(self, forget->session_id), asio::detached);
    return;
  }
  if (auto* run = std::get_if<wire::Incoming::Run>(&order.command)) {
    // `order` ends with this call, so the run is moved into the task, which takes it by value. The
    // outlet goes by reference and stays alive through `self`.
    asio::co_spawn(executor, take_run(self, outlet_, std::move(run->order)), asio::detached);
    return;
  }
  if (auto* rewind = std::get_if<wire::Incoming::Rewind>(&order.command)) {
    asio::co_spawn(executor, take_rewind(self, outlet_, std::move(rewind->order)), asio::detached);
    return;
  }
  if (std::holds_alternative<wire::Incoming::AccountForget>(order.command)) {
    asio::co_spawn(executor, forget::forget_account_logged(self), asio::detached);
    return;
  }
  if (std::holds_alternative<wire::Incoming::RulesChanged>(order.command)) {
    // Only passes on that the rules changed; the order brings no rules that would have to be
    // carried along.
    state_.rules().changed();
    return;
  }
  if (auto* code = std::get_if<wire::Incoming::Code>(&order.command)) {
    asio::co_spawn(executor, take_code(self, std::move(code->order)), asio::detached);
    return;
  }
  if (auto* files = std::get_if<wire::Incoming::Files>(&order.command)) {
    // Both ids are copied out first. The request is moved in the same call below, and the order in
    // which arguments are evaluated is not fixed, so reading the ids there could find them already
    // moved from.
    std::string file_id = files->request.file_id, session_id = files->request.order.session_id;
    asio::co_spawn(
        executor,
        take_files(self, std::move(file_id), std::move(session_id), std::move(files->request)),
        asio::detached);
    return;
  }
  if (auto* abort = std::get_if<wire::Incoming::FilesAbort>(&order.command)) {
    abort_files(state_, abort->file_id, abort->session_id);
    return;
  }
  if (auto* read = std::get_if<wire::Incoming::Worktrees>(&order.command)) {
    asio::co_spawn(executor, read_worktrees(self, std::move(read->read_id)), asio::detached);
    return;
  }
  if (auto* check = std::get_if<wire::Incoming::MachineCheck>(&order.command)) {
    profiles::check_profiles(self, std::move(check->profiles));
    return;
  }
  if (auto* import = std::get_if<wire::Incoming::Import>(&order.command)) {
    asio::co_spawn(executor, offer_import(self, std::move(import->order)), asio::detached);
    return;
  }
  // Reached by an alternative without a branch above, so that a newly added order leaves a trace
  // in the log and is not dropped silently.
  state_.home().log(
      fmt::format("cloud order {} not carried: this runner does not take it yet", type_of(order)));
}

// Every outcome comes back as a tool answer: a failed request and a reply without a result each
// become a tool error with its own text, so the caller needs no separate error path.
asio::awaitable<protocol::ToolAnswer> CloudOrders::cloud_call(std::optional<std::string> session,
                                                              std::string name, json::Value input) {
  // The confirmations table marks no cloud tool as asking first, so none is asked about.
  wire::Envelope envelope{
      std::nullopt, wire::Outgoing{wire::Outgoing::ToolCall{std::move(session), std::move(name),
                                                            std::move(input)}}};
  auto answer = co_await state_.seams().cloud->request(std::move(envelope), cloud_call_wait);
  if (!answer)
    co_return protocol::ToolAnswer{protocol::tool_error(
        fmt::format("The Corvane cloud is not reachable: {}", answer.error().message()))};
  // The reply must be an object with a "result" member, whose value is handed on as it is:
  // {"result": {"ok": true}} answers with {"ok": true}. A null result still counts as one.
  if (!answer->is_object() || !answer->contains("result"))
    co_return protocol::ToolAnswer{protocol::tool_error("The Corvane cloud sent no result.")};
  co_return protocol::ToolAnswer{(*answer)["result"]};
}

} // namespace corvane::daemon
