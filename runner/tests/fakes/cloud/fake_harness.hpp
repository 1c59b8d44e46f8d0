#pragma once

// The cloud's harness as a test edits it: GET "/machine/harness" answers whatever was set last,
// and every GET is counted.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "fake_cloud.hpp"

namespace corvane::fakes {

class FakeHarness {
public:
  // Answers GET "/machine/harness" on `cloud` from now on: revision "1" with no resources.
  explicit FakeHarness(FakeCloud& cloud);
  FakeHarness(const FakeHarness&) = delete;
  FakeHarness& operator=(const FakeHarness&) = delete;

  // The answer {"revision": revision, "resources": resources}, `resources` as JSON text.
  void set(const std::string& revision, const std::string& resources);
  // Any reply, for the failures.
  void set(Scripted reply);
  [[nodiscard]] std::size_t gets() const;

  struct State {
    std::mutex lock;
    Scripted reply;
    std::size_t gets = 0;
  };

private:
  // Shared with the cloud's handler, which may outlive this.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace corvane::fakes
