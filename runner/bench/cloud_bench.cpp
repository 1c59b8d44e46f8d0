// The cloud client's cost per call: 2,000 POSTs through `Cloud::call` to the TLS fake cloud,
// against a blocking client written on OpenSSL's C interface that sends the same bytes over one
// kept-alive connection. The two alternate in rounds within one run; the run fails when the
// ratio of their median round times passes the limit.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/cloud.hpp"
#include "fake_cloud.hpp"
#include "median.hpp"
#include "tls_client.hpp"

namespace {

namespace asio = boost::asio;
namespace cloud = corvane::cloud;
using Clock = std::chrono::steady_clock;

constexpr int calls = 2'000;
// Keep calls a multiple of rounds: the share per round is an integer division, 2,000 / 10 = 200,
// and a remainder would be dropped while the report still prints the full count.
constexpr int rounds = 10;
constexpr double ratio_limit = 2.0;
constexpr const char* credential = "cmc_mch_bench.0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

const corvane::json::Value& body() {
  // Built once and shared, so both sides send the same payload; request_text renders it a single
  // time, before any timing starts.
  static const corvane::json::Value value = {
      {"type", "heartbeat"}, {"at", "2025-06-03T10:00:00.000Z"}, {"running", {"agt_1", "agt_2"}}};
  return value;
}

// The bytes `Cloud::call` sends for the same POST.
std::string request_text(std::uint16_t port) {
  std::string payload = corvane::json::compact(body());
  return "POST /machine/link HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: corvane/" CORVANE_VERSION "\r\nAccept: application/json\r\n"
         "Authorization: Bearer " +
         std::string(credential) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
         "\r\n\r\n" + payload;
}

// Sends the calls strictly one after another and ends at the first failure. The client is held by
// reference across suspensions, so it must outlive the io.run() that drives this coroutine.
asio::awaitable<bool> cloud_round(const cloud::Cloud& client, int count) {
  for (int i = 0; i < count; ++i) {
    // Both arguments are moved into the call, so each iteration needs fresh copies; making them
    // counts towards the measured time.
    std::optional<std::string> bearer = credential;
    std::optional<corvane::json::Value> sent = body();
    auto reply = co_await client.call(cloud::Method::Post, "/machine/link", std::move(bearer),
                                      std::move(sent));
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "cloud_bench: a call failed: %s\n",
                   reply ? "an unexpected status" : reply.error().message().c_str());
      co_return false;
    }
  }
  co_return true;
}

} // namespace

int main() {
  corvane::fakes::FakeCloud fake(corvane::fakes::FakeCloud::Mode::Tls);
  fake.script("POST", "/machine/link", corvane::fakes::reply(200, R"({"accepted":true})"));
  std::string bundle = "/tmp/corvane-cloud-bench-" + std::to_string(::getpid()) + ".pem";
  // The authority must be on disk and named in the environment before the client is built; the
  // file is gone again before the first call.
  fake.write_authority(bundle);
  ::setenv("CORVANE_CA_BUNDLE", bundle.c_str(), 1);

  asio::io_context io;
  auto client = cloud::Cloud::at(fake.url());
  ::unlink(bundle.c_str());
  if (!client) {
    std::fprintf(stderr, "cloud_bench: %s\n", client.error().message().c_str());
    return 1;
  }
  corvane::bench::CClient baseline(fake.port(), fake.certificates().authority);
  if (!baseline.ok()) {
    std::fprintf(stderr, "cloud_bench: the C client could not connect\n");
    return 1;
  }
  const std::string request = request_text(fake.port());

  std::vector<double> ours, theirs, ratios;
  const int per_round = calls / rounds;
  // A first call each opens the connections outside the measure.
  bool ok = baseline.exchange(request);
  // Spawning only queues the coroutine; io.run() does the work and returns once none is left, so
  // the future is ready when it is read.
  auto warm = asio::co_spawn(io, cloud_round(*client, 1), asio::use_future);
  io.run();
  ok = ok && warm.get();
  for (int round = 0; ok && round < rounds; ++round) {
    auto start = Clock::now();
    // The previous run() left the context stopped. Without a restart the next run() would return
    // at once and done.get() would wait forever.
    io.restart();
    auto done = asio::co_spawn(io, cloud_round(*client, per_round), asio::use_future);
    io.run();
    ok = done.get();
    double cloud_time = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    // After a failed cloud round this loop is skipped and c_time is close to zero, but the
    // meaningless ratio is never reported because the check on ok returns first.
    for (int i = 0; ok && i < per_round; ++i)
      ok = baseline.exchange(request);
    double c_time = std::chrono::duration<double>(Clock::now() - start).count();
    ours.push_back(cloud_time);
    theirs.push_back(c_time);
    ratios.push_back(cloud_time / c_time);
  }
  if (!ok) {
    std::fprintf(stderr, "cloud_bench: the runs did not complete\n");
    return 1;
  }
  // The verdict uses this ratio of medians, which can differ from the printed median of ratios:
  // rounds of 10, 20, 30 against 10, 10, 30 give 20 / 10 = 2.0 here, but 1.0 there.
  double ratio = corvane::bench::median(ours) / corvane::bench::median(theirs);
  auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("%s\n", corvane::bench::load_average().c_str());
  // The last figure turns a round's seconds into microseconds per call: 0.05 s / 200 * 1e6 = 250.
  std::printf("Cloud::call / C client on OpenSSL (%d POSTs each, median of %d rounds): %.3f, "
              "limit %.2f; per round min %.3f, median %.3f, max %.3f; %.1f us per call\n",
              calls, rounds, ratio, ratio_limit, *low, corvane::bench::median(ratios), *high,
              corvane::bench::median(ours) / per_round * 1e6);
  std::printf("connections the fake saw: %zu\n", fake.connections());
  return ratio <= ratio_limit ? 0 : 1;
}
