#pragma once

// The cloud's side of a linked machine, kept across requests: the channel it links on, a
// "rules" answer pushed on the machine's channel for each "rules.sync" it posts, every frame it
// posts (its "harness.waiting" lists among them) and every machine report, with the status the
// test chose for it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud.hpp"
#include "json/json.hpp"

namespace corvane::fakes {

struct Report {
  json::Value body;
  unsigned status = 200;
};

class FakeMachine {
public:
  // Routes "/machine/channel", "/machine/link" and "/machine/report" of `cloud`, which outlives
  // this.
  explicit FakeMachine(FakeCloud& cloud);
  ~FakeMachine();
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  // The members of the answer to each "rules.sync" besides "type" and "re"; none leaves the
  // request unanswered.
  void rules(std::optional<json::Value> answer);
  // The status of each report, given how many came before it.
  void report_status(std::function<unsigned(std::size_t before)> status);

  // The frames posted, in order, and those of one type.
  [[nodiscard]] std::vector<json::Value> posted() const;
  [[nodiscard]] std::vector<json::Value> posted(const std::string& type) const;
  [[nodiscard]] std::vector<Report> reports() const;

  struct State;

private:
  FakeCloud& cloud_;
  std::shared_ptr<State> state_;
  std::thread pusher_;
};

// A rule as the cloud sends it: the call it was remembered from, a run call of `command` by
// default.
[[nodiscard]] json::Value told_rule(const std::string& rule_id, const std::string& command,
                                    const std::string& tool = "Bash");

} // namespace corvane::fakes
