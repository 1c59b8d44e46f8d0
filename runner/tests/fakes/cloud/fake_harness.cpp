/*
 * Serves a replaceable reply from a state block that the object and the cloud's handler both hold;
 * one mutex guards the reply and the request count.
 */
#include "fake_harness.hpp"

namespace corvane::fakes {

FakeHarness::FakeHarness(FakeCloud& cloud) {
  set("1", "[]");
  cloud.handle("GET", "/machine/harness", [state = state_](const Logged&) {
    std::lock_guard hold(state->lock);
    ++state->gets;
    return state->reply;
  });
}

// Spliced as text with no escaping: set("2", "[]") gives {"revision":"2","resources":[]}.
void FakeHarness::set(const std::string& revision, const std::string& resources) {
  set(reply(200, R"({"revision":")" + revision + R"(","resources":)" + resources + "}"));
}

void FakeHarness::set(Scripted reply) {
  std::lock_guard hold(state_->lock);
  state_->reply = std::move(reply);
}

std::size_t FakeHarness::gets() const {
  std::lock_guard hold(state_->lock);
  return state_->gets;
}

} // namespace corvane::fakes
