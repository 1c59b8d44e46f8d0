/*
 * Keeps the machine's copy of the cloud's rules and finds the one that answers a tool call. A
 * long-lived task wakes on a channel rung by ticks and change nudges, syncs when due, swaps the
 * whole set in memory and then rewrites the stored copy. Readers take a shared pointer under a
 * short lock and walk the set unlocked, so a swap cannot disturb a lookup. A refused answer clears
 * the rules, while a missing one leaves them to age out.
 */
#include "daemon/rules.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/state.hpp"
#include "process/pool.hpp"
#include "trust/executable.hpp"
#include "trust/shown.hpp"

namespace corvane::daemon::rules {

std::string RulesError::message() const {
  switch (kind_) {
  case Kind::Unreadable:
    return fmt::format("the cloud sent rules this runner cannot read: {}", detail_);
  case Kind::TooMany:
    return fmt::format("the cloud sent {} rules, past the {} a machine may hold", count_,
                       rules_max);
  }
  return {};
}

// A capacity of one folds many rings into one wake: a second send finds the channel full and
// fails, and that failure is ignored.
Rules::Rules(asio::any_io_executor executor)
    : changed_(std::make_shared<Notice>(std::move(executor), 1)) {}

std::shared_ptr<const Held> Rules::state() const {
  std::lock_guard hold(lock_);
  return state_;
}

bool Rules::due(Clock::time_point now) const {
  auto held = state();
  return !held || now - held->synced >= due_after;
}

std::vector<harness::Remembered> Rules::held() const {
  auto held = state();
  return held ? held->rules : std::vector<harness::Remembered>{};
}

std::expected<Taken, RulesError> Rules::take(const json::Value& answer, Clock::time_point now) {
  auto refused = [this](RulesError error) -> std::expected<Taken, RulesError> {
    // Freed only after the lock is released, so readers do not wait for the old set's destruction.
    std::shared_ptr<const Held> dropped;
    {
      std::lock_guard hold(lock_);
      dropped.swap(state_);
    }
    return std::unexpected(std::move(error));
  };
  if (!answer.is_object() || !answer.contains("rules"))
    return refused(RulesError::unreadable("no rules"));
  auto told = json::read<std::vector<harness::Told>>(answer["rules"]);
  if (!told)
    return refused(RulesError::unreadable(told.error().message()));
  if (told->size() > rules_max)
    return refused(RulesError::too_many(told->size()));
  auto next = std::make_shared<Held>();
  next->synced = now;
  Taken taken;
  for (auto& rule : *told) {
    std::string id = rule.rule_id;
    // A rule that cannot be remembered is left out alone, and the others still make a good sync.
    // The id was copied first because the rule is moved here.
    auto kept = harness::Remembered::try_from(std::move(rule), reading_);
    if (kept)
      next->rules.push_back(std::move(*kept));
    else
      taken.refused.push_back(fmt::format("{}: {}", trust::word(id), kept.error().message()));
  }
  taken.count = next->rules.size();
  std::shared_ptr<const Held> replaced = std::move(next);
  {
    std::lock_guard hold(lock_);
    state_.swap(replaced);
  }
  return taken;
}

std::optional<std::string> Rules::answering(const Call& call, const trust::grants::Grants& grants,
                                            Clock::time_point now) const {
  auto held = state();
  // With the default tick and the link up, a sync due at 60 s starts by about 75 s and waits at
  // most 30 s, so a good answer lands by about 105 s, inside the 120 s limit.
  if (!held || now - held->synced >= fresh_for)
    return std::nullopt;
  // A matching rule the grants do not admit is passed over, so a later one may still answer.
  for (const auto& rule : held->rules)
    if (rule.answers(reading_, call.session, call.tool, call.input, call.folder, call.engine) &&
        grants.admits(trust::Executable(rule)))
      return rule.rule_id();
  return std::nullopt;
}

std::size_t Rules::unapproved(const trust::grants::Grants& grants) const {
  auto held = state();
  if (!held)
    return 0;
  std::size_t count = 0;
  for (const auto& rule : held->rules)
    if (!grants.admits(trust::Executable(rule)))
      ++count;
  return count;
}

void Rules::changed() {
  // Set before the send, so the woken task finds the flag. If the channel is full, the wake
  // already waiting there serves this change too.
  changed_flag_ = true;
  (void)changed_->try_send(boost::system::error_code());
}

void Rules::ticked() {
  (void)changed_->try_send(boost::system::error_code());
}

namespace {

asio::awaitable<void> received(std::shared_ptr<Rules::Notice> notice) {
  (void)co_await notice->async_receive(asio::as_tuple(asio::use_awaitable));
}

// Wakes the sync task at once and then every `tick`, until the daemon is gone.
asio::awaitable<void> ticking(std::weak_ptr<Daemon> watched, Clock::duration tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    if (auto daemon = watched.lock())
      daemon->rules().ticked();
    else
      co_return;
    // After a long stall the missed ticks are not made up one by one. With a 15 s tick, a wake
    // meant for 15 that comes at 50 gives max(30, 50) = 50: one more tick at once, then 65.
    next = std::max(next + tick, Clock::now());
    timer.expires_at(next);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

} // namespace

asio::awaitable<void> Rules::nudged() {
  co_await received(changed_);
}

asio::awaitable<void> sync(std::shared_ptr<Daemon> daemon) {
  namespace wire = corvane::cloud::protocol;
  const auto& home = daemon->home();
  wire::Envelope envelope{std::nullopt, wire::Outgoing{wire::Outgoing::RulesSync{}}};
  auto answer = co_await daemon->seams().cloud->request(std::move(envelope), sync_wait);
  // Without an answer the held rules stay and `synced` does not move, so they stop answering at
  // 120 s unless a later sync succeeds.
  if (!answer) {
    home.log(fmt::format("rules not synced: {}", answer.error().message()));
    co_return;
  }
  auto& rules = daemon->rules();
  // Taken before the copy below is made, so a refused answer empties the stored rules as well; the
  // refusal is logged only after that write.
  auto taken = rules.take(*answer, Clock::now());
  // Packaging may hold the write lock for long: the store waits on the blocking pool.
  auto store = [daemon, held = rules.held()] {
    auto stored = daemon->writes().open([&] { return daemon->home().store_remembered(held); });
    if (stored && !*stored)
      daemon->home().log(
          fmt::format("cannot keep the remembered rules: {}", stored->error().message()));
  };
  auto stored = co_await process::on_pool(daemon->blocking(), std::move(store));
  if (!stored)
    home.log(fmt::format("cannot keep the remembered rules: {}", stored.error().message()));
  if (!taken) {
    home.log(fmt::format("rules dropped: {}", taken.error().message()));
    co_return;
  }
  std::string refused;
  for (const auto& text : taken->refused)
    refused += fmt::format("\n    refused {}", text);
  home.log(fmt::format("rules synced: {} held, {} wait for `corvane approve` on this machine{}",
                       taken->count, rules.unapproved(*daemon->laws()->grants()), refused));
}

asio::awaitable<void> keep_synced(std::weak_ptr<Daemon> watched, Clock::duration tick) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Rules::Notice> notice;
  if (auto daemon = watched.lock())
    notice = daemon->rules().notice();
  else
    co_return;
  // The ticks ring the same notice as the cloud's "rules.changed", so the task only ever waits
  // on the notice: a receive on an Asio 1.81 channel that is called off leaves the channel deaf
  // to every later message.
  asio::co_spawn(executor, ticking(watched, tick), asio::detached);
  for (;;) {
    // The daemon is not held while this waits, so dropping it ends the task at the next wake.
    co_await received(notice);
    auto daemon = watched.lock();
    if (!daemon)
      co_return;
    const bool nudge = daemon->rules().take_changed();
    // A nudge while the link is down is used up without a sync.
    if (!daemon->link().up())
      continue;
    // A plain tick syncs only when due, a nudge at any age. The sync is awaited here, so this loop
    // never runs two at once, and a ring during it stays in the channel for the next round.
    if (nudge || daemon->rules().due(Clock::now()))
      co_await sync(std::move(daemon));
  }
}

} // namespace corvane::daemon::rules
