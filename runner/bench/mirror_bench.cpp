// The session mirror's cost: a recorded Claude Code turn's acts for 8 sessions, handed to
// `Mirror::act` as hook answering hands them over, the sessions' hooks taking turns, and timed
// until the fake cloud stored every one, against a blocking client that scrubs each act with a
// fresh redactor and posts it alone on one kept-alive connection. The two alternate in rounds
// within one run; the run fails when the ratio of their median round times passes 1, or when
// the slowest hundredth of `Mirror::act` calls on the caller's thread takes more than a tenth of
// one relay round trip timed in the same run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "../tests/cli/answering_server.hpp"
#include "cloud/machine.hpp"
#include "cloud/mirror/mirror.hpp"
#include "cloud/mirror/record.hpp"
#include "fake_cloud.hpp"
#include "fake_mirror.hpp"
#include "median.hpp"
#include "processes.hpp"
#include "redact/redactor.hpp"
#include "run/claude/stream.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mirror = corvane::cloud::mirror;
namespace json = corvane::json;
using Clock = std::chrono::steady_clock;
using corvane::event::Event;

constexpr int sessions = 8;
constexpr int rounds = 10;
constexpr int relay_runs = 20;
constexpr double ratio_limit = 1.0;
constexpr double act_share_limit = 0.1;
constexpr const char* credential = "cmc_mch_bench.0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";

// The events of the recorded turns, in order, closed as the turn runner closes a turn.
std::vector<Event> recorded_turn() {
  std::vector<Event> out;
  corvane::run::claude::stream::Stream stream;
  for (const char* name : {"tool.jsonl", "subagent.jsonl"}) {
    std::ifstream in(fs::path(CORVANE_TESTS_DIR) / "run/claude/streams" / name);
    for (std::string line; std::getline(in, line);) {
      auto value = json::parse(line);
      if (!value)
        continue;
      for (auto& event : stream.take(*value))
        out.push_back(std::move(event));
    }
  }
  for (auto& event : stream.finish(true, false))
    out.push_back(std::move(event));
  return out;
}

// A blocking client on plain sockets: one kept-alive connection, one request at a time.
class Blocking {
public:
  explicit Blocking(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Blocking() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

  // Posts the body and reads one reply whose length its head declares; its status.
  int post(const std::string& path, const std::string& body) {
    const std::string request =
        fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: corvane/bench\r\n"
                    "Accept: application/json\r\nAuthorization: Bearer {}\r\n"
                    "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                    path, port_, credential, body.size(), body);
    for (std::size_t sent = 0; sent < request.size();) {
      auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return -1;
      sent += static_cast<std::size_t>(n);
    }
    for (;;) {
      auto end = held_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = held_.find("Content-Length: ");
        if (at == std::string::npos || at > end)
          return -1;
        const std::size_t total = end + 4 + std::stoul(held_.substr(at + 16));
        while (held_.size() < total)
          if (!more())
            return -1;
        const int status = std::stoi(held_.substr(9, 3));
        held_.erase(0, total);
        return status;
      }
      if (!more())
        return -1;
    }
  }

private:
  bool more() {
    char buffer[16'384];
    auto got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0)
      return false;
    held_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  std::uint16_t port_;
  int fd_ = -1;
  bool ok_ = false;
  std::string held_;
};

// The baseline of one round: every act of every session scrubbed with a redactor built for it
// and posted alone, numbered from 0; false when a post was not stored.
bool posted_alone(Blocking& client, const std::vector<Event>& turn,
                  const corvane::cloud::machine::Credentials& credentials, int round) {
  for (int s = 0; s < sessions; ++s) {
    const std::string native = fmt::format("alone-{}-{}", round, s);
    std::uint32_t sequence = 0;
    for (const auto& event : turn) {
      const auto known = credentials.known();
      const auto redactor = corvane::redact::Redactor::of_host(known);
      auto record = mirror::record::act_of(event, redactor);
      if (!record)
        continue;
      const json::Value body = mirror::batch_of({"nativeId", native}, {{sequence++, *record}});
      if (client.post(std::string(mirror::acts_path), json::compact(body)) != 200)
        return false;
    }
  }
  return true;
}

// What one relay round trip takes against a stand-in daemon, median of a few runs, in seconds;
// none when the relay could not run.
std::optional<double> relay_round_trip() {
  auto scene = corvane::bench::relay_scene("mirror_bench");
  if (!scene)
    return std::nullopt;
  std::vector<double> took;
  {
    corvane::test::AnsweringServer server(scene->socket,
                                          R"({"decision":"allow","reason":"fine"})"
                                          "\n",
                                          scene->home_path);
    const auto relay = corvane::bench::relay_words(scene->home_path);
    for (int i = 0; i <= relay_runs; ++i) {
      const auto start = Clock::now();
      if (corvane::bench::spawned(relay, scene->payload, "/dev/null") != 0)
        break;
      // The first run only warms the caches.
      if (i > 0)
        took.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  fs::remove_all(scene->root);
  if (took.size() != relay_runs)
    return std::nullopt;
  return corvane::bench::median(took);
}

double percentile(std::vector<double> values, double share) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[at];
}

} // namespace

int main() {
  const auto root = corvane::bench::scratch_folder();
  if (root.empty())
    return 1;
  const auto relay = relay_round_trip();
  if (!relay) {
    std::fprintf(stderr, "mirror_bench: the relay did not make its round trips\n");
    return 1;
  }

  corvane::fakes::FakeCloud fake(corvane::fakes::FakeCloud::Mode::Plain);
  corvane::fakes::FakeMirror cloud(fake);
  const auto home = *corvane::home::Home::resolve(root / "home");
  (void)home.ensure();
  auto credentials = std::make_shared<corvane::cloud::machine::Credentials>(
      corvane::home::Credential{"mch_bench", credential, fake.url()});
  corvane::cloud::link::Severance severance;
  asio::thread_pool blocking{2};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
  std::vector<std::thread> runners;
  auto mirrored = mirror::Mirror::make(home, credentials, severance, io.get_executor(),
                                       blocking.get_executor());
  for (int i = 0; i < 2; ++i)
    runners.emplace_back([&io] { io.run(); });

  const auto turn = recorded_turn();
  std::size_t per_session = 0;
  {
    const auto redactor = corvane::redact::Redactor::of_host(credentials->known());
    for (const auto& event : turn)
      per_session += mirror::record::act_of(event, redactor).has_value();
  }
  Blocking client(fake.port());
  bool ok = client.ok() && per_session > 0;
  if (!ok)
    std::fprintf(stderr, "mirror_bench: no recorded acts, or the client could not connect\n");

  std::vector<double> ours, theirs, ratios, acts;
  for (int round = 0; ok && round < rounds; ++round) {
    std::vector<std::string> names;
    for (int s = 0; s < sessions; ++s) {
      const std::string session = fmt::format("agt_0{:025}", round * sessions + s + 1);
      const std::string native = fmt::format("mirrored-{}-{}", round, s);
      mirrored->attach(session, native, mirror::BindKind::Resumed);
      names.push_back(session);
    }
    // The sessions' hooks take turns, as the turns of 8 sessions running at once reach the
    // daemon one hook call at a time.
    auto start = Clock::now();
    for (const auto& event : turn)
      for (const auto& session : names) {
        const auto before = Clock::now();
        mirrored->act(session, event);
        acts.push_back(std::chrono::duration<double>(Clock::now() - before).count());
      }
    auto stored = [&] {
      for (int s = 0; s < sessions; ++s)
        if (cloud.acts(fmt::format("nativeId:mirrored-{}-{}", round, s)).size() < per_session)
          return false;
      return true;
    };
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!stored() && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ok = stored();
    const double mirror_time = std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    ok = ok && posted_alone(client, turn, *credentials, round);
    const double alone_time = std::chrono::duration<double>(Clock::now() - start).count();
    ours.push_back(mirror_time);
    theirs.push_back(alone_time);
    ratios.push_back(mirror_time / alone_time);
  }

  severance.raise();
  work.reset();
  mirrored.reset();
  io.stop();
  for (auto& runner : runners)
    runner.join();
  fs::remove_all(root);
  if (!ok) {
    std::fprintf(stderr, "mirror_bench: the rounds did not complete\n");
    return 1;
  }
  const double ratio = corvane::bench::median(ours) / corvane::bench::median(theirs);
  auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  const double p99 = percentile(acts, 0.99);
  std::printf("%s\n", corvane::bench::load_average().c_str());
  std::printf("Mirror / each act scrubbed afresh and posted alone (%d sessions of %zu acts, "
              "median of %d rounds): %.3f, limit %.2f; per round min %.3f, median %.3f, "
              "max %.3f; %.2f ms against %.2f ms a round\n",
              sessions, per_session, rounds, ratio, ratio_limit, *low,
              corvane::bench::median(ratios), *high, corvane::bench::median(ours) * 1e3,
              corvane::bench::median(theirs) * 1e3);
  std::printf("Mirror::act on the caller's thread: p99 %.1f us of %zu calls, limit %.1f us "
              "(a tenth of one relay round trip, %.2f ms)\n",
              p99 * 1e6, acts.size(), *relay * act_share_limit * 1e6, *relay * 1e3);
  return ratio <= ratio_limit && p99 <= *relay * act_share_limit ? 0 : 1;
}
