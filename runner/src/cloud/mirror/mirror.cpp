// The session mirror's lanes, live text and posting tasks.

#include "cloud/mirror/mirror.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/mirror/record.hpp"
#include "cloud/tls.hpp"
#include "ids/ids.hpp"
#include "process/pool.hpp"
#include "text/text.hpp"

namespace corvane::cloud::mirror {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using json::Value;

namespace {

constexpr std::string_view unpaired_text =
    "the cloud no longer accepts this machine's credential (HTTP 401): pair the machine again";
constexpr std::string_view full_record = "the session's record holds as many acts as it can";
constexpr std::string_view keeps_expecting =
    "the Corvane cloud keeps expecting another act for this session";
constexpr std::string_view unreadable = "the Corvane cloud's answer is unreadable";
constexpr std::string_view no_address = "the cloud address is not usable";

// ", <code>" when the body's "error" is a short lower-case code, else nothing.
std::string code_part(const Value& body) {
  if (!body.is_object())
    return {};
  auto error = body.find("error");
  if (error == body.end() || !error->is_string())
    return {};
  const auto& code = error->get_ref<const std::string&>();
  if (code.size() > 64 || !std::all_of(code.begin(), code.end(),
                                       [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
    return {};
  return ", " + code;
}

std::optional<std::string> agent_of(const event::Delta& delta) {
  return delta.agent ? std::optional<std::string>(delta.agent->id) : std::nullopt;
}

// A run is the text of one kind from one agent; two deltas without an agent match each other.
bool same_run(const event::Delta& a, const event::Delta& b) {
  return a.kind == b.kind && agent_of(a) == agent_of(b);
}

// A delta like the run with the given text.
event::Delta like(const event::Delta& run, std::string text) {
  event::Delta out = run;
  out.text = std::move(text);
  return out;
}

// An integer from 0 to 2^31 - 1.
std::optional<std::uint32_t> sequence_of(const Value& body, const char* key) {
  auto at = body.find(key);
  if (at == body.end())
    return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart, so both are read, and the signed
  // branch turns negatives away before the cast.
  if (at->is_number_unsigned()) {
    auto n = at->get<std::uint64_t>();
    if (n < sequence_end)
      return static_cast<std::uint32_t>(n);
  } else if (at->is_number_integer()) {
    auto n = at->get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) < sequence_end)
      return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

} // namespace

// Sorts a reply by what happens next. For a bind or acts post, a 2xx body goes on to after, 429
// and 5xx are tried again, and 402 and the remaining statuses halt the lane. A 401 stops every
// lane.
Posted answered(std::uint16_t status, const Value& body, std::string_view label) {
  if (status >= 200 && status <= 299)
    return Posted::answered(body);
  if (status == 401)
    return Posted::unpaired();
  if (status == 402)
    return Posted::refused(fmt::format("the Corvane cloud stores nothing more for {} (HTTP 402{}): "
                                       "free room in Corvane, then start the session again",
                                       label, code_part(body)));
  if (status == 429 || status >= 500)
    return Posted::failed(fmt::format("HTTP {}", status));
  return Posted::refused(
      fmt::format("the Corvane cloud refused {} (HTTP {}{})", label, status, code_part(body)));
}

std::chrono::milliseconds backoff(std::chrono::milliseconds d,
                                  const std::function<std::uint64_t(std::uint64_t)>& draw) {
  // Half of the delay is fixed and the other half is drawn: 1000 ms gives 500 to 1000 ms. The min
  // keeps a draw above half from going past the delay.
  const auto half = static_cast<std::uint64_t>(d.count()) / 2;
  return std::chrono::milliseconds(half + std::min(draw(half), half));
}

std::uint64_t uniform_draw(std::uint64_t most) {
  // Each thread has its own engine, seeded once, so draws need no lock. Both 0 and most can come
  // out.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, most)(engine);
}

// The name is the field and value Lane::named chose, so a body reads as that field plus "acts", a
// list of sequence and event pairs in the order given.
Value batch_of(const std::pair<std::string, std::string>& name,
               std::vector<std::pair<std::uint32_t, Value>> acts) {
  Value body = Value::object();
  body[name.first] = name.second;
  Value list = Value::array();
  for (auto& [sequence, act] : acts)
    list.push_back(Value{{"sequence", sequence}, {"event", std::move(act)}});
  body["acts"] = std::move(list);
  return body;
}

// --- live-text bookkeeping ------------------------------------------------------------------

bool Muted::holds(event::DeltaKind kind, const std::optional<std::string>& agent) const {
  return std::find(entries.begin(), entries.end(), Entry{kind, agent}) != entries.end();
}

void Muted::add(event::DeltaKind kind, const std::optional<std::string>& agent) {
  if (holds(kind, agent))
    return;
  // A mute that finds no place sets full instead. Mirror::enter then turns every new run away, so
  // the unrecorded one cannot start again with a piece missing.
  if (entries.size() >= muted_limit) {
    full = true;
    return;
  }
  entries.emplace_back(kind, agent);
}

// Lifts the mutes of every kind for one agent. It leaves full set, because nobody knows which run
// went unrecorded; only clear lowers it.
void Muted::release(const std::optional<std::string>& agent) {
  std::erase_if(entries, [&agent](const Entry& entry) { return entry.second == agent; });
}

void Muted::clear() {
  entries.clear();
  full = false;
}

// Chooses how a post names the session; none means nothing may be posted yet. The native id wins.
// Without one, a public "agt" session goes by its own id, but only once an act that ends a turn is
// waiting, and until then its acts collect in the lane.
std::optional<std::pair<std::string, std::string>> Lane::named(const std::string& session) const {
  if (native)
    return std::pair<std::string, std::string>{"nativeId", *native};
  if (ids::is_public("agt", session) &&
      std::any_of(unsent.begin(), unsent.end(), [](const Pending& p) { return p.turn_end; }))
    return std::pair<std::string, std::string>{"sessionId", session};
  return std::nullopt;
}

// Drops all that waits and keeps the reason, which makes enter, wake and step leave the lane
// alone. The acts of a post still under way go too, hence in_flight 0. It does not touch
// task_running, since the task may be in the middle of a post.
void Lane::stop(std::string reason) {
  unsent.clear();
  held.clear();
  stream.clear();
  muted.clear();
  in_flight = 0;
  first_unsent.reset();
  stopped = std::move(reason);
}

// True when erasing the lane would lose no waiting text or act and leave no task without its lane.
bool Lane::idle() const noexcept {
  return !task_running && unsent.empty() && stream.empty() && held.empty();
}

// Puts the delta through the redactor and queues the pieces. Past stream_limit the oldest fall
// out, so a slow cloud costs old live text and not ever more memory.
void Lane::ready(const event::Delta& delta, const redact::Redactor& redactor) {
  for (auto& item : record::deltas_of(delta, redactor))
    stream.push_back(std::move(item));
  while (stream.size() > stream_limit)
    stream.pop_front();
}

// Makes room by giving up the first held run. With 14 bytes held and 10 settled, 10 are streamed,
// 4 are lost, the run is muted and the result is true. With all 14 settled nothing is lost, and
// the run may begin again later.
bool Lane::evict_oldest(const redact::Redactor& redactor) {
  if (held.empty())
    return false;
  event::Delta run = std::move(held.front());
  held.erase(held.begin());
  const std::size_t pos = redactor.settled(run.text);
  if (pos > 0)
    ready(like(run, run.text.substr(0, pos)), redactor);
  if (pos < run.text.size()) {
    muted.add(run.kind, agent_of(run));
    return true;
  }
  return false;
}

// Splits the held runs by agent and keeps the order within both parts; an absent agent selects the
// runs that have none.
std::vector<event::Delta> Lane::seal_agent(const std::optional<std::string>& agent) {
  std::vector<event::Delta> sealed;
  std::vector<event::Delta> rest;
  for (auto& run : held)
    (agent_of(run) == agent ? sealed : rest).push_back(std::move(run));
  held = std::move(rest);
  return sealed;
}

// --- the mirror -----------------------------------------------------------------------------

Mirror::Mirror(home::Home home, std::shared_ptr<machine::Credentials> credentials,
               link::Severance& severance, std::optional<asio::any_io_executor> executor,
               asio::any_io_executor blocking, Seams seams)
    : home_(std::move(home)), credentials_(std::move(credentials)), severance_(severance),
      executor_(std::move(executor)), blocking_(std::move(blocking)), seams_(std::move(seams)) {}

// The posting and arrival tasks call shared_from_this, so the mirror must be owned by a shared_ptr
// from the start.
std::shared_ptr<Mirror> Mirror::make(home::Home home,
                                     std::shared_ptr<machine::Credentials> credentials,
                                     link::Severance& severance,
                                     std::optional<asio::any_io_executor> executor,
                                     asio::any_io_executor blocking, Seams seams) {
  return std::shared_ptr<Mirror>(new Mirror(std::move(home), std::move(credentials), severance,
                                            std::move(executor), std::move(blocking),
                                            std::move(seams)));
}

void Mirror::learn(std::span<const std::pair<std::string, std::string>> settings) {
  auto secrets = redact::secrets_of(settings);
  std::lock_guard hold(redactor_lock_);
  // Replaces what was learned before. The next call of redactor sees a different list and builds a
  // new one.
  learned_ = std::move(secrets);
}

std::shared_ptr<const redact::Redactor> Mirror::redactor() const {
  // Read before redactor_lock_ is taken, so the credential locks never nest inside it. Some
  // callers already hold lanes_lock_, so nothing in this method may take that one.
  auto known = credentials_->known();
  std::lock_guard hold(redactor_lock_);
  known.insert(known.end(), learned_.begin(), learned_.end());
  // The same credential texts give the same redactor: the host's secrets are learned once.
  if (kept_ && kept_->known == known)
    return kept_->redactor;
  auto made = std::make_shared<const redact::Redactor>(redact::Redactor::of_host(known));
  kept_ = Kept{std::move(known), made};
  return made;
}

// Finds or makes the session's lane. The caller holds lanes_lock_ for as long as it uses the
// pointer, since another call may erase an idle lane to make room. Null means all places are busy,
// and the caller then drops its work.
Lane* Mirror::lane(const std::string& session) {
  if (auto found = lanes_.find(session); found != lanes_.end())
    return &found->second;
  if (lanes_.size() >= lane_limit) {
    auto idle = std::find_if(lanes_.begin(), lanes_.end(),
                             [](const auto& entry) { return entry.second.idle(); });
    if (idle == lanes_.end()) {
      home_.log(fmt::format("mirror: {} sessions are mirroring already, so {} is not mirrored",
                            lane_limit, session));
      return nullptr;
    }
    lanes_.erase(idle);
  }
  Lane fresh;
  // With room for one notice, a nudge sent while the task is posting is kept for its next wait.
  if (executor_)
    fresh.notify = std::make_shared<Notice>(*executor_, 1);
  return &lanes_.emplace(session, std::move(fresh)).first->second;
}

// Decides under lanes_lock_ what woken must do once the lock is released. The flag task_running
// rises here and not when the task begins, so two quick arrivals cannot start two drains for one
// lane.
Wakeup Mirror::wake(const std::string& session, Lane& lane) {
  if (!lane.named(session) || lane.stopped)
    return {};
  if (lane.task_running)
    return {lane.notify, false};
  if (!executor_)
    return {};
  lane.task_running = true;
  return {nullptr, true};
}

void Mirror::woken(const std::string& session, Wakeup wakeup) {
  // Outside the lock: a wake-up may resume the posting task on this very thread.
  if (wakeup.notify)
    (void)wakeup.notify->try_send(boost::system::error_code{});
  if (wakeup.start)
    asio::post(*executor_, [self = shared_from_this(), session] {
      // On a strand: the drain races its timer against the severance, which is not safe with
      // the branches on several threads at once.
      asio::co_spawn(asio::make_strand(*self->executor_), self->drain(session), asio::detached);
    });
}

void Mirror::halt(const std::string& session, Lane& lane, const std::string& reason) {
  home_.log(fmt::format("mirror: {} is no longer mirrored: {}", session, reason));
  lane.stop(reason);
}

void Mirror::act(const std::string& session, const event::Event& event) {
  // Taken before the event is queued, so the quiet and hold times count from this call and not
  // from when the queue is worked off.
  const auto at = seams_.now();
  if (!executor_) {
    enter(session, event, at);
    return;
  }
  arrive({session, event, at});
}

void Mirror::delta(const std::string& session, event::Delta delta) {
  if (!executor_) {
    enter(session, std::move(delta));
    return;
  }
  arrive({session, std::move(delta), seams_.now()});
}

// Queues the arrival and posts a taker only when none is at work. A single taker enters events and
// deltas in the order they were queued; two at once could let a reply overtake the text it closes.
void Mirror::arrive(Arrival arrival) {
  {
    std::lock_guard hold(arrivals_lock_);
    arrivals_.push_back(std::move(arrival));
    if (taking_)
      return;
    taking_ = true;
  }
  asio::post(*executor_, [self = shared_from_this()] { self->take_arrivals(); });
}

void Mirror::take_arrivals() {
  for (;;) {
    std::deque<Arrival> taken;
    {
      std::lock_guard hold(arrivals_lock_);
      // The check and the lowered flag share one hold of the lock arrive pushes under. An arrival
      // is therefore either seen here or finds the flag down and posts a new taker.
      if (arrivals_.empty()) {
        taking_ = false;
        return;
      }
      // The batch is entered without arrivals_lock_, so producers can go on queueing while text is
      // redacted.
      taken.swap(arrivals_);
    }
    for (auto& arrival : taken) {
      if (auto* event = std::get_if<event::Event>(&arrival.work))
        enter(arrival.session, *event, arrival.at);
      else
        enter(arrival.session, std::move(std::get<event::Delta>(arrival.work)));
    }
  }
}

bool Mirror::taken_in() {
  std::lock_guard hold(arrivals_lock_);
  // The flag falls only after the last batch was entered and the queue was found empty.
  return !taking_;
}

void Mirror::enter(const std::string& session, const event::Event& event, Clock::time_point at) {
  const auto redactor = this->redactor();
  auto record = record::act_of(event, *redactor);
  const bool reply = event.kind == event::Kind::Reply;
  const bool turn_end = event.kind == event::Kind::Status && !event.agent;
  // A reply or a turn end goes on even without a record, because it still releases held text.
  if (!record && !reply && !turn_end)
    return;
  std::unique_lock hold(lanes_lock_);
  Lane* lane = this->lane(session);
  if (!lane || lane->stopped)
    return;
  // The end of the turn closes every run, so held text goes out whole instead of waiting to
  // settle, and all mutes are lifted.
  if (turn_end) {
    for (const auto& run : lane->held)
      lane->ready(run, *redactor);
    lane->held.clear();
    lane->muted.clear();
  } else if (reply) {
    // A reply closes only the runs of its own agent; those of other agents go on waiting.
    const auto agent = event.agent ? std::optional<std::string>(event.agent->id) : std::nullopt;
    for (const auto& run : lane->seal_agent(agent))
      lane->ready(run, *redactor);
    lane->muted.release(agent);
  }
  if (!record) {
    auto wakeup = wake(session, *lane);
    hold.unlock();
    woken(session, std::move(wakeup));
    return;
  }
  if (lane->unsent.size() >= unsent_limit) {
    // The first in_flight acts are in a post, and settle erases from the front by count, so they
    // must stay. With 3 in flight the act at index 3 goes; with all in flight the new act is
    // dropped instead. Numbers are given only in step, so a dropped act leaves no hole in the
    // sequence.
    if (lane->unsent.size() == lane->in_flight)
      return;
    lane->unsent.erase(lane->unsent.begin() + static_cast<std::ptrdiff_t>(lane->in_flight));
    if (lane->dropped++ == 0)
      home_.log(fmt::format("mirror: {} holds {} acts the cloud has not taken, so its oldest "
                            "unsent ones are dropped",
                            session, unsent_limit));
  }
  // The first act, or one after a pause of at least the quiet time, is posted at once; those that
  // follow closely are gathered into a batch.
  const bool fresh = !lane->last_act || *lane->last_act + seams_.timing.quiet <= at;
  lane->last_act = at;
  if (!lane->first_unsent)
    lane->first_unsent = at;
  lane->unsent.push_back(Pending{std::move(*record), turn_end, fresh});
  auto wakeup = wake(session, *lane);
  hold.unlock();
  woken(session, std::move(wakeup));
}

void Mirror::enter(const std::string& session, event::Delta delta) {
  // NULs leave before anything looks at the text, so what settles is what the cloud gets.
  delta.text = record::without_nul(delta.text);
  if (delta.text.empty())
    return;
  std::unique_lock hold(lanes_lock_);
  Lane* lane = this->lane(session);
  if (!lane || lane->stopped)
    return;
  const auto agent = agent_of(delta);
  // Part of a muted run is already lost, so its later text is dropped until a reply or the turn's
  // end lifts the mute.
  if (lane->muted.holds(delta.kind, agent))
    return;
  auto run = std::find_if(lane->held.begin(), lane->held.end(),
                          [&delta](const event::Delta& held) { return same_run(held, delta); });
  if (run != lane->held.end()) {
    // Text joins its run before it is redacted, so a secret split over two deltas is seen in one
    // piece.
    run->text += delta.text;
  } else {
    // Runs already held go on above. A new one might be the run whose mute found no place, so it
    // is turned away.
    if (lane->muted.full)
      return;
    if (lane->held.size() >= runs_limit) {
      const bool lost = lane->evict_oldest(*redactor());
      if (lost && !lane->runs_logged) {
        lane->runs_logged = true;
        home_.log(fmt::format("mirror: {} streams more than {} runs at once, so the held end of "
                              "its oldest run is not streamed",
                              session, runs_limit));
      }
    }
    lane->held.push_back(std::move(delta));
  }
  auto wakeup = wake(session, *lane);
  hold.unlock();
  woken(session, std::move(wakeup));
}

// Gives the lane the native id that binds and live text need; the same id again changes nothing. A
// resumed session needs no bind post, and only a carried one keeps where it came from. The next
// sequence counted for the former id, so it is forgotten and step has to guess again.
void Mirror::attach(const std::string& session, const std::string& native, BindKind kind,
                    std::optional<std::string> from) {
  std::unique_lock hold(lanes_lock_);
  Lane* lane = this->lane(session);
  if (!lane || lane->native == native)
    return;
  lane->native = native;
  lane->bind_pending = kind != BindKind::Resumed;
  lane->carried_from = kind == BindKind::Carried ? std::move(from) : std::nullopt;
  lane->next_sequence.reset();
  auto wakeup = wake(session, *lane);
  hold.unlock();
  woken(session, std::move(wakeup));
}

// Stops every lane. It takes lanes_lock_, so the caller must not hold it. The latch rises first,
// so new posts end before they reach the cloud and waiting drains wake up.
void Mirror::unpaired() {
  severance_.raise();
  if (!unpaired_.exchange(true))
    home_.log(fmt::format("mirror stopped: {}", unpaired_text));
  std::lock_guard hold(lanes_lock_);
  for (auto& [session, lane] : lanes_)
    lane.stop(std::string(unpaired_text));
}

// --- posting --------------------------------------------------------------------------------

void Mirror::settle_text(const std::string& session, Lane& lane) {
  // Runs with lanes_lock_ held. Of 50 held bytes with 40 settled, 40 are released for streaming
  // and 10 wait for more text. A rest longer than run_units_limit is dropped and its run muted,
  // which bounds what one run can hold.
  const auto redactor = this->redactor();
  std::vector<event::Delta> released;
  std::vector<Muted::Entry> overflowing;
  std::vector<event::Delta> kept;
  for (auto& run : lane.held) {
    const std::size_t pos = redactor->settled(run.text);
    if (pos > 0) {
      released.push_back(like(run, run.text.substr(0, pos)));
      run.text.erase(0, pos);
    }
    if (run.text.empty())
      continue;
    if (text::utf16_length(run.text) > run_units_limit) {
      overflowing.emplace_back(run.kind, agent_of(run));
      continue;
    }
    kept.push_back(std::move(run));
  }
  lane.held = std::move(kept);
  for (const auto& delta : released)
    lane.ready(delta, *redactor);
  for (const auto& [kind, agent] : overflowing)
    lane.muted.add(kind, agent);
  if (!overflowing.empty())
    home_.log(fmt::format(
        "mirror: {} held more live text than a secret can span, so that text is not streamed",
        session));
}

// Picks the lane's next work, with lanes_lock_ held by the caller: a bind first, then live text,
// then acts. With each Idle, task_running falls under that same lock, so work that arrives later
// starts a new task and is not left lying.
LaneStep Mirror::step(const std::string& session, Lane& lane) {
  const auto named = lane.named(session);
  if (!named || severance_.raised() || lane.stopped) {
    lane.task_running = false;
    return Idle{};
  }
  if (lane.native) {
    // The flag falls only in after, once the cloud has answered, so a failed bind is built and
    // posted again before anything else.
    if (lane.bind_pending) {
      Value body{{"sessionId", session}, {"nativeId", *lane.native}};
      if (lane.carried_from)
        body["carriedFrom"] = *lane.carried_from;
      redactor()->value(body);
      return Bind{std::move(body)};
    }
    if (!lane.held.empty())
      settle_text(session, lane);
    if (!lane.stream.empty()) {
      Value deltas = Value::array();
      // Deltas leave the queue before the post is made, so a stream post that fails is not
      // repeated.
      while (!lane.stream.empty() && deltas.size() < stream_batch) {
        deltas.push_back(std::move(lane.stream.front()));
        lane.stream.pop_front();
      }
      return Stream{Value{{"nativeId", *lane.native}, {"deltas", std::move(deltas)}}};
    }
  }
  // Held text that has not settled does not keep the task alive; the next delta or the event that
  // closes the run wakes the lane.
  if (lane.unsent.empty()) {
    lane.task_running = false;
    lane.first_unsent.reset();
    return Idle{};
  }
  const auto now = seams_.now();
  if (!lane.first_unsent)
    lane.first_unsent = now;
  // Acts wait for a pause, but not beyond the hold time. If quiet were 2 s and hold 10 s, with the
  // first unsent act at 0 s and the last at 9.5 s, the pause would end at 11.5 s, so the batch
  // goes at 10 s.
  const auto quiet = lane.last_act ? *lane.last_act + seams_.timing.quiet : now;
  const auto held_until = *lane.first_unsent + seams_.timing.hold;
  const auto deadline = std::min(quiet, held_until);
  // A full batch, a turn's end or a fresh act does not wait for the deadline.
  const bool now_due = lane.unsent.size() >= batch_limit || deadline <= now ||
                       std::any_of(lane.unsent.begin(), lane.unsent.end(),
                                   [](const Pending& p) { return p.turn_end || p.fresh; });
  if (!now_due)
    return Wait{lane.notify, deadline};
  std::uint64_t cap = batch_limit;
  if (lane.next_sequence) {
    if (*lane.next_sequence >= sequence_end) {
      halt(session, lane, std::string(full_record));
      lane.task_running = false;
      return Idle{};
    }
    // With the next number at sequence_end - 3, only 3 acts still have one.
    cap = std::min<std::uint64_t>(batch_limit, sequence_end - *lane.next_sequence);
  }
  const std::uint64_t base = record::measure(batch_of(*named, {}));
  std::uint64_t total = base;
  std::size_t count = 0;
  while (count < lane.unsent.size() && count < cap) {
    // Measured with the largest number an act can get, because the real one is not chosen yet.
    const std::uint64_t size =
        record::measure(Value{{"sequence", sequence_end - 1}, {"event", lane.unsent[count].act}});
    // The sum adds a comma for each act already taken and one byte to spare: 2 + 1 for the third
    // act. The first act is taken whatever its size, or an oversized one would block the lane for
    // good.
    if (count > 0 && total + size + count + 1 > batch_bytes)
      break;
    total += size;
    ++count;
  }
  // Without a known number the batch takes the last ones there are: 3 acts get sequence_end - 3 to
  // sequence_end - 1. The cloud can then answer with a gap that names the number it expects, and
  // the next post starts there.
  const bool guessed = !lane.next_sequence;
  const std::uint32_t first =
      guessed ? static_cast<std::uint32_t>(sequence_end - count) : *lane.next_sequence;
  std::vector<std::pair<std::uint32_t, Value>> numbered;
  numbered.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    numbered.emplace_back(first + static_cast<std::uint32_t>(i), lane.unsent[i].act);
  // Marks the acts at the front that enter must not drop. The body holds copies, and the originals
  // stay in unsent until settle learns they were stored.
  lane.in_flight = count;
  return Acts{guessed, first, count, batch_of(*named, std::move(numbered))};
}

// Reads the cloud's answer to an acts post, with lanes_lock_ held. It either moves the lane's next
// number or halts the lane.
void Mirror::settle(const std::string& session, Lane& lane, const Value& body, std::uint32_t first,
                    std::size_t count, bool guessed) {
  const auto status = body.is_object() ? body.find("status") : body.end();
  if (body.is_object() && status != body.end() && *status == "stored") {
    if (auto through = sequence_of(body, "through")) {
      const std::uint64_t next = std::uint64_t{*through} + 1;
      // With first 5, count 3 and through 6, next is 7 and 2 acts leave, so the third is posted
      // again as 7. A through below first removes nothing. The second min covers a lane that was
      // emptied while the post was under way.
      const std::uint64_t taken = next > first ? std::min<std::uint64_t>(next - first, count) : 0;
      lane.unsent.erase(lane.unsent.begin(),
                        lane.unsent.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                                  taken, lane.unsent.size())));
      lane.next_sequence = static_cast<std::uint32_t>(next);
      lane.gaps = 0;
      if (lane.unsent.empty())
        lane.first_unsent.reset();
      return;
    }
  }
  if (body.is_object() && status != body.end() && *status == "gap") {
    if (auto expected = sequence_of(body, "expected")) {
      lane.next_sequence = *expected;
      // A gap is the expected answer to a guess, so it does not count against the lane.
      if (guessed)
        return;
      // A stored answer sets the count back to 0, so only gaps with none stored between them add
      // up to the limit.
      if (++lane.gaps >= gaps_limit)
        halt(session, lane, std::string(keeps_expecting));
      return;
    }
  }
  // An unknown status, or a number that is missing or out of range, ends here: without a next
  // number the lane cannot go on.
  halt(session, lane, std::string(unreadable));
}

AfterPost Mirror::after(const std::string& session, const Posted& posted, const Acts* acts,
                        const std::optional<std::string>& bound) {
  // Handled before the lock is taken, because unpaired takes lanes_lock_ itself.
  if (posted.kind == Posted::Kind::Unpaired) {
    unpaired();
    return {AfterPost::Kind::End, {}};
  }
  std::lock_guard hold(lanes_lock_);
  auto found = lanes_.find(session);
  if (found == lanes_.end())
    return {AfterPost::Kind::End, {}};
  Lane& lane = found->second;
  switch (posted.kind) {
  case Posted::Kind::Failed:
    // The acts stay in unsent for the next attempt, and with in_flight at 0 enter may drop the
    // oldest of them again.
    if (acts)
      lane.in_flight = 0;
    return {AfterPost::Kind::Retry, posted.reason};
  case Posted::Kind::Refused:
    if (acts)
      lane.in_flight = 0;
    halt(session, lane, posted.reason);
    // Done and not End, so the drain takes one more step, finds the lane stopped and lowers
    // task_running there.
    return {AfterPost::Kind::Done, {}};
  default:
    break;
  }
  if (acts) {
    lane.in_flight = 0;
    // An attach during the post may have changed the native id. The bind counts as done only for
    // the id that was posted; a newer one keeps its own pending bind.
    settle(session, lane, posted.body, acts->first, acts->count, acts->guessed);
  } else if (bound && lane.native == *bound) {
    lane.bind_pending = false;
    lane.carried_from.reset();
  }
  return {AfterPost::Kind::Done, {}};
}

// Gives the one client all posts share, built on first use. The build runs on the blocking pool,
// so callers that come at the same moment wait in call_once there and not on the mirror's
// executor.
asio::awaitable<const Cloud*> Mirror::client() {
  if (!cloud_ready_.load(std::memory_order_acquire)) {
    auto self = shared_from_this();
    auto build = [self] {
      std::call_once(self->cloud_once_, [&self] {
        CloudMaker maker = self->seams_.cloud;
        if (!maker)
          maker = [address =
                       self->credentials_->current().cloud]() -> std::expected<Cloud, CloudError> {
            auto config = tls::client_config();
            if (!config)
              return std::unexpected(CloudError::tls(config.error()));
            return Cloud::with_tls(address, std::move(*config));
          };
        auto made = maker();
        if (made)
          self->cloud_.emplace(std::move(*made));
        // Raised even when the maker failed: cloud_ then stays empty, and later calls give null
        // without building again. The release pairs with the acquire loads, so whoever sees the
        // flag also sees the finished client.
        self->cloud_ready_.store(true, std::memory_order_release);
      });
      return true;
    };
    (void)co_await process::on_pool(blocking_, std::move(build));
    if (!cloud_ready_.load(std::memory_order_acquire))
      co_return nullptr;
  }
  co_return cloud_ ? &*cloud_ : nullptr;
}

asio::awaitable<Posted> Mirror::post(std::string_view path, std::string_view label, Value body) {
  if (severance_.raised())
    co_return Posted::unpaired();
  const Cloud* cloud = co_await client();
  // Refused and not Failed, since the client is not built a second time and a retry could not
  // succeed.
  if (!cloud)
    co_return Posted::refused(std::string(no_address));
  // The credential is read for each post, so a replaced one is used from the next attempt on.
  auto reply = co_await cloud->call(Method::Post, std::string(path),
                                    credentials_->current().credential, std::move(body));
  if (!reply)
    co_return Posted::failed(reply.error().message());
  co_return answered(reply->status, reply->body, label);
}

asio::awaitable<Posted> Mirror::hand(Value body) {
  // The body comes straight from the caller and not through a lane, so it is redacted here, before
  // the post.
  redactor()->value(body);
  co_return co_await post(hand_path, hand_label, std::move(body));
}

// The posting task of one lane: take a step, carry it out, tell the lane the result, and repeat
// until the lane is idle or gone. The shared pointer keeps the mirror alive across the waits.
// Posts run without lanes_lock_, so arrivals never wait for the network.
asio::awaitable<void> Mirror::drain(std::string session) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  auto d = seams_.timing.retry_from;
  for (;;) {
    LaneStep next;
    {
      std::lock_guard hold(lanes_lock_);
      auto found = lanes_.find(session);
      if (found == lanes_.end())
        co_return;
      next = step(session, found->second);
    }
    AfterPost outcome;
    std::string_view phrase;
    if (std::holds_alternative<Idle>(next))
      co_return;
    if (auto* wait = std::get_if<Wait>(&next)) {
      asio::steady_timer timer(executor);
      // The wait ends at the deadline, on a notice from woken or when the severance is raised. In
      // each case the loop simply asks step again, so a notice that came for nothing does no harm.
      timer.expires_after(wait->until - seams_.now());
      if (wait->notify)
        (void)co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                        wait->notify->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                        severance_.severed());
      else
        (void)co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                        severance_.severed());
      continue;
    }
    if (auto* bind = std::get_if<Bind>(&next)) {
      // Read before the body is moved away, so after can tell which native id this post bound.
      const std::string bound = bind->body.value("nativeId", std::string());
      auto posted = co_await post(native_path, native_label, std::move(bind->body));
      outcome = after(session, posted, nullptr, bound);
      phrase = "bind its native id";
    } else if (auto* stream = std::get_if<Stream>(&next)) {
      auto posted = co_await post(stream_path, stream_label, std::move(stream->body));
      // Live text is expendable: a failed or refused stream post is logged and the lane goes on,
      // with no retry and no halt. Only a 401 has further effect.
      if (posted.kind == Posted::Kind::Unpaired)
        unpaired();
      else if (posted.kind != Posted::Kind::Answered)
        home_.log(fmt::format("mirror: a stream post of {} was lost: {}", session, posted.reason));
      continue;
    } else if (auto* acts = std::get_if<Acts>(&next)) {
      auto posted = co_await post(acts_path, acts_label, std::move(acts->body));
      outcome = after(session, posted, acts, std::nullopt);
      phrase = "post its acts";
    }
    switch (outcome.kind) {
    case AfterPost::Kind::End:
      co_return;
    case AfterPost::Kind::Done:
      d = seams_.timing.retry_from;
      break;
    case AfterPost::Kind::Retry: {
      // The delay has its first value only after a success or at the start, so a row of failures
      // logs one line.
      if (d == seams_.timing.retry_from)
        home_.log(fmt::format("mirror: {} waits to {} ({})", session, phrase, outcome.reason));
      asio::steady_timer sleep(executor, backoff(d, seams_.draw));
      (void)co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable));
      // Doubles up to the cap, while the real sleep is drawn from the upper half of each delay.
      // The next step builds its batch anew, so acts that came meanwhile can join it.
      d = std::min(d * 2, seams_.timing.retry_cap);
      break;
    }
    }
  }
}

// Takes the lock that step expects its caller to hold; a session without a lane is idle.
LaneStep Mirror::step_of(const std::string& session) {
  std::lock_guard hold(lanes_lock_);
  auto found = lanes_.find(session);
  if (found == lanes_.end())
    return Idle{};
  return step(session, found->second);
}

// Adds no lock of its own, because after takes lanes_lock_ itself and a second hold would
// deadlock.
AfterPost Mirror::after_of(const std::string& session, const Posted& posted, const Acts* acts,
                           const std::optional<std::string>& bound) {
  return after(session, posted, acts, bound);
}

} // namespace corvane::cloud::mirror
