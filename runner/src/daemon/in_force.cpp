#include "daemon/in_force.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "harness/context.hpp"

namespace corvane::daemon::in_force {

using moment::Moment;

namespace {

Gates admitted_gates(const harness::Harness& harness, const trust::grants::Grants& grants) {
  Gates out;
  for (Moment moment : moment::all_moments) {
    auto gates = grants.hooks(harness.hooks(moment));
    if (!gates.empty())
      out.emplace(moment, std::move(gates));
  }
  return out;
}

Rulings both(Ruling ruling) {
  Rulings out;
  out.b = ruling;
  out.a = std::move(ruling);
  return out;
}

Ruling closed(const evaluator::EvaluatorError& error) {
  return Ruling::deny("", fmt::format("{} ({})", could_not_judge, error.message()));
}

} // namespace

InForce::InForce(harness::Harness harness, std::string context, SharedGrants grants,
                 SpecLaws spec_laws, TurnEndLaws turn_end_laws, Gates gates)
    : harness_(std::move(harness)), standing_(harness_.standing()), context_(std::move(context)),
      grants_(std::move(grants)), spec_laws_(std::move(spec_laws)),
      turn_end_laws_(std::move(turn_end_laws)), gates_(std::move(gates)) {}

InForce InForce::made(harness::Harness harness, SharedGrants grants,
                      const EvaluatorCell& evaluator) {
  Gates gates = admitted_gates(harness, *grants);
  auto laws = std::make_shared<const std::vector<guard::laws::SpecLaw>>(
      guard::laws::spec_laws(harness.resources()));
  if (!laws->empty()) {
    if (const auto& started = evaluator(); started) {
      // A busy or stopped thread is not reported: the calls that need the laws deny then.
      (void)started->send(evaluator::LoadJob{laws, std::nullopt});
    }
  }
  std::string context = harness::context::of(harness);
  auto turn_end = std::make_shared<const std::vector<guard::laws::TurnEndLaw>>(
      guard::laws::turn_end_laws(harness.resources()));
  return InForce(std::move(harness), std::move(context), std::move(grants), std::move(laws),
                 std::move(turn_end), std::move(gates));
}

InForce InForce::granted(SharedGrants grants) const {
  Gates gates = admitted_gates(harness_, *grants);
  return InForce(harness_, context_, std::move(grants), spec_laws_, turn_end_laws_,
                 std::move(gates));
}

bool InForce::can_hold_back(Moment moment) const {
  return guard::laws::can_hold_back(harness_, moment);
}

std::string InForce::name_of(std::string_view resource_id) const {
  for (const auto& law : *spec_laws_)
    if (law.resource_id == resource_id)
      return guard::laws::named(law.spec, law.resource_id);
  return std::string(resource_id);
}

std::vector<harness::HookGate> InForce::hooks(Moment moment, const harness::Site& site) const {
  std::vector<harness::HookGate> out;
  auto at = gates_.find(moment);
  if (at == gates_.end())
    return out;
  for (const auto& gate : at->second)
    if (gate.fires_at(site))
      out.push_back(gate);
  return out;
}

std::vector<guard::laws::TurnEndLaw> InForce::judged_at_turn_end(const harness::Site& site) const {
  return guard::laws::judged_at_turn_end(*turn_end_laws_, site);
}

asio::awaitable<Rulings> InForce::ruled_by(const evaluator::Started& evaluator, LawCalls calls,
                                           bool all_asks, Moment moment,
                                           std::chrono::milliseconds wait) const {
  if (standing_)
    co_return both(Ruling::deny(standing_->resource, standing_->message));
  if (spec_laws_->empty())
    co_return Rulings{};
  if (!evaluator)
    co_return both(closed(evaluator.error()));
  auto binding = evaluator::binding(*spec_laws_, calls.site);
  if (auto early = guard::laws::unjudged_by(*spec_laws_, binding, calls.unread, all_asks, moment);
      !early.is(Ruling::Kind::None))
    co_return both(std::move(early));
  if (calls.calls.size() > law_calls_max)
    co_return both(Ruling::deny("", std::string(too_many_calls)));
  auto override_b = guard::laws::unjudged_by(*spec_laws_, binding, calls.unread, true, moment);
  auto answer =
      co_await evaluator->rule(calls.calls, spec_laws_, std::move(binding), all_asks, moment, wait);
  if (!answer)
    co_return both(closed(answer.error()));
  if (!override_b.is(Ruling::Kind::None))
    answer->b = std::move(override_b);
  co_return std::move(*answer);
}

asio::awaitable<std::optional<Rulings>> InForce::prompt_rulings(std::string text,
                                                                const harness::Site& site) const {
  const bool watched = std::any_of(spec_laws_->begin(), spec_laws_->end(), [](const auto& law) {
    return std::find(law.moments.begin(), law.moments.end(), Moment::Prompt) != law.moments.end();
  });
  if (!watched)
    co_return std::nullopt;
  auto calls = guard::laws::LawCall::of_prompt(std::move(text), site);
  co_return co_await ruled_by(evaluator::shared(), std::move(calls), true, Moment::Prompt);
}

Ruling stricter_reading(const Ruling& a, const Ruling& b) {
  if (a.is(Ruling::Kind::Ask) && b.is(Ruling::Kind::Deny) && b.law.empty())
    return Ruling::deny(a.law, b.message);
  return guard::laws::strictest(a, b);
}

} // namespace corvane::daemon::in_force
