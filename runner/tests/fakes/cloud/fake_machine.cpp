/*
 * Records the frames and reports a machine sends and answers its rule requests over the realtime
 * channel. The link handler stores each frame and queues a rules answer; the pusher thread takes
 * answers off the queue and pushes them to the subscribed machine channels. Both work on one
 * mutex-guarded state, which the handlers hold only weakly, so once the object is gone they still
 * answer but record nothing.
 */
#include "fake_machine.hpp"

#include <chrono>

#include <fmt/format.h>

namespace corvane::fakes {

struct FakeMachine::State {
  mutable std::mutex lock;
  std::condition_variable woken;
  bool ending = false;
  std::deque<std::string> to_push; // answer items, pushed off the fake's own thread
  std::optional<json::Value> rules = json::Value::object();
  std::function<unsigned(std::size_t)> report_status = [](std::size_t) { return 200U; };
  std::vector<json::Value> posted;
  std::vector<Report> reports;
};

FakeMachine::FakeMachine(FakeCloud& cloud) : cloud_(cloud), state_(std::make_shared<State>()) {
  cloud_.script("GET", "/machine/channel", reply(200, channel_answer(cloud_)));
  std::weak_ptr<State> weak = state_;
  cloud_.handle("POST", "/machine/link", [weak](const Logged& request) {
    auto state = weak.lock();
    auto body = json::parse(request.body);
    // A body that does not parse to an object is acknowledged with 200 too, but not recorded.
    if (!state || !body || !body->is_object())
      return reply(200, "{}");
    std::lock_guard hold(state->lock);
    state->posted.push_back(*body);
    if (body->value("type", "") == "rules.sync" && body->contains("id") && state->rules) {
      // Works on a copy, so the chosen rules serve every later sync; a "type" or "re" among them
      // is overwritten.
      json::Value answer = *state->rules;
      answer["type"] = "rules";
      answer["re"] = (*body)["id"];
      state->to_push.push_back(json::compact(answer));
      state->woken.notify_all();
    }
    return reply(200, "{}");
  });
  cloud_.handle("PUT", "/machine/report", [weak](const Logged& request) {
    auto state = weak.lock();
    if (!state)
      return reply(503, "{}");
    auto body = json::parse(request.body);
    std::lock_guard hold(state->lock);
    // Runs with the lock held, so the callback must not call back into this object. The first
    // report passes 0.
    unsigned status = state->report_status(state->reports.size());
    // An unreadable body is kept as null, so the count passed to the callback still advances.
    state->reports.push_back({body ? *body : json::Value(nullptr), status});
    return reply(status, R"({"machine":{}})");
  });
  // The fake's push waits for its own thread, which is the one that calls the handlers.
  pusher_ = std::thread([this] {
    for (;;) {
      std::string item;
      {
        std::unique_lock hold(state_->lock);
        state_->woken.wait(hold, [&] { return state_->ending || !state_->to_push.empty(); });
        // Ending wins over waiting items: answers still queued are dropped.
        if (state_->ending)
          return;
        item = std::move(state_->to_push.front());
        state_->to_push.pop_front();
      }
      // Pushed with the lock released, since the cloud's thread may need it in a handler before it
      // can serve the push.
      for (const auto& s : cloud_.subscriptions())
        if (s.channel.starts_with("/machines/"))
          (void)cloud_.push(s.channel, item);
    }
  });
}

FakeMachine::~FakeMachine() {
  {
    std::lock_guard hold(state_->lock);
    state_->ending = true;
    state_->woken.notify_all();
  }
  pusher_.join();
}

void FakeMachine::rules(std::optional<json::Value> answer) {
  std::lock_guard hold(state_->lock);
  state_->rules = std::move(answer);
}

void FakeMachine::report_status(std::function<unsigned(std::size_t)> status) {
  std::lock_guard hold(state_->lock);
  state_->report_status = std::move(status);
}

std::vector<json::Value> FakeMachine::posted() const {
  std::lock_guard hold(state_->lock);
  return state_->posted;
}

std::vector<json::Value> FakeMachine::posted(const std::string& type) const {
  std::vector<json::Value> out;
  // `posted()` takes the lock itself and returns a copy, so moving frames out leaves the record
  // whole.
  for (auto& frame : posted())
    if (frame.value("type", "") == type)
      out.push_back(std::move(frame));
  return out;
}

std::vector<Report> FakeMachine::reports() const {
  std::lock_guard hold(state_->lock);
  return state_->reports;
}

json::Value told_rule(const std::string& rule_id, const std::string& command,
                      const std::string& tool) {
  return {{"ruleId", rule_id},
          {"sessionId", nullptr},
          {"folder", nullptr},
          {"tool", {{"name", tool}, {"kind", "run"}, {"input", {{"command", command}}}}},
          {"pattern", command}};
}

} // namespace corvane::fakes
