#pragma once

// Keeping a waiting hook relay's connection alive: while an answer is on its way, the daemon
// writes the keep-alive line every few seconds, so a relay that hears nothing for long knows the
// daemon has stopped rather than thinking hard. One ticker per daemon walks the connections that
// wait; each is written to from its second tick on, so an answer ready sooner goes out alone,
// with no extra line, write or timer.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace corvane::local::alive {

// How often a waiting connection hears the keep-alive line, from its second tick on: the first
// line comes one to two periods after the call, well inside the relay's silence limit.
inline constexpr std::chrono::seconds period{2};

class Kept;

class Ticker {
public:
  explicit Ticker(boost::asio::any_io_executor executor, std::chrono::nanoseconds every = period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  // Changes the period from the next tick on (tests shorten it).
  void every(std::chrono::nanoseconds period);

  struct State;

private:
  friend class Kept;
  std::shared_ptr<State> state_;
};

// One connection kept alive from its making until `ended` or its end, whichever is first. The
// ticker writes to the socket `fd` meanwhile, so nothing else may write to it until then. It may
// outlive its ticker (a task dropped with the runtime after the daemon), which then writes no
// more.
class Kept {
public:
  Kept(Ticker& ticker, int fd);
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept();

  // Stops the keep-alive lines. Returns the tail of a line the socket took only in part, which
  // must be written before the answer; mostly empty.
  [[nodiscard]] std::string_view ended() noexcept;

private:
  friend struct Ticker::State;
  std::shared_ptr<Ticker::State> state_;
  Kept* before_ = nullptr;
  Kept* after_ = nullptr;
  int fd_;
  bool listed_ = false;
  bool seen_ = false; // a tick passed since the call came
  bool gone_ = false; // the caller left: nothing more is written
  std::size_t owed_ = 0;
};

} // namespace corvane::local::alive
