#include "provision/provision.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_cloud.hpp"
#include "home/home.hpp"
#include "owner/unix.hpp"
#include "scratch.hpp"

namespace corvane::provision {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int shell(const std::string& line) {
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The installer line against a loopback HTTPS server that serves an installer, its signature
// and a redirect to plain http.
class InstallerLine : public ::testing::Test {
protected:
  InstallerLine() {
    fs::create_directories(scratch_ / "tmp");
    fake_.write_authority(scratch_ / "ca.pem");
    for (const char* name : {"key", "other"})
      EXPECT_EQ(shell(fmt::format("openssl ecparam -name prime256v1 -genkey -noout -out '{0}.pem' "
                                  "&& openssl ec -in '{0}.pem' -pubout -out '{0}.pub' 2>/dev/null",
                                  (scratch_ / name).string())),
                0);
    installer_ = fmt::format("#!/bin/sh\necho \"ran $1\" > '{}'\n", (scratch_ / "ran").string());
    std::ofstream(scratch_ / "installer.sh") << installer_;
    EXPECT_EQ(shell(fmt::format("openssl dgst -sha256 -sign '{0}/key.pem' -out '{0}/installer.sig' "
                                "'{0}/installer.sh'",
                                scratch_.path().string())),
              0);
  }

  // Runs the line for the installer at `path` on the fake, checked with the key `key`.
  int ran(const std::string& path, const std::string& key = "key") {
    auto line = installer_line(fake_.url() + path, slurp(scratch_ / (key + ".pub")));
    EXPECT_TRUE(line);
    std::ofstream(scratch_ / "line.sh") << *line;
    return shell(
        fmt::format("env -i PATH=/usr/bin:/bin TMPDIR='{0}/tmp' CURL_CA_BUNDLE='{0}/ca.pem' "
                    "/bin/sh '{0}/line.sh' 2>'{0}/said'",
                    scratch_.path().string()));
  }

  [[nodiscard]] bool temporaries_left() const { return !fs::is_empty(scratch_ / "tmp"); }

  testing::Scratch scratch_;
  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Tls};
  std::string installer_;
};

TEST_F(InstallerLine, RunsOnlyAnInstallerSignedWithItsKeyAndFetchedOverHttps) {
  const std::string signature = slurp(scratch_ / "installer.sig");
  fake_.script("GET", "/signed/install.sh", fakes::reply(200, installer_));
  fake_.script("GET", "/signed/install.sh.sig", fakes::reply(200, signature));
  EXPECT_EQ(ran("/signed/install.sh"), 0) << slurp(scratch_ / "said");
  EXPECT_EQ(slurp(scratch_ / "ran"), "ran --sandbox\n");
  EXPECT_FALSE(temporaries_left());
  fs::remove(scratch_ / "ran");

  std::string changed = installer_;
  changed[changed.size() - 2] ^= 1;
  fake_.script("GET", "/changed/install.sh", fakes::reply(200, changed));
  fake_.script("GET", "/changed/install.sh.sig", fakes::reply(200, signature));
  fake_.script("GET", "/unsigned/install.sh", fakes::reply(200, installer_));
  fake_.script("GET", "/unsigned/install.sh.sig", fakes::reply(404));
  fake_.script("GET", "/plain/install.sh",
               fakes::reply(302).header("Location", "http://127.0.0.1:9/install.sh"));
  fake_.script("GET", "/plain/install.sh.sig", fakes::reply(200, signature));
  struct Row {
    std::string path;
    std::string key;
    bool unverified;
  };
  for (const auto& row :
       {Row{"/changed/install.sh", "key", true}, Row{"/unsigned/install.sh", "key", false},
        Row{"/signed/install.sh", "other", true}, Row{"/plain/install.sh", "key", false}}) {
    SCOPED_TRACE(row.path + " " + row.key);
    EXPECT_NE(ran(row.path, row.key), 0);
    EXPECT_FALSE(fs::exists(scratch_ / "ran"));
    EXPECT_FALSE(temporaries_left());
    EXPECT_EQ(
        slurp(scratch_ / "said")
                .find("the sandbox installer's signature does not verify, so it was not run") !=
            std::string::npos,
        row.unverified)
        << slurp(scratch_ / "said");
  }
  EXPECT_EQ(installer_line("https://dl.example/runner/install.sh", ""), std::nullopt);
}

// Provisioning through a stand-in administrator prompt that behaves as a mode file says: "wait"
// until released, "ok" installs the runtime, "cancel" is the closed prompt, "fail" prints and
// fails.
class Provisioning : public ::testing::Test {
protected:
  Provisioning() {
    home_.emplace(*home::Home::resolve(scratch_ / "home"));
    EXPECT_TRUE(home_->ensure());
    prompt_ = scratch_ / "prompt";
    std::ofstream(prompt_) << fmt::format(
        "#!/bin/sh\n"
        "here='{0}'\n"
        "[ \"$7\" = 'the line' ] || exit 9\n"
        "case $(cat \"$here/mode\") in\n"
        "  wait) while [ ! -e \"$here/release\" ]; do sleep 0.05; done; touch \"$here/runtime\" "
        ";;\n"
        "  ok) touch \"$here/runtime\" ;;\n"
        "  cancel) echo '0:50: execution error: User canceled. (-128)'; exit 1 ;;\n"
        "  fail) echo 'fetching'; echo 'curl: (6) could not resolve host'; echo; echo '  '; exit 6 "
        ";;\n"
        "esac\n",
        scratch_.path().string());
    ::chmod(prompt_.c_str(), 0755);
    setup_.channel = "https://dl.example/corvane";
    setup_.installer_of = [](std::string_view) {
      return std::optional<std::string>("https://dl.example/runner/install.sh");
    };
    setup_.hint = "run the hint";
    setup_.prompt = prompt_;
    setup_.key = "a key";
    const auto runtime = scratch_ / "runtime";
    setup_.runtime = [runtime](const home::Home&) -> std::variant<std::string, doctor::Unboxed> {
      if (fs::exists(runtime))
        return std::string("srt 0.0.83 at /usr/local/bin/srt");
      return doctor::Unboxed{"no srt", "install srt"};
    };
  }

  void mode(const std::string& word) { std::ofstream(scratch_ / "mode") << word << "\n"; }
  [[nodiscard]] fs::path folder() const { return home_->path() / "sandbox-install"; }
  std::string answered(const SandboxAnswer& answer) { return json::compact(answer.to_json()); }

  // The installer's answer once it has ended.
  std::string settled() {
    for (int i = 0; i < 200 && !fs::exists(folder() / "ended"); ++i)
      std::this_thread::sleep_for(20ms);
    return answered(state(*home_, setup_));
  }

  testing::Scratch scratch_;
  std::optional<home::Home> home_;
  fs::path prompt_;
  provision::Setup setup_;
};

TEST_F(Provisioning, APlanCarriesTheCheckedLineAndNothingStartedReadsAsMissing) {
  // The plan's line is the stand-in's seventh argument.
  setup_.installer_of = [](std::string_view) { return std::optional<std::string>("x"); };
  auto plan = planned(setup_);
  ASSERT_TRUE(std::holds_alternative<InstallPlan>(plan));
  EXPECT_EQ(std::get<InstallPlan>(plan).arguments.size(), 7u);
  // Stand the line in for the test.
  auto real_line = std::get<InstallPlan>(plan).arguments.back();
  EXPECT_NE(real_line.find("/usr/bin/openssl dgst -sha256 -verify"), std::string::npos);

  EXPECT_EQ(answered(state(*home_, setup_)),
            R"({"outcome":"missing","text":"no srt","fix":"install srt","installable":true})");
}

TEST_F(Provisioning, EveryEndOfAnInstallHasItsAnswer) {
  // The stand-in checks the line it is given, so the key makes a line and the test's prompt
  // sees "the line": run it through a plan whose last argument is replaced.
  struct Row {
    std::string mode;
    std::string answer;
  };
  const std::vector<Row> rows{
      {"ok", R"({"outcome":"ready","text":"srt 0.0.83 at /usr/local/bin/srt"})"},
      {"cancel",
       R"({"outcome":"declined","text":"the administrator prompt was closed, so nothing was installed"})"},
      {"fail",
       R"({"outcome":"failed","text":"no srt","fix":"install srt","said":"curl: (6) could not resolve host"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    fs::remove(scratch_ / "runtime");
    mode(row.mode);
    auto wrapped = setup_;
    wrapped.prompt = scratch_ / "with-line";
    std::ofstream(wrapped.prompt) << fmt::format("#!/bin/sh\nexec '{}' \"$1\" \"$2\" \"$3\" \"$4\" "
                                                 "\"$5\" \"$6\" 'the line'\n",
                                                 prompt_.string());
    ::chmod(wrapped.prompt.c_str(), 0755);
    auto first = install(*home_, wrapped);
    EXPECT_TRUE(std::holds_alternative<SandboxAnswer::Installing>(first.outcome) ||
                answered(first) == row.answer)
        << answered(first);
    EXPECT_EQ(settled(), row.answer);
  }
}

TEST_F(Provisioning, AWaitingInstallIsNotStartedTwiceAndAHeldLockReadsAsInstalling) {
  mode("wait");
  setup_.prompt = scratch_ / "with-line";
  std::ofstream(setup_.prompt) << fmt::format("#!/bin/sh\nexec '{}' \"$1\" \"$2\" \"$3\" \"$4\" "
                                              "\"$5\" \"$6\" 'the line'\n",
                                              prompt_.string());
  ::chmod(setup_.prompt.c_str(), 0755);
  const std::string installing =
      R"({"outcome":"installing","text":"the sandbox is being installed, once the administrator password is given"})";
  EXPECT_EQ(answered(install(*home_, setup_)), installing);
  EXPECT_TRUE(fs::exists(folder() / "life.json"));
  const auto life = slurp(folder() / "life.json");
  EXPECT_EQ(answered(install(*home_, setup_)), installing);
  EXPECT_EQ(slurp(folder() / "life.json"), life);
  EXPECT_EQ(answered(state(*home_, setup_)), installing);

  // Another process holds the lock: installing, whatever the files say.
  {
    pid_t holder = ::fork();
    if (holder == 0) {
      auto held = owner::unix::waited(folder() / "lock");
      std::ofstream(scratch_.path() / "held") << "";
      ::sleep(5);
      ::_exit(held ? 0 : 1);
    }
    for (int i = 0; i < 100 && !fs::exists(scratch_ / "held"); ++i)
      std::this_thread::sleep_for(20ms);
    auto other_boot = setup_;
    other_boot.lives = [](const process::Life&) { return false; };
    EXPECT_EQ(answered(state(*home_, other_boot)), installing);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }

  // A record of another boot is no record.
  auto other_boot = setup_;
  other_boot.lives = [](const process::Life&) { return false; };
  EXPECT_EQ(answered(state(*home_, other_boot)),
            R"({"outcome":"missing","text":"no srt","fix":"install srt","installable":true})");

  std::ofstream(scratch_ / "release") << "";
  EXPECT_EQ(settled(), R"({"outcome":"ready","text":"srt 0.0.83 at /usr/local/bin/srt"})");
}

TEST(ProvisioningEnds, StatusSaidAndRefusals) {
  auto failed_with = [](const InstallProgress& progress) {
    auto* failed = std::get_if<InstallProgress::Failed>(&progress.state);
    return failed ? failed->text : std::string("(not failed)");
  };
  EXPECT_TRUE(std::holds_alternative<InstallProgress::Finished>(ended_with("0\n", "x").state));
  EXPECT_TRUE(std::holds_alternative<InstallProgress::Declined>(
      ended_with("1\n", "a\nUser canceled.\n").state));
  EXPECT_EQ(failed_with(ended_with("1", "first\r\nlast \r\n\n  \n")), "last");
  EXPECT_EQ(failed_with(ended_with("7\n", "")), "the installer ended with exit code 7");

  auto finished = after({InstallProgress::Finished{}}, doctor::Unboxed{"no srt", "fix"}, true);
  EXPECT_EQ(
      json::compact(finished.to_json()),
      R"({"outcome":"failed","text":"no srt","fix":"fix","said":"the install finished, yet no srt"})");
  EXPECT_EQ(json::compact(unfinished("why", doctor::Unboxed{"no srt", "fix"}).to_json()),
            R"({"outcome":"failed","text":"no srt","fix":"fix","said":"why"})");

  testing::Scratch scratch;
  auto home = *home::Home::resolve(scratch / "home");
  provision::Setup setup;
  setup.hint = "the hint";
  setup.prompt = scratch / "no-osascript";
  setup.runtime = [](const home::Home&) -> std::variant<std::string, doctor::Unboxed> {
    return doctor::Unboxed{"no srt", "fix"};
  };
  EXPECT_EQ(
      json::compact(install(home, setup).to_json()),
      R"({"outcome":"refused","reason":"this machine has no administrator prompt for the runner to install the sandbox through: the hint"})");
  setup.prompt = "/bin/true";
  EXPECT_EQ(
      json::compact(install(home, setup).to_json()),
      R"({"outcome":"refused","reason":"this runner knows no https release channel to fetch the sandbox installer from, so it cannot install the sandbox itself: the hint"})");
  EXPECT_EQ(json::compact(state(home, setup).to_json()),
            R"({"outcome":"missing","text":"no srt","fix":"fix","installable":false})");
  EXPECT_FALSE(fs::exists(scratch / "home" / "sandbox-install"));
}

} // namespace
} // namespace corvane::provision
