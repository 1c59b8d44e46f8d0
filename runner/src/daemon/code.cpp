// The daemon's code orders and its consent for the command lines they run: it answers as it
// would answer an engine that wanted to run that very line as a shell command in the act's
// folder.

#include "daemon/code.hpp"

#include <fmt/format.h>

#include "code/code.hpp"
#include "daemon/daemon.hpp"
#include "daemon/state.hpp"
#include "guard/authority/authority.hpp"
#include "text/text.hpp"

namespace corvane::daemon {

namespace asio = boost::asio;
namespace wire = corvane::cloud::protocol;
using guard::authority::Decider;
using guard::laws::Ruling;
using local::protocol::HookAnswer;
using local::protocol::HookDecision;

namespace {

constexpr std::string_view unruled_text = "No law allows this command: answer it in the session.";
constexpr std::string_view remembered_allow =
    "Allowed by a rule you remembered in the Corvane Inbox.";

HookAnswer answer(HookDecision decision, std::string reason) {
  return HookAnswer{decision, std::move(reason), std::nullopt};
}

} // namespace

asio::awaitable<HookAnswer> Daemon::allows(const std::string& session,
                                           const std::filesystem::path& folder,
                                           const std::string& line) {
  // The call carries the folder as text, which a folder of other bytes cannot be.
  if (!text::is_utf8(folder.native()))
    co_return answer(HookDecision::Deny, fmt::format("the folder {} is not text Corvane can show",
                                                     text::lossy_utf8(folder.native())));
  const engine::Engine engine = with_sessions([&](sessions::Sessions& sessions) {
                                  return sessions.engine_of(session);
                                }).value_or(engine::Engine::Corvane);
  const json::Value payload = {
      {"tool_name", "Bash"}, {"tool_input", {{"command", line}}}, {"cwd", folder.string()}};
  const auto call = engine::hook::Call::of(engine, moment::Moment::BeforeTool, payload);
  // This question keeps the laws it starts with, whatever harness is installed meanwhile.
  const auto laws = this->laws();
  auto& answering = services().answering;
  hooks::Resolved who;
  who.session = session;
  const std::optional<std::string> cwd = folder.string();
  auto reading = co_await answering.site_of(call, who, *laws);
  const std::optional<sessions::RunPermission> no_mode;
  auto read = co_await answering.read_call(call, *laws, reading.site, false, no_mode, cwd,
                                           std::move(reading.builtin));
  const auto settled = guard::authority::settle({read.counted_asks, read.every_ask},
                                                guard::authority::code_action());
  const bool unruled = settled.ruling.is(Ruling::Kind::None);
  const std::string text = unruled ? std::string(unruled_text) : settled.ruling.message;
  const std::optional<std::string> recorded = session;
  switch (settled.decider) {
  case Decider::denied:
    answering.record(recorded, call, event::LawAct{settled.ruling.law, event::LawDecision::Block},
                     text);
    co_return answer(HookDecision::Deny, text);
  case Decider::allowed:
    co_return answer(HookDecision::Allow, text);
  default:
    break;
  }
  if (!settled.ruling.is(Ruling::Kind::Deny)) {
    const rules::Call rule_call{session, cwd, "Bash", engine, call.input()};
    if (auto rule = rules().answering(rule_call, *this->laws()->grants(), rules::Clock::now())) {
      answering.record(recorded, call, event::LawAct{*rule, event::LawDecision::Allow},
                       std::string(remembered_allow));
      co_return answer(HookDecision::Allow, std::string(remembered_allow));
    }
  }
  co_return co_await answering.asked_in_inbox(call.input(), session, "Bash", text,
                                              engine::ToolKind::Run, engine, text, true);
}

asio::awaitable<wire::CodeOutcome> code(std::shared_ptr<Daemon> daemon,
                                        const wire::CodeOrder& order) {
  const auto laws = daemon->laws();
  code::Code<Daemon> service(code::Code<Daemon>::Parts{
      daemon->git(), laws->grants(), *daemon, daemon->seams().box, daemon->places(), daemon->home(),
      code_timeout, daemon->blocking().get_executor()});
  auto carried = co_await service.carried(order);
  if (!carried)
    co_return wire::CodeOutcome{wire::CodeOutcome::Refused{carried.error().message()}};
  co_return std::move(*carried);
}

asio::awaitable<void> take_code(std::shared_ptr<Daemon> daemon, wire::CodeOrder order) {
  wire::CodeOutcome outcome;
  if (auto permit = daemon->code_slots()->taken())
    outcome = co_await code(daemon, order);
  else
    outcome.outcome = wire::CodeOutcome::Refused{std::string(wire::code_actions_crowded)};
  if (const auto* refused = std::get_if<wire::CodeOutcome::Refused>(&outcome.outcome))
    daemon->home().log(fmt::format("code {}: refused: {}", order.code_id, refused->reason));
  daemon->link().send(wire::Outgoing{wire::Outgoing::CodeDone{
      std::move(order.code_id), std::move(order.session_id), std::move(outcome)}});
}

} // namespace corvane::daemon
