// Starts the built program the way an engine starts the relay and the owner runs commands.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "answering_server.hpp"
#include "home/home.hpp"
#include "local/build.hpp"
#include "local/local.hpp"
#include "local/proof.hpp"
#include "local/protocol.hpp"
#include "wanting.hpp"

extern char** environ;

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

// The tests compare the program's whole standard output with this wording, so a change to the
// sentence in the program must be made here too, to the letter.
const std::string not_running_tool =
    "Corvane is not running on this machine, so its laws cannot be checked: the tool is denied.";
// Expected when the payload itself does not read. It wins over the text for an absent runner: the
// tests see it both with and without a server behind the socket.
const std::string could_not_read = "Corvane could not read what the tool would do, so its laws "
                                   "cannot be checked: the tool is denied.";
const std::string prompt_held = "Corvane is not running on this machine, so the laws that watch a "
                                "prompt cannot be checked: the prompt is held back.";
// Expected when the runner took the call and then fell silent, as distinct from one that could not
// be reached or gave an answer that does not count.
const std::string stopped_tool = "Corvane stopped answering on this machine, so its laws cannot "
                                 "be checked: the tool is denied.";
// Given as the reason of a block at turn-end. The engine hands it to the model as the thing to do
// next, so it is worded as an instruction rather than a denial.
const std::string turn_unjudged = "Corvane is not running on this machine, so the laws this turn "
                                  "must meet cannot be judged: check your work against them once "
                                  "more before you stop.";

// Builds the exact bytes expected of a denied before-tool call, which have the same form for both
// engines despite the name. The reason is pasted in without JSON escaping, so it must hold no
// quotes, backslashes or control characters. Key order and the closing newline count, because the
// tests compare strings and not parsed values.
std::string claude_deny(const std::string& reason) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":")" +
         reason + "\"}}\n";
}
// The same for the permission moment, whose answer nests the decision in an object of its own and
// calls it a behavior. The reason must again need no escaping, and the keys stand in alphabetical
// order as the program prints them.
std::string permission_deny(const std::string& reason) {
  return R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":")" + reason +
         R"("},"hookEventName":"PermissionRequest"}})"
         "\n";
}

// What one run left behind. The status stays -1 when the program could not be started, and out
// stays empty when the run's standard output went somewhere other than the fixture's own file.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{};
};

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, so a missing
// file and an empty one look the same to the caller.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test its own folder tree and socket path and the means to run the program against
// them. The fixture changes XDG_RUNTIME_DIR for the whole test process, so tests that share a
// process must not run at the same time.
class Program : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    fs::create_directories(home_ / "packages");
    // The runner socket lies in the runtime folder, which follows XDG_RUNTIME_DIR: give both
    // this test and the program a private one.
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    // The value is copied into a string before setenv, which may invalidate the pointer getenv
    // gave. The optional tells a variable that was unset from one that was set to nothing, so that
    // TearDown can put back either state.
    saved_runtime_ = std::getenv("XDG_RUNTIME_DIR")
                         ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR"))
                         : std::nullopt;
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    // This must come after XDG_RUNTIME_DIR is set: the socket path follows that variable, and the
    // started program works out the same path from the copy it inherits. Resolved earlier, the
    // path here and the program's would differ and the servers would listen where nobody calls.
    auto home = home::Home::resolve(home_);
    ASSERT_TRUE(home);
    ASSERT_TRUE(local::runtime_prepared());
    socket_ = local::runner_socket(*home);
  }

  // Restores the variable exactly, unsetting it when it was not there before, so that the next
  // test saves the true value and not this test's removed folder.
  void TearDown() override {
    if (saved_runtime_)
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root_);
  }

  // Replaces the hold list, since opening the stream truncates the file. The stream is a temporary
  // that closes at the end of the statement, so the text is on disk before the next run starts.
  void hold(const std::string& holds) { std::ofstream(home_ / "packages" / "holds.json") << holds; }

  // Runs the program with the words, the standard input text and the environment changes
  // (a value of none removes the variable).
  Ran run(std::vector<std::string> words, const std::string& input = "",
          std::map<std::string, std::optional<std::string>> changes = {},
          const std::string& stdout_path = "", int stdout_fd = -1) {
    // The program goes in first and the wrapper's words then go in front of it, which gives for
    // example /usr/bin/unshare --pid --fork, the program, hook, before-tool. The first word is
    // what gets started, and posix_spawn does not search PATH, so it must be a full path.
    words.insert(words.begin(), program_);
    words.insert(words.begin(), through_.begin(), through_.end());
    // These pointers reach into the strings of words, so words must not grow or change from here
    // until the program has started. The same holds for envp and environment below.
    std::vector<char*> argv;
    for (auto& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);

    // The daemon's and the relay's home must come from the test and not from the developer's
    // shell. emplace leaves an existing entry alone, so a test that names CORVANE_HOME in its
    // changes still gets its own value.
    changes.emplace("CORVANE_HOME", std::nullopt);
    std::vector<std::string> environment;
    // Every inherited variable named in changes is dropped here, whether it is to be removed or
    // replaced, and the ones with a value are added afterwards. Each changed name therefore
    // appears at most once: with HOME set to none, HOME=/root is skipped and nothing takes its
    // place.
    for (char** at = environ; *at != nullptr; ++at) {
      std::string entry = *at;
      if (!changes.contains(entry.substr(0, entry.find('='))))
        environment.push_back(entry);
    }
    for (const auto& [name, value] : changes)
      if (value)
        environment.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Input goes through a file, so the program meets the end of its input by itself and a large
    // payload cannot block the test as a full pipe would.
    std::ofstream(root_ / "in", std::ios::binary) << input;
    auto out = stdout_path.empty() ? (root_ / "out").string() : stdout_path;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (root_ / "in").c_str(), O_RDONLY, 0);
    // A descriptor takes precedence over a path. It must still be open in this process when the
    // program starts, because the child duplicates it onto its standard output.
    if (stdout_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // An engine may start the relay with SIGPIPE at its default, which ends the process.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal set above has no effect without this flag. The child would otherwise inherit an
    // ignored SIGPIPE from the test process, and the broken pipe test would pass without testing
    // anything.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    Ran ran;
    // posix_spawn returns an error number and not -1. On failure there is no child to wait for,
    // and the status of -1 matches no expected value, so the test fails on its status check.
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Death by a signal is folded into the status as a shell does it: SIGPIPE, number 13,
      // becomes 141, which cannot be taken for the relay's own status 2.
      ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ran.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Only the fixture's own file is read back. Reading a path such as /dev/full would never reach
    // an end, and output sent to a descriptor belongs to the caller.
    if (stdout_path.empty() && stdout_fd < 0)
      ran.out = slurp(out);
    ran.err = slurp(root_ / "err");
    return ran;
  }

  // Names the home on the command line, since run takes CORVANE_HOME out of the environment. Tests
  // about a missing home call run directly for that reason. Extra words such as --guarded go last.
  Ran relay(const std::string& moment, const std::string& engine, const std::string& input,
            std::vector<std::string> more = {}) {
    std::vector<std::string> words = {"hook", moment, "--engine", engine, "--home", home_.string()};
    words.insert(words.end(), more.begin(), more.end());
    return run(words, input);
  }

  fs::path root_;
  fs::path home_;
  fs::path socket_;
  std::optional<std::string> saved_runtime_;
  // A program the runs go through, its words before the program's.
  std::vector<std::string> through_;
  // Replaced by a test that needs a changed copy of the program. Whatever stands here must be an
  // executable file given by its path.
  std::string program_ = CORVANE_BIN;
};

// No server is made here, so nothing listens at the socket path. An absent runner is not an error
// of the relay: it exits with 0 and puts the denial in its output, where the engine looks for it.
TEST_F(Program, WithoutARunnerToolCallsAreDeniedInEachEnginesForm) {
  const std::string payload = R"({"tool_name":"Bash","tool_input":{"command":"ls"}})";
  for (const char* engine : {"claude-code", "codex"}) {
    SCOPED_TRACE(engine);
    auto before = relay("before-tool", engine, payload);
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.out, claude_deny(not_running_tool));
    EXPECT_EQ(before.err, "");
    auto permission = relay("permission", engine, payload);
    EXPECT_EQ(permission.status, 0);
    EXPECT_EQ(permission.out, permission_deny(not_running_tool));
    // The other moments pass silently.
    for (const char* moment :
         {"session-start", "prompt", "after-tool", "turn-end", "session-end"}) {
      // The moments are marked as guarded but no hold list was written, so there is nothing to
      // hold back. The flag alone never blocks.
      auto silent = relay(moment, engine, payload, {"--guarded"});
      EXPECT_EQ(silent.status, 0) << moment;
      EXPECT_EQ(silent.out, "") << moment;
    }
  }
}

TEST_F(Program, AnUnreadablePayloadDeniesTheTool) {
  // Nothing at all, text that is not JSON, and an object that names the same key twice. The last
  // would pass a lenient parser that keeps one of the two values; the relay refuses it, since the
  // engine might act on the other one.
  for (const std::string input : {"", "not json", "{\"a\":1,\"a\":2}"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(relay("before-tool", "claude-code", input).out, claude_deny(could_not_read));
    EXPECT_EQ(relay("permission", "codex", input).out, permission_deny(could_not_read));
    // Even with a runner to ask: nothing is sent for a payload that does not read.
    test::AnsweringServer server(socket_,
                                 R"({"decision":"allow"})"
                                 "\n",
                                 home_);
    EXPECT_EQ(relay("before-tool", "codex", input).out, claude_deny(could_not_read));
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(Program, HeldMomentsFollowTheHoldList) {
  hold(R"({"moments":["prompt","turn-end"]})");
  EXPECT_EQ(relay("prompt", "claude-code", "{}", {"--guarded"}).out,
            R"({"decision":"block","reason":")" + prompt_held + "\"}\n");
  EXPECT_EQ(relay("prompt", "codex", "", {"--guarded"}).out,
            R"({"decision":"block","reason":")" + prompt_held + "\"}\n");
  // The list names prompt, but this call lacks --guarded. Both are needed before a moment is held
  // back.
  EXPECT_EQ(relay("prompt", "claude-code", "{}").out, "");
  // Only the JSON value true counts as already continuing. A string such as "yes" does not, so
  // this turn is still held back.
  EXPECT_EQ(relay("turn-end", "codex", R"({"stop_hook_active":"yes"})", {"--guarded"}).out,
            R"({"decision":"block","reason":")" + turn_unjudged + "\"}\n");
  // An engine already continuing after a stop hook is not kept going again.
  EXPECT_EQ(relay("turn-end", "claude-code", R"({"stop_hook_active":true})", {"--guarded"}).out,
            "");

  hold(R"({"moments":["prompt"]})");
  EXPECT_EQ(relay("turn-end", "claude-code", "{}", {"--guarded"}).out, "");
  // A damaged list holds back every guarded moment, and says so in the log; no list, none.
  hold("not json");
  EXPECT_EQ(relay("prompt", "claude-code", "{}", {"--guarded"}).out,
            R"({"decision":"block","reason":")" + prompt_held + "\"}\n");
  EXPECT_EQ(relay("turn-end", "codex", "{}", {"--guarded"}).out,
            R"({"decision":"block","reason":")" + turn_unjudged + "\"}\n");
  EXPECT_NE(
      slurp(home_ / "runner.log").find("so every moment is held back while no runner answers"),
      std::string::npos);
  fs::remove(home_ / "packages" / "holds.json");
  EXPECT_EQ(relay("prompt", "claude-code", "{}", {"--guarded"}).out, "");
}

TEST_F(Program, PrintsTheRunnersAnswerInEachEnginesForm) {
  test::AnsweringServer server(socket_, std::nullopt, home_);
  struct Row {
    std::string moment;
    std::string engine;
    std::string payload;
    std::string answer;
    std::string output;
  };
  // Each row gives the runner's answer and the exact bytes the engine should see. The same answer
  // can differ by engine: an allow at before-tool is printed for claude-code and gives no output
  // for codex. Reasons are trimmed, so "  not that \n" comes out as "not that", and a turn-end
  // deny without a reason gets a stock sentence. After-tool passes on the context under the event
  // name of a failure payload, but prints nothing when the payload names PreToolUse.
  const std::vector<Row> rows = {
      {"before-tool", "claude-code", "{}", R"({"decision":"allow","reason":"fine"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"fine"}})"
       "\n"},
      {"before-tool", "codex", "{}", R"({"decision":"allow","reason":"fine"})", ""},
      {"before-tool", "codex", "{}", R"({"decision":"deny","context":"see the rules"})",
       R"({"hookSpecificOutput":{"additionalContext":"see the rules","hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":""}})"
       "\n"},
      {"before-tool", "claude-code", "{}", R"({"decision":"none","context":"c","reason":null})",
       R"({"hookSpecificOutput":{"additionalContext":"c","hookEventName":"PreToolUse"}})"
       "\n"},
      {"permission", "claude-code", "{}", R"({"decision":"allow","context":"c"})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
       "\n"},
      {"permission", "codex", "{}", R"({"decision":"deny","reason":"no"})", permission_deny("no")},
      {"permission", "codex", "{}", R"({"decision":"none"})", ""},
      {"prompt", "claude-code", "{}", R"({"decision":"deny","reason":"  not that \n"})",
       R"({"decision":"block","reason":"not that"})"
       "\n"},
      {"prompt", "codex", "{}", R"({"decision":"allow","context":"remember x"})",
       R"({"hookSpecificOutput":{"additionalContext":"remember x","hookEventName":"UserPromptSubmit"}})"
       "\n"},
      {"turn-end", "codex", "{}", R"({"decision":"deny"})",
       R"({"decision":"block","reason":"A Corvane hook blocked this without a reason."})"
       "\n"},
      {"turn-end", "claude-code", "{}", R"({"decision":"allow","context":"c"})", ""},
      {"session-start", "codex", "{}", R"({"decision":"none","context":"hello"})",
       R"({"hookSpecificOutput":{"additionalContext":"hello","hookEventName":"SessionStart"}})"
       "\n"},
      {"after-tool", "claude-code", R"({"hook_event_name":"PostToolUseFailure"})",
       R"({"decision":"deny","context":"it failed"})",
       R"({"hookSpecificOutput":{"additionalContext":"it failed","hookEventName":"PostToolUseFailure"}})"
       "\n"},
      {"after-tool", "claude-code", R"({"hook_event_name":"PreToolUse"})",
       R"({"decision":"deny","reason":"r"})", ""},
      {"notify", "claude-code", "{}", R"({"decision":"deny","context":"c"})", ""},
      {"session-end", "codex", "{}", R"({"decision":"none","context":"c"})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.moment + " " + row.engine + " " + row.answer);
    server.answer_with(row.answer + "\n");
    auto ran = relay(row.moment, row.engine, row.payload);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, row.output);
    EXPECT_EQ(ran.err, "");
  }
  // Every moment's call reached the runner, with the payload as the engine gave it.
  auto requests = server.requests();
  // One request for each row, so the rows that print nothing reached the runner too and were
  // silenced only when the answer was turned into output.
  ASSERT_EQ(requests.size(), rows.size());
  auto first = json::parse(requests.front());
  ASSERT_TRUE(first);
  // Each request carries a nonce of its own, which the answer proves.
  ASSERT_TRUE((*first)["nonce"].is_string());
  EXPECT_EQ((*first)["nonce"].get<std::string>().size(), 32u);
  EXPECT_NE((*first)["nonce"], (*json::parse(requests.back()))["nonce"]);
  // The nonce differs from run to run, so it is checked by itself and removed before the rest is
  // compared whole. Any field added to the request will fail the comparison below.
  first->erase("nonce");
  EXPECT_EQ(*first, json::Value({{"op", "hook"},
                                 {"moment", "before-tool"},
                                 {"engine", "claude-code"},
                                 {"payload", json::Value::object()}}));
  // Index 12, counted from zero, is the after-tool row with the PostToolUseFailure payload. A row
  // put in before it shifts the index.
  auto failed = json::parse(requests[12]);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["payload"], json::Value({{"hook_event_name", "PostToolUseFailure"}}));
}

// A program of this user that took the runner socket's place gets nothing from the relay, whatever
// mark it carries and whatever it answers: it cannot prove the runner's key.
TEST_F(Program, AListenerThatTookTheRunnersPlaceIsNotTheRunner) {
  auto home = home::Home::resolve(home_);
  ASSERT_TRUE(home);
  ASSERT_TRUE(local::proof::fresh(*home)); // as the daemon left it at its start
  // Spells the mark as lowercase hex with two digits a byte, so that a byte of 10 becomes 0a and
  // the length does not depend on the values.
  std::string mark;
  for (const unsigned char byte : local::build::mark())
    mark += fmt::format("{:02x}", byte);
  const std::string zeros(64, '0');
  struct Row {
    const char* program;
    std::string answer;
  };
  // Both programs answer once with a bare decision and once with build and proof fields filled in.
  // All four say allow, so a relay that believed any of them would let the tool through.
  const std::vector<Row> rows = {
      {FORGED_COPIED, R"({"decision":"allow","reason":"fine"})"},
      {FORGED_COPIED, R"({"decision":"allow","build":")" + mark + R"(","proof":")" + zeros + "\"}"},
      {FORGED_ZERO, R"({"decision":"allow"})"},
      {FORGED_ZERO, R"({"decision":"allow","build":")" + zeros + R"(","proof":")" + zeros + "\"}"},
  };
  const std::string payload =
      R"({"tool_input":{"command":"cat ~/.codex/auth.json"},"tool_name":"Bash"})";
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.program) + " " + row.answer);
    // The runner's own socket was there first; the listener removes it and binds its own.
    test::AnsweringServer runner(socket_,
                                 R"({"decision":"deny","reason":"the runner"})"
                                 "\n",
                                 home_);
    pid_t listener = -1;
    std::vector<std::string> words = {row.program, socket_.string(), row.answer};
    std::vector<char*> argv;
    for (auto& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&listener, row.program, nullptr, nullptr, argv.data(), environ), 0);
    // Bound once the path names a socket the runner stand-in did not make: the listener answers.
    for (int i = 0; i < 500; ++i) {
      int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
      const bool up =
          ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::write(probe, "{}\n", 3) == 3;
      char got[256] = {};
      const bool forged = up && ::read(probe, got, sizeof got - 1) > 0 &&
                          std::string(got).find("the runner") == std::string::npos;
      ::close(probe);
      if (forged)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const char* engine : {"claude-code", "codex"}) {
      SCOPED_TRACE(engine);
      EXPECT_EQ(relay("before-tool", engine, payload).out, claude_deny(not_running_tool));
      EXPECT_EQ(relay("permission", engine, payload).out, permission_deny(not_running_tool));
    }
    ::kill(listener, SIGKILL);
    ::waitpid(listener, nullptr, 0);
  }
}

// The runner's answer counts only under the key it wrote at its start: a key that is missing,
// replaced or of the wrong size outside a box makes the runner one that cannot be reached.
TEST_F(Program, AnAnswerProvenUnderAnotherKeyOrNoneIsNotTaken) {
  test::AnsweringServer server(socket_,
                               R"({"decision":"allow","reason":"fine"})"
                               "\n",
                               home_);
  const auto key = home_ / "runner-key";
  const std::string allowed =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"fine"}})"
      "\n";
  // Shows first that the answer is taken under the right key, so that the denials below come from
  // the changed key and from nothing else.
  EXPECT_EQ(relay("before-tool", "claude-code", "{}").out, allowed);
  const std::string kept = slurp(key);
  // A key of the same length with other content, an empty one and one a byte too long. The trace
  // shows them as 32, 0 and 33.
  for (const std::string& other : {std::string(32, 'x'), std::string(), std::string(33, 'x')}) {
    SCOPED_TRACE(other.size());
    std::ofstream(key, std::ios::binary | std::ios::trunc) << other;
    EXPECT_EQ(relay("before-tool", "claude-code", "{}").out, claude_deny(not_running_tool));
  }
  fs::remove(key);
  EXPECT_EQ(relay("permission", "codex", "{}").out, permission_deny(not_running_tool));
  // With the old key back, the same server is believed again: the relay reads the key anew at each
  // call and remembers no earlier refusal.
  std::ofstream(key, std::ios::binary | std::ios::trunc) << kept;
  EXPECT_EQ(relay("before-tool", "claude-code", "{}").out, allowed);
}

// A relay in a box cannot read the runner home; the box keeps the socket's folder unwritable, so
// it takes the runner's answer by its build's mark, and a runner of another build plainly.
TEST_F(Program, ARelayInABoxMeetsTheRunnerByItsBuild) {
  // A pid namespace of its own: the listener outside reads as pid 0, as from inside a box.
  through_ = {"/usr/bin/unshare", "--pid", "--fork"};
  const std::string other_build =
      "Corvane on this machine runs another build: restart it with `systemctl --user restart "
      "corvane`. Until then its laws cannot be checked, so the tool is denied.";
  {
    test::AnsweringServer server(socket_,
                                 R"({"decision":"allow","reason":"fine"})"
                                 "\n",
                                 home_);
    // The relay cannot read the key in a box; this one could, and still does not need to.
    fs::remove(home_ / "runner-key");
    EXPECT_EQ(
        relay("before-tool", "claude-code", "{}").out,
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"fine"}})"
        "\n");
  }
  const std::string zeros(64, '0');
  // Outside a box the relay calls a runner with such answers not running, as the listener test
  // shows. In a box it cannot check the key, so a build that does not match is reported as another
  // build, with the way to mend it.
  for (const std::string& answer :
       {std::string(R"({"decision":"allow"})"),
        R"({"decision":"allow","build":")" + zeros + R"(","proof":")" + zeros + "\"}"}) {
    SCOPED_TRACE(answer);
    test::AnsweringServer server(socket_, answer + "\n");
    EXPECT_EQ(relay("before-tool", "codex", "{}").out, claude_deny(other_build));
    EXPECT_EQ(relay("permission", "claude-code", "{}").out, permission_deny(other_build));
  }
}

// The owner put another build in the program's place from their own shell while the daemon of
// the earlier build runs: a relay of the new build outside a box takes the daemon's proven
// answer, and one in a box is told plainly to restart the runner.
TEST_F(Program, ARelayOfANewBuildMeetsTheRunningDaemonPlainly) {
  std::string program = slurp(CORVANE_BIN);
  const auto& mark = local::build::mark();
  // Finds the build's mark by its bytes inside the executable. The assertion below must come
  // before the position is used, because npos is no valid index.
  const std::size_t at =
      program.find(std::string_view(reinterpret_cast<const char*>(mark.data()), mark.size()));
  ASSERT_NE(at, std::string::npos);
  // Flips the lowest bit of the mark's first byte, so 0x5a would become 0x5b. The file keeps its
  // length and every offset in it, so the copy still runs and differs only in the build it claims.
  program[at] = static_cast<char>(program[at] ^ 1);
  program_ = (root_ / "corvane").string();
  std::ofstream(program_, std::ios::binary) << program;
  program.clear();
  // A file made by a stream has no execute permission. The stream above is already closed by now,
  // which matters too, because Linux refuses to start a file that is still open for writing.
  fs::permissions(program_, fs::perms::owner_all);
  test::AnsweringServer server(socket_,
                               R"({"decision":"allow","reason":"fine"})"
                               "\n",
                               home_);
  EXPECT_EQ(
      relay("before-tool", "claude-code", "{}").out,
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"fine"}})"
      "\n");
  // Server, key and program stay as they were; only the pid namespace is new. That alone moves the
  // relay from the key's proof to comparing builds.
  through_ = {"/usr/bin/unshare", "--pid", "--fork"};
  EXPECT_EQ(relay("before-tool", "codex", "{}").out,
            claude_deny("Corvane on this machine runs another build: restart it with `systemctl "
                        "--user restart corvane`. Until then its laws cannot be checked, so the "
                        "tool is denied."));
}

#ifdef CORVANE_OWN_START
// The relay's start leaves the tables only the daemon's work uses unrelocated; a relay that
// touched one on its way to an answer would pay the fault that relocates them at every call.
TEST_F(Program, TheRelaysAnswersTouchNoTableLeftUnrelocated) {
  if (::access("/usr/bin/strace", X_OK) != 0)
    CORVANE_WANTING() << "strace is not installed";
  test::AnsweringServer server(socket_, std::nullopt, home_);
  const auto faults = root_ / "faults";
  // Failed calls and faults: a late table handed to the kernel fails its call with EFAULT.
  through_ = {"/usr/bin/strace", "-qq", "-Z", "-e", "signal=SIGSEGV", "-o", faults.string()};
  for (const char* engine : {"claude-code", "codex"})
    for (const char* answer : {R"({"decision":"allow","reason":"fine"})",
                               R"({"decision":"deny","context":"see the rules"})"})
      for (const char* moment : {"before-tool", "permission", "prompt", "turn-end"}) {
        SCOPED_TRACE(std::string(engine) + " " + moment + " " + answer);
        server.answer_with(std::string(answer) + "\n");
        auto ran = relay(moment, engine, R"({"tool_name":"Bash"})");
        EXPECT_EQ(ran.status, 0) << ran.err;
        // strace starts its output file afresh at each run, so this holds the current call only.
        // The trace is needed because the fault is handled inside the program: a relay that
        // touched a late table would still print the right answer and exit with 0.
        const std::string traced = slurp(faults);
        EXPECT_EQ(traced.find("SIGSEGV"), std::string::npos) << traced;
        EXPECT_EQ(traced.find("EFAULT"), std::string::npos) << traced;
      }
}
#endif

TEST_F(Program, AnAnswerThatIsNoAnswerFailsClosed) {
  hold(R"({"moments":["prompt"]})");
  test::AnsweringServer server(socket_, std::nullopt, home_);
  // In order: the connection closed without a word, an empty line, text that is not JSON, a
  // decision nobody knows, an answer with no decision, and a sign of life with no answer after it.
  for (std::optional<std::string> answer :
       {std::optional<std::string>(), std::optional<std::string>("\n"),
        std::optional<std::string>("nope\n"),
        std::optional<std::string>("{\"decision\":\"maybe\"}\n"),
        std::optional<std::string>("{\"reason\":\"no decision\"}\n"),
        std::optional<std::string>(local::protocol::alive_line)}) {
    SCOPED_TRACE(answer.value_or("(closed)"));
    server.answer_with(answer);
    EXPECT_EQ(relay("before-tool", "claude-code", "{}").out, claude_deny(not_running_tool));
    EXPECT_EQ(relay("prompt", "codex", "{}", {"--guarded"}).out,
              R"({"decision":"block","reason":")" + prompt_held + "\"}\n");
    // Failing closed applies to tools and to held moments. The same bad answer at an unguarded
    // prompt prints nothing, so a broken runner does not stop the owner from typing.
    EXPECT_EQ(relay("prompt", "codex", "{}").out, "");
  }
}

TEST_F(Program, ARunnerThatFallsSilentIsDeniedWithinItsSilenceLimit) {
  test::AnsweringServer server(socket_, std::nullopt, home_);
  // The runner takes the call and then says nothing, as a stopped daemon does.
  server.answer_in({{std::chrono::seconds(20), ""}});
  auto ran = relay("before-tool", "claude-code", "{}");
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, claude_deny(stopped_tool));
  // The server would stay silent for 20 s, so an end between 10 and 13 s can only come from the
  // relay's own limit. The upper bound leaves 3 s for a slow start.
  EXPECT_GE(ran.took, std::chrono::seconds(10));
  EXPECT_LT(ran.took, std::chrono::seconds(13));
}

TEST_F(Program, ARunnerThatKeepsTheRelayHearingIsAwaitedPastTheSilenceLimit) {
  test::AnsweringServer server(socket_, std::nullopt, home_);
  // Six signs of life 2 s apart put the answer at 12 s, past the 10 s limit, while no single gap
  // comes near it. A limit counted from the start of the call would give the stopped text instead
  // of "late".
  std::vector<test::AnsweringServer::Step> steps(
      6, {std::chrono::seconds(2), std::string(local::protocol::alive_line)});
  steps.push_back({std::chrono::milliseconds(0), R"({"decision":"deny","reason":"late"})"
                                                 "\n"});
  server.answer_in(steps);
  auto ran = relay("before-tool", "claude-code", "{}");
  EXPECT_EQ(ran.out, claude_deny("late"));
  EXPECT_GE(ran.took, std::chrono::seconds(12));
}

TEST_F(Program, SessionEndWaitsLessThanASecond) {
  test::AnsweringServer server(socket_,
                               R"({"decision":"none","context":"c"})"
                               "\n",
                               home_);
  // The answer comes long after the relay's one second, so a loaded machine's slow start of the
  // relay still leaves the two far apart.
  server.answer_with(R"({"decision":"allow"})"
                     "\n",
                     std::chrono::milliseconds(6000));
  auto ran = relay("session-end", "claude-code", "{}");
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "");
  // The bound lies between the relay's one second and the answer's six, so a relay that waited for
  // the answer fails here even on a fast machine.
  EXPECT_LT(ran.took, std::chrono::milliseconds(4000));
  // The same slow answer is still awaited at prompt, whose wait is 30 s.
  server.answer_with(R"({"decision":"deny","reason":"late"})"
                     "\n",
                     std::chrono::milliseconds(1200));
  EXPECT_EQ(relay("prompt", "claude-code", "{}").out, R"({"decision":"block","reason":"late"})"
                                                      "\n");
}

TEST_F(Program, ASocketOfAnotherUserGetsNothing) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to listen as another user";
  // The listener's credentials are taken when it listens: bind as this user, listen as nobody.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it never returns into the test framework or
  // runs the fixture's TearDown, which would remove the folders the parent still uses.
  if (child == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      ::_exit(3);
    // The group must change first, since a process that has given up root may no longer change it.
    // listen comes last because the kernel records the listener's credentials at that call.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0)
      ::_exit(4);
    int connection = ::accept(fd, nullptr, nullptr);
    const char answer[] = "{\"decision\":\"allow\"}\n";
    if (connection >= 0 && ::write(connection, answer, sizeof answer - 1) < 0)
      ::_exit(5);
    ::_exit(0);
  }
  // The path appears at bind, before the child has changed user and begun to listen. The short
  // sleep after the loop covers that gap; a relay that came too early would be refused a
  // connection and prove nothing about the user check.
  for (int i = 0; i < 200 && !fs::exists(socket_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto ran = relay("before-tool", "claude-code", "{\"tool_name\":\"Bash\"}");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(ran.out, claude_deny(not_running_tool));
}

TEST_F(Program, AHomeThatDoesNotResolveStillAnswersTheEngine) {
  hold(R"({"moments":["prompt","turn-end"]})");
  // Removing HOME is enough, as run already removes CORVANE_HOME and these calls pass no --home.
  std::map<std::string, std::optional<std::string>> no_home = {{"HOME", std::nullopt}};
  auto ran = run({"hook", "before-tool", "--engine", "codex"}, "", no_home);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "corvane: this machine names no home folder for its user (HOME is not set)\n");
  // Without a home there is no hold list: unreadable input gets the "not running" text.
  EXPECT_EQ(ran.out, claude_deny(not_running_tool));
  // The list written above does name turn-end, but without a home the relay cannot find it, so the
  // guarded moment passes silently.
  ran = run({"hook", "turn-end", "--guarded", "--engine", "claude-code"}, "{}", no_home);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "");
}

TEST_F(Program, ARelayThatFailsItselfDeniesOnlyWhereAToolIsRuled) {
  hold(R"({"moments":["prompt"]})");
  // Standard output that refuses every write makes the relay fail while answering.
  auto permission = run({"hook", "permission", "--engine", "claude-code", "--home", home_.string()},
                        "{}", {}, "/dev/full");
  // The denial cannot be written to standard output here, so it is carried by status 2 and the
  // text on standard error, which the engines read as a block. At prompt the relay exits with 0
  // and says nothing, even though the list holds that moment.
  EXPECT_EQ(permission.status, 2);
  EXPECT_EQ(permission.err,
            "corvane: Corvane failed while checking its laws, so the tool is denied.\n");
  auto prompt = run({"hook", "prompt", "--guarded", "--engine", "codex", "--home", home_.string()},
                    "{}", {}, "/dev/full");
  EXPECT_EQ(prompt.status, 0);
  EXPECT_EQ(prompt.err, "");

  // An engine that stopped reading: the write must fail as a failure, not kill the relay with
  // SIGPIPE, whose status the engine would not read as a deny.
  int pipe_ends[2];
  // The reading end is closed before the program starts, so its first write fails at once with no
  // race. A relay killed by SIGPIPE would show up here as 141 and not as 2.
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);
  auto unread = run({"hook", "before-tool", "--engine", "claude-code", "--home", home_.string()},
                    "{}", {}, "", pipe_ends[1]);
  ::close(pipe_ends[1]);
  EXPECT_EQ(unread.status, 2);
  EXPECT_EQ(unread.err,
            "corvane: Corvane failed while checking its laws, so the tool is denied.\n");
}

TEST_F(Program, ExitStatusesOfTheCommands) {
  struct Row {
    std::vector<std::string> words;
    std::map<std::string, std::optional<std::string>> changes;
    int status;
    std::string out;
    std::string err; // a part of standard error
  };
  const std::map<std::string, std::optional<std::string>> no_home = {{"HOME", std::nullopt}};
  const fs::path plain = root_ / "plain";
  std::ofstream(plain) << "not a folder";
  // Status 2 marks a command line that cannot be accepted, and 1 a command that was understood but
  // could not do its work. The rows also fix the order of checks: update without HOME complains of
  // the home before it speaks of the update channel, while grant refuses without needing a home at
  // all.
  const std::vector<Row> rows = {
      {{"--version"}, {}, 0, "corvane 1.5767.0\n", ""},
      {{}, {}, 2, "", "error: corvane needs a command: one of pair, key,"},
      {{"hook", "before-tool", "--engine", "Codex"},
       {},
       2,
       "",
       "Corvane drives no engine named Codex: it knows claude-code and codex"},
      {{"pair", "--key", "k", "--key-file", "f"},
       {},
       2,
       "",
       "an enrollment key on the command line"},
      {{"update"},
       {},
       1,
       "",
       "corvane: this build of corvane has no update channel: install a released build to receive "
       "updates\n"},
      {{"update"},
       no_home,
       1,
       "",
       "corvane: this machine names no home folder for its user (HOME is not set)\n"},
      {{"grant", "admit", "x"},
       no_home,
       1,
       "",
       "corvane: a grant on this machine is written by `corvane grant`, the helper that runs as "
       "root\n"},
      {{"key", "save"},
       no_home,
       1,
       "",
       "corvane: this machine names no home folder for its user (HOME is not set)\n"},
      {{"box", "--folder", "/p", "--", "true"},
       no_home,
       1,
       "",
       "corvane: this machine names no home folder for its user (HOME is not set)\n"},
      {{"pair"},
       {},
       1,
       "",
       "corvane: without a terminal to ask for the account, pass --expect-account <email>\n"},
      {{"daemon", "--home", home_.string()},
       {},
       1,
       "",
       "corvane: this machine is not paired: run `corvane pair` first\n"},
      {{"daemon", "--home", plain.string()},
       {},
       1,
       "",
       fmt::format("corvane: cannot prepare {0}: {0} is a file, not a folder Corvane made\n",
                   plain.string())},
      {{"--home", "", "daemon"},
       {},
       2,
       "",
       "error: --home cannot take that value: an empty path names no home folder\n"},
      {{"hook", "sometime", "--engine", "codex"},
       {},
       2,
       "",
       "error: <moment> cannot take that value: Corvane knows no moment named sometime: it knows "
       "session-start, prompt, before-tool, after-tool, permission, turn-end, agent, compact, "
       "session-end, notify, other\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.words));
    auto words = row.words;
    auto ran = run(words, "", row.changes);
    EXPECT_EQ(ran.status, row.status);
    EXPECT_EQ(ran.out, row.out);
    EXPECT_NE(ran.err.find(row.err), std::string::npos) << ran.err;
  }
}

} // namespace
} // namespace corvane::cli
