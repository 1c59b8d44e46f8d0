#pragma once

// The cloud's pairing side on a fake cloud, with state across requests: pairings with codes
// that follow the cloud's rule, approved by a GET of their complete link (or denied by another
// page), claims answered from that state or from answers scripted ahead, single-use enrolment
// keys, declines, unpairing, and first reports that must carry an issued credential.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_cloud.hpp"

namespace corvane::fakes {

class FakePairing {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Routes on `cloud`; codes are approved as `account`.
  explicit FakePairing(FakeCloud& cloud, std::string account = "demo@example.com",
                       Clock now = std::chrono::steady_clock::now);
  // Stops the cloud first: its handlers reach this state.
  ~FakePairing();
  FakePairing(const FakePairing&) = delete;
  FakePairing& operator=(const FakePairing&) = delete;

  // The interval the start answers with.
  void interval(int seconds);
  // Answers the next claims get before the pairing's own state answers, in turn.
  void claims(std::vector<Scripted> answers);
  // An enrolment key that enrols one machine.
  void enrolment_key(std::string key);
  // How long a code stays claimable.
  void lifetime(std::chrono::seconds lifetime);

  struct Pairing {
    std::string device_code;
    std::string user_code;
    std::string expected; // the account the last claim named
    bool approved = false;
    bool denied = false;
    bool issued = false;
    std::chrono::steady_clock::time_point started;
  };
  struct Machine {
    std::string machine_id;
    std::string credential;
    bool declined = false;
    bool unpaired = false;
  };

  // A machine issued outside any pairing, for claim answers scripted ahead.
  [[nodiscard]] Machine issued_machine();

  [[nodiscard]] std::vector<Pairing> pairings();
  [[nodiscard]] std::vector<Machine> machines();
  // The report bodies that came with an issued credential as bearer.
  [[nodiscard]] std::vector<std::string> reports();
  // Requests refused for a bearer the cloud does not know.
  [[nodiscard]] std::size_t unknown_bearers();

  // "d***@example.com" for "demo@example.com".
  [[nodiscard]] static std::string masked(const std::string& email);

private:
  Scripted start(const Logged& request);
  Scripted claim(const Logged& request);
  Scripted approval(const Logged& request, bool approve);
  Scripted enrol(const Logged& request);
  Scripted machine_call(const Logged& request, const std::string& what);
  std::string issue(); // under the lock

  FakeCloud& cloud_;
  std::string account_;
  Clock now_;
  std::mutex lock_;
  int interval_ = 5;
  std::chrono::seconds lifetime_{600};
  std::deque<Scripted> scripted_;
  std::set<std::string> keys_;
  std::vector<Pairing> pairings_;
  std::vector<Machine> machines_;
  std::vector<std::string> reports_;
  std::size_t unknown_ = 0;
  std::size_t serial_ = 0;
};

} // namespace corvane::fakes
