#include "gateway/guard.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "local/line.hpp"

namespace corvane::gateway::gate {

namespace {

using Queue = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// The lines toward one side, and how many of them are queued or being written.
struct Side {
  explicit Side(const asio::any_io_executor& strand) : queue(strand, queued_lines) {}
  Queue queue;
  std::size_t unwritten = 0;
};
using Signal = std::shared_ptr<asio::cancellation_signal>;
constexpr auto tupled = asio::as_tuple(asio::use_awaitable);

class SteadyTicks final : public Ticks {
public:
  Time now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> until(Time at) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// One side's lines, read through a small buffer; a line past the limit ends them.
class Lines {
public:
  Lines(Stream& stream, std::string ahead) : stream_(stream), pending_(std::move(ahead)) {}

  // Whether the lines ended with the input, not with a failed read or a line past the limit.
  [[nodiscard]] bool ended() const noexcept {
    return ended_ && !failed_ && pending_.size() <= line_limit;
  }

  // The next line, its newline included (a last one may lack it); none at the end.
  asio::awaitable<std::optional<std::string>> next() {
    for (;;) {
      if (auto feed = pending_.find('\n', scanned_); feed != std::string::npos) {
        if (feed + 1 > line_limit)
          co_return std::nullopt;
        std::string line = pending_.substr(0, feed + 1);
        pending_.erase(0, feed + 1);
        scanned_ = 0;
        co_return line;
      }
      scanned_ = pending_.size();
      if (pending_.size() > line_limit || failed_)
        co_return std::nullopt;
      if (ended_) {
        if (pending_.empty())
          co_return std::nullopt;
        std::string line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        co_return line;
      }
      auto [failed, got] = co_await stream_.async_read_some(asio::buffer(buffer_), tupled);
      if (failed == asio::error::eof || (!failed && got == 0))
        ended_ = true;
      else if (failed)
        failed_ = true;
      else
        pending_.append(buffer_.data(), got);
    }
  }

private:
  Stream& stream_;
  std::string pending_;
  std::size_t scanned_ = 0; // bytes of `pending_` known to hold no newline
  bool ended_ = false;
  bool failed_ = false;
  std::array<char, read_buffer> buffer_{};
};

// What the parts of one gate and its held calls share.
struct Shared {
  Shared(const asio::any_io_executor& strand, std::shared_ptr<Admit> admit,
         std::shared_ptr<Ticks> ticks)
      : to_client(strand), to_server(strand), admit(std::move(admit)), ticks(std::move(ticks)) {}

  Side to_client;
  Side to_server;
  std::shared_ptr<Admit> admit;
  std::shared_ptr<Ticks> ticks;

  std::mutex seen_lock;
  Seen seen;

  // The held calls' cancel handles, by the compact text of their ids, and every held task.
  std::mutex waiting_lock;
  std::map<std::string, Signal> waiting;
  std::map<std::uint64_t, Signal> held;
  std::uint64_t serial = 0;

  // The handle of the call held under `key`, taken out; none when it was settled already.
  Signal settled(const std::string& key) {
    std::lock_guard lock(waiting_lock);
    auto found = waiting.find(key);
    if (found == waiting.end())
      return nullptr;
    Signal out = std::move(found->second);
    waiting.erase(found);
    return out;
  }
};

asio::awaitable<bool> queued(Side& side, std::string line) {
  ++side.unwritten;
  auto [failed] =
      co_await side.queue.async_send(boost::system::error_code{}, std::move(line), tupled);
  if (failed)
    --side.unwritten;
  co_return !failed;
}

// Waits until the side has written what was queued toward it: the last lines of an input that
// ended still go, before the gate ends. A writer that fails ends the gate instead.
asio::awaitable<void> written_out(Side& side) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (side.unwritten > 0) {
    pause.expires_after(std::chrono::milliseconds(1));
    auto [cancelled] = co_await pause.async_wait(tupled);
    if (cancelled)
      co_return;
  }
}

asio::awaitable<void> ticking(std::shared_ptr<Shared> shared, json::Value token) {
  const auto start = shared->ticks->now();
  for (std::uint64_t count = 1;; ++count) {
    co_await shared->ticks->until(start + kept_alive_every * count);
    // A notification that cannot be queued costs the admission nothing.
    (void)co_await queued(shared->to_client, progressed(token, count));
  }
}

asio::awaitable<std::optional<std::string>> kept_alive(std::shared_ptr<Shared> shared,
                                                       json::Value token, HeldCall call) {
  using namespace asio::experimental::awaitable_operators;
  auto admitted = shared->admit->admit(std::move(call));
  auto first = co_await (std::move(admitted) || ticking(shared, std::move(token)));
  if (auto* answer = std::get_if<0>(&first))
    co_return std::move(*answer);
  co_return std::nullopt; // the ticks never end first
}

asio::awaitable<void> held_call(std::shared_ptr<Shared> shared, Line::Call call,
                                std::string forwarded, HeldCall asked) {
  std::optional<std::string> refused;
  if (call.progress)
    refused = co_await kept_alive(shared, *call.progress, std::move(asked));
  else
    refused = co_await shared->admit->admit(std::move(asked));
  // Cancelled meanwhile, or another call of the same id was answered first.
  if (!shared->settled(json::compact(call.id)))
    co_return;
  if (refused)
    (void)co_await queued(shared->to_client, refusal(call.id, *refused, call.typed));
  else
    (void)co_await queued(shared->to_server, std::move(forwarded));
}

void hold(const std::shared_ptr<Shared>& shared, const asio::any_io_executor& strand,
          Line::Call call, std::string forwarded) {
  HeldCall asked{call.name, Defined{Defined::Unlisted{}}, call.arguments, guard::tools::Hints{}};
  {
    std::lock_guard lock(shared->seen_lock);
    asked.hints = shared->seen.sighted.hints(call.name).value_or(guard::tools::Hints{});
    asked.definition = shared->seen.definitions.of(call.name);
  }
  auto signal = std::make_shared<asio::cancellation_signal>();
  const std::string key = json::compact(call.id);
  // The entry is in place before the task can settle it; the task may run at once, on this
  // strand, and take the lock itself.
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(shared->waiting_lock);
    serial = ++shared->serial;
    shared->waiting[key] = signal;
    shared->held.emplace(serial, signal);
  }
  asio::co_spawn(strand, held_call(shared, std::move(call), std::move(forwarded), std::move(asked)),
                 asio::bind_cancellation_slot(signal->slot(), [shared, serial](std::exception_ptr) {
                   std::lock_guard ended(shared->waiting_lock);
                   shared->held.erase(serial);
                 }));
}

std::size_t held_now(Shared& shared) {
  std::lock_guard lock(shared.waiting_lock);
  return shared.held.size();
}

asio::awaitable<void> from_client(std::shared_ptr<Shared> shared, Lines& client) {
  const auto strand = co_await asio::this_coro::executor;
  for (;;) {
    auto line = co_await client.next();
    if (!line) {
      if (client.ended())
        co_await written_out(shared->to_server);
      co_return;
    }
    auto message = local::line::read(*line);
    if (!message)
      continue;
    std::string forwarded = line_of(*message);
    Line read;
    {
      std::lock_guard lock(shared->seen_lock);
      shared->seen.asked_to_list(*message);
      const auto& version = shared->seen.version;
      read =
          read_line(*message, version ? std::optional<std::string_view>(*version) : std::nullopt);
    }
    bool went = true;
    if (std::holds_alternative<Line::Passed>(read.kind)) {
      went = co_await queued(shared->to_server, std::move(forwarded));
    } else if (auto* bad = std::get_if<Line::Malformed>(&read.kind)) {
      went = co_await queued(shared->to_client, malformed(bad->id));
    } else if (auto* unsent_call = std::get_if<Line::Unsent>(&read.kind)) {
      went = co_await queued(shared->to_client, unsent(unsent_call->id, unsent_call->method));
    } else if (auto* call = std::get_if<Line::Call>(&read.kind)) {
      if (held_now(*shared) >= held_calls)
        went = co_await queued(shared->to_client, refusal(call->id, too_many_held, call->typed));
      else
        hold(shared, strand, std::move(*call), std::move(forwarded));
    } else if (auto* cancelled = std::get_if<Line::Cancelled>(&read.kind)) {
      // A held call never reached the server, so neither does its cancellation.
      if (auto signal = shared->settled(json::compact(cancelled->request)))
        signal->emit(asio::cancellation_type::all);
      else
        went = co_await queued(shared->to_server, std::move(forwarded));
    }
    if (!went)
      co_return;
  }
}

asio::awaitable<void> from_server(std::shared_ptr<Shared> shared, Lines& server) {
  for (;;) {
    auto line = co_await server.next();
    if (!line) {
      if (server.ended())
        co_await written_out(shared->to_client);
      co_return;
    }
    // The quick reader reads as the strict one does, in a quarter of its time on a large answer.
    if (auto message = local::line::read(*line)) {
      std::vector<std::pair<std::string, guard::tools::Hints>> listed;
      {
        std::lock_guard lock(shared->seen_lock);
        listed = learn(*message, shared->seen);
      }
      if (!listed.empty())
        shared->admit->saw(listed);
    }
    // The server's bytes go on as they came.
    if (!co_await queued(shared->to_client, std::move(*line)))
      co_return;
  }
}

asio::awaitable<void> drain(Side& side, Stream& out) {
  for (;;) {
    auto [closed, line] = co_await side.queue.async_receive(tupled);
    if (closed)
      co_return;
    auto [failed, wrote] = co_await asio::async_write(out, asio::buffer(line), tupled);
    if (failed)
      co_return;
    --side.unwritten;
  }
}

asio::awaitable<void> relayed(std::shared_ptr<Admit> admit, Stream& client_in, Stream& client_out,
                              Stream& server_out, Stream& server_in, std::string ahead,
                              std::shared_ptr<Ticks> ticks) {
  using namespace asio::experimental::awaitable_operators;
  auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor, std::move(admit),
                                         std::move(ticks));
  Lines client(client_in, std::move(ahead));
  Lines server(server_out, {});
  co_await (from_client(shared, client) || from_server(shared, server) ||
            drain(shared->to_client, client_out) || drain(shared->to_server, server_in));
  shared->to_client.queue.close();
  shared->to_server.queue.close();
  std::map<std::uint64_t, Signal> held;
  {
    std::lock_guard lock(shared->waiting_lock);
    held = shared->held;
    shared->waiting.clear();
  }
  for (auto& [serial, signal] : held)
    signal->emit(asio::cancellation_type::all);
}

} // namespace

std::shared_ptr<Ticks> steady_ticks() {
  return std::make_shared<SteadyTicks>();
}

asio::awaitable<void> guard(std::shared_ptr<Admit> admit, Stream client_in, Stream client_out,
                            Stream server_out, Stream server_in, std::string ahead,
                            std::shared_ptr<Ticks> ticks) {
  // Every part and every held call runs on one strand: the parts race one another.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand,
                          relayed(std::move(admit), client_in, client_out, server_out, server_in,
                                  std::move(ahead), std::move(ticks)),
                          asio::use_awaitable);
}

} // namespace corvane::gateway::gate
