// Engine detection against stand-in engine programs (small scripts that print what the real
// ones print), and the readers of Codex's files.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "detect/detect.hpp"
#include "scratch.hpp"
#include "wanting.hpp"

namespace corvane::detect {
namespace {

namespace fs = std::filesystem;

// An executable script at `path` that runs `body` under /bin/sh.
void script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

places::Places places_in(const fs::path& home) {
  places::Places p;
  p.home = home;
  p.codex = home / ".codex";
  return p;
}

class Detect : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* path = std::getenv("PATH"))
      saved_path_ = path;
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  testing::Scratch scratch_;
  std::string saved_path_;
};

TEST_F(Detect, FindsAProgramWhereItsPlacesSay) {
  auto bin = scratch_ / "bin";
  script(bin / "claude", "exit 0");
  script(scratch_ / "home/.local/bin/claude", "exit 0");
  fs::create_directories(scratch_ / "dir/claude");
  auto places = places_in(scratch_ / "home");

  ::setenv("PATH", (bin.string() + ":/usr/bin").c_str(), 1);
  EXPECT_EQ(find(Engine::ClaudeCode, places), bin / "claude");

  ::setenv("PATH", ("relative:" + (scratch_ / "dir").string()).c_str(), 1);
  EXPECT_EQ(find(Engine::ClaudeCode, places), scratch_ / "home/.local/bin/claude")
      << "a folder named claude and a relative entry are passed over";

  ::unsetenv("PATH");
  EXPECT_EQ(find(Engine::ClaudeCode, places), scratch_ / "home/.local/bin/claude");

  ::setenv("PATH", bin.c_str(), 1);
  places.programs[Engine::ClaudeCode] = "bin/claude";
  EXPECT_EQ(find(Engine::ClaudeCode, places), std::nullopt) << "a relative override decides";
  fs::create_symlink(bin / "claude", scratch_ / "link");
  places.programs[Engine::Codex] = scratch_ / "link";
  EXPECT_EQ(find(Engine::Codex, places), scratch_ / "link");
}

TEST_F(Detect, ReadsVersionsAndSignIns) {
  struct Case {
    Engine engine;
    std::string version_body, auth_body;
    std::optional<std::string> version;
    std::optional<SignIn> sign_in;
    bool signed_in;
    std::optional<std::string> email;
  };
  const std::string big_email(321, 'a');
  const Case cases[] = {
      {Engine::ClaudeCode, "echo '2.1.353 (Claude Code)'",
       R"(echo '{"authMethod":"oauth_token","email":"  me@example.com "}')", "2.1.353",
       SignIn::Token, true, "me@example.com"},
      {Engine::ClaudeCode, "echo '2.1.353 (Claude Code)'; exit 1",
       R"(echo '{"authMethod":"oauth_token","loggedIn":false}')", "2.1.353", SignIn::Token, false,
       std::nullopt},
      {Engine::ClaudeCode, "true", R"(echo '{"authMethod":"api_key"}'; exit 1)", std::nullopt,
       SignIn::ApiKey, false, std::nullopt},
      {Engine::ClaudeCode, "echo 1.0", R"(echo '{"authMethod":"none","loggedIn":true}')", "1.0",
       SignIn::None, false, std::nullopt},
      {Engine::ClaudeCode, "echo 1.0", "echo not json", "1.0", SignIn::Other, true, std::nullopt},
      {Engine::ClaudeCode, "echo 1.0",
       "echo '{\"authMethod\":\"claude.ai\",\"email\":\"" + big_email + "\"}'", "1.0",
       SignIn::Subscription, true, std::nullopt},
      {Engine::Codex, "echo codex-cli 0.177.3", "echo 'Logged in using ChatGPT'", "0.177.3",
       SignIn::Other, true, std::nullopt},
      {Engine::Codex, "echo codex-cli 0.177.3", "echo 'Not logged in'; exit 1", "0.177.3",
       SignIn::None, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version_body + " / " + c.auth_body);
    auto program = scratch_ / "engine";
    script(program,
           "case \"$1\" in --version) " + c.version_body + ";; *) " + c.auth_body + ";; esac");
    EXPECT_EQ(version(c.engine, program), c.version);
    auto got = account(c.engine, program, std::nullopt);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->sign_in, c.sign_in);
    EXPECT_EQ(got->signed_in, c.signed_in);
    EXPECT_EQ(got->email, c.email);
  }
}

TEST_F(Detect, AProgramThatDoesNotEndInItsLimitGivesNothing) {
  auto program = scratch_ / "slow";
  script(program, "sleep 30");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(quiet_in(program, {}, {}, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

// A program that leaves a background process holding its output is answered soon after its own
// exit, with what it printed.
TEST_F(Detect, ABackgroundProcessHoldingTheOutputDoesNotHoldTheAnswer) {
  auto program = scratch_ / "codex";
  auto held_by = scratch_ / "held-by";
  script(program, "sleep 20 &\necho $! > " + held_by.string() + "\necho 'codex-cli 1.2.3'");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(version(Engine::Codex, program), "1.2.3");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  std::ifstream in(held_by);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the background process is left alone";
  ::kill(pid, SIGKILL);
}

TEST_F(Detect, ReadsCodexModelsAndItsDefaultModel) {
  std::string cache = R"({"models":[)";
  for (int i = 0; i < 40; ++i)
    cache += fmt::format(
        R"({{"slug":"m{}","visibility":"list","input_modalities":["text","image"]}},)", i);
  cache += R"({"slug":"hidden","visibility":"hide"}]})";
  auto models = models_of(cache);
  ASSERT_TRUE(models.has_value());
  EXPECT_EQ(models->size(), 32U);
  EXPECT_EQ(models->front().name, "m0") << "named by its slug";

  auto few = models_of(
      R"({"models":[{"slug":"a","display_name":"A","visibility":"list","input_modalities":[]},{"slug":"a","display_name":"again","visibility":"list"},{"slug":"b","visibility":"list"}]})");
  ASSERT_TRUE(few.has_value());
  ASSERT_EQ(few->size(), 2U);
  EXPECT_EQ(few->at(0).to_json().dump(), R"({"imageInput":false,"modelId":"a","name":"A"})");
  EXPECT_EQ(few->at(1).to_json().dump(), R"({"modelId":"b","name":"b"})");

  EXPECT_EQ(codex_default_model_of(
                {"profile = \"work\"\n", "model = \"top\"\n[profiles.work]\nmodel = \"chosen\"\n"}),
            "chosen");
  EXPECT_EQ(codex_default_model_of({"model = \"   \"\n", "model = \"proper\"\n"}), std::nullopt);
  EXPECT_EQ(codex_default_model_of({"not toml [[", "model = \"gpt\"\n"}), "gpt");
}

TEST_F(Detect, FindsNothingWhereNoEngineIs) {
  ::setenv("PATH", (scratch_ / "empty").c_str(), 1);
  EXPECT_TRUE(engines(places_in(scratch_ / "home")).empty());
}

// The engines installed from npm by the tests' own install step.
const fs::path engines_folder = fs::path(CORVANE_TEST_DATA) / "../e2e/engines/node_modules";

// The engines run without a network: this test runs itself again inside a network namespace of
// its own and reports that run's outcome.
TEST_F(Detect, FindsClaudeCodeAndCodexInstalledFromNpm) {
  const fs::path claude = engines_folder / "@anthropic-ai/claude-code-linux-x64/claude";
  const fs::path codex = engines_folder / "@openai/codex/bin/codex.js";
  if (!fs::exists(claude) || !fs::exists(codex))
    CORVANE_WANTING() << "the engines are not installed: run runner/tests/e2e/setup";
  if (!std::getenv("CORVANE_DETECT_UNSHARED")) {
    const char* flags = ::geteuid() == 0 ? "-n" : "-rn";
    if (std::system(fmt::format("unshare {} true 2>/dev/null", flags).c_str()) != 0)
      CORVANE_WANTING()
          << "this machine makes no network namespace, and the engines run only in one";
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string command =
        fmt::format("CORVANE_DETECT_UNSHARED=1 unshare {} {} "
                    "--gtest_filter=Detect.FindsClaudeCodeAndCodexInstalledFromNpm",
                    flags, self);
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run without a network failed";
    return;
  }
  // A scratch prefix's bin folder, as npm would link it; the user's folders are scratch too.
  auto bin = scratch_ / "prefix/bin";
  fs::create_directories(bin);
  fs::create_symlink(fs::canonical(claude), bin / "claude");
  fs::create_symlink(fs::canonical(codex), bin / "codex");
  auto home = scratch_ / "home";
  fs::create_directories(home / ".codex");
  fs::create_directories(scratch_ / "tmp");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CODEX_HOME", (home / ".codex").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (home / ".claude").c_str(), 1);
  ::setenv("TMPDIR", (scratch_ / "tmp").c_str(), 1);
  ::setenv("DISABLE_TELEMETRY", "1", 1);
  ::setenv("DISABLE_AUTOUPDATER", "1", 1);
  ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
  // The search path keeps node, which runs Codex's launcher.
  ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
  auto places = places::Places::resolve();
  ASSERT_TRUE(places.has_value());
  auto found = engines(*places);
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].engine, Engine::ClaudeCode);
  EXPECT_EQ(found[0].path, bin / "claude");
  EXPECT_EQ(found[0].version, "2.1.358");
  EXPECT_EQ(found[1].engine, Engine::Codex);
  EXPECT_EQ(found[1].path, bin / "codex");
  EXPECT_EQ(found[1].version, "0.177.3");
  ASSERT_TRUE(found[1].account.has_value()) << "`codex login status` ran to its end";
  EXPECT_FALSE(found[1].signed_in) << "a fresh Codex home is not logged in";
  EXPECT_FALSE(found[0].signed_in);
}

} // namespace
} // namespace corvane::detect
