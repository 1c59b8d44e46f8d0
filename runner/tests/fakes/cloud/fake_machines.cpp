/*
 * Moves a bearer credential from the live set to the revoked set when it unpairs, under one mutex
 * shared by the handler and the test's calls.
 */
#include "fake_machines.hpp"

namespace corvane::fakes {

FakeMachines::FakeMachines(FakeCloud& cloud) : cloud_(cloud) {
  cloud_.handle("POST", "/machine/unpair", [this](const Logged& request) {
    std::string bearer;
    if (auto at = request.headers.find("authorization");
        at != request.headers.end() && at->second.starts_with("Bearer "))
      bearer = at->second.substr(7);
    std::lock_guard hold(lock_);
    // Noted before the check; a missing or non-Bearer header is noted as an empty string.
    asked_.push_back(bearer);
    // `erase` tests and removes in one step, so a repeat gets the 401.
    if (live_.erase(bearer) == 0)
      return reply(401, R"({"error":"unknown machine credential"})");
    revoked_.insert(bearer);
    return reply(200, "{}");
  });
}

FakeMachines::~FakeMachines() {
  cloud_.stop();
}

void FakeMachines::paired(std::string credential) {
  std::lock_guard hold(lock_);
  live_.insert(std::move(credential));
}

bool FakeMachines::revoked(const std::string& credential) {
  std::lock_guard hold(lock_);
  return revoked_.contains(credential);
}

std::vector<std::string> FakeMachines::unpairings() {
  std::lock_guard hold(lock_);
  return asked_;
}

} // namespace corvane::fakes
