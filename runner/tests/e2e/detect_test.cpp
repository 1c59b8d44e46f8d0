// `corvane detect` run by the built program on a scratch machine whose runner home is named by
// CORVANE_HOME: its documents compared with golden ones, with no engine, with both engines from
// npm offline (signed out, signed in, and with what Codex loaded for a packaged folder), and
// the two ways it may fail or read false.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/detect.hpp"
#include "daemon_run.hpp"
#include "engine/events.hpp"
#include "engine_setup.hpp"
#include "offline.hpp"
#include "wanting.hpp"

namespace corvane::e2e {
namespace {

const fs::path engines_folder = fs::path(CORVANE_TEST_DATA) / "engines/node_modules";
const fs::path golden_folder = fs::path(CORVANE_TEST_DATA) / "golden/detect";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// The golden document `name`, its "@ROOT@" standing for the scratch machine's folder.
std::string golden(const std::string& name, const fs::path& root) {
  std::string text = slurp(golden_folder / (name + ".json"));
  EXPECT_FALSE(text.empty()) << "no golden document " << name;
  for (std::size_t at = 0; (at = text.find("@ROOT@", at)) != std::string::npos;)
    text.replace(at, 6, root.string());
  return text;
}

// A folder's files where npm would have put them, linked one by one (the engines' programs
// weigh hundreds of megabytes), or copied where the installed ones lie on another file system.
void linked(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code failed;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links, failed);
  if (failed) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
  }
}

class DetectCommand : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto& folder : {user_, bin_, machine_.root() / "proj", machine_.root() / "logs"})
      fs::create_directories(folder);
  }

  // Both engines installed by `npm i -g` into a prefix in the user's home: each package in
  // lib/node_modules, Codex's platform package inside its own, Claude Code's native program in
  // place of its stub, and relative links in bin.
  void install_engines() {
    const auto installed = fs::canonical(engines_folder);
    const auto modules = prefix_ / "lib/node_modules";
    const auto claude = modules / "@anthropic-ai/claude-code";
    linked(installed / "@anthropic-ai/claude-code", claude);
    fs::remove(claude / "bin/claude.exe");
    std::error_code failed;
    fs::create_hard_link(installed / "@anthropic-ai/claude-code-linux-x64/claude",
                         claude / "bin/claude.exe", failed);
    if (failed)
      fs::copy_file(installed / "@anthropic-ai/claude-code-linux-x64/claude",
                    claude / "bin/claude.exe");
    linked(installed / "@openai/codex", modules / "@openai/codex");
    linked(installed / "@openai/codex-linux-x64",
           modules / "@openai/codex/node_modules/@openai/codex-linux-x64");
    fs::create_directories(prefix_ / "bin");
    fs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe",
                       prefix_ / "bin/claude");
    fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex.js", prefix_ / "bin/codex");
    path_ = (prefix_ / "bin").string() + ":/usr/bin:/bin";
  }

  // Signed in as each engine's own files say: Claude Code's subscription login and its
  // account, Codex's API key, its chosen model and the models it keeps listed.
  void sign_in() {
    fs::create_directories(user_ / ".claude");
    fs::create_directories(user_ / ".codex");
    std::ofstream(user_ / ".claude/.credentials.json")
        << R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-detect","refreshToken":"sk-ant-ort01-detect",)"
           R"("expiresAt":4102444800000,"scopes":["user:inference","user:profile"],"subscriptionType":"max"}})";
    std::ofstream(user_ / ".claude.json")
        << R"({"oauthAccount":{"emailAddress":"owner@example.com","organizationName":"Example",)"
           R"("accountUuid":"00000000-0000-4000-8000-000000000000",)"
           R"("organizationUuid":"00000000-0000-4000-8000-000000000001"}})";
    std::ofstream(user_ / ".codex/auth.json") << R"({"OPENAI_API_KEY":"sk-detect-0000"})";
    std::ofstream(user_ / ".codex/config.toml") << "model = \"gpt-5.5\"\n";
    std::ofstream(user_ / ".codex/models_cache.json")
        << R"({"models":[)"
           R"({"slug":"gpt-5.5","display_name":"GPT-5.5","visibility":"list","input_modalities":["text","image"]},)"
           R"({"slug":"gpt-5.5-mini","display_name":"GPT-5.5 mini","visibility":"list","input_modalities":["text"]},)"
           R"({"slug":"codex-auto-review","visibility":"hide"},)"
           R"({"slug":"gpt-5.4","visibility":"list"}]})";
  }

  std::vector<std::string> environment(const fs::path& home) const {
    return {"XDG_RUNTIME_DIR=" + (machine_.root() / "run").string(), "HOME=" + user_.string(),
            "PATH=" + path_, "CORVANE_HOME=" + home.string()};
  }

  Ran run(const std::vector<std::string>& args, const std::string& name,
          const std::optional<fs::path>& home = std::nullopt) {
    std::vector<std::string> words = {CORVANE_BIN};
    words.insert(words.end(), args.begin(), args.end());
    Program program(words, environment(home.value_or(machine_.home().path())),
                    machine_.root() / "logs" / (name + ".err"));
    Ran ran;
    ran.status = program.exited(90s).value_or(-1);
    ran.out = program.rest();
    ran.err = program.err();
    return ran;
  }

  bool engines_installed() const {
    return fs::exists(engines_folder / "@openai/codex/bin/codex.js") &&
           fs::exists(engines_folder / "@anthropic-ai/claude-code-linux-x64/claude");
  }

  Machine machine_;
  fs::path user_ = machine_.root() / "user";
  fs::path bin_ = machine_.root() / "bin";
  fs::path prefix_ = user_ / ".npm-global";
  std::string path_ = bin_.string();
};

TEST_F(DetectCommand, WithNoEngineItStillCarriesBothAdapters) {
  Machine unpaired(false);
  const auto ran = run({"detect"}, "none", unpaired.home().path());
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, golden("no-engine", unpaired.root()));
  EXPECT_EQ(ran.err, "");
}

// The engine rows run in a network namespace of their own, where only loopback answers.
#define CORVANE_ENGINES_OFFLINE()                                                                  \
  if (!engines_installed())                                                                        \
    CORVANE_WANTING() << "the engines are not installed: run runner/tests/e2e/setup";              \
  {                                                                                                \
    bool skipped = false;                                                                          \
    if (!unshared_test(skipped)) {                                                                 \
      if (skipped)                                                                                 \
        CORVANE_WANTING() << "this machine makes no network namespace for the engines";            \
      return;                                                                                      \
    }                                                                                              \
  }

TEST_F(DetectCommand, BothEnginesSignedOut) {
  CORVANE_ENGINES_OFFLINE();
  install_engines();
  const auto ran = run({"detect"}, "signed-out");
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, golden("signed-out", machine_.root()));
}

TEST_F(DetectCommand, BothEnginesSignedInByTheirOwnFiles) {
  CORVANE_ENGINES_OFFLINE();
  install_engines();
  sign_in();
  const auto ran = run({"detect"}, "signed-in");
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, golden("signed-in", machine_.root()));
}

TEST_F(DetectCommand, AFolderShowsWhatCodexLoadedForIt) {
  CORVANE_ENGINES_OFFLINE();
  install_engines();
  const fs::path proj = machine_.root() / "proj";
  ASSERT_TRUE(own_repository(proj));
  const fs::path harness = machine_.root() / "h.json";
  std::ofstream(harness) << R"({"resources":[
    {"kind":"skill","name":"deploy","description":"Ship it","body":"Go."},
    {"kind":"agent","name":"rev","description":"Reviews","body":"Look."}]})";
  const auto packaged =
      run({"package", "--harness", harness.string(), "--register", proj.string()}, "package");
  ASSERT_EQ(packaged.status, 0) << packaged.err;

  const auto ran = run({"detect", "--folder", proj.string()}, "folder");
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, golden("codex-load", machine_.root()));
}

// Whatever keeps the current credential from reading makes "pair" false, and only that.
TEST_F(DetectCommand, AnUnreadableCredentialIsNotAPairing) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& home);
  };
  const Case cases[] = {
      {"paired", [](const fs::path&) {}},
      {"a folder in the record's place",
       [](const fs::path& home) {
         fs::remove(home / "credential.json");
         fs::create_directory(home / "credential.json");
       }},
      {"a link in the record's place",
       [](const fs::path& home) {
         fs::rename(home / "credential.json", home / "elsewhere.json");
         fs::create_symlink(home / "elsewhere.json", home / "credential.json");
       }},
      {"a record that is not JSON",
       [](const fs::path& home) { std::ofstream(home / "credential.json") << "{\"machineId\":"; }},
      {"a record without its credential",
       [](const fs::path& home) {
         std::ofstream(home / "credential.json")
             << R"({"machineId":"mch_0123456789abcdefghjkmnpqrs"})";
       }},
      {"a store no keychain answers for",
       [](const fs::path& home) { std::ofstream(home / "credential-store") << "keychain\n"; }},
      {"a store of no known name",
       [](const fs::path& home) { std::ofstream(home / "credential-store") << "vault\n"; }},
      {"only the pending slot",
       [](const fs::path& home) {
         fs::rename(home / "credential.json", home / "pending-credential.json");
         fs::rename(home / "credential-store", home / "pending-credential-store");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    c.spoil(machine.home().path());
    const auto ran = run({"detect"}, "credential", machine.home().path());
    ASSERT_EQ(ran.status, 0) << ran.err;
    auto document = json::parse(ran.out);
    ASSERT_TRUE(document) << ran.out;
    EXPECT_EQ((*document)["pair"], std::string(c.name) == "paired");
  }
}

// A home whose path is not UTF-8 is shown with U+FFFD in place of the bad byte.
TEST_F(DetectCommand, AHomeThatIsNotUtf8IsShownLossily) {
  const auto ran = run({"detect"}, "lossy", machine_.root() / "home-\xff");
  ASSERT_EQ(ran.status, 0) << ran.err;
  auto document = json::parse(ran.out);
  ASSERT_TRUE(document) << ran.out;
  EXPECT_EQ((*document)["home"], (machine_.root() / "home-").string() + "\xEF\xBF\xBD");
  EXPECT_EQ((*document)["pair"], false);
}

using Described =
    std::expected<std::vector<engine::adapter::Descriptor>, engine::events::EventsError>;

// A broken hook-events table fails the command with the table's text, and nothing is printed.
TEST_F(DetectCommand, ABrokenEventsTableFailsPrintingNothing) {
  struct Case {
    const char* name;
    cli::Descriptors descriptors;
    std::string text;
  };
  const Case cases[] = {
      {"a table that does not read",
       []() -> Described {
         auto read = engine::events::read_table(R"({"claude-code":{"moments":1}})");
         return std::unexpected(engine::events::EventsError::unreadable(read.error().message()));
       },
       "the contract's hook events do not read: invalid type: integer `1`, expected a map"},
      {"a table without Codex",
       []() -> Described {
         return std::unexpected(engine::events::EventsError::no_engine(engine::Engine::Codex));
       },
       "the contract names no hook events for codex"},
  };
  places::Places places;
  places.home = user_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    auto done =
        cli::detect(machine_.home(), places, machine_.root() / "proj", out[1], c.descriptors);
    ::close(out[1]);
    char byte = 0;
    EXPECT_EQ(::read(out[0], &byte, 1), 0) << "something was printed";
    ::close(out[0]);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), cli::CliError::Kind::Package);
    EXPECT_EQ(done.error().message(), c.text);
  }
}

} // namespace
} // namespace corvane::e2e
