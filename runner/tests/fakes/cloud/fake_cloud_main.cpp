// The fake cloud as a program of its own on loopback, for scripts: pairing (approved by opening
// the link), the realtime channel and the link's posts. Prints its address, then serves until
// it is told to end (SIGTERM or SIGINT).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "fake_cloud.hpp"
#include "fake_pairing.hpp"

int main(int argc, char** argv) {
  using corvane::fakes::FakeCloud;
  const std::string account = argc > 1 ? argv[1] : "demo@example.com";
  // Blocked before the server's thread starts, so every thread leaves them to `sigwait`.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  FakeCloud cloud(FakeCloud::Mode::Plain);
  corvane::fakes::FakePairing pairing(cloud, account);
  pairing.interval(1);
  cloud.handle("GET", "/machine/channel", [&cloud](const corvane::fakes::Logged&) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return corvane::fakes::reply(
        200, fmt::format(R"({{"channel":"machines/mch/{}","agents":"agents/acc/1",)"
                         R"("realtimeUrl":"ws://127.0.0.1:{}/event/realtime",)"
                         R"("host":"abc.appsync-api.eu-west-1.amazonaws.com"}})",
                         ms, cloud.port()));
  });
  cloud.script("POST", "/machine/link", corvane::fakes::reply(200, "{}"));
  cloud.script("POST", "/machine-pairings/standing",
               corvane::fakes::reply(200, R"({"gone":false})"));
  std::printf("%s\n", cloud.url().c_str());
  std::fflush(stdout);
  int got = 0;
  sigwait(&ending, &got);
  return 0;
}
