// Times `read_text_file` of a 64 KiB file through `corvane mcp` as packaging writes it, in a
// session started by hand: the gateway started through the command link with the packaged
// arguments, its daemon a scratch one, the filesystem server from npm boxed by the gateway in
// the pinned sandbox runtime. Beside it, a blocking client sends the same lines to the same
// server in a box of the same launcher, and a third side sends them through the daemon's gate
// (`guard` with the daemon's own `Gate`) to the server the daemon starts for a run.
//
// Every relayed call costs the gateway a start pass (a question to the daemon), the pin check
// and one parse and one writing of the answer, so what it adds must stay below half again the
// bare exchange: the median of the rounds' ratios passes at most 1.5, the gate's at most 2.
// The calls of the three sides take turns, so a busy moment of the machine weighs on all alike.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "../tests/support/sealing.hpp"
#include "daemon/daemon.hpp"
#include "daemon/servers.hpp"
#include "gateway/guard.hpp"
#include "harness/harness.hpp"
#include "home/home.hpp"
#include "local/local.hpp"
#include "median.hpp"
#include "places/places.hpp"
#include "process/command.hpp"
#include "process/process.hpp"
#include "processes.hpp"
#include "sandbox/policy.hpp"
#include "sandbox/srt.hpp"
#include "trust/executable.hpp"
#include "trust/grants.hpp"
#include "trust/store.hpp"
#include "json/json.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 12;
constexpr int calls_a_round = 200;
constexpr double gateway_limit = 1.5;
constexpr double gate_limit = 2.0;
constexpr std::size_t file_size = 64 * 1024;

const fs::path srt_path = CORVANE_TESTS_DIR "/../../third_party/node_modules/@anthropic-ai/"
                                            "sandbox-runtime/dist/cli.js";
const fs::path filesystem_server = CORVANE_TESTS_DIR "/e2e/engines/node_modules/"
                                                     "@modelcontextprotocol/server-filesystem/"
                                                     "dist/index.js";

// The engine's end of one MCP connection, blocking: one request line out, lines in until the
// answer to it. Nothing is parsed on the timed path: the answer is the line that names its id.
class Lines {
public:
  Lines(int in, int out) : in_(in), out_(out) {}
  ~Lines() {
    ::close(in_);
    if (out_ != in_)
      ::close(out_);
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  [[nodiscard]] bool send(std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(out_, line.data(), line.size());
      if (n <= 0)
        return false;
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line, waiting at most 30 s; none at the end or past the wait.
  std::optional<std::string> line() {
    for (;;) {
      if (auto feed = buffer_.find('\n', scanned_); feed != std::string::npos) {
        std::string out = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        scanned_ = 0;
        return out;
      }
      scanned_ = buffer_.size();
      pollfd one{in_, POLLIN, 0};
      if (::poll(&one, 1, 30'000) != 1)
        return std::nullopt;
      std::array<char, 1 << 16> chunk{};
      const ssize_t n = ::read(in_, chunk.data(), chunk.size());
      if (n <= 0)
        return std::nullopt;
      buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }

  // Sends the request and gives its answer's line: the first line naming its id.
  std::optional<std::string> asked(std::int64_t id, const std::string& request) {
    if (!send(request))
      return std::nullopt;
    const std::string named = fmt::format("\"id\":{}", id);
    for (;;) {
      auto got = line();
      if (!got)
        return std::nullopt;
      const auto at = got->find(named);
      if (at != std::string::npos && at + named.size() < got->size() &&
          ((*got)[at + named.size()] == ',' || (*got)[at + named.size()] == '}'))
        return got;
    }
  }

  // The MCP handshake and one listing: true when the listing names `tool`.
  bool opened(const std::string& tool) {
    auto hello = asked(0, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{)"
                          R"("protocolVersion":"2025-06-18","capabilities":{},)"
                          R"("clientInfo":{"name":"gateway_bench","version":"1"}}})"
                          "\n");
    if (!hello || !send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                        "\n"))
      return false;
    auto listed = asked(1, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                           "\n");
    return listed && listed->find("\"" + tool + "\"") != std::string::npos;
  }

private:
  int in_, out_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

std::string call_line(std::int64_t id, const std::string& tool, const fs::path& file) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}",)"
                     R"("arguments":{{"path":"{}"}}}}}})"
                     "\n",
                     id, tool, file.string());
}

// Whether the answer gives back the file's text as its first content.
bool read_back(const std::optional<std::string>& answer, const std::string& text) {
  if (!answer)
    return false;
  auto value = json::parse(*answer);
  return value && value->contains("result") &&
         (*value)["result"]["content"][0].value("text", "") == text;
}

// A runner home with a file credential whose cloud nothing answers, the filesystem server in
// its harness and the server's approval; the server's entry as the harness reads it.
std::optional<harness::Mcp> approved_home(const fs::path& path, const fs::path& proj,
                                          const fs::path& harness_file) {
  auto home = home::Home::resolve(path);
  home::Credential credential{"mch_bench", "bench-credential", "http://127.0.0.1:9"};
  if (!home || !home->ensure() || !home->keep_in(false, credential, home::CredentialStore::File))
    return std::nullopt;
  const json::Value resources =
      json::Value::array({json::Value{{"kind", "mcp-server"},
                                      {"name", "fs"},
                                      {"command", "node"},
                                      {"args", {filesystem_server.string(), proj.string()}},
                                      {"autoAllow", "reads"}}});
  const std::string text = json::compact(json::Value{{"resources", resources}});
  std::ofstream(path / "harness.json") << text;
  std::ofstream(harness_file) << text;
  auto servers = harness::Harness::admit(resources.get<std::vector<json::Value>>()).stdio_servers();
  if (servers.size() != 1)
    return std::nullopt;
  trust::store::SealedFile grants;
  grants.epoch = 1;
  grants.records.push_back(testing::sealed_record(
      path, trust::grants::Grant::of(trust::Executable(servers.front())), 1));
  std::ofstream(path / "grants.json") << *grants.text();
  return servers.front();
}

// A started process whose standard input and output the bench holds.
struct Started {
  process::Child child;
  std::unique_ptr<Lines> lines;
};

std::optional<Started> started(process::Command& command, const fs::path& err) {
  const int log = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  command.stdin_from(process::Stdio::piped())
      .stdout_to(process::Stdio::piped())
      .stderr_to(log >= 0 ? process::Stdio::descriptor(log) : process::Stdio::null());
  auto child = command.spawn();
  if (log >= 0)
    ::close(log);
  if (!child)
    return std::nullopt;
  const int in = child->stdout_pipe().release();
  const int out = child->stdin_pipe().release();
  return Started{std::move(*child), std::make_unique<Lines>(in, out)};
}

// The gateway as an engine starts it: the packaged command and arguments, in the project, with
// the engine's environment.
std::optional<Started> packaged_gateway(const fs::path& mcp_file, const fs::path& proj,
                                        const fs::path& err) {
  auto packaged = json::parse(corvane::bench::slurp(mcp_file));
  if (!packaged || !packaged->contains("mcpServers"))
    return std::nullopt;
  const auto& entry = (*packaged)["mcpServers"]["corvane"];
  process::Command command(entry.value("command", ""));
  command.args(entry["args"].get<std::vector<std::string>>()).current_dir(proj);
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos)
      command.env(text.substr(0, equals), text.substr(equals + 1));
  }
  return started(command, err);
}

// The server in a box of the launcher the gateway boxes it with, as the gateway builds it.
std::optional<Started> boxed_server(const home::Home& home, const places::Places& places,
                                    const harness::Mcp& server, const fs::path& proj,
                                    const fs::path& err) {
  auto box = sandbox::for_this_machine(home, srt_path);
  auto policy = sandbox::Policy::for_command(proj, places, home);
  if (!policy)
    return std::nullopt;
  auto reach = sandbox::Policy::reaching_into(std::move(*policy), server.reads, server.connects,
                                              places, home);
  auto variables = server.environment();
  if (!reach || !variables)
    return std::nullopt;
  auto command = box->command(*reach, server.command, server.args, std::move(*variables));
  if (!command) {
    fmt::print(stderr, "gateway_bench: {}\n", command.error().message());
    return std::nullopt;
  }
  return started(command->command(), err);
}

// Ends a started process and everything in the group it leads.
void ended(Started& side) {
  side.lines.reset();
  if (auto id = side.child.id()) {
    ::killpg(*id, SIGKILL);
    ::kill(*id, SIGKILL);
  }
  (void)side.child.wait();
}

// The daemon's gate in this process: a daemon's state over its own home, the server started as
// the daemon starts one for a run, and `guard` with the daemon's `Gate` between the server and
// one end of a socket pair, whose other end is the client's.
class Gated {
public:
  Gated(const home::Home& home, const places::Places& places, const harness::Mcp& server,
        const fs::path& proj)
      : work_(io_.get_executor()) {
    daemon_ = daemon::wired(home, places, home::Credential{"mch_bench", "c", "http://127.0.0.1:9"},
                            {}, daemon::boundary::Boundary::for_this_machine(home, srt_path),
                            home.harness(), io_.get_executor(), pool_);
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return;
    client_ = std::make_unique<Lines>(pair[0], pair[0]);
    std::promise<std::string> up;
    ready_ = up.get_future();
    auto relay = [daemon = daemon_, server, proj, socket = pair[1],
                  up = std::move(up)]() mutable -> asio::awaitable<void> {
      auto child = co_await daemon::servers::started(*daemon, server, proj);
      if (!child) {
        ::close(socket);
        up.set_value(child.error());
        co_return;
      }
      up.set_value({});
      auto executor = co_await asio::this_coro::executor;
      gateway::gate::Stream client_in(executor, socket);
      gateway::gate::Stream client_out(executor, ::fcntl(socket, F_DUPFD_CLOEXEC, 0));
      auto& running = child->get();
      auto admit =
          std::make_shared<daemon::servers::Gate>("agt_0123456789abcdefghjkmnpqrs", server, daemon);
      co_await gateway::gate::guard(std::move(admit), std::move(client_in), std::move(client_out),
                                    std::move(*running.stdout_pipe()),
                                    std::move(*running.stdin_pipe()));
      // Dropping the child ends the box's whole group.
    };
    done_ = asio::co_spawn(io_, std::move(relay), asio::use_future);
  }
  ~Gated() {
    client_.reset();
    if (done_.valid())
      done_.wait_for(std::chrono::seconds(10));
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
    pool_.join();
  }
  Gated(const Gated&) = delete;
  Gated& operator=(const Gated&) = delete;

  // Empty once the server runs behind the gate; otherwise why it does not.
  std::string started() { return ready_.valid() ? ready_.get() : "no socket pair"; }
  Lines& client() { return *client_; }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<daemon::Daemon> daemon_;
  std::unique_ptr<Lines> client_;
  std::future<std::string> ready_;
  std::future<void> done_;
};

double micros_since(Clock::time_point from) {
  return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
}

void print(const char* what, const corvane::bench::Measured& m, double limit) {
  fmt::print("gateway_bench {}: {:.3f} (rounds' spread {:.3f} to {:.3f}, limit {:.2f}); "
             "{:.0f} us against {:.0f} us a call (medians of {} rounds of {} calls)\n",
             what, m.ratio, m.low, m.high, limit, m.ours / calls_a_round, m.theirs / calls_a_round,
             rounds, calls_a_round);
}

} // namespace

int main() {
  if (!fs::exists(srt_path) || !fs::exists(filesystem_server)) {
    fmt::print(stderr, "gateway_bench: run scripts/setup and runner/tests/e2e/setup first\n");
    return 2;
  }
  // A short scratch path: the box's bridge sockets lie in the runtime folder below it, and a
  // socket's path holds at most 108 bytes.
  char pattern[] = "/tmp/gwb-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    return 2;
  const fs::path root = pattern;
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::unsetenv("CORVANE_HOME");
  const fs::path user = root / "user";
  const fs::path proj = root / "proj";
  fs::create_directories(user);
  fs::create_directories(proj);
  ::setenv("HOME", user.c_str(), 1);
  for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME"})
    ::unsetenv(name);
  // The file an engine reads most: code. The runner's own sources, their ASCII only (a cut must
  // not split a character), repeated to 64 KiB.
  std::string code;
  for (const char* name : {"gateway.cpp", "mcp.cpp", "guard.cpp", "gate.cpp", "pins.cpp"})
    for (char c : corvane::bench::slurp(fs::path(CORVANE_TESTS_DIR) / "../src/gateway" / name))
      if (static_cast<unsigned char>(c) < 0x80)
        code += c;
  if (code.empty()) {
    fmt::print(stderr, "gateway_bench: the gateway's sources are not where the bench looks\n");
    return 2;
  }
  std::string text;
  while (text.size() < file_size)
    text += code;
  text.resize(file_size);
  const fs::path file = proj / "notes.txt";
  std::ofstream(file, std::ios::binary) << text;

  const auto server = approved_home(root / "home", proj, root / "h.json");
  const auto gated_server = approved_home(root / "gated", proj, root / "h-gated.json");
  auto home = home::Home::resolve(root / "home");
  auto gated_home = home::Home::resolve(root / "gated");
  auto places = places::Places::resolve();
  if (!server || !gated_server || !home || !gated_home || !places) {
    fmt::print(stderr, "gateway_bench: cannot prepare the homes\n");
    return 2;
  }
  // Packaging writes the gateway's entry and the command link, before the daemon holds the lock.
  if (corvane::bench::spawned({CORVANE_BIN, "package", "--home", home->path().string(), "--harness",
                               (root / "h.json").string()},
                              "/dev/null", root / "package.out") != 0) {
    fmt::print(stderr, "gateway_bench: packaging failed: {}\n",
               corvane::bench::slurp(root / "package.out"));
    return 2;
  }
  const pid_t daemon = corvane::bench::background(
      {CORVANE_BIN, "daemon", "--home", home->path().string(), "--sandbox", srt_path.string()},
      root / "daemon.out");

  int status = 2;
  {
    std::optional<Started> gateway, direct;
    std::optional<Gated> gated;
    const auto failed = [&](const std::string& why) {
      fmt::print(stderr, "gateway_bench: {}\n{}", why,
                 corvane::bench::slurp(home->path() / "runner.log"));
    };
    if (!corvane::bench::waited_for(local::runner_socket(*home))) {
      failed("the daemon did not start");
    } else if (gateway = packaged_gateway(home->claude_plugin() / ".mcp.json", proj,
                                          root / "gateway.err");
               !gateway || !gateway->lines->opened("fs__read_text_file")) {
      failed("the packaged gateway does not list fs__read_text_file");
    } else if (direct = boxed_server(*home, *places, *server, proj, root / "direct.err");
               !direct || !direct->lines->opened("read_text_file")) {
      failed("the boxed server did not answer");
    } else if (gated.emplace(*gated_home, *places, *gated_server, proj);
               !gated->started().empty() || !gated->client().opened("read_text_file")) {
      failed("the gated server did not answer");
    } else {
      struct Side {
        const char* name;
        Lines* lines;
        std::string tool;
        std::vector<double> rounds;
      };
      std::array<Side, 3> sides = {Side{"gateway", gateway->lines.get(), "fs__read_text_file", {}},
                                   Side{"direct", direct->lines.get(), "read_text_file", {}},
                                   Side{"gated", &gated->client(), "read_text_file", {}}};
      std::int64_t id = 10;
      bool ok = true;
      // Each side once untimed: the answer must be the file.
      for (auto& side : sides) {
        ++id;
        if (!read_back(side.lines->asked(id, call_line(id, side.tool, file)), text)) {
          failed(fmt::format("the {} side did not read the file back", side.name));
          ok = false;
        }
      }
      for (int round = 0; ok && round < rounds; ++round) {
        std::array<double, 3> took{0, 0, 0};
        for (int call = 0; ok && call < calls_a_round; ++call)
          for (std::size_t turn = 0; ok && turn < sides.size(); ++turn) {
            // Each side goes first, second and third as often.
            const std::size_t at = (turn + static_cast<std::size_t>(call)) % sides.size();
            auto& side = sides[at];
            ++id;
            const std::string line = call_line(id, side.tool, file);
            const auto from = Clock::now();
            auto answer = side.lines->asked(id, line);
            took[at] += micros_since(from);
            if (!answer || answer->size() < file_size) {
              failed(fmt::format("a call of the {} side failed: {}", side.name,
                                 answer ? answer->substr(0, 300) : std::string("no answer")));
              ok = false;
            }
          }
        for (std::size_t at = 0; at < sides.size(); ++at)
          sides[at].rounds.push_back(took[at]);
      }
      if (ok) {
        const auto through = corvane::bench::measured(sides[0].rounds, sides[1].rounds);
        const auto gate = corvane::bench::measured(sides[2].rounds, sides[1].rounds);
        print("packaged gateway / direct", through, gateway_limit);
        print("daemon's gate / direct", gate, gate_limit);
        fmt::print("gateway_bench: {}\n", corvane::bench::load_average());
        status = through.ratio <= gateway_limit && gate.ratio <= gate_limit ? 0 : 1;
      }
    }
    gated.reset();
    if (direct)
      ended(*direct);
    // The engine closes the gateway's input; the gateway ends its boxes and itself.
    if (gateway) {
      gateway->lines.reset();
      for (int i = 0; i < 500 && gateway->child.try_wait().value_or(std::nullopt) == std::nullopt;
           ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended(*gateway);
    }
  }
  corvane::bench::ended(daemon);
  (void)process::settled_within(std::chrono::seconds(10));
  fs::remove_all(root);
  return status;
}
