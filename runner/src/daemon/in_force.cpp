/*
 * Builds one fixed set of laws and gates from a harness and grants, then answers each engine call
 * from it. `made` does the costly work once: it admits gates, hands the laws to the law thread and
 * resolves workspace bindings to places for one home folder. The site queries use those places
 * when the site's home matches and otherwise resolve the bindings per call. `ruled_by` settles
 * what it can without the law thread, and denies when that thread gives no answer. New grants
 * yield a new value that shares the law lists, so callers holding the old one are undisturbed.
 */
#include "daemon/in_force.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "harness/context.hpp"

namespace corvane::daemon::in_force {

using moment::Moment;

namespace {

// A moment whose gates are all refused gets no entry, so an empty map means no gate at all, which
// `reads_site` relies on.
Gates admitted_gates(const harness::Harness& harness, const trust::grants::Grants& grants) {
  Gates out;
  for (Moment moment : moment::all_moments) {
    auto gates = grants.hooks(harness.hooks(moment));
    if (!gates.empty())
      out.emplace(moment, std::move(gates));
  }
  return out;
}

// The copy into `b` comes before the move into `a`; the other way round, `b` would copy a
// moved-from ruling.
Rulings both(Ruling ruling) {
  Rulings out;
  out.b = ruling;
  out.a = std::move(ruling);
  return out;
}

Reach reach_of(const std::optional<harness::Within>& workspace, const std::filesystem::path& home) {
  if (!workspace)
    return std::nullopt;
  return workspace->on_this_machine(home);
}

// Each gate gets one entry at its own index, and an unbound gate an empty one, because `hooks`
// pairs gates and reaches by position. Skipping a gate here would shift every later pair.
std::map<Moment, std::vector<Reach>> gates_reach(const Gates& gates,
                                                 const std::filesystem::path& home) {
  std::map<Moment, std::vector<Reach>> out;
  for (const auto& [moment, list] : gates) {
    auto& into = out[moment];
    for (const auto& gate : list)
      into.push_back(reach_of(gate.workspace, home));
  }
  return out;
}

// No reach means no workspace binding, so the resource applies at every site. A reach that is
// present is checked even when its list is empty.
bool covers(const Reach& reach, const harness::Site& site) {
  return !reach || harness::Within::covers(*reach, site);
}

// The empty law name marks a deny that no law made; `stricter_reading` looks for exactly that.
Ruling closed(const evaluator::EvaluatorError& error) {
  return Ruling::deny("", fmt::format("{} ({})", could_not_judge, error.message()));
}

} // namespace

// `standing_` is read from the member `harness_`, not from the moved-from parameter, so `harness_`
// must stay declared before it in the class.
InForce::InForce(harness::Harness harness, std::string context, SharedGrants grants,
                 SpecLaws spec_laws, TurnEndLaws turn_end_laws, Gates gates)
    : harness_(std::move(harness)), standing_(harness_.standing()), context_(std::move(context)),
      grants_(std::move(grants)), spec_laws_(std::move(spec_laws)),
      turn_end_laws_(std::move(turn_end_laws)), gates_(std::move(gates)) {}

InForce InForce::made(harness::Harness harness, SharedGrants grants, const EvaluatorCell& evaluator,
                      std::optional<std::filesystem::path> home) {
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
  std::shared_ptr<const Placed> placed;
  if (home) {
    Placed reached;
    for (const auto& law : *laws)
      reached.tool_laws.push_back(reach_of(law.workspace, *home));
    for (const auto& law : *turn_end)
      reached.turn_end.push_back(reach_of(law.workspace, *home));
    reached.gates = gates_reach(gates, *home);
    // The home is moved last, since each reach above is worked out from it.
    reached.home = std::move(*home);
    placed = std::make_shared<const Placed>(std::move(reached));
  }
  InForce out(std::move(harness), std::move(context), std::move(grants), std::move(laws),
              std::move(turn_end), std::move(gates));
  out.placed_ = std::move(placed);
  return out;
}

// Grants decide only which gates are admitted, so the places of the tool and turn-end laws are
// copied as they are and just the gates' places are worked out again. The copy is needed because
// the old `Placed` is const and may be shared.
InForce InForce::granted(SharedGrants grants) const {
  Gates gates = admitted_gates(harness_, *grants);
  std::shared_ptr<const Placed> placed;
  if (placed_) {
    Placed reached = *placed_;
    reached.gates = gates_reach(gates, reached.home);
    placed = std::make_shared<const Placed>(std::move(reached));
  }
  InForce out(harness_, context_, std::move(grants), spec_laws_, turn_end_laws_, std::move(gates));
  out.placed_ = std::move(placed);
  return out;
}

// The homes must be equal as paths. For any other home the result is null, and callers fall back
// to resolving bindings for the site itself.
const Placed* InForce::placed_for(const harness::Site& site) const noexcept {
  if (placed_ && placed_->home == site.home)
    return placed_.get();
  return nullptr;
}

// The result has one flag per law in `spec_laws_` order on both paths, as `ruled_by` passes it on
// beside that list.
std::vector<bool> InForce::binding(const harness::Site& site) const {
  const Placed* placed = placed_for(site);
  if (!placed)
    return evaluator::binding(*spec_laws_, site);
  std::vector<bool> out;
  out.reserve(placed->tool_laws.size());
  for (const auto& reach : placed->tool_laws)
    out.push_back(covers(reach, site));
  return out;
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
  const Placed* placed = placed_for(site);
  const std::vector<Reach>* reaches = nullptr;
  if (placed)
    if (auto found = placed->gates.find(moment); found != placed->gates.end())
      reaches = &found->second;
  for (std::size_t i = 0; i < at->second.size(); ++i) {
    const auto& gate = at->second[i];
    // A gate with no worked-out reach, whether unbound or without an entry, is asked with the site
    // alone.
    const bool fires = reaches && i < reaches->size() && (*reaches)[i]
                           ? gate.fires_at(site, *(*reaches)[i])
                           : gate.fires_at(site);
    if (fires)
      out.push_back(gate);
  }
  return out;
}

std::vector<guard::laws::TurnEndLaw> InForce::judged_at_turn_end(const harness::Site& site) const {
  const Placed* placed = placed_for(site);
  if (!placed)
    return guard::laws::judged_at_turn_end(*turn_end_laws_, site);
  std::vector<guard::laws::TurnEndLaw> out;
  // A law without an entry in the worked-out list is kept, so a short list can't drop a law from
  // judgement.
  for (std::size_t i = 0; i < turn_end_laws_->size(); ++i)
    if (i >= placed->turn_end.size() || covers(placed->turn_end[i], site))
      out.push_back((*turn_end_laws_)[i]);
  return out;
}

// The order of the checks matters: a standing ruling denies even when the account has no laws, and
// a missing law thread denies only when there are laws to judge. Each early deny fills both
// readings, so neither `a` nor `b` can let the call through.
asio::awaitable<Rulings> InForce::ruled_by(const evaluator::Started& evaluator, LawCalls calls,
                                           bool all_asks, Moment moment,
                                           std::chrono::milliseconds wait) const {
  if (standing_)
    co_return both(Ruling::deny(standing_->resource, standing_->message));
  if (spec_laws_->empty())
    co_return Rulings{};
  if (!evaluator)
    co_return both(closed(evaluator.error()));
  auto binding = this->binding(calls.site);
  if (auto early = guard::laws::unjudged_by(*spec_laws_, binding, calls.unread, all_asks, moment);
      !early.is(Ruling::Kind::None))
    co_return both(std::move(early));
  // Exactly 64 calls are still judged; with 65 the whole call is denied rather than judged in
  // part.
  if (calls.calls.size() > law_calls_max)
    co_return both(Ruling::deny("", std::string(too_many_calls)));
  // The unread parts are judged again as if `all_asks` were set, and a ruling found that way
  // replaces only `b` of the answer. It is worked out before the wait because `binding` is moved
  // into the request.
  auto override_b = guard::laws::unjudged_by(*spec_laws_, binding, calls.unread, true, moment);
  auto answer =
      co_await evaluator->rule(calls.calls, spec_laws_, std::move(binding), all_asks, moment, wait);
  if (!answer)
    co_return both(closed(answer.error()));
  if (!override_b.is(Ruling::Kind::None))
    answer->b = std::move(override_b);
  co_return std::move(*answer);
}

// No value means that no law lists the prompt moment, which differs from rulings that hold nothing
// back. Bindings aren't looked at here, so a law bound elsewhere still counts as watching. The law
// thread's handle is fetched only after this check.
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

// The order of the arguments matters, as only an ask in `a` with a nameless deny in `b` is merged.
// For example, an ask by law "x" and a deny with an empty law give a deny under "x" with the
// deny's message. Every other pair goes to `strictest`.
Ruling stricter_reading(const Ruling& a, const Ruling& b) {
  if (a.is(Ruling::Kind::Ask) && b.is(Ruling::Kind::Deny) && b.law.empty())
    return Ruling::deny(a.law, b.message);
  return guard::laws::strictest(a, b);
}

} // namespace corvane::daemon::in_force
