#pragma once

// The person in the Inbox on a fake cloud: each "ask" the machine posts on the link is answered
// on the machine's realtime channel with an "ask.answer", "allow" where `yes` says so and "deny"
// otherwise. It takes the cloud's request hook while it lives.

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_cloud.hpp"

namespace corvane::fakes {

class FakeInbox {
public:
  // `yes` reads the ask's "tool" member.
  FakeInbox(FakeCloud& cloud, std::function<bool(const nlohmann::json& tool)> yes);
  FakeInbox(const FakeInbox&) = delete;
  FakeInbox& operator=(const FakeInbox&) = delete;
  ~FakeInbox();

  // How many asks were answered so far.
  [[nodiscard]] std::size_t answered() const;

private:
  void heard(const Logged& request);

  FakeCloud& cloud_;
  std::function<bool(const nlohmann::json&)> yes_;
  mutable std::mutex lock_;
  // An answer is pushed from a thread of its own: the hook runs on the cloud's server thread,
  // which a push waits for.
  std::vector<std::thread> answering_;
};

} // namespace corvane::fakes
