// The realtime link's cost per frame: 2,000 frames through `Link::send` on a link subscribed
// over wss to the TLS fake cloud, each scrubbed and posted by the connection, against a blocking
// loop that scrubs each frame with the same redactor and posts it on one kept-alive connection
// through OpenSSL's C interface. The two alternate in rounds within one run; the run fails when
// the ratio of their median round times passes the limit.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "cloud/link/connect.hpp"
#include "fake_cloud.hpp"
#include "home/home.hpp"
#include "median.hpp"
#include "tls_client.hpp"

namespace {

namespace asio = boost::asio;
namespace link = corvane::cloud::link;
namespace protocol = corvane::cloud::protocol;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs the link's coroutine on a thread of its own and drives both sides from the main thread.
// Each side builds its frames with the same function, and the fake cloud's request callback feeds
// a shared counter. The link's half of a round is timed until that counter shows the last frame
// arrived, not until its sends return; the baseline's half ends with its last exchange. Once the
// link's thread is running, each exit goes through one closing lambda that stops things in a fixed
// order.
constexpr int frames = 2'000;
constexpr int rounds = 10;
constexpr double ratio_limit = 2.0;
// The link's own credential is also the text planted in the frames and the text searched for at
// the end, so the three have to stay one string.
constexpr const char* credential = "cmc_mch_bench.0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

// A frame of the kind the link carries most, with the credential planted in it to be scrubbed.
protocol::Outgoing frame(int i) {
  return protocol::Outgoing{protocol::Outgoing::ToolCall{
      std::nullopt,
      "note",
      {{"text", fmt::format("step {} of the turn, run with {} in its environment", i, credential)},
       {"n", i}}}};
}

// The bytes the link's post sends for one scrubbed frame.
std::string request_text(std::uint16_t port, const std::string& payload) {
  // The length is taken from the payload as sent. On a kept-alive connection a wrong length would
  // shift where the next request begins.
  return "POST /machine/link HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: corvane/" CORVANE_VERSION "\r\nAccept: application/json\r\n"
         "Authorization: Bearer " +
         std::string(credential) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
         "\r\n\r\n" + payload;
}

// Counts the frames the fake cloud took, so a round can wait for its last.
struct Arrivals {
  std::mutex lock;
  std::condition_variable changed;
  // Grows for the whole run and is never reset, so a waiter asks for an earlier reading plus the
  // number it expects.
  std::size_t posts = 0;

  void arrived() {
    {
      std::lock_guard hold(lock);
      ++posts;
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    changed.notify_all();
  }
  bool reached(std::size_t count) {
    std::unique_lock hold(lock);
    // Returns at once when the count is already there, so an arrival before the wait is not
    // missed; false after 60 seconds.
    return changed.wait_for(hold, 60s, [&] { return posts >= count; });
  }
  std::size_t now() {
    std::lock_guard hold(lock);
    return posts;
  }
};

} // namespace

int main() {
  const std::string folder = "/tmp/corvane-link-bench-" + std::to_string(::getpid());
  // Shared with the request callback, which keeps its own reference to the counter.
  auto arrivals = std::make_shared<Arrivals>();
  corvane::fakes::FakeCloud fake(corvane::fakes::FakeCloud::Mode::Tls);
  fake.script("POST", "/machine/link", corvane::fakes::reply(200, "{}"));
  fake.script(
      "GET", "/machine/channel",
      corvane::fakes::reply(
          200, corvane::json::compact(corvane::json::Value{
                   {"channel", fmt::format("machines/mch_bench/{}",
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count())},
                   {"agents", "agents/acc/1"},
                   {"realtimeUrl", fmt::format("wss://127.0.0.1:{}/event/realtime", fake.port())},
                   {"host", "abc.appsync-api.eu-west-1.amazonaws.com"}})));
  fake.on_request([arrivals](const corvane::fakes::Logged& request) {
    // The baseline posts the same kind of body to the same target, so its frames match this test
    // too.
    if (request.target == "/machine/link" &&
        request.body.find(R"("type":"tool.call")") != std::string::npos)
      arrivals->arrived();
  });
  const std::string bundle = folder + ".pem";
  // The bundle and the cleared proxy variables must be in place before the client and the TLS
  // configuration are made. The file is deleted before their results are checked, so an early
  // return leaves none behind.
  fake.write_authority(bundle);
  ::setenv("CORVANE_CA_BUNDLE", bundle.c_str(), 1);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("ALL_PROXY");
  ::unsetenv("all_proxy");
  auto cloud = corvane::cloud::Cloud::at(fake.url());
  auto tls = corvane::cloud::tls::client_config();
  ::unlink(bundle.c_str());
  if (!cloud || !tls) {
    std::fprintf(stderr, "link_bench: the cloud client or TLS could not be set up\n");
    return 1;
  }

  auto home = *corvane::home::Home::resolve(folder);
  if (!home.ensure()) {
    std::fprintf(stderr, "link_bench: cannot make the home\n");
    return 1;
  }
  asio::io_context io;
  // Keeps `io.run()` from returning whenever the link has nothing pending.
  auto work = asio::make_work_guard(io);
  asio::thread_pool blocking(2);
  link::Link handle(home, io.get_executor());
  auto outbox = *handle.receiver();
  corvane::cloud::machine::Credentials credentials(
      corvane::home::Credential{"mch_bench", credential, fake.url()});
  link::Carried carried;
  link::Context context{
      [](protocol::Incoming) {}, [](std::size_t) { return std::vector<std::string>{}; }, {}};
  link::LinkTiming timing;
  // The coroutine holds this by reference, so it must live until the runner thread is joined.
  link::Linking linking{*cloud, *tls,    handle,  outbox, credentials,
                        timing, carried, context, {},     blocking.get_executor(),
                        {}};
  // Named, so its captures outlive the coroutine.
  auto linked = [&linking]() -> asio::awaitable<void> { (void)co_await link::connect(linking); };
  asio::co_spawn(io, linked(), asio::detached);
  std::thread runner([&] { io.run(); });
  // The order matters: the severance is raised first, then the guard is released, since with it
  // held `run` would not return and the join would hang. The fake stops only after the link's
  // thread is gone.
  auto finish = [&](int status) {
    handle.severance().raise();
    work.reset();
    runner.join();
    fake.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
  };
  // Waits at most 1,000 times 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && !handle.up(); ++i)
    std::this_thread::sleep_for(10ms);
  if (!handle.up()) {
    std::fprintf(stderr, "link_bench: the link did not come up\n");
    return finish(1);
  }

  const auto redactor = link::redactor_for(credentials);
  corvane::bench::CClient baseline(fake.port(), fake.certificates().authority);
  if (!baseline.ok()) {
    std::fprintf(stderr, "link_bench: the C client could not connect\n");
    return finish(1);
  }
  auto scrubbed_post = [&](int i) {
    protocol::Envelope envelope{std::nullopt, frame(i)};
    auto value = protocol::value(envelope);
    // Scrubbed in place before it is serialised, so the declared length is that of the scrubbed
    // text.
    redactor.value(value);
    return baseline.exchange(request_text(fake.port(), corvane::json::compact(value)));
  };

  // 2,000 / 10 gives 200. The division drops a remainder, so keep `frames` a multiple of `rounds`.
  const int per_round = frames / rounds;
  // One frame each first, outside the measure.
  handle.send(frame(-1));
  bool ok = arrivals->reached(1) && scrubbed_post(-1);
  std::vector<double> ours, theirs, ratios;
  for (int round = 0; ok && round < rounds; ++round) {
    // Read afresh each round because the baseline's posts raised the count as well: from a reading
    // of 2, the link's half waits for 202.
    const auto before = arrivals->now();
    auto start = Clock::now();
    for (int i = 0; i < per_round; ++i)
      handle.send(frame(i));
    ok = arrivals->reached(before + static_cast<std::size_t>(per_round));
    double link_time = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    // Skipped when the link's half timed out; the times pushed below are then never reported.
    for (int i = 0; ok && i < per_round; ++i)
      ok = scrubbed_post(i);
    double c_time = std::chrono::duration<double>(Clock::now() - start).count();
    ours.push_back(link_time);
    theirs.push_back(c_time);
    ratios.push_back(link_time / c_time);
  }
  if (!ok) {
    std::fprintf(stderr, "link_bench: the runs did not complete\n");
    return finish(1);
  }
  // Covers both sides' posts, and looks at bodies only, because the Authorization header carries
  // the credential by design.
  for (const auto& request : fake.requests())
    if (request.body.find(credential) != std::string::npos) {
      std::fprintf(stderr, "link_bench: a frame reached the cloud unscrubbed\n");
      return finish(1);
    }
  // Not the same as the median of the per-round ratios printed beside it: rounds of 1, 2, 9
  // against 1, 4, 3 give 2/3 here, but a median ratio of 1.
  double ratio = corvane::bench::median(ours) / corvane::bench::median(theirs);
  auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("%s\n", corvane::bench::load_average().c_str());
  // The last figure turns a median round in seconds into microseconds per frame: 0.02 s over 200
  // frames is 100 us.
  std::printf("Link::send to the TLS fake / scrubbing C loop on OpenSSL (%d frames each, median of "
              "%d rounds): %.3f, limit %.2f; per round min %.3f, median %.3f, max %.3f; %.1f us "
              "per frame\n",
              frames, rounds, ratio, ratio_limit, *low, corvane::bench::median(ratios), *high,
              corvane::bench::median(ours) / per_round * 1e6);
  return finish(ratio <= ratio_limit ? 0 : 1);
}
