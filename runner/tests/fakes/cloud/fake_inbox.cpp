/*
 * Turns each parsed ask into a thread that pushes the decision to the subscribed machine channels.
 * The request hook takes the decision and serializes the answer before the thread starts.
 */
#include "fake_inbox.hpp"

#include <string>

namespace corvane::fakes {

FakeInbox::FakeInbox(FakeCloud& cloud, std::function<bool(const nlohmann::json&)> yes)
    : cloud_(cloud), yes_(std::move(yes)) {
  cloud_.on_request([this](const Logged& request) { heard(request); });
}

FakeInbox::~FakeInbox() {
  // Unhooked before the joins, so later requests start no more threads.
  cloud_.on_request({});
  std::lock_guard hold(lock_);
  for (auto& thread : answering_)
    thread.join();
}

std::size_t FakeInbox::answered() const {
  std::lock_guard hold(lock_);
  // Counts threads started, so an ask counts before its push is done.
  return answering_.size();
}

void FakeInbox::heard(const Logged& request) {
  if (request.target != "/machine/link")
    return;
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.value("type", "") != "ask")
    return;
  // A missing member reads as null here, so an ask without an "id" is still answered.
  nlohmann::json answer = {{"type", "ask.answer"},
                           {"re", body["id"]},
                           {"askId", body["askId"]},
                           {"commandSha", body["commandSha"]},
                           {"decision", yes_(body["tool"]) ? "allow" : "deny"}};
  std::lock_guard hold(lock_);
  answering_.emplace_back([this, item = answer.dump()] {
    for (const auto& s : cloud_.subscriptions())
      if (s.channel.starts_with("/machines/"))
        (void)cloud_.push(s.channel, item);
  });
}

} // namespace corvane::fakes
