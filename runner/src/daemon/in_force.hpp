#pragma once

// The laws in force: everything the daemon judges engine calls by, taken from one harness and
// one set of grants. A value is never changed once built; the daemon swaps the current one
// whole, and a caller judges its whole call with the value it took.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "guard/laws/account.hpp"
#include "guard/laws/evaluator/thread.hpp"
#include "guard/laws/laws.hpp"
#include "guard/laws/rulings.hpp"
#include "harness/harness.hpp"
#include "harness/hook_gate.hpp"
#include "harness/within.hpp"
#include "moment/moment.hpp"
#include "trust/grants.hpp"

namespace corvane::daemon::in_force {

namespace asio = boost::asio;
namespace evaluator = guard::laws::evaluator;
using guard::laws::LawCalls;
using guard::laws::Ruling;
using guard::laws::Rulings;

using SharedGrants = std::shared_ptr<const trust::grants::Grants>;
using SpecLaws = std::shared_ptr<const std::vector<guard::laws::SpecLaw>>;
using TurnEndLaws = std::shared_ptr<const std::vector<guard::laws::TurnEndLaw>>;
// Moments with at least one admitted gate, each with its gates in harness order.
using Gates = std::map<moment::Moment, std::vector<harness::HookGate>>;

// The most law calls of one engine call that are judged.
constexpr std::size_t law_calls_max = 64;

inline constexpr std::string_view could_not_judge =
    "Corvane could not judge this call against its laws, so the tool is denied.";
inline constexpr std::string_view too_many_calls =
    "This call holds more commands or paths than Corvane judges at once, so the tool is denied.";

// Where the law thread's handle comes from: the process's own cell, or a test's.
using EvaluatorCell = std::function<const evaluator::Started&()>;

// The places one workspace binding reaches; none for a resource without a binding.
using Reach = std::optional<std::vector<std::filesystem::path>>;

// The places every workspace binding in force reaches for one home folder. They are read from
// the disk once, when the laws are made, so no call waits on the disk for them.
struct Placed {
  std::filesystem::path home;
  std::vector<Reach> tool_laws; // one per law of `spec_laws()`, in order
  std::vector<Reach> turn_end; // one per turn-end law, in order
  std::map<moment::Moment, std::vector<Reach>> gates;
};

class InForce {
public:
  // Builds the value; when the harness holds laws, starts the law thread if need be and hands
  // it the new laws without waiting. Never fails.
  // With `home`, the places the workspace bindings reach for it are worked out here once;
  // without, at each site that asks.
  [[nodiscard]] static InForce made(harness::Harness harness, SharedGrants grants,
                                    const EvaluatorCell& evaluator = evaluator::shared,
                                    std::optional<std::filesystem::path> home = std::nullopt);

  // The same laws under other grants; the gates are admitted again, the law thread not told.
  [[nodiscard]] InForce granted(SharedGrants grants) const;

  // Whether a law or a gate in force reads where a call works; the built-in laws never do.
  [[nodiscard]] bool reads_site() const noexcept {
    return !gates_.empty() || !spec_laws_->empty() || !turn_end_laws_->empty();
  }
  // Whether these laws may hold back a hook of `moment` that cannot be answered in time.
  [[nodiscard]] bool can_hold_back(moment::Moment moment) const;
  [[nodiscard]] std::string name_of(std::string_view resource_id) const;
  [[nodiscard]] std::vector<harness::HookGate> hooks(moment::Moment moment,
                                                     const harness::Site& site) const;
  [[nodiscard]] std::vector<guard::laws::TurnEndLaw>
  judged_at_turn_end(const harness::Site& site) const;
  // Whether each law of `spec_laws()` binds at the site (`evaluator::binding`).
  [[nodiscard]] std::vector<bool> binding(const harness::Site& site) const;

  // The account's laws on one call; every way the law thread cannot answer denies.
  [[nodiscard]] asio::awaitable<Rulings>
  ruled_by(const evaluator::Started& evaluator, LawCalls calls, bool all_asks,
           moment::Moment moment, std::chrono::milliseconds wait = evaluator::answer_wait) const;

  // A prompt's rulings, or none when no law watches prompts.
  [[nodiscard]] asio::awaitable<std::optional<Rulings>>
  prompt_rulings(std::string text, const harness::Site& site) const;

  [[nodiscard]] const harness::Harness& harness() const noexcept { return harness_; }
  [[nodiscard]] const std::string& context() const noexcept { return context_; }
  [[nodiscard]] const SharedGrants& grants() const noexcept { return grants_; }
  [[nodiscard]] const SpecLaws& spec_laws() const noexcept { return spec_laws_; }
  [[nodiscard]] const TurnEndLaws& turn_end_laws() const noexcept { return turn_end_laws_; }
  [[nodiscard]] const Gates& gates() const noexcept { return gates_; }

private:
  InForce(harness::Harness harness, std::string context, SharedGrants grants, SpecLaws spec_laws,
          TurnEndLaws turn_end_laws, Gates gates);

  // The worked-out places when they were worked out for the site's home folder.
  [[nodiscard]] const Placed* placed_for(const harness::Site& site) const noexcept;

  harness::Harness harness_;
  // Worked out once: every call the laws judge asks for it first.
  std::optional<harness::Standing> standing_;
  std::string context_;
  SharedGrants grants_;
  SpecLaws spec_laws_;
  TurnEndLaws turn_end_laws_;
  Gates gates_;
  std::shared_ptr<const Placed> placed_;
};

// The stricter of two rulings of one call; a fail-closed deny after an ask keeps the name of
// the law that asked.
[[nodiscard]] Ruling stricter_reading(const Ruling& a, const Ruling& b);

} // namespace corvane::daemon::in_force
