#pragma once

// The fake cloud's paired machines: each credential it issued is accepted as bearer until the
// machine unpairs, after which POST "/machine/unpair" with it answers 401.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_cloud.hpp"

namespace corvane::fakes {

class FakeMachines {
public:
  // Answers POST "/machine/unpair" on `cloud`; the fake must outlive the cloud's requests.
  explicit FakeMachines(FakeCloud& cloud);
  // Stops the cloud first: its handler reaches this state.
  ~FakeMachines();
  FakeMachines(const FakeMachines&) = delete;
  FakeMachines& operator=(const FakeMachines&) = delete;

  // A machine paired with this credential.
  void paired(std::string credential);
  // Whether the credential was revoked by an unpairing.
  [[nodiscard]] bool revoked(const std::string& credential);
  // The bearer of every unpairing request, in order, accepted or not.
  [[nodiscard]] std::vector<std::string> unpairings();

private:
  FakeCloud& cloud_;
  std::mutex lock_;
  std::set<std::string> live_;
  std::set<std::string> revoked_;
  std::vector<std::string> asked_;
};

} // namespace corvane::fakes
