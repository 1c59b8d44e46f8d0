// The desktop app's commands as the app runs them, on the default home a scratch CORVANE_HOME
// names: `desktop host` holding a daemon for as long as the app holds its standard input, and
// `desktop ask` answering one question per run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include <fmt/format.h>

#include "daemon_run.hpp"
#include "terminal.hpp"
#include "json/json.hpp"

namespace corvane::e2e {
namespace {

const std::string no_home_text = "this machine names no home folder for its user (HOME is not set)";

// `desktop host` with its standard input on a pipe the test holds, as the app holds it.
class Hosted {
public:
  Hosted(const Machine& machine, const std::vector<std::string>& environment,
         const std::string& name = "host") {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    // The child opens the read end by its own descriptor before it runs the program.
    program_.emplace(std::vector<std::string>{CORVANE_BIN, "desktop", "host"}, environment,
                     machine.root() / (name + ".err"),
                     fs::path("/proc/self/fd") / std::to_string(in[0]));
    ::close(in[0]);
    in_ = in[1];
  }
  ~Hosted() { let_go(); }
  Hosted(const Hosted&) = delete;
  Hosted& operator=(const Hosted&) = delete;

  // The app closes the host's standard input.
  void let_go() {
    if (in_ >= 0)
      ::close(in_);
    in_ = -1;
  }
  Program& program() { return *program_; }
  const Program& program() const { return *program_; }

private:
  std::optional<Program> program_;
  int in_ = -1;
};

class Desktop : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(machine_.root() / "user/proj");
    std::ofstream(machine_.home().path() / "harness.json")
        << R"({"resources":[{"kind":"hook","moment":"before-tool","command":"lint one"}]})";
  }

  // The environment whose default home is the machine's.
  std::vector<std::string> environment() const {
    auto env = machine_.environment();
    env.push_back("CORVANE_HOME=" + machine_.home().path().string());
    return env;
  }

  // Waits until the hosted daemon says it is up.
  bool up(const Hosted& host, std::chrono::milliseconds wait = 20s) {
    return eventually(
        [&] {
          return machine_.log().find(fmt::format("daemon up as {}, pid {}", Machine::machine_id,
                                                 host.program().pid())) != std::string::npos;
        },
        wait);
  }

  std::string corvane(const std::string& words) const {
    return fmt::format("{} {} --home {}", CORVANE_BIN, words, machine_.home().path().string());
  }

  Machine machine_;
};

std::vector<std::string> without(std::vector<std::string> env, std::string_view variable) {
  std::erase_if(env,
                [&](const std::string& e) { return e.starts_with(std::string(variable) + "="); });
  return env;
}

TEST_F(Desktop, TheHostServesUntilTheAppLetsGo) {
  Hosted host(machine_, environment());
  ASSERT_TRUE(up(host)) << machine_.log() << host.program().err();
  // The engines' hooks find the runner through the command link the host made.
  EXPECT_TRUE(fs::is_symlink(machine_.root() / "user/.local/bin/corvane"));

  std::ofstream(machine_.root() / "payload.json")
      << R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"cat ~/.codex/auth.json"}})";
  Program relay({CORVANE_BIN, "hook", "before-tool", "--engine", "claude-code"}, environment(),
                machine_.root() / "relay.err", machine_.root() / "payload.json");
  EXPECT_EQ(relay.exited(), 0);
  EXPECT_NE(relay.rest().find(R"("permissionDecision":"deny")"), std::string::npos) << relay.err();

  // The owner approves at their own terminal against the hosted daemon.
  auto listed = at_terminal(machine_, corvane("approve"), Answer::None);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(listed.shown, found, std::regex("([0-9a-f]{64})  hook")))
      << listed.shown;
  const std::string pin = found[1].str();
  auto approved = at_terminal(machine_, corvane("approve " + pin), Answer::Code, true);
  EXPECT_EQ(approved.status, 0) << approved.shown;
  EXPECT_NE(approved.shown.find("Approved on this machine: hook"), std::string::npos)
      << approved.shown;
  EXPECT_NE(slurp(machine_.home().path() / "grants.json").find(pin), std::string::npos);

  host.let_go();
  EXPECT_EQ(host.program().exited(), 0) << host.program().err();
  const auto log = machine_.log();
  const auto stopping = log.find("stopping: asked by this machine's owner");
  const auto stopped = log.find(fmt::format("daemon stopped, pid {}", host.program().pid()));
  EXPECT_NE(stopping, std::string::npos) << log;
  EXPECT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(stopping, stopped) << log;
  // No start-up line and no word of its own.
  EXPECT_EQ(host.program().rest(), "");
  EXPECT_EQ(host.program().err(), "");
  EXPECT_FALSE(fs::exists(machine_.lock()));
}

TEST_F(Desktop, ASecondHostHostsNoRunner) {
  Hosted first(machine_, environment());
  ASSERT_TRUE(up(first)) << machine_.log() << first.program().err();
  Hosted second(machine_, environment(), "second");
  EXPECT_EQ(second.program().exited(), 1);
  const std::string held =
      fmt::format("a Corvane runner already answers on {}", machine_.socket().string());
  EXPECT_EQ(second.program().err(), "corvane: the desktop hosts no runner: " + held + "\n");
  EXPECT_NE(machine_.log().find("the app hosts no runner: " + held), std::string::npos)
      << machine_.log();
  first.let_go();
  EXPECT_EQ(first.program().exited(), 0) << first.program().err();
}

TEST_F(Desktop, AHostWithoutTheUsersHomeFolderSaysSo) {
  Hosted host(machine_, without(environment(), "HOME"));
  EXPECT_EQ(host.program().exited(), 1);
  EXPECT_EQ(host.program().err(), "corvane: the desktop hosts no runner: " + no_home_text + "\n");
  const auto log = machine_.log();
  const auto unlinked = log.find("the corvane command was not linked: " + no_home_text);
  const auto hosted = log.find("the app hosts no runner: " + no_home_text);
  EXPECT_NE(unlinked, std::string::npos) << log;
  EXPECT_NE(hosted, std::string::npos) << log;
  EXPECT_LT(unlinked, hosted) << log;
}

TEST_F(Desktop, AHostWithNoHomeEndsAtOnceWhenTheAppLetsGo) {
  const auto env = without(without(environment(), "HOME"), "CORVANE_HOME");
  // Let go at once: nothing to ask to stop, nothing to wait for.
  Program closed({CORVANE_BIN, "desktop", "host"}, env, machine_.root() / "closed.err");
  EXPECT_EQ(closed.exited(5s), 0) << closed.err();
  EXPECT_EQ(closed.err(), "");
  // Still held: the host's failure is told.
  Hosted held(machine_, env);
  EXPECT_EQ(held.program().exited(5s), 1);
  EXPECT_EQ(held.program().err(), "corvane: the desktop hosts no runner: " + no_home_text + "\n");
}

struct Row {
  std::string name;
  std::vector<std::string> words; // after the program
  std::string input;              // "PIN" stands for the pin waiting for approval
  std::string out;                // a pattern of the whole standard output
  std::string err;                // a pattern of the whole standard error
  int status = 0;
  bool hosted = true; // with a hosted daemon; the rows without one come first
};

std::vector<std::string> ask(const std::string& word) {
  return {"desktop", "ask", word};
}

std::string literal(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

TEST_F(Desktop, EachAskAnswersOneJsonLine) {
  const std::string pending_line =
      R"re(\{"outcome":"pending","items":\[\{"pin":"([0-9a-f]{64})","text":"hook[^"]*"\}\]\})re"
      "\n";
  const std::string project = (machine_.root() / "user/proj").string();
  const std::string no_terminal =
      R"({"outcome":"refused","reason":"a grant is confirmed by typing in your own terminal, so nothing was written"})"
      "\n";
  auto names = [](std::string_view word, std::string_view member) {
    return fmt::format("corvane: the desktop's {} names its {}\n", word, member);
  };
  auto unread = [](std::string_view why) {
    return literal(fmt::format("corvane: the desktop's ask did not read: {}\n", why));
  };
  const std::string not_running =
      literal("corvane: the Corvane runner is not running on this machine (") + ".*\\)\n";
  const std::vector<Row> rows = {
      {"no daemon", ask("pending"), "", "", not_running, 1, false},
      {"a relative folder without a daemon", ask("add-root"), R"({"folder":"rel"})", "",
       not_running, 1, false},
      {"past the limit, no socket touched", ask("pending"), std::string(65'537, ' '), "",
       literal("corvane: the desktop's ask is larger than 65536 bytes\n"), 1, false},
      {"empty", ask("pending"), "", pending_line, "", 0},
      {"white space", ask("pending"), " \n\t ", pending_line, "", 0},
      {"at the limit", ask("pending"), std::string(65'536, ' '), pending_line, "", 0},
      {"an empty object", ask("pending"), "{}", pending_line, "", 0},
      {"approve, empty", ask("approve"), "", "", literal(names("approve", "pin")), 1},
      {"approve, empty object", ask("approve"), "{}", "", literal(names("approve", "pin")), 1},
      {"approve, null pin", ask("approve"), R"({"pin":null})", "", literal(names("approve", "pin")),
       1},
      {"approve, a folder only", ask("approve"), R"({"folder":"/x"})", "",
       literal(names("approve", "pin")), 1},
      {"approve without a terminal", ask("approve"), R"({"pin":"PIN"})", literal(no_terminal), "",
       0},
      {"approve, a short pin", ask("approve"), R"({"pin":"abc"})",
       R"(\{"outcome":"refused","reason":"a pin is 16 to 64 hex characters[^"]*"\})"
       "\n",
       "", 0},
      {"decline, empty", ask("decline"), "", "", literal(names("decline", "pin")), 1},
      {"roots", ask("roots"), "",
       literal(R"({"outcome":"roots","roots":[]})"
               "\n"),
       "", 0},
      {"trees", ask("trees"), "",
       literal(fmt::format(R"({{"outcome":"trees","machine":"{}","trees":[]}})"
                           "\n",
                           Machine::machine_id)),
       "", 0},
      {"add-root, no folder", ask("add-root"), R"({"pin":"x"})", "",
       literal(names("add-root", "folder")), 1},
      {"add-root, a relative folder", ask("add-root"), R"({"folder":"rel"})",
       literal(R"({"outcome":"refused","reason":"rel is not a folder on this machine"})"
               "\n"),
       "", 0},
      {"add-root without a terminal", ask("add-root"),
       json::compact(json::Value{{"folder", project}}), literal(no_terminal), "", 0},
      {"remove-root, no folder", ask("remove-root"), "{}", "",
       literal(names("remove-root", "folder")), 1},
      {"remove-root, a relative folder", ask("remove-root"), R"({"folder":"rel"})",
       literal(R"({"outcome":"refused","reason":"rel is not a folder on this machine"})"
               "\n"),
       "", 0},
      {"remove-root, not a root", ask("remove-root"),
       json::compact(json::Value{{"folder", project}}),
       literal(R"({"outcome":"removed","removed":false})"
               "\n"),
       "", 0},
      {"sandbox", ask("sandbox"), "", R"(\{"outcome":"[a-z]+".*\}\n)", "", 0},
      {"install-sandbox", ask("install-sandbox"), "", R"(\{"outcome":"[a-z]+".*\}\n)", "", 0},
      {"sandbox reads its input too", ask("sandbox"), R"({"other":1})", "",
       unread("unknown field `other`, expected `pin` or `folder`"), 1},
      {"an unknown key", ask("roots"), R"({"pin":"x","other":1})", "",
       unread("unknown field `other`, expected `pin` or `folder`"), 1},
      {"a repeated key", ask("roots"), R"({"pin":"a","pin":"b"})", "",
       unread("duplicate field `pin`"), 1},
      {"not an object", ask("roots"), "[]", "",
       unread("invalid type: sequence, expected struct Input"), 1},
      {"a pin of another type", ask("approve"), R"({"pin":7})", "",
       unread("invalid type: integer `7`, expected a string"), 1},
      {"not JSON", ask("roots"), "{", "",
       literal("corvane: the desktop's ask did not read: ") + ".+\n", 1},
      {"bad UTF-8", ask("roots"), "\xff", "", unread("stream did not contain valid UTF-8"), 1},
      {"a word of another case", ask("Pending"), "", "",
       literal("error: <command> cannot take that value: Pending is not one of pending, ") +
           "[\\s\\S]+",
       2},
      {"--home is not used",
       {"--home", (machine_.root() / "elsewhere").string(), "desktop", "ask", "roots"},
       "",
       literal(R"({"outcome":"roots","roots":[]})"
               "\n"),
       "",
       0},
      {"decline", ask("decline"), R"({"pin":"PIN"})",
       R"(\{"outcome":"declined","text":"hook[^"]*"\})"
       "\n",
       "", 0},
      {"remove", ask("remove"), "", "\"[^\n]+\"\n", "", 0},
  };
  std::optional<Hosted> host;
  std::string pin;
  int count = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.hosted && !host) {
      host.emplace(machine_, environment());
      ASSERT_TRUE(up(*host)) << machine_.log() << host->program().err();
    }
    std::string input = row.input;
    if (auto at = input.find("PIN"); at != std::string::npos)
      input.replace(at, 3, pin);
    const auto in = machine_.root() / fmt::format("in{}", count++);
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> words = {CORVANE_BIN};
    words.insert(words.end(), row.words.begin(), row.words.end());
    Program asked(words, environment(), machine_.root() / "ask.err", in);
    EXPECT_EQ(asked.exited(), row.status);
    const auto out = asked.rest();
    const auto err = asked.err();
    std::smatch found;
    EXPECT_TRUE(std::regex_match(out, found, std::regex(row.out))) << out;
    EXPECT_TRUE(std::regex_match(err, std::regex(row.err))) << err;
    if (pin.empty() && found.size() > 1)
      pin = found[1].str();
    if (row.name == "remove") {
      auto report = json::parse(out);
      ASSERT_TRUE(report && report->is_string()) << out;
      EXPECT_NE(report->get<std::string>().find('\n'), std::string::npos) << out;
    }
  }
  // The removal stopped the hosted daemon first, and the machine is no longer paired.
  EXPECT_FALSE(fs::exists(machine_.home().path() / "credential.json"));
  ASSERT_TRUE(host);
  EXPECT_EQ(host->program().exited(), 0) << host->program().err();
}

} // namespace
} // namespace corvane::e2e
