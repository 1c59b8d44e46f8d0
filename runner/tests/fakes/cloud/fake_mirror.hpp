#pragma once

// The cloud's session-mirror side on a fake cloud: it keeps each act once per session name and
// sequence number and answers "stored" with `through` or "gap" with `expected`, records the
// bindings and live text, makes "agt" ids for hand sessions, and answers what a test scripts
// first (statuses with an error code, delays, an answer cut after storing, random faults).
// Every body it receives is kept.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_cloud.hpp"

namespace corvane::fakes {

class FakeMirror {
public:
  using Json = nlohmann::json;

  // One scripted answer, taken by the next request of its path.
  struct Fault {
    unsigned status = 503;
    std::optional<std::string> error; // the body's "error"
    std::chrono::milliseconds delay{0};
    bool cut_after_storing = false; // acts only: store, then cut the answer short

    [[nodiscard]] static Fault of(unsigned status,
                                  std::optional<std::string> error = std::nullopt) {
      Fault out;
      out.status = status;
      out.error = std::move(error);
      return out;
    }
  };
  // Faults drawn at random for acts posts, from a seeded source.
  struct Random {
    double unavailable = 0; // the chance of a 503
    double cut = 0;         // the chance of an answer cut after storing
    std::chrono::milliseconds delay_most{0};
    std::uint64_t seed = 1;
  };

  explicit FakeMirror(FakeCloud& cloud);

  // Queues `fault` for the next request of "/session-mirror/<what>" ("acts", "native",
  // "stream" or "hand").
  void script(const std::string& what, Fault fault);
  void random(Random random);
  // The hand session's answer body in place of a made id, for every later hand request.
  void hand_answer(Json body);

  // The acts kept for a session name ("nativeId:<id>" or "sessionId:<id>"), in order.
  [[nodiscard]] std::vector<Json> acts(const std::string& name);
  [[nodiscard]] std::vector<std::string> names();
  // Every body received at that path, in order.
  [[nodiscard]] std::vector<Json> bodies(const std::string& what);
  [[nodiscard]] std::vector<Json> all_bodies();
  // Every body's raw text, for searching spellings that JSON reading would hide.
  [[nodiscard]] std::vector<std::string> raw_bodies();
  // The sequence numbers of every acts post, in arrival order, per name.
  [[nodiscard]] std::vector<std::vector<std::uint64_t>> numbered(const std::string& name);
  // The ids made for hand sessions.
  [[nodiscard]] std::vector<std::string> hands();

private:
  Scripted answer(const std::string& what, const Logged& request);
  Scripted acts_answer(const Json& body, bool cut);
  std::optional<Fault> fault_for(const std::string& what);

  std::mutex lock_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::optional<Random> random_;
  std::mt19937_64 engine_{1};
  std::optional<Json> hand_answer_;
  std::map<std::string, std::vector<Json>> stored_;
  std::map<std::string, std::vector<std::vector<std::uint64_t>>> numbered_;
  std::map<std::string, std::vector<Json>> bodies_;
  std::vector<Json> all_;
  std::vector<std::string> raw_;
  std::vector<std::string> hands_;
  std::uint64_t made_ = 0;
};

} // namespace corvane::fakes
