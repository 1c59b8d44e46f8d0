// The owner's stop, over and over: every one must end the daemon. The stop's answer is written by
// a task of the grant listener, which goes back to accept while the stop ends the main wait; a
// listener called off at the wrong moment there would keep the daemon up for good, about once in
// a few hundred stops. Several machines stop their daemons at once, so the stops meet a loaded
// machine; 500 stops take seconds.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "daemon_run.hpp"

namespace corvane::e2e {
namespace {

constexpr int stops = 500;
constexpr int machines = 4;

const std::string stop_line = R"({"op":"stop"})"
                              "\n";
const std::string stopping = R"({"outcome":"stopping"})"
                             "\n";

// The last few lines of the runner log, to show where a daemon that did not end stood.
std::string tail_of(const std::string& log, int lines = 6) {
  std::size_t from = log.size();
  for (int seen = 0; seen < lines && from > 1; ++seen)
    from = log.rfind('\n', from - 2) + 1; // no earlier line: npos + 1 is the start
  return log.substr(from);
}

// One start and owner's stop; the fault seen, or none. Every third run first asks something
// else on the grant socket, so its stop meets a listener that has served a connection already.
std::optional<std::string> stopped_once(const Machine& machine, int run) {
  auto daemon = daemon_on(machine);
  if (!daemon->line())
    return fmt::format("run {}: no start-up line: {}", run, daemon->err());
  if (run % 3 == 0 && !asked(machine.grant_socket(), R"({"op":"status"})"
                                                     "\n"))
    return fmt::format("run {}: the status request went unanswered", run);
  auto answer = asked(machine.grant_socket(), stop_line);
  if (answer != stopping)
    return fmt::format("run {}: the stop was answered {}", run, answer.value_or("nothing"));
  auto ended = daemon->exited(std::chrono::seconds(20));
  if (ended != 0)
    return fmt::format("run {}: the daemon {} after its stop; the log ends:\n{}", run,
                       ended ? fmt::format("exited {}", *ended) : std::string("still ran"),
                       tail_of(machine.log()));
  return std::nullopt;
}

TEST(OwnersStops, FiveHundredInARowEachEndTheDaemon) {
  // Made one after the other: a machine sets the runtime folder in this process's environment.
  std::vector<std::unique_ptr<Machine>> homes;
  for (int i = 0; i < machines; ++i)
    homes.push_back(std::make_unique<Machine>());
  std::mutex faults_lock;
  std::vector<std::string> faults;
  std::vector<std::thread> loops;
  for (int i = 0; i < machines; ++i)
    loops.emplace_back([&, i] {
      for (int run = 1 + i; run <= stops; run += machines) {
        if (auto fault = stopped_once(*homes[static_cast<std::size_t>(i)], run)) {
          std::lock_guard hold(faults_lock);
          faults.push_back(std::move(*fault));
          return;
        }
      }
    });
  for (auto& loop : loops)
    loop.join();
  for (const auto& fault : faults)
    ADD_FAILURE() << fault;
}

} // namespace
} // namespace corvane::e2e
