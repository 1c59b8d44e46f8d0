/*
 * Runs the gates that fire for one hook call and folds their runs into one result. `gated` starts
 * the background gates, waits for the others together, mirrors their events and settles what they
 * said. `answered_after` takes that result and either returns the gates' deny or lets the moment's
 * own step answer.
 */
#include "daemon/hooks/gated.hpp"

#include <exception>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/hooks/instructions.hpp"
#include "daemon/hooks/narrowing.hpp"

namespace corvane::daemon::hooks {

namespace asio = boost::asio;
using moment::Moment;

namespace {

// Rethrowing is how the exception behind the pointer can be read. The pointer must not be null,
// which `gated` ensures by testing `thrown[i]` first.
std::string thrown_text(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an exception of no standard type";
}

} // namespace

asio::awaitable<Gated> gated(const in_force::InForce& laws, const harness::Site& site,
                             const Hooked& hooked, const commands::Boxed& boxed,
                             std::shared_ptr<commands::Mirror> mirror) {
  Gated out;
  const Moment moment = hooked.call.moment;
  const engine::Engine engine = hooked.call.engine;
  auto firing = at_its_event(laws.hooks(moment, site), hooked.call);
  if (firing.empty())
    co_return out;
  commands::Call call;
  call.payload = json::compact(hooked.call.payload());
  call.moment = moment;
  call.engine = engine;
  call.session = hooked.session;
  call.folder = hooked.folder;
  call.tool = hooked.call.tool.value_or("");

  auto executor = co_await asio::this_coro::executor;
  commands::run(firing, call, boxed, mirror, executor);
  using Op = decltype(asio::co_spawn(executor, commands::ran(firing.front(), call, boxed),
                                     asio::deferred));
  // `asio::deferred` makes each operation lazy, so no awaited gate starts before the group below
  // launches them all. `awaited_gates` points into `firing`, and the runs take gate, call and box
  // by reference, so `firing` must not change until the wait ends.
  std::vector<Op> awaited;
  std::vector<const harness::HookGate*> awaited_gates;
  for (const auto& gate : firing)
    if (!gate.async) {
      awaited.push_back(asio::co_spawn(executor, commands::ran(gate, call, boxed), asio::deferred));
      awaited_gates.push_back(&gate);
    }
  if (!awaited.empty()) {
    auto [order, thrown, runs] =
        co_await asio::experimental::make_parallel_group(std::move(awaited))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // Called off by the hook's deadline, whose fail-safe answers instead.
    const bool called_off =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    // Results and exceptions stand in launch order, whichever gate finished first, so index i
    // belongs to `awaited_gates[i]`. If the second of three gates throws, its failure record sits
    // between the two other runs; after a cancellation it is left out.
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (!thrown[i]) {
        out.runs.push_back(std::move(runs[i]));
        continue;
      }
      if (called_off)
        continue;
      // A run that threw is that gate's failure: its rule on failing still holds.
      out.runs.push_back(commands::threw(*awaited_gates[i], call, boxed, thrown_text(thrown[i])));
    }
  }
  if (hooked.session && mirror)
    for (const auto& ran : out.runs)
      mirror->act(*hooked.session, commands::event_of(ran, moment, engine));
  out.settled = commands::settled(moment, out.runs);
  co_return out;
}

asio::awaitable<local::protocol::HookAnswer>
answered_after(const Gated& gated, moment::Moment moment, const Step& step,
               const std::function<void()>& ends_turn) {
  const auto& answer = gated.settled.answer;
  if (answer.decision == local::protocol::HookDecision::Deny && moment != moment::Moment::TurnEnd) {
    if (gated.settled.ends && ends_turn)
      ends_turn();
    co_return answer;
  }
  auto own = co_await step(gated);
  // A turn-end deny comes through here as well, so its context is joined on like that of an answer
  // without a deny.
  if (answer.context)
    own.context = instructions::joined({own.context.value_or(""), *answer.context});
  co_return own;
}

} // namespace corvane::daemon::hooks
