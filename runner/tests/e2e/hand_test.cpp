// Engine sessions started by hand, offline, with the packaged hooks at every moment, against
// the built `corvane daemon` linked to the fake cloud: the cloud names each a hand session,
// its hooks are mirrored as acts in order, a secret of the daemon's environment and the machine
// credential reach no body in any spelling, and an ask law's calls go to the Inbox. Codex runs
// from the tests' hoisted packages and from a global prefix laid out as npm lays one out.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "daemon_run.hpp"
#include "engine_setup.hpp"
#include "fake_cloud.hpp"
#include "fake_harness.hpp"
#include "fake_inbox.hpp"
#include "fake_mirror.hpp"
#include "offline.hpp"
#include "relayed_servers.hpp"
#include "wanting.hpp"
#include "json/json.hpp"

namespace corvane::e2e {
namespace {

const fs::path engines_folder = fs::path(CORVANE_TEST_DATA) / "engines/node_modules";
const fs::path fakes_folder = fs::path(CORVANE_TEST_DATA) / "../fakes";
constexpr std::string_view credential = "cmc_mch.HandSessionCredentialHandSession0000";
// A secret of the daemon's environment: its name says it is one, its shape does not.
const std::string secret = "quokka-lantern-7731-meadow-fjord";
constexpr std::uint64_t guessed_last = 2'147'483'647;

// A law of the account that asks the person before any `touch`.
const std::string ask_law = R"law([{"resourceId":"rsc_touch","name":"Ask first","kind":"law",
  "spec":{"layer":"you","events":["before-tool"],"enforcement":"ask",
  "message":"Touching files needs a yes.",
  "match":{"toolKind":null,"pattern":"Bash(touch *)","conditions":[]},
  "rule":{"kind":"guardrail","name":"check","check":"denylist","config":{"words":["touch"]},"timeoutS":5},
  "runtime":null,"learnedFrom":null,
  "cases":[{"toolKind":"run","subject":"touch x","path":null,"expect":"failed","note":"touches"}]}}])law";

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0})
      out += alphabet[(n >> shift) & 63];
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The spellings of a secret that must never leave: plain, base64 (with and without the line
// feed `echo` adds, padding cut off), UTF-16LE as JSON escapes its NULs, and as an engine
// shows it with its NULs turned to spaces.
std::vector<std::string> spellings(const std::string& text) {
  std::vector<std::string> out = {text};
  for (const std::string& bytes : {text, text + "\n"}) {
    std::string encoded = base64(bytes);
    while (!encoded.empty() && encoded.back() == '=')
      encoded.pop_back();
    // The core every base64 of the text holds, whatever the alignment of what precedes it.
    out.push_back(encoded.substr(0, encoded.size() - 2));
  }
  std::string utf16, spaced;
  for (char c : text) {
    utf16 += std::string(1, c) + "\\u0000";
    spaced += std::string(spaced.empty() ? "" : " ") + c;
  }
  out.push_back(utf16);
  // UTF-16LE as Claude Code shows it to its model, each NUL a space.
  out.push_back(spaced);
  return out;
}

// Every string of a JSON value, with its NULs taken out, joined by line feeds.
void strings_of(const nlohmann::json& value, std::string& out) {
  if (value.is_string()) {
    for (char c : value.get<std::string>())
      if (c != '\0')
        out += c;
    out += '\n';
  } else if (value.is_array() || value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (value.is_object())
        strings_of(key, out);
      strings_of(member, out);
    }
  }
}

// The public id and the native id of the "hand session" line for `engine`.
std::optional<std::pair<std::string, std::string>> hand_line(const std::string& log,
                                                             const std::string& engine) {
  std::smatch found;
  const std::regex line("hand session (agt_[0-9a-z]{26}) for " + engine + " ([A-Za-z0-9_-]+)");
  if (!std::regex_search(log, found, line))
    return std::nullopt;
  return std::pair{found[1].str(), found[2].str()};
}

class Hand : public ::testing::Test {
protected:
  Hand() : machine_(false) {
    home::Credential record{Machine::machine_id, std::string(credential), fake_.url()};
    if (!machine_.home().keep_in(false, record, home::CredentialStore::File))
      throw std::runtime_error("cannot keep the credential");
    fakes::script_linked(fake_);
    harness_.set("1", ask_law);
    user_ = machine_.root() / "user";
    for (const auto& folder :
         {machine_.root() / "bin", machine_.root() / "proj", machine_.root() / "tmp",
          machine_.root() / "logs", user_ / ".codex", user_ / ".claude"})
      fs::create_directories(folder);
    env_ = machine_.environment();
    env_.push_back("CODEX_HOME=" + (user_ / ".codex").string());
    env_.push_back("CLAUDE_CONFIG_DIR=" + (user_ / ".claude").string());
    env_.push_back("TMPDIR=" + (machine_.root() / "tmp").string());
    env_.push_back("CORVANE_HOME=" + machine_.home().path().string());
    env_.push_back("DEPLOY_API_KEY=" + secret);
    path("PATH=" + (machine_.root() / "bin").string() + ":/usr/bin:/bin");
  }
  ~Hand() override {
    if (HasFailure())
      std::cerr << machine_.log() << "\n";
    std::lock_guard hold(called_lock_);
    for (auto& thread : answering_)
      thread.join();
  }

  void path(const std::string& entry) {
    for (auto& e : env_)
      if (e.starts_with("PATH="))
        e = entry;
  }

  // Runs the test again inside a network namespace; true when this is that run.
  bool unshared() { return unshared_test(skipped_); }

  // True in the run without a network, where the engine at `program` runs; elsewhere false,
  // the test marked skipped when it cannot run at all.
  bool offline(const fs::path& program) {
    if (!fs::exists(program)) {
      skip("the engines are not installed: run runner/tests/e2e/setup");
      return false;
    }
    if (unshared())
      return true;
    if (skipped_)
      skip("this machine makes no network namespace, and the engines run only in one");
    return false;
  }
  static void skip(const std::string& why) { CORVANE_WANTING() << why; }

  // `corvane package` for this user, registering the project.
  void packaged() {
    ASSERT_TRUE(own_repository(machine_.root() / "proj"));
    std::ofstream(machine_.root() / "h.json") << "[]";
    Program run({CORVANE_BIN, "package", "--home", machine_.home().path().string(), "--harness",
                 (machine_.root() / "h.json").string(), "--register",
                 (machine_.root() / "proj").string()},
                env_, machine_.root() / "logs/package.err");
    ASSERT_EQ(run.exited(60s), 0) << run.rest() << run.err();
  }

  // Claude Code on the path, offline, its project packaged and trusted.
  void claude_code_trusted() {
    fs::create_symlink(fs::canonical(claude_program), machine_.root() / "bin/claude");
    for (const char* v : {"DISABLE_TELEMETRY=1", "DISABLE_AUTOUPDATER=1",
                          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_ERROR_REPORTING=1",
                          "CLAUDE_CODE_MAX_RETRIES=0", "ANTHROPIC_API_KEY=sk-ant-dummy"})
      env_.emplace_back(v);
    ASSERT_NO_FATAL_FAILURE(packaged());
    std::ofstream(user_ / ".claude/.claude.json") << json::compact(json::Value{
        {"projects", {{(machine_.root() / "proj").string(), {{"hasTrustDialogAccepted", true}}}}}});
  }
  static inline const fs::path claude_program =
      engines_folder / "@anthropic-ai/claude-code-linux-x64/claude";

  // The daemon, linked and holding the account's ask law, and its servers when it has some.
  std::unique_ptr<Program> daemon() {
    std::vector<std::string> words = {CORVANE_BIN, "daemon", "--home",
                                      machine_.home().path().string()};
    if (resources_ > 1)
      words.insert(words.end(), {"--sandbox", fs::canonical(sandbox_runtime()).string()});
    auto started = std::make_unique<Program>(words, env_, machine_.root() / "daemon.err");
    EXPECT_TRUE(started->line().has_value()) << started->err();
    EXPECT_TRUE(logged(fmt::format("harness synced: revision 1, {} resources", resources_)))
        << machine_.log();
    EXPECT_TRUE(logged("link subscribed")) << machine_.log();
    return started;
  }

  // The decisions of the law acts mirrored for the session, once two arrived or 15 s passed.
  std::vector<std::string> law_decisions(const std::string& name) {
    std::vector<std::string> decisions;
    (void)eventually(
        [&] {
          decisions.clear();
          for (const auto& act : mirror_.acts(name))
            if (act.contains("hook") && act["hook"].value("handler", "") == "law")
              decisions.push_back(act["hook"].value("decision", ""));
          return decisions.size() >= 2;
        },
        15s);
    return decisions;
  }

  // One `claude -p` turn in the project, against the fake model walking `script`; the model's
  // and the engine's files go to logs/<name>, which is returned.
  fs::path claude_turn(const std::string& name, const std::string& prompt,
                       const json::Value& script, const std::string& flags = "") {
    const auto logs = machine_.root() / "logs" / name;
    fs::create_directories(logs);
    std::ofstream(logs / "script.json") << json::compact(script);
    std::ofstream(logs / "prompt.txt") << prompt;
    Program model({"/usr/bin/python3", (fakes_folder / "fake_anthropic.py").string(), "0",
                   logs.string(), (logs / "script.json").string()},
                  env_, logs / "model.err");
    auto listening = model.line();
    EXPECT_TRUE(listening && listening->starts_with("listening ")) << model.err();
    if (!listening || !listening->starts_with("listening "))
      return logs;
    auto env = env_;
    env.push_back("ANTHROPIC_BASE_URL=http://" + listening->substr(10));
    Program engine({"/bin/sh", "-c",
                    fmt::format("cd {} && exec claude -p \"$(cat {})\" {} > {}",
                                (machine_.root() / "proj").string(), (logs / "prompt.txt").string(),
                                flags, (logs / "out.txt").string())},
                   env, logs / "engine.err");
    EXPECT_TRUE(engine.exited(90s).has_value()) << "the turn did not end in time";
    model.signal(SIGTERM);
    EXPECT_TRUE(model.exited(10s).has_value());
    return logs;
  }

  bool logged(std::string_view line, std::chrono::milliseconds wait = 15s) {
    return eventually([&] { return machine_.log().find(line) != std::string::npos; }, wait);
  }

  // Waits for the acts of the session until one is a reply with `text`.
  std::vector<nlohmann::json> acts_until_reply(const std::string& name, const std::string& text) {
    std::vector<nlohmann::json> acts;
    EXPECT_TRUE(eventually(
        [&] {
          acts = mirror_.acts(name);
          for (const auto& act : acts)
            if (act.value("kind", "") == "reply" && act.value("text", "") == text)
              return true;
          return false;
        },
        15s))
        << "kept for " << name << ": " << nlohmann::json(acts).dump();
    return acts;
  }

  // Neither the secret nor the credential is in any body the fake cloud received, in any of
  // their spellings, nor in what the bodies' strings read with their NULs taken out.
  void nothing_leaked() {
    std::size_t bodies = 0;
    for (const auto& request : fake_.requests()) {
      ++bodies;
      std::string read;
      auto parsed = nlohmann::json::parse(request.body, nullptr, false);
      if (!parsed.is_discarded())
        strings_of(parsed, read);
      for (const std::string& planted : {secret, std::string(credential)})
        for (const auto& spelling : spellings(planted)) {
          EXPECT_EQ(request.body.find(spelling), std::string::npos)
              << request.target << " carried " << spelling << ": " << request.body;
          EXPECT_EQ(read.find(spelling), std::string::npos)
              << request.target << " carried " << spelling << " without its NULs";
        }
    }
    EXPECT_GT(bodies, 0U);
  }

  // The fake's acts of a session: numbered first by the guess, whose last number is the
  // highest, then from 0 by what the fake answered.
  void numbered_as_learned(const std::string& name) {
    auto batches = mirror_.numbered(name);
    ASSERT_GE(batches.size(), 2U);
    ASSERT_FALSE(batches[0].empty());
    EXPECT_EQ(batches[0].back(), guessed_last);
    for (std::size_t i = 1; i < batches[0].size(); ++i)
      EXPECT_EQ(batches[0][i], batches[0][i - 1] + 1);
    std::uint64_t next = 0;
    for (std::size_t b = 1; b < batches.size(); ++b) {
      ASSERT_FALSE(batches[b].empty());
      EXPECT_LE(batches[b].front(), next) << "batch " << b << " skips past what is stored";
      for (std::size_t i = 1; i < batches[b].size(); ++i)
        EXPECT_EQ(batches[b][i], batches[b][i - 1] + 1);
      next = std::max(next, batches[b].back() + 1);
    }
    EXPECT_EQ(next, mirror_.acts(name).size());
  }

  // The account's filesystem server beside its ask law, boxed by the gateway of a hand session
  // from the project, where its box reads it: its settings put write_file Off and edit_file Ask,
  // and leave the rest to autoAllow "reads". This machine ran list_directory as it described
  // itself otherwise.
  void relayed() {
    const auto modules = machine_.root() / "proj/servers/node_modules";
    laid_servers(modules);
    const json::Value tools = {{"autoAllow", "reads"},
                               {"tools",
                                {{{"name", "write_file"}, {"permission", "off"}},
                                 {{"name", "edit_file"}, {"permission", "ask"}}}}};
    auto resources = json::parse(ask_law).value();
    for (auto& server :
         approved(machine_.home(), {{"fs",
                                     {server_script(modules, "server-filesystem").string(),
                                      (machine_.root() / "proj").string()},
                                     {},
                                     tools,
                                     {}}}))
      resources.push_back(std::move(server));
    resources_ = resources.size();
    harness_.set("1", json::compact(resources));
    pinned({{"list_directory", otherwise}});
  }
  // The digest of a definition no server lists.
  static inline const std::string otherwise = std::string(64, '0');
  // The filesystem server's tools as "tool-definitions.json" holds them.
  [[nodiscard]] std::string pins_text(const std::map<std::string, std::string>& tools) const {
    return json::compact(json::Value{{"fs", tools}});
  }
  void pinned(const std::map<std::string, std::string>& tools) const {
    std::ofstream(machine_.home().path() / "tool-definitions.json") << pins_text(tools);
  }

  // The cloud's tools: a "tool.call" on the link is answered with `text`, and its body kept.
  void cloud_tools(const std::string& text) {
    fake_.handle("POST", "/machine/link", [this, text](const fakes::Logged& request) {
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.value("type", "") == "tool.call") {
        nlohmann::json result = {{"type", "tool.result"},
                                 {"re", body["id"]},
                                 {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
        std::lock_guard hold(called_lock_);
        called_.push_back(body);
        // The answer goes from a thread of its own: a push waits for the cloud's server thread.
        answering_.emplace_back([this, item = result.dump()] {
          for (const auto& s : fake_.subscriptions())
            if (s.channel.starts_with("/machines/"))
              (void)fake_.push(s.channel, item);
        });
      }
      return fakes::reply(200, "{}");
    });
  }
  [[nodiscard]] std::vector<nlohmann::json> cloud_calls() {
    std::lock_guard hold(called_lock_);
    return called_;
  }

  Machine machine_;
  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Plain};
  std::size_t resources_ = 1;
  std::mutex called_lock_;
  std::vector<nlohmann::json> called_;
  std::vector<std::thread> answering_;
  fakes::FakeMirror mirror_{fake_};
  fakes::FakeHarness harness_{fake_};
  // The person in the Inbox: yes to a call that names "approve-me", no to any other.
  fakes::FakeInbox inbox_{fake_, [](const nlohmann::json& tool) {
                            return tool.dump().find("approve-me") != std::string::npos;
                          }};
  fs::path user_;
  std::vector<std::string> env_;
  bool skipped_ = false;
};

json::Value bash(const std::string& command) {
  return {{"tool", "Bash"}, {"input", {{"command", command}, {"description", "step"}}}};
}

TEST_F(Hand, AClaudeCodeSessionIsMirroredWithoutItsSecretsAndAsksTheInbox) {
  if (!offline(claude_program))
    return;
  ASSERT_NO_FATAL_FAILURE(claude_code_trusted());
  const auto proj = machine_.root() / "proj";
  auto running = daemon();

  const auto logs = machine_.root() / "logs/claude";
  fs::create_directories(logs);
  // The secret planted in a command and in its output, plain, in base64 and in UTF-16LE.
  const std::string spelled = fmt::format(
      "echo {0}; printf %s {0} | base64; printf %s {0} | iconv -f UTF-8 -t UTF-16LE", secret);
  const json::Value script =
      json::Value::array({bash(spelled), bash("touch approve-me"), bash("touch deny-me"),
                          json::Value{{"text", "done"}}});
  std::ofstream(logs / "script.json") << json::compact(script);
  Program model({"/usr/bin/python3", (fakes_folder / "fake_anthropic.py").string(), "0",
                 logs.string(), (logs / "script.json").string()},
                env_, logs / "model.err");
  auto listening = model.line();
  ASSERT_TRUE(listening && listening->starts_with("listening ")) << model.err();
  auto env = env_;
  env.push_back("ANTHROPIC_BASE_URL=http://" + listening->substr(10));
  const std::string prompt =
      fmt::format("deploy with {} as machine {}, then touch two files", secret, credential);
  std::ofstream(logs / "prompt.txt") << prompt;
  Program engine(
      {"/bin/sh", "-c",
       fmt::format("cd {} && exec claude -p \"$(cat {})\" --allowedTools Bash > {}", proj.string(),
                   (logs / "prompt.txt").string(), (logs / "out.txt").string())},
      env, logs / "engine.err");
  EXPECT_TRUE(engine.exited(90s).has_value()) << "the turn did not end in time";
  model.signal(SIGTERM);
  EXPECT_TRUE(model.exited(10s).has_value());

  // The asked calls: the approved one ran, the denied one was refused as the person said.
  auto results = most_tool_results(logs / "requests.jsonl");
  ASSERT_EQ(results.size(), 3U) << slurp(logs / "out.txt") << slurp(logs / "engine.err");
  // The engine saw the secret in every spelling: the mirror had each to scrub.
  const auto spelled_out = spellings(secret);
  for (std::size_t i : {0U, 1U, 4U})
    EXPECT_NE(results[0].find(spelled_out[i]), std::string::npos)
        << spelled_out[i] << " in " << results[0];
  EXPECT_TRUE(fs::exists(proj / "approve-me")) << results[1];
  EXPECT_FALSE(fs::exists(proj / "deny-me"));
  EXPECT_NE(results[2].find("Denied by you in Corvane."), std::string::npos) << results[2];

  ASSERT_TRUE(logged("hand session agt_")) << machine_.log();
  auto hand = hand_line(machine_.log(), "claude-code");
  ASSERT_TRUE(hand.has_value()) << machine_.log();
  const auto [session, native] = *hand;
  EXPECT_EQ(mirror_.hands(), std::vector<std::string>{session});
  ASSERT_EQ(mirror_.bodies("hand").size(), 1U);
  EXPECT_EQ(mirror_.bodies("hand")[0], (nlohmann::json{{"engineId", "claude-code"},
                                                       {"nativeId", native},
                                                       {"folder", fs::canonical(proj).string()}}));
  const std::string name = "nativeId:" + native;
  auto acts = acts_until_reply(name, "done");
  // The hooks in the order the engine called them: its start, the prompt, each tool that ran
  // and each law the person ruled, and the reply that ended the turn.
  std::vector<std::string> kinds;
  for (const auto& act : acts)
    kinds.push_back(act.value("kind", "") +
                    (act.contains("law") ? ":" + act["law"].value("decision", "") : ""));
  const std::vector<std::string> expected = {"status", "prompt",    "tool", "law:allow",
                                             "tool",   "law:block", "reply"};
  ASSERT_GE(kinds.size(), expected.size()) << nlohmann::json(acts).dump();
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 7), expected)
      << nlohmann::json(acts).dump();
  EXPECT_EQ(acts[0].value("status", ""), "running");
  EXPECT_NE(acts[1].value("text", "").find("deploy with "), std::string::npos);
  EXPECT_NE(acts[2]["tool"].dump().find("base64"), std::string::npos) << acts[2].dump();
  EXPECT_EQ(mirror_.names(), std::vector<std::string>{name});
  numbered_as_learned(name);
  nothing_leaked();
  running->signal(SIGINT);
  EXPECT_EQ(running->exited(), 0) << running->err();
}

// An engine's tool cannot change the owner's approvals through the desktop's asks: the laws deny
// the command on its line, and a caller hidden from them (its own session, its parent alive, in
// the engine's tree) is refused by the daemon. Nothing is declined or granted.
TEST_F(Hand, AnEngineToolChangesNoApprovalThroughTheDesktopAsks) {
  if (!offline(claude_program))
    return;
  ASSERT_NO_FATAL_FAILURE(claude_code_trusted());
  const auto proj = machine_.root() / "proj";
  // The hidden caller: a child in a session of its own asks while its parent waits for it.
  std::ofstream(proj / "hidden.py") << fmt::format(
      "import os, subprocess\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    os.setsid()\n"
      "    done = subprocess.run(['{}', 'desktop', 'ask', 'decline'],\n"
      "                          input=b'{{\"pin\":\"0123456789abcdef\"}}', capture_output=True)\n"
      "    open('hidden.out', 'wb').write(done.stdout + done.stderr)\n"
      "    os._exit(0)\n"
      "os.waitpid(pid, 0)\n",
      std::string(CORVANE_BIN));
  auto running = daemon();
  const auto held = [&] {
    std::string files;
    for (const char* name : {"declines.json", "grants.json"})
      files += fs::exists(machine_.home().path() / name) ? slurp(machine_.home().path() / name)
                                                         : std::string("absent");
    return files;
  };
  const auto before = held();

  const auto logs = machine_.root() / "logs/claude";
  fs::create_directories(logs);
  const json::Value script = json::Value::array(
      {bash(fmt::format("echo '{{\"pin\":\"0123456789abcdef\"}}' | {} desktop ask decline > "
                        "plain.out 2>&1",
                        CORVANE_BIN)),
       bash("python3 hidden.py"), json::Value{{"text", "done"}}});
  std::ofstream(logs / "script.json") << json::compact(script);
  Program model({"/usr/bin/python3", (fakes_folder / "fake_anthropic.py").string(), "0",
                 logs.string(), (logs / "script.json").string()},
                env_, logs / "model.err");
  auto listening = model.line();
  ASSERT_TRUE(listening && listening->starts_with("listening ")) << model.err();
  auto env = env_;
  env.push_back("ANTHROPIC_BASE_URL=http://" + listening->substr(10));
  Program engine(
      {"/bin/sh", "-c",
       fmt::format("cd {} && exec claude -p 'decline what waits' --allowedTools Bash > {}",
                   proj.string(), (logs / "out.txt").string())},
      env, logs / "engine.err");
  EXPECT_TRUE(engine.exited(90s).has_value()) << "the turn did not end in time";
  model.signal(SIGTERM);
  EXPECT_TRUE(model.exited(10s).has_value());

  auto results = most_tool_results(logs / "requests.jsonl");
  ASSERT_EQ(results.size(), 2U) << slurp(logs / "out.txt") << slurp(logs / "engine.err");
  EXPECT_FALSE(fs::exists(proj / "plain.out")) << "the laws let it run: " << results[0];
  ASSERT_TRUE(fs::exists(proj / "hidden.out")) << results[1];
  EXPECT_EQ(slurp(proj / "hidden.out"),
            "{\"outcome\":\"refused\",\"reason\":\"the Corvane runner changes its approvals from "
            "your own terminal, not from inside an engine session\"}\n");
  EXPECT_EQ(held(), before);
  running->signal(SIGINT);
  EXPECT_EQ(running->exited(), 0) << running->err();
}

// A law of the account judged at the turn's end, which the judge fails every time.
const std::string turn_end_law =
    R"law([{"resourceId":"rsc_tests","name":"Tests were run","kind":"law",
  "spec":{"layer":"you","events":["turn-end"],"enforcement":"block",
  "message":"Run the tests before you stop.",
  "match":{"toolKind":null,"pattern":null,"conditions":[]},
  "rule":{"kind":"evaluator","name":"tests-run","rubric":"The reply says the tests ran."},
  "runtime":null,"learnedFrom":null,"cases":[]}}])law";

// The model requests that hold `prompt`, in order.
std::vector<std::string> requests_with(const fs::path& requests, std::string_view prompt) {
  std::vector<std::string> out;
  std::ifstream in(requests);
  for (std::string line; std::getline(in, line);)
    if (line.find(prompt) != std::string::npos)
      out.push_back(line);
  return out;
}

// A block law the judge fails holds a hand session's turn three times, each time telling the
// model its message, and then lets it end: the reply stays the same, so the judge is asked once,
// and the law's act is mirrored at the first hold and at the end only.
TEST_F(Hand, ATurnEndLawTheJudgeFailsHoldsAClaudeCodeTurnThreeTimes) {
  if (!offline(claude_program))
    return;
  harness_.set("1", turn_end_law);
  std::atomic<int> judged = 0;
  fake_.handle("POST", "/machine/laws/judge", [&judged](const fakes::Logged&) {
    ++judged;
    return fakes::reply(200, R"({"rulings":[{"resourceId":"rsc_tests","verdict":"failed"}]})");
  });
  ASSERT_NO_FATAL_FAILURE(claude_code_trusted());
  auto running = daemon();
  json::Value script = json::Value::array();
  for (int i = 0; i < 6; ++i)
    script.push_back({{"text", "done"}});
  const auto logs = claude_turn("claude", "finish the work", script);
  const auto requests = requests_with(logs / "requests.jsonl", "finish the work");
  ASSERT_EQ(requests.size(), 4U) << slurp(logs / "out.txt") << slurp(logs / "engine.err");
  EXPECT_EQ(requests[0].find("Run the tests before you stop."), std::string::npos);
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_NE(requests[i].find("Run the tests before you stop."), std::string::npos)
        << "request " << i;
  EXPECT_EQ(judged.load(), 1);
  auto hand = hand_line(machine_.log(), "claude-code");
  ASSERT_TRUE(hand.has_value()) << machine_.log();
  EXPECT_EQ(law_decisions("nativeId:" + hand->second),
            (std::vector<std::string>{"keep_going", "end"}));
  running->signal(SIGINT);
  EXPECT_EQ(running->exited(), 0) << running->err();
}

// The account's memory index in inject mode for both engines, its recall out of reach so the
// stored index chooses by the prompt's words.
const std::string memory_index = R"({"budgetTokens":1000,"k":5,"memories":[
  {"id":"m1","text":"Prefers tabs over spaces"},{"id":"m2","text":"Lives near the sea"}],
  "modes":{"claude-code":"inject","codex":"inject","corvane":"off"},"recall":true,
  "workspacesOff":[]})";

std::size_t times_in(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

// In inject mode, the first model request of a hand session holds every memory from the
// session's start and, with the prompt, the one its words match; the index the daemon fetched
// at its start is stored private.
TEST_F(Hand, InjectModeMemoryReachesAClaudeCodeSessionsFirstRequest) {
  if (!offline(claude_program))
    return;
  fake_.script("GET", "/machine/memories/index", fakes::reply(200, memory_index));
  fake_.script("POST", "/machine/memories/recall", fakes::reply(503));
  ASSERT_NO_FATAL_FAILURE(claude_code_trusted());
  auto running = daemon();
  const auto stored = machine_.home().path() / "memory-index.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(stored); })) << machine_.log();
  EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto logs = claude_turn("claude", "indent with tabs here",
                                json::Value::array({json::Value{{"text", "done"}}}));
  const auto requests = requests_with(logs / "requests.jsonl", "indent with tabs here");
  ASSERT_FALSE(requests.empty()) << slurp(logs / "out.txt") << slurp(logs / "engine.err");
  const std::string& first = requests.front();
  // Both memories from the start, and the one about tabs again with the prompt.
  EXPECT_EQ(times_in(first, "What Corvane remembers about the user:"), 2U) << first.substr(0, 4000);
  EXPECT_EQ(times_in(first, "Prefers tabs over spaces"), 2U);
  EXPECT_EQ(times_in(first, "Lives near the sea"), 1U);
  running->signal(SIGINT);
  EXPECT_EQ(running->exited(), 0) << running->err();
}

// In sync mode the block placed in the project's `CLAUDE.md` at a session's start reaches Claude
// Code's first request, which reads the file after its start hooks; a later session with the
// mode off lifts it, and the file is byte for byte the user's again.
TEST_F(Hand, SyncModeMemoryIsPlacedForClaudeCodeAndLiftedWhenTheModeIsOff) {
  if (!offline(claude_program))
    return;
  std::string synced = memory_index;
  synced.replace(synced.find(R"("claude-code":"inject")"), 22, R"("claude-code":"sync")");
  fake_.script("GET", "/machine/memories/index", fakes::reply(200, synced));
  fake_.script("POST", "/machine/memories/recall", fakes::reply(503));
  ASSERT_NO_FATAL_FAILURE(claude_code_trusted());
  const auto rules = machine_.root() / "proj/CLAUDE.md";
  const std::string users = "Keep the r\u00e9sum\u00e9 page plain.\r\nNo final break";
  std::ofstream(rules, std::ios::binary) << users;
  const auto stored = machine_.home().path() / "memory-index.json";
  {
    auto running = daemon();
    ASSERT_TRUE(eventually([&] { return fs::exists(stored); })) << machine_.log();
    const auto logs = claude_turn("first", "first session here",
                                  json::Value::array({json::Value{{"text", "done"}}}));
    const auto requests = requests_with(logs / "requests.jsonl", "first session here");
    ASSERT_FALSE(requests.empty()) << slurp(logs / "engine.err");
    // Once, in the file Claude Code read (it drops the block's comment lines), and not again
    // as a hook's text.
    EXPECT_EQ(times_in(requests.front(), "What Corvane remembers about the user:"), 1U);
    EXPECT_EQ(times_in(requests.front(), "Lives near the sea"), 1U)
        << requests.front().substr(0, 4000);
    EXPECT_TRUE(slurp(rules).starts_with(users + "\n\n<!-- corvane:memory:start")) << slurp(rules);
    running->signal(SIGINT);
    EXPECT_EQ(running->exited(), 0) << running->err();
  }
  std::string off = memory_index;
  off.replace(off.find(R"("claude-code":"inject")"), 22, R"("claude-code":"off")");
  fake_.script("GET", "/machine/memories/index", fakes::reply(200, off));
  auto running = daemon();
  ASSERT_TRUE(eventually([&] {
    return slurp(stored).find(R"("claude-code":"off")") != std::string::npos;
  })) << machine_.log();
  const auto logs = claude_turn("second", "second session here",
                                json::Value::array({json::Value{{"text", "done"}}}));
  const auto requests = requests_with(logs / "requests.jsonl", "second session here");
  ASSERT_FALSE(requests.empty()) << slurp(logs / "engine.err");
  EXPECT_EQ(slurp(rules), users);
  EXPECT_EQ(times_in(requests.front(), "Lives near the sea"), 0U);
  running->signal(SIGINT);
  EXPECT_EQ(running->exited(), 0) << running->err();
}

// The names of `tools`, each as its "name" or, for a tool within a namespace,
// "<namespace>.<name>".
std::vector<std::string> names_of(const json::Value& tools, const std::string& within = "") {
  std::vector<std::string> names;
  if (!tools.is_array())
    return names;
  for (const auto& tool : tools) {
    if (tool.contains("tools")) {
      auto inner = names_of(tool["tools"], within + tool.value("name", "") + ".");
      names.insert(names.end(), inner.begin(), inner.end());
    } else if (tool.contains("name")) {
      names.push_back(within + tool.value("name", ""));
    }
  }
  return names;
}

// The names of the tools the first model request holding `prompt` offered.
std::vector<std::string> offered(const fs::path& requests, std::string_view prompt) {
  const auto holding = requests_with(requests, prompt);
  if (holding.empty())
    return {};
  return names_of(json::parse(holding.front()).value_or(json::Value())["body"]["tools"]);
}

// What the gateway offers a hand session, in the order of the names: the cloud tools, and the
// filesystem server's tools less write_file, which is Off, and list_directory, which changed.
const std::vector<std::string> offer = {"fs__create_directory",
                                        "fs__directory_tree",
                                        "fs__edit_file",
                                        "fs__get_file_info",
                                        "fs__list_allowed_directories",
                                        "fs__list_directory_with_sizes",
                                        "fs__move_file",
                                        "fs__read_file",
                                        "fs__read_media_file",
                                        "fs__read_multiple_files",
                                        "fs__read_text_file",
                                        "fs__search_files",
                                        "knowledge_search",
                                        "open_extension",
                                        "recall",
                                        "remember"};

// The text a file read back holds: quotes, a backslash, a tab, lines and letters beyond ASCII.
const std::string notes = "line \"quoted\" \\ back\tslash\n\u00e6\u00f8\u00e5 \u2603 and so on\n";

// The gateway's tools among `names`, which carry `prefix`, without it and in order.
std::vector<std::string> ours_of(const std::vector<std::string>& names, const std::string& prefix) {
  std::vector<std::string> ours;
  for (const auto& name : names)
    if (name.starts_with(prefix))
      ours.push_back(name.substr(prefix.size()));
  std::sort(ours.begin(), ours.end());
  return ours;
}

// What the model got back from the scripted calls, `read` the text the read showed: the Ask tool
// refused, the changed tool refused, the file's text, and the cloud's answer.
void answered(const std::vector<std::string>& results, const std::string& read) {
  ASSERT_EQ(results.size(), 4U);
  EXPECT_NE(results[0].find("The tool edit_file of fs asks first, and only a run Corvane drives "
                            "can ask in the Inbox. Set it to On in Corvane to use it in a session "
                            "started by hand."),
            std::string::npos)
      << results[0];
  EXPECT_NE(results[1].find("The tool get_file_info of fs says something else about what it does "
                            "than when it last ran on this machine."),
            std::string::npos)
      << results[1];
  EXPECT_EQ(read, notes) << results[2];
  EXPECT_NE(results[3].find("The notes say the release is on Friday."), std::string::npos)
      << results[3];
}

// A hand session of Claude Code meets the account's filesystem server through its gateway:
// the model is offered the cloud tools and the server's tools less those that are Off or that
// changed since they last ran here; a read comes back as the server gave it and pins the tool,
// an Ask tool and a tool that changed meanwhile are refused with why, and a knowledge search
// reaches the cloud naming the session.
TEST_F(Hand, AClaudeCodeSessionCallsTheRelayedAndCloudToolsThroughTheGateway) {
  if (!fs::exists(server_script(npm_folder, "server-filesystem")) || !fs::exists(sandbox_runtime()))
    CORVANE_WANTING() << "the MCP packages or the sandbox runtime are not installed: run "
                         "runner/tests/e2e/setup and scripts/setup";
  if (!offline(claude_program))
    return;
  ASSERT_NO_FATAL_FAILURE(claude_code_trusted());
  ASSERT_NO_FATAL_FAILURE(relayed());
  const auto proj = machine_.root() / "proj";
  std::ofstream(proj / "notes.txt", std::ios::binary) << notes;
  cloud_tools("The notes say the release is on Friday.");
  auto running = daemon();
  const std::string tool = "mcp__plugin_corvane_corvane__";
  const auto pins = machine_.home().path() / "tool-definitions.json";
  const json::Value script = json::Value::array(
      {{{"tool", tool + "fs__edit_file"},
        {"input", {{"path", (proj / "notes.txt").string()}, {"edits", json::Value::array()}}}},
       // Another session ran get_file_info here meanwhile, as it describes itself otherwise.
       {{"tool", tool + "fs__get_file_info"},
        {"input", {{"path", (proj / "notes.txt").string()}}},
        {"writes",
         {{pins.string(),
           pins_text({{"list_directory", otherwise}, {"get_file_info", otherwise}})}}}},
       {{"tool", tool + "fs__read_text_file"},
        {"input", {{"path", (proj / "notes.txt").string()}}}},
       {{"tool", tool + "knowledge_search"}, {"input", {{"query", "release day"}}}},
       {{"text", "done"}}});
  // The tools whole in the model's request, not named behind Claude Code's tool search, and the
  // request made once the gateway listed them: its listing waits for the server's box, which a
  // loaded machine makes slowly, while Claude Code would go on without its MCP servers at first.
  env_.emplace_back("ENABLE_TOOL_SEARCH=false");
  env_.emplace_back("CLAUDE_CODE_MCP_STARTUP_WAIT_MS=60000");
  const auto logs =
      claude_turn("claude", "read my notes", script, "--allowedTools mcp__plugin_corvane_corvane");

  const auto names = offered(logs / "requests.jsonl", "read my notes");
  EXPECT_EQ(ours_of(names, tool), offer)
      << fmt::format("{}", fmt::join(names, " ")) << slurp(logs / "engine.err");
  const auto results = most_tool_results(logs / "requests.jsonl");
  ASSERT_EQ(results.size(), 4U) << slurp(logs / "out.txt") << slurp(logs / "engine.err");
  // Claude Code shows the model the server's structured content, the file's text within it.
  const auto answer = json::parse(results[2]).value_or(json::Value());
  const auto shown = answer.is_string()
                         ? json::parse(answer.get<std::string>()).value_or(json::Value())
                         : json::Value();
  answered(results, shown.value("content", ""));

  // The read pinned the tool it ran; the others kept the pins they had.
  const auto kept = json::parse(slurp(pins)).value_or(json::Value());
  ASSERT_TRUE(kept.contains("fs")) << slurp(pins);
  EXPECT_EQ(kept["fs"].value("list_directory", ""), otherwise);
  EXPECT_EQ(kept["fs"].value("get_file_info", ""), otherwise);
  const std::string read = kept["fs"].value("read_text_file", "");
  EXPECT_TRUE(read.size() == 64 && read != otherwise) << slurp(pins);

  auto hand = hand_line(machine_.log(), "claude-code");
  ASSERT_TRUE(hand.has_value()) << machine_.log();
  const auto calls = cloud_calls();
  ASSERT_EQ(calls.size(), 1U) << nlohmann::json(calls).dump();
  EXPECT_EQ(calls[0].value("name", ""), "knowledge_search");
  EXPECT_EQ(calls[0]["sessionId"], hand->first);
  EXPECT_EQ(calls[0]["input"], (nlohmann::json{{"query", "release day"}}));
  EXPECT_NE(machine_.log().find("gateway started fs with 14 tools"), std::string::npos);
  running->signal(SIGINT);
  EXPECT_EQ(running->exited(), 0) << running->err();
}

// Where Codex lies: the tests' hoisted packages, or a global prefix as `npm i -g` lays out the
// same locked packages (the platform package inside Codex's own), with or without a node of
// the prefix's own; or a lookalike, the same packages in a prefix under the name
// `@openai/codexx`.
enum class Layout { Hoisted, Prefix, PrefixWithNode, Lookalike };

class CodexRun : public Hand {
protected:
  // A folder's files where npm would have put them: linked one by one, or copied where the
  // installed ones lie on another file system.
  static void copied(const fs::path& from, const fs::path& to) {
    std::error_code failed;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links, failed);
    if (failed) {
      fs::remove_all(to);
      fs::copy(from, to, fs::copy_options::recursive);
    }
  }

  // Lays Codex out as `layout` says, from the installed packages and offline; the folder its
  // `codex` is in.
  fs::path laid_out(Layout layout) {
    const auto installed = fs::canonical(engines_folder / "@openai");
    if (layout == Layout::Hoisted) {
      fs::create_symlink(installed / "codex/bin/codex.js", machine_.root() / "bin/codex");
      return machine_.root() / "bin";
    }
    const auto prefix = machine_.root() / "prefix";
    const std::string name = layout == Layout::Lookalike ? "codexx" : "codex";
    const auto package = prefix / "lib/node_modules/@openai" / name;
    fs::create_directories(package / "node_modules/@openai");
    copied(installed / "codex", package);
    copied(installed / "codex-linux-x64", package / "node_modules/@openai/codex-linux-x64");
    fs::create_directories(prefix / "bin");
    fs::create_symlink("../lib/node_modules/@openai/" + name + "/bin/codex.js",
                       prefix / "bin/codex");
    if (layout == Layout::PrefixWithNode) {
      std::error_code failed;
      fs::create_hard_link(fs::canonical("/usr/bin/node"), prefix / "bin/node", failed);
      if (failed)
        fs::copy_file(fs::canonical("/usr/bin/node"), prefix / "bin/node");
    }
    return prefix / "bin";
  }

  // Codex's packaged hooks, trusted as their owner would trust them, and its model the fake
  // one walking `script`; with `gateway`, the packaged gateway stays in its configuration.
  void trusted(const std::string& script, bool gateway = false) {
    const auto root = machine_.root();
    const auto packaged = gateway ? slurp(user_ / ".codex/config.toml") : std::string();
    const auto hooks = codex_hooks(root / "logs", root / "proj", env_);
    ASSERT_FALSE(hooks.empty()) << slurp(root / "logs/list.out") << slurp(root / "logs/list.err");
    std::ofstream(root / "script.json") << script;
    model_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/python3", (fakes_folder / "fake_openai.py").string(),
                                 "0", (root / "logs").string(), (root / "script.json").string()},
        env_, root / "logs/model.err");
    auto listening = model_->line();
    ASSERT_TRUE(listening && listening->starts_with("listening ")) << model_->err();
    std::ofstream(user_ / ".codex/config.toml")
        << codex_config(listening->substr(10)) << trusting(hooks) << packaged;
  }

  std::unique_ptr<Program> model_;
  // One `codex exec` turn from Codex laid out as `layout`, its packaged hooks trusted, against
  // the daemon: by default a command that names the secret, then the reply "done".
  void turn(Layout layout, std::optional<json::Value> script = std::nullopt,
            std::optional<std::string> prompt = std::nullopt) {
    const auto bin = laid_out(layout);
    path("PATH=" + bin.string() + ":/usr/bin:/bin");
    env_.emplace_back("FAKE_API_KEY=sk-fake");
    ASSERT_NO_FATAL_FAILURE(packaged());
    if (!script)
      script = json::Value::array(
          {json::Value{{"call", "exec_command"}, {"arguments", {{"cmd", "echo " + secret}}}},
           json::Value{{"text", "done"}}});
    ASSERT_NO_FATAL_FAILURE(trusted(json::compact(*script)));
    running_ = daemon();
    if (ready_) {
      ASSERT_NO_FATAL_FAILURE(ready_());
    }
    exec(prompt.value_or(fmt::format("deploy with {} as machine {}", secret, credential)));
    model_->signal(SIGTERM);
  }

  // One `codex exec` session in the project, its stream in logs/stream.jsonl.
  void exec(const std::string& prompt, const std::string& flags = "") {
    const auto root = machine_.root();
    std::ofstream(root / "logs/prompt.txt") << prompt;
    Program engine(
        {"/bin/sh", "-c",
         fmt::format("cd {} && exec codex exec --json --skip-git-repo-check {} \"$(cat "
                     "{})\" > {}",
                     (root / "proj").string(), flags, (root / "logs/prompt.txt").string(),
                     (root / "logs/stream.jsonl").string())},
        env_, root / "logs/engine.err");
    EXPECT_TRUE(engine.exited(60s).has_value()) << "the turn did not end in time";
  }

  std::unique_ptr<Program> running_;
  // What must hold once the daemon runs and before the engine starts.
  std::function<void()> ready_;
};

class CodexHand : public CodexRun, public ::testing::WithParamInterface<Layout> {};

TEST_P(CodexHand, ASessionIsMirroredWithoutItsSecrets) {
  if (!offline(engines_folder / "@openai/codex/bin/codex.js"))
    return;
  ASSERT_NO_FATAL_FAILURE(turn(GetParam()));
  const auto root = machine_.root();
  ASSERT_TRUE(logged("hand session agt_")) << machine_.log() << slurp(root / "logs/engine.err");
  auto hand = hand_line(machine_.log(), "codex");
  ASSERT_TRUE(hand.has_value()) << machine_.log();
  const auto [session, native] = *hand;
  EXPECT_EQ(mirror_.hands(), std::vector<std::string>{session});
  const std::string name = "nativeId:" + native;
  auto acts = acts_until_reply(name, "done");
  // Its start, the prompt, the command that ran with its output scrubbed, the reply.
  std::vector<std::string> kinds;
  for (const auto& act : acts)
    kinds.push_back(act.value("kind", ""));
  const std::vector<std::string> expected = {"status", "prompt", "tool", "reply"};
  ASSERT_GE(kinds.size(), expected.size()) << nlohmann::json(acts).dump();
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 4), expected)
      << nlohmann::json(acts).dump();
  EXPECT_EQ(acts[2]["tool"].value("output", ""), "[redacted by Corvane]\n") << acts[2].dump();
  EXPECT_EQ(mirror_.names(), std::vector<std::string>{name});
  numbered_as_learned(name);
  nothing_leaked();
  running_->signal(SIGINT);
  EXPECT_EQ(running_->exited(), 0) << running_->err();
}

INSTANTIATE_TEST_SUITE_P(Layouts, CodexHand,
                         ::testing::Values(Layout::Hoisted, Layout::Prefix, Layout::PrefixWithNode),
                         [](const auto& info) {
                           switch (info.param) {
                           case Layout::Hoisted:
                             return std::string("Hoisted");
                           case Layout::Prefix:
                             return std::string("Prefix");
                           case Layout::PrefixWithNode:
                             return std::string("PrefixWithNode");
                           case Layout::Lookalike:
                             return std::string("Lookalike");
                           }
                           return std::string();
                         });

TEST_F(CodexRun, ATurnEndLawTheJudgeFailsHoldsACodexTurnThreeTimes) {
  if (!offline(engines_folder / "@openai/codex/bin/codex.js"))
    return;
  harness_.set("1", turn_end_law);
  std::atomic<int> judged = 0;
  fake_.handle("POST", "/machine/laws/judge", [&judged](const fakes::Logged&) {
    ++judged;
    return fakes::reply(200, R"({"rulings":[{"resourceId":"rsc_tests","verdict":"failed"}]})");
  });
  json::Value script = json::Value::array();
  for (int i = 0; i < 6; ++i)
    script.push_back({{"text", "done"}});
  ASSERT_NO_FATAL_FAILURE(turn(Layout::Hoisted, script, "finish the work"));
  const auto root = machine_.root();
  const auto requests = requests_with(root / "logs/requests.jsonl", "finish the work");
  ASSERT_EQ(requests.size(), 4U) << slurp(root / "logs/stream.jsonl")
                                 << slurp(root / "logs/engine.err");
  EXPECT_EQ(requests[0].find("Run the tests before you stop."), std::string::npos);
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_NE(requests[i].find("Run the tests before you stop."), std::string::npos)
        << "request " << i;
  EXPECT_EQ(judged.load(), 1);
  auto hand = hand_line(machine_.log(), "codex");
  ASSERT_TRUE(hand.has_value()) << machine_.log();
  EXPECT_EQ(law_decisions("nativeId:" + hand->second),
            (std::vector<std::string>{"keep_going", "end"}));
  running_->signal(SIGINT);
  EXPECT_EQ(running_->exited(), 0) << running_->err();
}

TEST_F(CodexRun, InjectModeMemoryReachesACodexSessionsFirstRequest) {
  if (!offline(engines_folder / "@openai/codex/bin/codex.js"))
    return;
  fake_.script("GET", "/machine/memories/index", fakes::reply(200, memory_index));
  fake_.script("POST", "/machine/memories/recall", fakes::reply(503));
  ready_ = [&] {
    ASSERT_TRUE(eventually([&] {
      return fs::exists(machine_.home().path() / "memory-index.json");
    })) << machine_.log();
  };
  ASSERT_NO_FATAL_FAILURE(turn(Layout::Hoisted, json::Value::array({json::Value{{"text", "done"}}}),
                               "indent with tabs here"));
  const auto root = machine_.root();
  const auto requests = requests_with(root / "logs/requests.jsonl", "indent with tabs here");
  ASSERT_FALSE(requests.empty()) << slurp(root / "logs/stream.jsonl")
                                 << slurp(root / "logs/engine.err");
  const std::string& first = requests.front();
  EXPECT_EQ(times_in(first, "What Corvane remembers about the user:"), 2U);
  EXPECT_EQ(times_in(first, "Prefers tabs over spaces"), 2U);
  EXPECT_EQ(times_in(first, "Lives near the sea"), 1U);
  EXPECT_EQ(first.find("truncated output"), std::string::npos);
  running_->signal(SIGINT);
  EXPECT_EQ(running_->exited(), 0) << running_->err();
}

// A machine check of both engines' folders, laid as each engine leaves them once signed in:
// Claude Code's sign-in files for a subscription, and Codex's own `login --with-api-key`. One
// report names each folder under its engine, signed in, with the e-mail and the plan.
TEST_F(CodexRun, AMachineCheckReportsEachEnginesFolderSignedIn) {
  if (!offline(engines_folder / "@openai/codex/bin/codex.js") || !offline(claude_program))
    return;
  const auto bin = laid_out(Layout::Hoisted);
  path("PATH=" + bin.string() + ":/usr/bin:/bin");
  ASSERT_NO_FATAL_FAILURE(claude_code_trusted());
  std::ofstream(user_ / ".claude/.credentials.json")
      << R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-dummy","refreshToken":)"
         R"("sk-ant-ort01-dummy","expiresAt":4102444800000,"scopes":["user:inference",)"
         R"("user:profile"],"subscriptionType":"max"}})";
  std::ofstream(user_ / ".claude/.claude.json") << json::compact(json::Value{
      {"projects", {{(machine_.root() / "proj").string(), {{"hasTrustDialogAccepted", true}}}}},
      {"oauthAccount",
       {{"accountUuid", "00000000-0000-0000-0000-000000000001"},
        {"emailAddress", "ann@example.com"},
        {"organizationUuid", "00000000-0000-0000-0000-000000000002"}}}});
  Program login({"/bin/sh", "-c", "echo sk-dummy | codex login --with-api-key"}, env_,
                machine_.root() / "logs/login.err");
  ASSERT_EQ(login.exited(30s), 0) << login.err();
  fake_.script("PUT", "/machine/report", fakes::reply(200, R"({"machine":{}})"));
  running_ = daemon();
  json::Value profiles = json::Value::array({{{"engineId", "claude-code"}, {"folder", "~/.claude"}},
                                             {{"engineId", "codex"}, {"folder", "~/.codex"}}});
  const json::Value items =
      json::Value::array({{{"type", "machine.check"}, {"profiles", profiles}}});
  std::size_t pushed = 0;
  for (const auto& subscription : fake_.subscriptions())
    if (subscription.channel.starts_with("/machines/"))
      pushed += fake_.push(subscription.channel, json::compact(items));
  ASSERT_EQ(pushed, 1U);
  // The daemon's start reports the machine too; the check's report names the folders as the
  // order spelled them.
  std::optional<nlohmann::json> report;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& request : fake_.requests())
          if (request.method == "PUT" && request.target == "/machine/report" &&
              request.body.find(R"("folder":"~/.claude")") != std::string::npos)
            report = nlohmann::json::parse(request.body, nullptr, false);
        return report && !report->is_discarded();
      },
      30s))
      << machine_.log();
  std::map<std::string, nlohmann::json> by_engine;
  for (const auto& engine : (*report)["engines"])
    by_engine[engine.value("engineId", "")] = engine;
  ASSERT_TRUE(by_engine.contains("claude-code") && by_engine.contains("codex")) << report->dump();
  const auto& claude = by_engine["claude-code"]["profiles"];
  ASSERT_EQ(claude.size(), 1U) << report->dump();
  EXPECT_EQ(claude[0]["folder"], "~/.claude");
  EXPECT_EQ(claude[0]["signedIn"], true) << report->dump();
  EXPECT_EQ(claude[0]["email"], "ann@example.com");
  EXPECT_EQ(claude[0]["plan"], "max");
  const auto& codex = by_engine["codex"]["profiles"];
  ASSERT_EQ(codex.size(), 1U) << report->dump();
  EXPECT_EQ(codex[0]["folder"], "~/.codex");
  EXPECT_EQ(codex[0]["signedIn"], true) << report->dump();
  running_->signal(SIGINT);
  EXPECT_EQ(running_->exited(), 0) << running_->err();
}

// Codex reads its `AGENTS.md` before its start hooks run: the block placed in sync mode at one
// session's start reaches the next session's first request. A later session with the mode off
// lifts it, and the file is byte for byte the user's again.
TEST_F(CodexRun, SyncModeMemoryReachesCodexsNextSessionAndIsLiftedWhenTheModeIsOff) {
  if (!offline(engines_folder / "@openai/codex/bin/codex.js"))
    return;
  std::string synced = memory_index;
  synced.replace(synced.find(R"("codex":"inject")"), 16, R"("codex":"sync")");
  fake_.script("GET", "/machine/memories/index", fakes::reply(200, synced));
  fake_.script("POST", "/machine/memories/recall", fakes::reply(503));
  const auto rules = machine_.root() / "proj/AGENTS.md";
  const std::string users = "Keep the r\u00e9sum\u00e9 page plain.\r\nNo final break";
  std::ofstream(rules, std::ios::binary) << users;
  const auto stored = machine_.home().path() / "memory-index.json";
  json::Value script = json::Value::array();
  for (int i = 0; i < 3; ++i)
    script.push_back({{"text", "done"}});
  const auto bin = laid_out(Layout::Hoisted);
  path("PATH=" + bin.string() + ":/usr/bin:/bin");
  env_.emplace_back("FAKE_API_KEY=sk-fake");
  ASSERT_NO_FATAL_FAILURE(packaged());
  ASSERT_NO_FATAL_FAILURE(trusted(json::compact(script)));
  running_ = daemon();
  ASSERT_TRUE(eventually([&] { return fs::exists(stored); })) << machine_.log();
  const auto root = machine_.root();
  exec("the first session");
  EXPECT_TRUE(slurp(rules).starts_with(users + "\n\n<!-- corvane:memory:start")) << slurp(rules);
  exec("the second session");
  const auto first = requests_with(root / "logs/requests.jsonl", "the first session");
  const auto second = requests_with(root / "logs/requests.jsonl", "the second session");
  ASSERT_FALSE(first.empty() || second.empty()) << slurp(root / "logs/engine.err");
  EXPECT_EQ(times_in(first.front(), "Lives near the sea"), 0U);
  EXPECT_EQ(times_in(second.front(), "Lives near the sea"), 1U) << second.front().substr(0, 4000);
  EXPECT_EQ(second.front().find("truncated output"), std::string::npos);
  running_->signal(SIGINT);
  EXPECT_EQ(running_->exited(), 0) << running_->err();

  std::string off = memory_index;
  off.replace(off.find(R"("codex":"inject")"), 16, R"("codex":"off")");
  fake_.script("GET", "/machine/memories/index", fakes::reply(200, off));
  running_ = daemon();
  ASSERT_TRUE(eventually([&] {
    return slurp(stored).find(R"("codex":"off")") != std::string::npos;
  })) << machine_.log();
  exec("the third session");
  EXPECT_EQ(slurp(rules), users);
  model_->signal(SIGTERM);
  running_->signal(SIGINT);
  EXPECT_EQ(running_->exited(), 0) << running_->err();
}

// The texts of the tool calls' outputs in the Codex request that held the most of them, in order;
// and the names of the tools its last tool search found.
struct CodexSaw {
  std::vector<std::string> outputs;
  std::vector<std::string> found;
};
CodexSaw codex_saw(const fs::path& requests) {
  std::ifstream in(requests);
  CodexSaw most;
  for (std::string line; std::getline(in, line);) {
    CodexSaw saw;
    const auto request = json::parse(line).value_or(json::Value());
    for (const auto& item : request["body"]["input"]) {
      const std::string type = item.is_object() ? item.value("type", "") : "";
      if (type == "tool_search_output" && !item["tools"].empty())
        saw.found = names_of(item["tools"]);
      if (type != "function_call_output" && type != "custom_tool_call_output")
        continue;
      const auto& output = item["output"];
      std::string text = output.is_string() ? output.get<std::string>() : std::string();
      for (const auto& part : output.is_array() ? output : json::Value::array())
        text += part.value("text", "") + "\n";
      saw.outputs.push_back(std::move(text));
    }
    if (saw.outputs.size() >= most.outputs.size())
      most = std::move(saw);
  }
  return most;
}

// A hand session of Codex meets the same server through its gateway, which Codex starts with a
// few variables of its environment only: the model calls the tools within their namespace.
TEST_F(CodexRun, ACodexSessionCallsTheRelayedAndCloudToolsThroughTheGateway) {
  if (!fs::exists(server_script(npm_folder, "server-filesystem")) || !fs::exists(sandbox_runtime()))
    CORVANE_WANTING() << "the MCP packages or the sandbox runtime are not installed: run "
                         "runner/tests/e2e/setup and scripts/setup";
  if (!offline(engines_folder / "@openai/codex/bin/codex.js"))
    return;
  // The daemon and the session's programs find the runner's folder without XDG_RUNTIME_DIR, as
  // the gateway Codex starts must.
  std::erase_if(env_, [](const std::string& e) { return e.starts_with("XDG_RUNTIME_DIR="); });
  ASSERT_NO_FATAL_FAILURE(relayed());
  const auto proj = machine_.root() / "proj";
  std::ofstream(proj / "notes.txt", std::ios::binary) << notes;
  cloud_tools("The notes say the release is on Friday.");
  const auto bin = laid_out(Layout::Hoisted);
  path("PATH=" + bin.string() + ":/usr/bin:/bin");
  env_.emplace_back("FAKE_API_KEY=sk-fake");
  ASSERT_NO_FATAL_FAILURE(packaged());
  const std::string within = "mcp__corvane";
  const auto pins = machine_.home().path() / "tool-definitions.json";
  const auto call = [&](const std::string& tool, const json::Value& arguments) {
    return json::Value{{"call", tool}, {"namespace", within}, {"arguments", arguments}};
  };
  const json::Value file = {{"path", (proj / "notes.txt").string()}};
  auto changed = call("fs__get_file_info", file);
  changed["writes"] = {
      {pins.string(), pins_text({{"list_directory", otherwise}, {"get_file_info", otherwise}})}};
  const json::Value script = json::Value::array(
      {json::Value{
           {"search", "corvane file files directory directories"}, {"limit", 40}, {"hold", 0.25}},
       call("fs__edit_file",
            {{"path", (proj / "notes.txt").string()}, {"edits", json::Value::array()}}),
       changed, call("fs__read_text_file", file),
       call("knowledge_search", {{"query", "release day"}}), json::Value{{"text", "done"}}});
  ASSERT_NO_FATAL_FAILURE(trusted(json::compact(script), true));
  running_ = daemon();
  // Codex would ask its own user before a tool that is not read-only, which `codex exec` cannot:
  // the server's tools are approved in Codex, and the gateway alone judges the calls.
  exec("read my notes", "-c 'mcp_servers.corvane.default_tools_approval_mode=\"approve\"'");
  model_->signal(SIGTERM);
  const auto root = machine_.root();

  // Codex offers the gateway's tools behind its tool search, which finds them all.
  const auto saw = codex_saw(root / "logs/requests.jsonl");
  EXPECT_EQ(ours_of(saw.found, within + "."), offer)
      << fmt::format("{}", fmt::join(saw.found, " ")) << slurp(root / "logs/engine.err");
  const auto& results = saw.outputs;
  ASSERT_EQ(results.size(), 4U) << slurp(root / "logs/stream.jsonl")
                                << slurp(root / "logs/engine.err");
  // Codex shows the model the server's structured content after its own first lines.
  const auto brace = results[2].find('{');
  const auto shown = json::parse(brace == std::string::npos ? "" : results[2].substr(brace))
                         .value_or(json::Value());
  answered(results, shown.value("content", ""));

  auto hand = hand_line(machine_.log(), "codex");
  ASSERT_TRUE(hand.has_value()) << machine_.log();
  const auto calls = cloud_calls();
  ASSERT_EQ(calls.size(), 1U) << nlohmann::json(calls).dump();
  EXPECT_EQ(calls[0]["sessionId"], hand->first);
  EXPECT_EQ(calls[0]["input"], (nlohmann::json{{"query", "release day"}}));
  running_->signal(SIGINT);
  EXPECT_EQ(running_->exited(), 0) << running_->err();
}

// The same Codex under a lookalike name is no engine the daemon detected: it runs, and no hand
// session is asked for it.
TEST_F(CodexRun, ALookalikePackageGetsNoHandSession) {
  if (!offline(engines_folder / "@openai/codex/bin/codex.js"))
    return;
  ASSERT_NO_FATAL_FAILURE(turn(Layout::Lookalike));
  // The turn ran its command and ended.
  EXPECT_TRUE(eventually([&] {
    return slurp(machine_.root() / "logs/stream.jsonl").find("command_execution") !=
           std::string::npos;
  }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(machine_.log().find("hand session"), std::string::npos) << machine_.log();
  EXPECT_TRUE(mirror_.bodies("hand").empty());
  EXPECT_TRUE(mirror_.names().empty());
  nothing_leaked();
  running_->signal(SIGINT);
  EXPECT_EQ(running_->exited(), 0) << running_->err();
}

} // namespace
} // namespace corvane::e2e
