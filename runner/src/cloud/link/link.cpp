/*
 * Joins the daemon's callers to the connection that currently serves the cloud. Outgoing messages
 * from `send`, `event` and `request` pass through `offered` into a shared outbox, which a single
 * `Receiver` drains. A request also registers a slot under its id in `waiting_`; `deliver` hands
 * incoming answers to `settle`, which finds the slot by that id and wakes the caller. Locks guard
 * the shared lists and are released before anyone is woken. `LinkError` gives the failures their
 * sentences and says which are fatal, and `Severance` wakes its waiters once raised.
 */
#include "cloud/link/link.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ids/ids.hpp"

namespace corvane::cloud::link {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// --- errors -----------------------------------------------------------------------------------

LinkError LinkError::of(CloudError error) {
  return {Kind::Cloud, std::move(error)};
}

LinkError LinkError::of(proxy::ProxyError error) {
  return {Kind::Proxy, std::move(error)};
}

LinkError LinkError::failed(const tls::Causes& causes) {
  return LinkFailed{tls::causes(causes)};
}

namespace {

// The sentence of a kind that carries nothing.
std::string bare_message(LinkError::Kind kind) {
  using Kind = LinkError::Kind;
  switch (kind) {
  case Kind::NoAnswer:
    return "the cloud did not answer in time";
  case Kind::Dropped:
    return "the link dropped the request before the cloud answered";
  case Kind::OutboxFull:
    return "the link's outbox is full, so the frame was dropped";
  case Kind::TooManyWaiting:
    return "too many requests wait on the cloud already";
  case Kind::CredentialUnfit:
    return "the machine credential cannot travel in a header";
  case Kind::CredentialRefused:
    return "the cloud no longer accepts this machine's credential (HTTP 401): pair the machine "
           "again";
  case Kind::NoAcknowledgement:
    return "the channel did not acknowledge the connection in time";
  case Kind::Silent:
    return "the channel went silent past its keep-alive window";
  case Kind::Closed:
    return "the cloud closed the link";
  case Kind::Rotated:
    return "the machine credential was rotated, so the link opens the channel of its new epoch";
  case Kind::StreamMoved:
    return "the account's agents stream moved to its next epoch, so the link opens it there";
  default:
    // The kinds that carry a detail say it through their detail.
    return {};
  }
}

// The sentence of each kind, from what it carries.
struct Sentence {
  // An empty detail does not tell which kind it belongs to, so the kind is carried along for that
  // overload.
  LinkError::Kind kind;
  std::string operator()(std::monostate) const { return bare_message(kind); }
  std::string operator()(const LinkError::Tls& tls) const {
    return fmt::format("the runner cannot set up TLS: {}", tls.error);
  }
  std::string operator()(const CloudError& cloud) const { return cloud.message(); }
  std::string operator()(const LinkError::UnreadableChannel& unreadable) const {
    return fmt::format("the cloud named a channel the runner cannot read: {}", unreadable.detail);
  }
  std::string operator()(const LinkError::ForeignAddress& foreign) const {
    return fmt::format("the cloud named a realtime address that is not its own AppSync channel: {}",
                       foreign.address);
  }
  std::string operator()(const LinkError::LinkFailed& failed) const {
    return fmt::format("the link failed: {}", failed.causes);
  }
  std::string operator()(const LinkError::Unreachable& unreachable) const {
    return fmt::format("cannot reach the cloud: {}", unreachable.error);
  }
  std::string operator()(const LinkError::ChannelRefused& refused) const {
    return fmt::format("the channel refused the machine: {}", refused.reason);
  }
  std::string operator()(const proxy::ProxyError& proxy) const { return proxy.message(); }
  std::string operator()(const LinkError::ProxyBuffers& buffers) const {
    return fmt::format("the proxy {} holds the channel's frames back, so the link cannot work "
                       "through it: let the published hosts pass it unbuffered",
                       buffers.proxy);
  }
  std::string operator()(const LinkError::ProxyIntercepts& intercepts) const {
    return fmt::format("the proxy {} answered for the cloud with its own certificate: add its CA "
                       "with CORVANE_CA_BUNDLE, or let the published hosts pass it untouched",
                       intercepts.proxy);
  }
};

} // namespace

std::string LinkError::message() const {
  // Each alternative of the detail needs an overload in `Sentence`; one added without it does not
  // compile.
  return std::visit(Sentence{kind_}, detail_);
}

// Kinds not listed here are not fatal, so a new kind stays non-fatal until it is added. A cloud
// error is judged by its own kind: the address and TLS ones are fatal.
bool LinkError::fatal() const noexcept {
  switch (kind_) {
  case Kind::Tls:
  case Kind::CredentialUnfit:
  case Kind::CredentialRefused:
    return true;
  case Kind::Cloud:
    switch (cloud()->kind()) {
    case CloudError::Kind::NotUrl:
    case CloudError::Kind::WrongScheme:
    case CloudError::Kind::PlainElsewhere:
    case CloudError::Kind::Tls:
      return true;
    default:
      return false;
    }
  default:
    return false;
  }
}

// This never waits. An expired wake is skipped, and a full one already holds a signal, so losing
// the second changes nothing for its reader.
void detail::nudge(const std::weak_ptr<Wake>& wake) {
  if (auto woken = wake.lock())
    (void)woken->try_send(boost::system::error_code{});
}

// --- the severance ----------------------------------------------------------------------------

void Severance::raise() {
  std::vector<std::weak_ptr<Wake>> woken;
  {
    // The flag is set under the same lock that `watch` and `severed` take to test it. A waiter
    // therefore either sees the flag or is on the list before the swap, and cannot slip between
    // the two.
    std::lock_guard hold(lock_);
    raised_.store(true);
    woken.swap(waiters_);
  }
  // The waiters were moved to a local list, so they are woken without holding the lock.
  for (auto& waiter : woken)
    if (auto wake = waiter.lock())
      (void)wake->try_send(boost::system::error_code{});
}

void Severance::watch(std::weak_ptr<Wake> wake) {
  {
    std::lock_guard hold(lock_);
    if (!raised_.load()) {
      // Wakes whose owners are gone are dropped at each registration, which keeps the list from
      // growing over many connections.
      std::erase_if(waiters_, [](const std::weak_ptr<Wake>& w) { return w.expired(); });
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  // Already raised: the caller is woken at once, as no later `raise` would find it on the list.
  detail::nudge(wake);
}

asio::awaitable<void> Severance::severed() {
  if (raised_.load())
    co_return;
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard hold(lock_);
    // Tested again under the lock, because `raise` may have run since the first test; without this
    // the coroutine would wait for a signal already given.
    if (raised_.load())
      co_return;
    std::erase_if(waiters_, [](const std::weak_ptr<Wake>& w) { return w.expired(); });
    // The list holds only a weak reference. The coroutine owns the wake, so a wait that is
    // abandoned leaves an expired entry for the next registration to remove.
    waiters_.push_back(wake);
  }
  // A wait that is called off ends here too; the caller's race has moved on by then.
  (void)co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
}

// --- the outbox -------------------------------------------------------------------------------

Receiver::~Receiver() {
  // From here `offered` refuses envelopes, so they do not pile up with no one to read them. The
  // pointer is null if it was moved into another `Receiver`, which then does this instead.
  if (outbox_)
    outbox_->received.store(false);
}

asio::awaitable<std::optional<protocol::Envelope>> Receiver::next() {
  auto [error, envelope] =
      co_await outbox_->queue.async_receive(asio::as_tuple(asio::use_awaitable));
  // A closed queue and a cancelled wait both give none; `closed` tells them apart.
  if (error)
    co_return std::nullopt;
  co_return std::move(envelope);
}

bool Receiver::closed() const {
  return !outbox_->queue.is_open();
}

// There is one place for a watcher, so a new one replaces the last.
void Receiver::watch(std::weak_ptr<detail::Wake> wake) {
  std::lock_guard hold(outbox_->watch_lock);
  outbox_->watcher = std::move(wake);
}

// Takes an envelope only if one is there already. The handler runs inside `try_receive`, so
// capturing the local by reference is sound, and on an empty queue it does not run at all.
std::optional<protocol::Envelope> Receiver::ready() {
  std::optional<protocol::Envelope> taken;
  (void)outbox_->queue.try_receive([&](boost::system::error_code error, protocol::Envelope e) {
    if (!error)
      taken.emplace(std::move(e));
  });
  return taken;
}

// --- the handle -------------------------------------------------------------------------------

Awaiting::~Awaiting() {
  link_->withdraw(id_, slot_);
}

Link::Link(home::Home home, const asio::any_io_executor& executor)
    : home_(std::move(home)), outbox_(std::make_shared<detail::Outbox>(executor)) {}

Link::~Link() {
  // The queue closes before the watcher is nudged, so that on waking it finds `closed` true.
  outbox_->queue.close();
  {
    std::lock_guard hold(outbox_->watch_lock);
    detail::nudge(outbox_->watcher);
  }
  std::lock_guard hold(waiting_lock_);
  for (auto& [id, slot] : waiting_)
    slot->close();
}

// The outbox is handed out once. Later calls give none, even after the first `Receiver` has been
// destroyed.
std::optional<Receiver> Link::receiver() {
  if (taken_)
    return std::nullopt;
  taken_ = true;
  return Receiver(outbox_);
}

bool Link::offered(protocol::Envelope envelope) {
  if (!outbox_->received.load())
    return false;
  // The queue takes no more when it is full or closed; the sender is told at once and does not
  // wait for room.
  if (!outbox_->queue.try_send(boost::system::error_code{}, std::move(envelope)))
    return false;
  std::weak_ptr<detail::Wake> watcher;
  {
    std::lock_guard hold(outbox_->watch_lock);
    watcher = outbox_->watcher;
  }
  // The nudge comes after the envelope is queued, so a woken reader can find it with `ready`.
  detail::nudge(watcher);
  return true;
}

// The envelope has no id, so no answer can be matched to it. A message the outbox does not take is
// logged and dropped, and the caller is not told.
void Link::send(protocol::Outgoing message) {
  if (!offered(protocol::Envelope{std::nullopt, std::move(message)}))
    home_.log(fmt::format("link: {}", LinkError(LinkError::Kind::OutboxFull).message()));
}

// The upper bound for the search in `event`: 3 changes, 1 skipped and 2 kept files count as 6.
std::size_t entries_of(const event::CheckpointAct& act) noexcept {
  std::size_t count = act.changes.size() + act.skipped.size();
  if (act.rewound && act.rewound->files)
    count += act.rewound->files->kept.size();
  return count;
}

protocol::Outgoing event_frame(std::string session, event::Event event) {
  return protocol::Outgoing{protocol::Outgoing::SessionEvent{std::move(session), std::move(event)}};
}

protocol::Outgoing fitted(const std::string& session, const event::Event& event,
                          std::size_t count) {
  // The cut is made on a copy, so `event` can try several counts against the same untouched
  // original.
  event::Event copy = event;
  if (copy.checkpoint)
    copy.checkpoint = copy.checkpoint->keeping(count);
  return event_frame(session, std::move(copy));
}

void Link::event(std::string session, event::Event event) {
  // Only a checkpoint has lists to shorten; other events go out without being measured here.
  if (!event.checkpoint) {
    send(event_frame(std::move(session), std::move(event)));
    return;
  }
  const std::size_t all = entries_of(*event.checkpoint);
  auto whole = fitted(session, event, all);
  if (protocol::payload_bytes(whole) <= protocol::frame_limit) {
    send(std::move(whole));
    return;
  }
  // The largest count that fits: `lo` always fits or is 0, `hi` never fits.
  std::size_t lo = 0;
  // The whole frame was just found too large, so `all` is a valid upper end. With 10 entries of
  // which 6 fit, the tries are 5 (fits), 7 (too large) and 6 (fits), and 6 are sent. This relies
  // on a frame not getting smaller as more entries are kept.
  std::size_t hi = all;
  while (lo + 1 < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (protocol::payload_bytes(fitted(session, event, mid)) > protocol::frame_limit)
      hi = mid;
    else
      lo = mid;
  }
  send(fitted(session, event, lo));
}

asio::awaitable<std::expected<json::Value, LinkError>>
Link::request(protocol::Outgoing message, std::chrono::nanoseconds wait) {
  protocol::Envelope envelope{ids::uuid_text(), std::move(message)};
  co_return co_await request(std::move(envelope), wait);
}

namespace {

// The slot's answer, or none once `until` passed.
asio::awaitable<std::optional<std::tuple<boost::system::error_code, json::Value>>>
answered_by(std::shared_ptr<detail::Slot> slot, asio::steady_timer::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  // Errors are taken as values because `||` waits for a branch to succeed, and a thrown error
  // would not count. A slot closed early then ends the race at once, where an exception would
  // leave it running until the timer.
  auto first = co_await (slot->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1)
    co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

} // namespace

asio::awaitable<std::expected<json::Value, LinkError>>
Link::request(protocol::Envelope envelope, std::chrono::nanoseconds wait) {
  if (!envelope.id)
    envelope.id = ids::uuid_text();
  // Copied now, since the envelope is moved into the outbox before the guard and the map are done
  // with the id.
  const std::string id = *envelope.id;
  auto executor = co_await asio::this_coro::executor;
  // Room for one answer lets `settle` deliver before this coroutine has begun to wait.
  auto slot = std::make_shared<detail::Slot>(executor, 1);
  {
    std::unique_lock hold(waiting_lock_);
    // A repeated id replaces an entry and adds none, so it is let through even at the limit.
    if (waiting_.size() >= waiting_limit && !waiting_.contains(id))
      co_return std::unexpected(LinkError(LinkError::Kind::TooManyWaiting));
    auto [at, fresh] = waiting_.try_emplace(id, slot);
    // The latest request with an id wins: closing the older slot ends its caller's wait with
    // `Dropped`.
    if (!fresh) {
      at->second->close();
      at->second = slot;
    }
  }
  // The slot is registered before the envelope is offered, so even an immediate answer finds it.
  // The guard then takes the entry out on every way out, including the destruction of a suspended
  // coroutine.
  Awaiting guard(*this, id, slot);
  if (!offered(std::move(envelope)))
    co_return std::unexpected(LinkError(LinkError::Kind::OutboxFull));

  using Clock = asio::steady_timer::clock_type;
  const auto now = Clock::now();
  // Compared before adding, since `now + wait` could overflow. A wait too long for the clock, such
  // as the largest nanosecond count, runs without a timer.
  const bool bounded = wait < Clock::time_point::max() - now;
  if (!bounded) {
    auto [error, answer] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error)
      co_return std::unexpected(LinkError(LinkError::Kind::Dropped));
    co_return std::move(answer);
  }
  // The race runs on a strand: the awaitable operators are not safe with their branches free to
  // run on several threads at once, and callers come from any of the daemon's threads.
  auto first = co_await asio::co_spawn(
      asio::make_strand(executor),
      answered_by(slot, now + std::chrono::duration_cast<Clock::duration>(wait)),
      asio::use_awaitable);
  // None means the timer won. The guard then withdraws the slot, and an answer that comes later is
  // discarded by `settle`.
  if (!first)
    co_return std::unexpected(LinkError(LinkError::Kind::NoAnswer));
  auto [error, answer] = std::move(*first);
  if (error)
    co_return std::unexpected(LinkError(LinkError::Kind::Dropped));
  co_return std::move(answer);
}

void Link::withdraw(const std::string& id, const std::shared_ptr<detail::Slot>& slot) {
  std::lock_guard hold(waiting_lock_);
  auto at = waiting_.find(id);
  // The slot is compared as well as the id. If a newer request has taken over the id, the older
  // one's guard must leave that entry alone.
  if (at != waiting_.end() && at->second == slot) {
    at->second->close();
    waiting_.erase(at);
  }
}

std::size_t Link::waiting() const {
  std::lock_guard hold(waiting_lock_);
  return waiting_.size();
}

void Link::hear() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t ms = 1;
  if (since.count() > 0) {
    const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // The value stored is at least 1, also when the clock stands before 1970, so 0 never stands
    // for a moment something was heard.
    ms = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(count));
  }
  last_heard_.store(ms);
}

// The result says whether the frame has the form of an answer, not whether anyone was waiting: one
// with an unknown or expired id still gives true.
bool Link::settle(const json::Value& answer) {
  if (!answer.is_object())
    return false;
  auto re = answer.find("re");
  if (re == answer.end() || !re->is_string())
    return false;
  std::shared_ptr<detail::Slot> slot;
  {
    std::lock_guard hold(waiting_lock_);
    auto at = waiting_.find(re->get_ref<const std::string&>());
    if (at != waiting_.end()) {
      // The slot leaves the map under the lock and gets its answer after it, so a second answer
      // with the same id finds nothing.
      slot = std::move(at->second);
      waiting_.erase(at);
    }
  }
  if (slot)
    (void)slot->try_send(boost::system::error_code{}, answer);
  return true;
}

void Link::refuse(const std::string& id) {
  std::shared_ptr<detail::Slot> slot;
  {
    std::lock_guard hold(waiting_lock_);
    auto at = waiting_.find(id);
    if (at == waiting_.end())
      return;
    slot = std::move(at->second);
    waiting_.erase(at);
  }
  // Closing without a value makes the waiting request return `Dropped` now, where it would
  // otherwise sit out its full wait.
  slot->close();
}

// --- delivery ---------------------------------------------------------------------------------

void deliver(Link& link, const Router& router, protocol::Item item) {
  if (auto* answer = std::get_if<protocol::Answer>(&item)) {
    (void)link.settle(answer->to_value());
    return;
  }
  if (auto* order = std::get_if<protocol::Incoming>(&item)) {
    // Without a router the order is discarded.
    if (router)
      router(std::move(*order));
    return;
  }
  auto& unread = std::get<protocol::Unread>(item);
  link.home().log(unread.log_line());
  // An item that could not be read may still name the request it answers; that request is failed
  // so its caller does not wait for a reply that has already come.
  if (unread.re)
    link.refuse(*unread.re);
}

// Items are handled one by one in the order `frame_items` gives, and an unread one does not stop
// those after it.
void deliver_all(Link& link, const Router& router, const json::Value& frame) {
  for (auto& item : protocol::frame_items(frame))
    deliver(link, router, std::move(item));
}

redact::Redactor redactor_for(const machine::Credentials& credentials) {
  // Built from the credentials known at this moment; one learned later needs a new redactor.
  auto known = credentials.known();
  return redact::Redactor::of_host(known);
}

} // namespace corvane::cloud::link
