#pragma once

// Starting an engine's boxed command and driving it to its end: its start and end reported,
// its standard error logged with a short tail kept, its standard input fed once its hooks are
// known to reach the daemon, its output read line by line as JSON for the adapter, a stop
// honoured, and the hooks-liveness watch that stops an engine whose hooks cannot be heard.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "home/home.hpp"
#include "process/async.hpp"
#include "process/owned.hpp"
#include "run/error.hpp"
#include "run/outlet.hpp"
#include "run/runs.hpp"
#include "run/timing.hpp"
#include "json/json.hpp"

namespace corvane::run::child {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The most bytes of one output line, and of the standard-error tail and each line logged.
inline constexpr std::size_t line_limit = 16'777'216;
inline constexpr std::size_t tail_limit = 2000;
inline constexpr std::chrono::milliseconds tick_every{25};

// The clock of the liveness deadline; tests put in their own.
class DeadlineClock {
public:
  virtual ~DeadlineClock() = default;
  // Whether the time has come.
  [[nodiscard]] virtual bool passed(Clock::time_point at) = 0;
  // Completes once it has; a cancelled wait ends early.
  [[nodiscard]] virtual asio::awaitable<void> until(Clock::time_point at) = 0;
};

// The steady clock.
class SteadyDeadline final : public DeadlineClock {
public:
  bool passed(Clock::time_point at) override { return Clock::now() >= at; }
  asio::awaitable<void> until(Clock::time_point at) override;
};

using Judge = std::function<bool(const json::Value& line)>;

// What an adapter hands to `spawned` and `drive`, borrowed for the turn.
struct ChildPlan {
  // Written to standard input once liveness is settled; absent: standard input is null.
  std::optional<std::string> stdin_text;
  std::chrono::nanoseconds deadline{std::chrono::seconds(30)};
  std::string program; // "claude" or "codex", for logs and errors
  std::string session;
  std::filesystem::path folder;
  const home::Home& home;
  Outlet& outlet;
  std::shared_ptr<StopSignal> stop;
  timing::Timing& timing;
  // Whether a line shows the engine acting.
  Judge acts;
  // Whether a line is the engine's report that its session-start hook ran; none: no such sign.
  Judge began;
  RunPermission permission = RunPermission::Ask;
  // None: the steady clock.
  std::shared_ptr<DeadlineClock> clock;
};

// How the child ended.
struct Exit {
  std::string tail; // the standard-error tail, at most 2000 bytes
  bool success = false;
  bool stopped = false;

  // The turn's final status event with the tail as its text, when it failed with none.
  [[nodiscard]] event::Event explaining(event::Event event) const;
};

struct Spawned {
  process::Owned child;
  std::optional<std::uint32_t> pid;
};

// Splits bytes into lines of at most `line_limit` bytes; longer lines are dropped whole.
class Lines {
public:
  enum class Got { Line, Dropped, End, None };

  // Room for `count` more bytes, then how many of them were written.
  [[nodiscard]] std::span<char> room(std::size_t count);
  void commit(std::size_t count);
  void push(std::string_view bytes);
  // The output ended.
  void close() noexcept { closed_ = true; }
  // The next line (without its newline), a dropped one, the end, or none yet.
  [[nodiscard]] Got next(std::string_view& line);

private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;
  std::size_t used_ = 0;
  bool discarding_ = false;
  bool closed_ = false;
};

// Appends one standard-error line to the tail, keeping it within 2000 bytes.
void keep_tail(std::string& tail, std::string_view line);

// Starts the command with piped output (and input when the plan has a text), reports the start
// and laps `spawn`.
[[nodiscard]] std::expected<Spawned, RunError> spawned(process::AsyncCommand command,
                                                       const ChildPlan& plan,
                                                       const asio::any_io_executor& executor);

using Handler = std::function<void(const json::Value& line)>;

// Spawns the command and drives it to its end.
[[nodiscard]] asio::awaitable<std::expected<Exit, RunError>>
drive(process::AsyncCommand command, const ChildPlan& plan, Handler handler);

} // namespace corvane::run::child
