// Times what a session's context adds to the hook road a user meets: the `corvane hook` process
// as an engine starts it, answered by the daemon run in this process, with this process as the
// engine of a driven session.
// - Instruction files: session start over a three-level tree of instruction files with imports
//   (about 24 KiB), and an after-tool `Read` two folders deeper that brings two more, each
//   against the same moment in a folder without instruction files.
// - Account memory: session start and prompt with the cloud answering inject-mode memories at
//   once, against the same moments with the cloud answering that recall is off.
// The two sides take turns round by round. Each moment prints the added median (of the rounds'
// differences), its spread, its share of the plain road and the load; the run fails when an
// added median passes a fifth of the plain road.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "../tests/daemon/fake_cloud.hpp"
#include "../tests/support/sealing.hpp"
#include "daemon/daemon.hpp"
#include "home/home.hpp"
#include "local/local.hpp"
#include "median.hpp"
#include "memory/memory.hpp"
#include "processes.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using corvane::bench::median;
using corvane::bench::slurp;
using corvane::bench::spawned;

// The added median's most, as a share of the plain road's median.
constexpr double added_limit = 0.2;
// A round takes a few milliseconds: enough of them for steady medians on a shared machine.
constexpr int default_rounds = 200;

const std::string tree_session = "agt_0123456789abcdefghjkmnpqrs";
const std::string plain_session = "agt_abcdefghjkmnpqrs0123456789";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// About `bytes` of an instruction file's prose, with an inline code span and a fence that name
// no import, as real files have.
std::string prose(const std::string& topic, std::size_t bytes) {
  std::string text = "# " + topic + "\n\nRules for this part of the project.\n\n";
  text += "Run `make check @before` pushing; the at-sign there names nothing.\n\n```sh\n"
          "cat @not/an/import.md\n```\n\n";
  for (int line = 1; text.size() < bytes; ++line)
    text += "- " + topic + " rule " + std::to_string(line) +
            ": keep each change small, name what it does, and test the edge it touches.\n";
  return text;
}

// The tree: instruction files at the root and two levels down, each importing one more file,
// and two more in the folders the read reaches. The plain tree has the same folders and the read
// file only.
void lay_trees(const fs::path& tree, const fs::path& plain) {
  for (const auto& root : {tree, plain}) {
    fs::create_directories(root / ".git");
    write(root / "a/b/c/d/x.md", "the file the session reads\n");
  }
  write(tree / "CLAUDE.md", prose("Project", 3500) + "\nThe style is in @docs/style.md.\n");
  write(tree / "docs/style.md", prose("Style", 4000));
  write(tree / "a/CLAUDE.md", prose("Service", 3500) + "\nSee @notes.md for the notes.\n");
  write(tree / "a/notes.md", prose("Notes", 4000));
  write(tree / "a/b/CLAUDE.md", prose("Module", 3500) + "\nHow to test: @../../docs/testing.md.\n");
  write(tree / "docs/testing.md", prose("Testing", 4000));
  write(tree / "a/b/c/CLAUDE.md", prose("Part", 2000));
  write(tree / "a/b/c/d/CLAUDE.md", prose("Piece", 2000));
}

std::string quoted(const std::string& text) {
  return corvane::json::compact(corvane::json::Value(text));
}

std::string start_payload(const fs::path& folder) {
  return R"({"session_id":"0f3c2a4e-8f5b-4c9a-9d1e-2b7a6c5d4e3f","transcript_path":"/home/dev/.claude/projects/app/0f3c2a4e.jsonl","cwd":)" +
         quoted(folder.string()) + R"(,"hook_event_name":"SessionStart","source":"startup"})";
}

std::string read_payload(const fs::path& folder, const fs::path& file) {
  return R"({"session_id":"0f3c2a4e-8f5b-4c9a-9d1e-2b7a6c5d4e3f","transcript_path":"/home/dev/.claude/projects/app/0f3c2a4e.jsonl","cwd":)" +
         quoted(folder.string()) +
         R"(,"permission_mode":"default","hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"file_path":)" +
         quoted(file.string()) + R"(},"tool_response":{"type":"text","file":{"filePath":)" +
         quoted(file.string()) +
         R"(,"content":"the file the session reads\n","numLines":1,"startLine":1,"totalLines":1}}})";
}

std::string prompt_payload(const fs::path& folder) {
  return R"({"session_id":"0f3c2a4e-8f5b-4c9a-9d1e-2b7a6c5d4e3f","transcript_path":"/home/dev/.claude/projects/app/0f3c2a4e.jsonl","cwd":)" +
         quoted(folder.string()) +
         R"(,"permission_mode":"default","hook_event_name":"UserPromptSubmit","prompt":"Make the tests pass with tabs, as I prefer."})";
}

// The cloud's recall answer: twenty inject-mode memories, or recall off.
std::string inject_answer() {
  std::string memories;
  for (int i = 0; i < 20; ++i) {
    if (i > 0)
      memories += ",";
    memories += R"({"id":"mem_)" + std::to_string(i) +
                R"(","text":"The user prefers tabs over spaces in project )" + std::to_string(i) +
                R"( and wants each change tested before it is pushed."})";
  }
  return R"({"mode":"inject","memories":[)" + memories + "]}";
}
constexpr const char* off_answer = R"({"mode":"off","memories":[]})";

// The daemon's state and services in this process, serving the runner socket on four threads,
// with the session mirror and the cloud's HTTP side faked.
class InProcess {
public:
  InProcess(const fs::path& root, const std::vector<fs::path>& roots) {
    auto home = *corvane::home::Home::resolve(root / "home");
    if (!home.ensure())
      throw std::runtime_error("cannot prepare the home");
    std::ofstream(home.path() / "harness.json") << R"({"resources":[]})";
    // The trees are granted project roots, so a session's repository root is looked for there.
    corvane::trust::store::SealedFile file;
    file.epoch = 1;
    std::uint64_t serial = 0;
    for (const auto& granted : roots)
      file.records.push_back(corvane::testing::sealed_record(
          home.path(), corvane::trust::grants::Grant(corvane::trust::grants::Grant::Root{granted}),
          ++serial));
    std::ofstream(home.path() / "grants.json") << *file.text();
    corvane::daemon::Seams seams;
    seams.cloud = cloud_;
    seams.mirror = cloud_->mirror_seams();
    corvane::places::Places places;
    places.home = root / "user";
    daemon_ = corvane::daemon::wired(
        home, places,
        corvane::home::Credential{"mch_bench", "bench-credential", cloud_->http.url()}, {},
        corvane::daemon::boundary::Boundary::for_this_machine(home, std::nullopt), home.harness(),
        io_.get_executor(), pool_, std::move(seams));
    std::optional<std::expected<corvane::local::unix_socket::Listener, corvane::local::LocalError>>
        bound;
    auto binding = [&]() -> asio::awaitable<void> {
      bound.emplace(co_await corvane::local::unix_socket::bind(daemon_->home(),
                                                               corvane::local::Endpoint::Runner));
    };
    auto future = asio::co_spawn(io_, binding, asio::use_future);
    io_.run();
    future.get();
    if (!bound || !*bound)
      throw std::runtime_error(bound ? bound->error().message() : "the socket was not bound");
    listener_.emplace(std::move(**bound));
    auto& serving = daemon_->services().serving;
    asio::co_spawn(io_, serving.listen(*listener_, serving.requests()), asio::detached);
    io_.restart();
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 4; ++i)
      threads_.emplace_back([this] { io_.run(); });
    for (const auto& session : {tree_session, plain_session}) {
      daemon_->with_sessions([&](corvane::daemon::sessions::Sessions& sessions) {
        sessions.remember(session, corvane::engine::Engine::ClaudeCode, false,
                          "0f8fad5b-d9cb-469f-a165-70867728950e");
      });
      // A driven session's lane posts its acts as they come.
      daemon_->mirror()->attach(session, "native-" + session,
                                corvane::cloud::mirror::BindKind::Resumed);
    }
    answer(off_answer);
  }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;
  ~InProcess() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_)
      thread.join();
    pool_.join();
    listener_.reset();
    daemon_.reset();
    cloud_->http.stop();
  }

  // This process becomes the engine of `session`'s turn in `folder`.
  void drive(const std::string& session, const fs::path& folder) {
    daemon_->with_sessions([&](corvane::daemon::sessions::Sessions& sessions) {
      sessions.spawned(static_cast<std::uint32_t>(::getpid()), session, folder);
    });
  }
  void answer(const std::string& recall) {
    cloud_->http.script("POST", std::string(corvane::memory::recall_path),
                        corvane::fakes::reply(200, recall));
  }
  std::size_t recalls() {
    std::size_t count = 0;
    for (const auto& request : cloud_->http.requests())
      if (request.target == corvane::memory::recall_path)
        ++count;
    return count;
  }
  [[nodiscard]] fs::path home() const { return daemon_->home().path(); }

private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<corvane::daemon::fakes::FakeCloud> cloud_ =
      std::make_shared<corvane::daemon::fakes::FakeCloud>();
  std::shared_ptr<corvane::daemon::Daemon> daemon_;
  std::optional<corvane::local::unix_socket::Listener> listener_;
};

// One side of a comparison: what readies the daemon, then the moments timed in turn.
struct Moment {
  std::string name;
  std::vector<std::string> relay;
  fs::path payload;
  std::vector<double> us;
  // The relay process's own CPU time in each run, to tell its share from the daemon's.
  std::vector<double> cpu_us;
};
struct Side {
  std::function<void()> ready;
  std::vector<Moment> moments;
};

// Microseconds of one relay run; none when it failed.
std::optional<double> timed(Moment& moment, const fs::path& out) {
  std::chrono::microseconds cpu{0};
  const auto start = std::chrono::steady_clock::now();
  if (spawned(moment.relay, moment.payload, out, &cpu) != 0)
    return std::nullopt;
  const auto stop = std::chrono::steady_clock::now();
  moment.cpu_us.push_back(static_cast<double>(cpu.count()));
  return std::chrono::duration<double, std::micro>(stop - start).count();
}

// Runs the two sides for `rounds`, taking turns at going first.
bool alternated(Side& ours, Side& plain, int rounds, const fs::path& out) {
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      Side& side = (turn == 0) == (round % 2 == 0) ? ours : plain;
      side.ready();
      for (auto& moment : side.moments) {
        const auto took = timed(moment, out);
        if (!took) {
          std::fprintf(stderr, "context_bench: %s failed: %s\n", moment.name.c_str(),
                       slurp(out).c_str());
          return false;
        }
        moment.us.push_back(*took);
      }
    }
  }
  return true;
}

double percentile(std::vector<double> values, double at) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(at * static_cast<double>(values.size() - 1))];
}

// Prints what `ours` adds to `plain` and whether it is within the limit.
bool reported(const Moment& ours, const Moment& plain) {
  std::vector<double> added;
  for (std::size_t i = 0; i < ours.us.size() && i < plain.us.size(); ++i)
    added.push_back(ours.us[i] - plain.us[i]);
  const double base = median(plain.us);
  const double middle = median(added);
  const double share = base > 0 ? middle / base : 0;
  std::printf("%s: %.0f us against %.0f us (medians of %zu rounds); added median %.0f us, "
              "rounds' added min %.0f, 10th %.0f, 90th %.0f, max %.0f us; added / plain road "
              "%.3f, limit %.2f; %s\n",
              ours.name.c_str(), median(ours.us), base, added.size(), middle,
              *std::min_element(added.begin(), added.end()), percentile(added, 0.1),
              percentile(added, 0.9), *std::max_element(added.begin(), added.end()), share,
              added_limit, corvane::bench::load_average().c_str());
  std::printf("  the relay process's CPU time: %.0f us against %.0f us (medians)\n",
              median(ours.cpu_us), median(plain.cpu_us));
  return share <= added_limit;
}

// Whether one untimed run of `moment` printed `wanted` (or did not, when `held` is false).
bool answered(const Moment& moment, const fs::path& out, const std::string& wanted, bool held) {
  if (spawned(moment.relay, moment.payload, out) == 0 &&
      (slurp(out).find(wanted) != std::string::npos) == held)
    return true;
  std::fprintf(stderr, "context_bench: %s %s \"%s\": %s\n", moment.name.c_str(),
               held ? "did not give" : "gave", wanted.c_str(), slurp(out).c_str());
  return false;
}

} // namespace

int main() {
  const fs::path root = corvane::bench::scratch_folder();
  if (root.empty())
    return 1;
  fs::create_directories(root / "user");
  ::setenv("HOME", (root / "user").c_str(), 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::unsetenv("CODEX_HOME");
  const char* rounds_text = std::getenv("CORVANE_BENCH_ROUNDS");
  const int rounds = std::max(10, rounds_text != nullptr ? std::atoi(rounds_text) : default_rounds);
  const fs::path tree = root / "tree";
  const fs::path plain = root / "plain";
  lay_trees(tree, plain);
  const fs::path out = root / "relay.out";
  int status = 1;
  bool measured = false;
  try {
    InProcess daemon(root, {tree, plain});
    auto relay = [&](const char* moment) {
      return std::vector<std::string>{
          CORVANE_BIN, "hook", moment, "--engine", "claude-code", "--home", daemon.home().string()};
    };
    auto moment = [&](std::string name, const char* at, const std::string& payload) {
      const fs::path file = root / (name + ".json");
      std::replace(name.begin(), name.end(), '_', ' ');
      write(file, payload);
      return Moment{std::move(name), relay(at), file, {}, {}};
    };
    const fs::path deep = tree / "a/b", plain_deep = plain / "a/b";
    Side files{
        [&] { daemon.drive(tree_session, deep); },
        {moment("session_start_over_instruction_files", "session-start", start_payload(deep)),
         moment("read_two_folders_deeper", "after-tool", read_payload(deep, deep / "c/d/x.md"))}};
    Side bare{
        [&] { daemon.drive(plain_session, plain_deep); },
        {moment("plain_session_start", "session-start", start_payload(plain_deep)),
         moment("plain_read", "after-tool", read_payload(plain_deep, plain_deep / "c/d/x.md"))}};
    Side inject{[&] {
                  daemon.drive(plain_session, plain_deep);
                  daemon.answer(inject_answer());
                },
                {moment("session_start_with_memory", "session-start", start_payload(plain_deep)),
                 moment("prompt_with_memory", "prompt", prompt_payload(plain_deep))}};
    Side off{[&] {
               daemon.drive(plain_session, plain_deep);
               daemon.answer(off_answer);
             },
             {moment("off_session_start", "session-start", start_payload(plain_deep)),
              moment("off_prompt", "prompt", prompt_payload(plain_deep))}};

    // Each side answers what it stands for before it is timed, and the first runs warm up.
    const std::string remembers = "What Corvane remembers about the user:";
    bool ready = true;
    for (int warm = 0; warm < 3 && ready; ++warm) {
      files.ready();
      ready = answered(files.moments[0], out, "## a/b/CLAUDE.md", true) &&
              answered(files.moments[0], out, "## docs/testing.md", true);
      files.ready();
      ready = ready && answered(files.moments[0], out, "## CLAUDE.md", true) &&
              answered(files.moments[1], out, "## a/b/c/d/CLAUDE.md", true);
      bare.ready();
      ready = ready && answered(bare.moments[0], out, "## CLAUDE.md", false) &&
              answered(bare.moments[1], out, "## a/b/c/d/CLAUDE.md", false);
      const std::size_t recalls = daemon.recalls();
      inject.ready();
      ready = ready && answered(inject.moments[0], out, remembers, true) &&
              answered(inject.moments[1], out, remembers, true) && daemon.recalls() == recalls + 2;
      off.ready();
      ready = ready && answered(off.moments[0], out, remembers, false) &&
              answered(off.moments[1], out, remembers, false);
    }
    if (ready && alternated(files, bare, rounds, out) && alternated(inject, off, rounds, out)) {
      bool within = true;
      for (std::size_t i = 0; i < 2; ++i)
        within = reported(files.moments[i], bare.moments[i]) && within;
      for (std::size_t i = 0; i < 2; ++i)
        within = reported(inject.moments[i], off.moments[i]) && within;
      measured = true;
      status = within ? 0 : 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "context_bench: %s\n", error.what());
  }
  // A road past its limit says why in its figures; one that failed, in the log.
  if (!measured)
    std::fprintf(stderr, "context_bench: the daemon's log:\n%s\n",
                 slurp(root / "home/runner.log").c_str());
  fs::remove_all(root);
  return status;
}
