#pragma once

// The session mirror: every session the daemon sees, copied to the cloud as an ordered record
// of acts, with its live text and the engine session it is bound to. Callers hand it events,
// live text and bindings; those calls take one short lock, put the work into the session's
// lane and wake the lane's posting task, which posts over the mirror's own HTTPS client in
// batches, with sequence numbers the cloud teaches it and retries. The lane table's one mutex
// is never held across a post or a wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "cloud/cloud.hpp"
#include "cloud/link/link.hpp"
#include "cloud/machine.hpp"
#include "event/event.hpp"
#include "home/home.hpp"
#include "redact/redactor.hpp"
#include "json/json.hpp"

namespace corvane::cloud::mirror {

using Clock = std::chrono::steady_clock;

constexpr std::size_t lane_limit = 256;
constexpr std::size_t unsent_limit = 4096;
constexpr std::size_t runs_limit = 8;
constexpr std::size_t stream_limit = 64;
constexpr std::size_t muted_limit = 64;
constexpr std::size_t batch_limit = 100;
constexpr std::size_t stream_batch = 5;
constexpr std::size_t run_units_limit = 256'000;
constexpr std::uint64_t batch_bytes = 1'048'576;
constexpr std::uint64_t sequence_end = 2'147'483'648; // 2^31
constexpr std::uint8_t gaps_limit = 3;

inline constexpr std::string_view acts_path = "/session-mirror/acts";
inline constexpr std::string_view native_path = "/session-mirror/native";
inline constexpr std::string_view stream_path = "/session-mirror/stream";
inline constexpr std::string_view hand_path = "/session-mirror/hand";
inline constexpr std::string_view acts_label = "this session's acts";
inline constexpr std::string_view native_label = "this session's native id";
inline constexpr std::string_view stream_label = "this session's stream";
inline constexpr std::string_view hand_label = "this hand session";

// A lane's wake-up: capacity 1, written with `try_send`, so one wake-up given while nobody
// waits is kept.
using Notice = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The outcome of one post.
struct Posted {
  enum class Kind {
    Answered, // HTTP 2xx, with its JSON body
    Failed,   // the call failed, or HTTP 429 or 5xx: worth retrying
    Refused,  // any other refusal
    Unpaired, // HTTP 401, or the link's stop signal was already raised
  };
  Kind kind = Kind::Failed;
  json::Value body;
  std::string reason;

  [[nodiscard]] static Posted answered(json::Value body) {
    return {Kind::Answered, std::move(body), {}};
  }
  [[nodiscard]] static Posted failed(std::string reason) {
    return {Kind::Failed, nullptr, std::move(reason)};
  }
  [[nodiscard]] static Posted refused(std::string reason) {
    return {Kind::Refused, nullptr, std::move(reason)};
  }
  [[nodiscard]] static Posted unpaired() { return {Kind::Unpaired, nullptr, {}}; }
};

// The outcome of an HTTP answer to a post under `label`.
[[nodiscard]] Posted answered(std::uint16_t status, const json::Value& body,
                              std::string_view label);

enum class BindKind : std::uint8_t {
  Native,  // a new native id the cloud must be told
  Resumed, // a native id the cloud knows already: nothing is posted
  Carried, // a native id that continues the conversation of an earlier one
};

// One unsent act.
struct Pending {
  json::Value act;
  bool turn_end = false; // a status event of the session itself
  bool fresh = false;    // no other act entered the lane within the quiet time before it
};

// Live-text kinds and agents no longer streamed.
struct Muted {
  using Entry = std::pair<event::DeltaKind, std::optional<std::string>>;
  std::vector<Entry> entries;
  bool full = false;

  [[nodiscard]] bool holds(event::DeltaKind kind, const std::optional<std::string>& agent) const;
  void add(event::DeltaKind kind, const std::optional<std::string>& agent);
  // Lifts every entry of the agent, whatever its kind.
  void release(const std::optional<std::string>& agent);
  void clear();
};

struct Lane {
  std::deque<Pending> unsent;
  std::vector<event::Delta> held;
  std::deque<json::Value> stream;
  Muted muted;
  std::optional<std::string> native;
  std::optional<std::string> carried_from;
  std::optional<std::string> stopped;
  std::optional<std::uint32_t> next_sequence;
  std::optional<Clock::time_point> first_unsent;
  std::optional<Clock::time_point> last_act;
  std::shared_ptr<Notice> notify;
  std::size_t in_flight = 0;
  std::size_t dropped = 0;
  bool bind_pending = false;
  bool runs_logged = false;
  bool task_running = false;
  std::uint8_t gaps = 0;

  // How a post names the session: the native id, or the public session id once a turn end is
  // unsent; none while it cannot be named.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>>
  named(const std::string& session) const;
  void stop(std::string reason);
  [[nodiscard]] bool idle() const noexcept;
  // Turns released text into items at the end of `stream`, dropping the oldest past 64.
  void ready(const event::Delta& delta, const redact::Redactor& redactor);
  // Takes the oldest run off, releasing its settled part; true when its tail was lost.
  bool evict_oldest(const redact::Redactor& redactor);
  // Takes out the held runs of one agent (none: the session's own), in order.
  [[nodiscard]] std::vector<event::Delta> seal_agent(const std::optional<std::string>& agent);
};

struct Idle {};
struct Wait {
  std::shared_ptr<Notice> notify;
  Clock::time_point until;
};
struct Bind {
  json::Value body;
};
struct Stream {
  json::Value body;
};
struct Acts {
  bool guessed = false;
  std::uint32_t first = 0;
  std::size_t count = 0;
  json::Value body;
};
using LaneStep = std::variant<Idle, Wait, Bind, Stream, Acts>;

// What `after` says of a post.
struct AfterPost {
  enum class Kind { End, Done, Retry };
  Kind kind = Kind::Done;
  std::string reason;
};

struct Timing {
  std::chrono::milliseconds quiet{50};
  std::chrono::milliseconds hold{1000};
  std::chrono::milliseconds retry_from{1000};
  std::chrono::milliseconds retry_cap{30'000};
};

// The sleep before a retry with delay `d`: d/2 plus `draw` (a whole number of milliseconds
// from 0 to d/2 inclusive, uniformly).
[[nodiscard]] std::chrono::milliseconds
backoff(std::chrono::milliseconds d, const std::function<std::uint64_t(std::uint64_t)>& draw);
// A uniform whole number from 0 to `most` inclusive.
[[nodiscard]] std::uint64_t uniform_draw(std::uint64_t most);

struct Wakeup {
  std::shared_ptr<Notice> notify;
  bool start = false;
};

using CloudMaker = std::function<std::expected<Cloud, CloudError>()>;

// What the mirror reaches beyond itself; tests set the timings, the clock and the cloud.
struct Seams {
  Timing timing;
  std::function<Clock::time_point()> now = Clock::now;
  std::function<std::uint64_t(std::uint64_t)> draw = uniform_draw;
  // Builds the mirror's HTTPS client (blocking work); none: from the current credential's
  // cloud address with the standard TLS configuration.
  CloudMaker cloud;
};

// The body of an acts post.
[[nodiscard]] json::Value batch_of(const std::pair<std::string, std::string>& name,
                                   std::vector<std::pair<std::uint32_t, json::Value>> acts);

class Mirror : public std::enable_shared_from_this<Mirror> {
public:
  // The posting tasks run on `executor` (none: no task is started) and the client is built on
  // `blocking`. The severance outlives the mirror and its tasks.
  [[nodiscard]] static std::shared_ptr<Mirror>
  make(home::Home home, std::shared_ptr<machine::Credentials> credentials,
       link::Severance& severance, std::optional<boost::asio::any_io_executor> executor,
       boost::asio::any_io_executor blocking, Seams seams = {});

  // Mirrors one session event; never waits, never fails. With a runtime the record is made and
  // enters its lane there, in arrival order with the live text, so the caller does not scrub.
  void act(const std::string& session, const event::Event& event);
  // Takes one piece of live text, in arrival order with the acts.
  void delta(const std::string& session, event::Delta delta);
  // Whether every act and piece of live text handed over so far has entered its lane.
  [[nodiscard]] bool taken_in();
  // Binds a session to the engine's native session id; `from` for a carried binding.
  void attach(const std::string& session, const std::string& native, BindKind kind,
              std::optional<std::string> from = std::nullopt);
  // Asks the cloud for a hand session; the caller limits the wait.
  [[nodiscard]] boost::asio::awaitable<Posted> hand(json::Value body);
  // Stops all mirroring after the cloud refused the machine's credential.
  void unpaired();

  // The redactor for mirrored text: one is kept while the known credentials and the learned
  // secrets stay the same.
  [[nodiscard]] std::shared_ptr<const redact::Redactor> redactor() const;
  // The secrets of these (name, value) settings, known to the redactor from now on beside the
  // credentials in place of those learned before: the settings of the MCP servers the runner
  // starts, whose tools may print them.
  void learn(std::span<const std::pair<std::string, std::string>> settings);

  // Runs `work` on the lane table under its lock.
  template <class Work> decltype(auto) with_lanes(Work&& work) {
    std::lock_guard hold(lanes_lock_);
    return std::forward<Work>(work)(lanes_);
  }
  // The lane's next step, taken under the lock as its posting task takes it.
  [[nodiscard]] LaneStep step_of(const std::string& session);
  // A post's outcome applied as the posting task applies it: `acts` for an acts post, `bound`
  // the native id a binding post named.
  [[nodiscard]] AfterPost after_of(const std::string& session, const Posted& posted,
                                   const Acts* acts, const std::optional<std::string>& bound);
  [[nodiscard]] const Timing& timing() const noexcept { return seams_.timing; }

private:
  Mirror(home::Home home, std::shared_ptr<machine::Credentials> credentials,
         link::Severance& severance, std::optional<boost::asio::any_io_executor> executor,
         boost::asio::any_io_executor blocking, Seams seams);

  // An act or a piece of live text on its way to its lane, with the instant it arrived.
  struct Arrival {
    std::string session;
    std::variant<event::Event, event::Delta> work;
    Clock::time_point at;
  };
  void arrive(Arrival arrival);
  // Takes the arrivals into their lanes, oldest first, until none is left.
  void take_arrivals();
  void enter(const std::string& session, const event::Event& event, Clock::time_point at);
  void enter(const std::string& session, event::Delta delta);

  Lane* lane(const std::string& session);
  // Decided under the lock, done after it: a lane's wake-up, or the start of its task.
  Wakeup wake(const std::string& session, Lane& lane);
  void woken(const std::string& session, Wakeup wakeup);
  void halt(const std::string& session, Lane& lane, const std::string& reason);
  LaneStep step(const std::string& session, Lane& lane);
  void settle_text(const std::string& session, Lane& lane);
  void settle(const std::string& session, Lane& lane, const json::Value& body, std::uint32_t first,
              std::size_t count, bool guessed);
  AfterPost after(const std::string& session, const Posted& posted, const Acts* acts,
                  const std::optional<std::string>& bound);
  boost::asio::awaitable<void> drain(std::string session);
  boost::asio::awaitable<Posted> post(std::string_view path, std::string_view label,
                                      json::Value body);
  boost::asio::awaitable<const Cloud*> client();

  const home::Home home_;
  const std::shared_ptr<machine::Credentials> credentials_;
  link::Severance& severance_;
  const std::optional<boost::asio::any_io_executor> executor_;
  const boost::asio::any_io_executor blocking_;
  const Seams seams_;

  std::mutex lanes_lock_;
  std::map<std::string, Lane> lanes_;

  // Held only to queue or take arrivals, never with the lanes lock.
  std::mutex arrivals_lock_;
  std::deque<Arrival> arrivals_;
  bool taking_ = false;

  // The client, built once on the blocking pool by the first post.
  std::once_flag cloud_once_;
  std::atomic<bool> cloud_ready_{false};
  std::optional<Cloud> cloud_;

  std::atomic<bool> unpaired_{false};

  struct Kept {
    std::vector<std::string> known;
    std::shared_ptr<const redact::Redactor> redactor;
  };
  mutable std::mutex redactor_lock_;
  mutable std::optional<Kept> kept_;
  std::vector<std::string> learned_;
};

} // namespace corvane::cloud::mirror
