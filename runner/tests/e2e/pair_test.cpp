// `corvane pair`, `pair --key-file` and `key save` as the owner runs them, against the fake
// cloud's pairing side on loopback.

#include <sys/stat.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_run.hpp"
#include "fake_cloud.hpp"
#include "fake_pairing.hpp"
#include "qr_scan.hpp"
#include "text/text.hpp"
#include "wanting.hpp"

namespace corvane::e2e {
namespace {

using fakes::FakeCloud;
using fakes::FakePairing;
using fakes::Logged;
using ::testing::HasSubstr;
using ::testing::Not;

// The account the fake pairing side approves as. Output shows it masked as d***@example.com, so
// changing it means changing the expected messages too.
constexpr const char* account = "demo@example.com";

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular
// file's 0100600 becomes 0600. A path that cannot be read gives -1, which equals no mode, so a
// missing file fails the comparison.
int mode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return -1;
  return static_cast<int>(status.st_mode & 07777);
}

// Opens the approval link as the owner's browser would.
int opened(const std::string& link) {
  // With -f curl exits non-zero on an HTTP error, so 0 means the cloud accepted the visit. The
  // single quotes keep the shell from treating the `?` in the link as a pattern.
  return std::system(("curl -fsS -o /dev/null '" + link + "'").c_str());
}

// Gives each test a machine, a fake cloud and its pairing side. Tests start the built program with
// `words()` and `env()`, act as the owner through `opened()`, then compare the output, the files
// below `home_` and what the fakes recorded. Members are built in declaration order, which
// matters: `home_` is derived from `machine_`, and `pairing_` is built on `cloud_`.
class Pairing : public ::testing::Test {
protected:
  // One second between claims keeps the waiting short; the sleep in the first test and the 900ms
  // bound in the second are chosen against it.
  Pairing() : cloud_(FakeCloud::Mode::Plain), pairing_(cloud_, account) { pairing_.interval(1); }

  std::vector<std::string> words(std::vector<std::string> rest) {
    std::vector<std::string> all{CORVANE_BIN, "--home", home_.string()};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }
  std::vector<std::string> env() { return machine_.environment(); }

  Machine machine_{false};
  // Only a path is named here. The program has to make the folder itself, which lets the tests
  // check its mode, or that a refused command left none.
  fs::path home_ = machine_.root() / "paired";
  FakeCloud cloud_;
  FakePairing pairing_;
};

TEST_F(Pairing, PairsByCodeKeepsTheCredentialAndReportsOnce) {
  Program pair(words({"pair", "--cloud", cloud_.url(), "--credential-store", "file",
                      "--expect-account", account}),
               env(), machine_.root() / "pair.err");
  std::vector<std::string> prompt;
  // Reading stops at the code line because the program then waits for an approval that comes only
  // further down; another read would just wait out its 20s.
  while (auto line = pair.line(20s)) {
    prompt.push_back(*line);
    if (line->starts_with("or enter the code"))
      break;
  }
  // Nine lines is the least that holds a drawing: six before it, then the blank and the code line
  // after it. With exactly nine, the range below is the single line at index 6.
  ASSERT_GE(prompt.size(), 9u) << pair.err();
  EXPECT_EQ(prompt[0], "Approve this machine as demo@example.com within ten minutes: open");
  // The link stands on a line of its own, indented by two characters.
  const std::string link = prompt[2].substr(2);
  ASSERT_EQ(pairing_.pairings().size(), 1u);
  const auto begun = pairing_.pairings().front();
  EXPECT_EQ(link, cloud_.url() + "/approve?code=" + begun.user_code);
  // The drawing: from the line after "or scan" and its blank, to the blank before the code.
  std::vector<std::string> drawing(prompt.begin() + 6, prompt.end() - 2);
  // Reading the drawn code back proves that it can be scanned and leads to the same link as the
  // text.
  EXPECT_EQ(testing::scanned(drawing, machine_.root()), link);
  EXPECT_EQ(prompt.back(),
            "or enter the code " + begun.user_code + " at " + cloud_.url() + "/approve");

  std::this_thread::sleep_for(1500ms); // a claim or so goes unanswered first
  ASSERT_EQ(opened(link), 0);
  ASSERT_EQ(pair.exited(30s), 0) << pair.err();
  // Holds only what came after the prompt lines read above, so the comparison below can be exact.
  const std::string out = pair.rest();
  const auto machine = pairing_.machines().at(0);
  EXPECT_EQ(out, "Paired as " + machine.machine_id +
                     " for d***@example.com. Start the runner with `corvane daemon --home " +
                     home_.string() + "`.\nThe machine is active in Corvane.\n");

  EXPECT_EQ(mode_of(home_), 0700);
  EXPECT_EQ(mode_of(home_ / "credential.json"), 0600);
  EXPECT_EQ(slurp(home_ / "credential-store"), "file\n");
  auto kept = nlohmann::json::parse(slurp(home_ / "credential.json"));
  EXPECT_EQ(kept["machineId"], machine.machine_id);
  EXPECT_EQ(kept["credential"], machine.credential);
  EXPECT_EQ(kept["cloud"], cloud_.url());

  std::vector<Logged> starts, claims;
  std::vector<std::chrono::steady_clock::time_point> claim_times;
  // Sorts the recorded requests by target, so that starting a pairing and asking after it can be
  // counted apart.
  for (const auto& request : cloud_.requests()) {
    if (request.target == "/machine-pairings")
      starts.push_back(request);
    if (request.target == "/machine-pairings/claim")
      claims.push_back(request);
  }
  // Waiting repeats the claim, never the start: a second start would give the owner a code other
  // than the one on screen.
  ASSERT_EQ(starts.size(), 1u);
  // Matched as text because parsing would lose the key order. The anchors admit no further field,
  // and only `hostname` may be absent. Pairing by code sends the kind "device"; enrolling with a
  // key sends "server".
  const std::regex body_order(
      R"(^\{"address":"127\.0\.0\.1","arch":"x86_64",("hostname":"[^"]+",)?"kind":"device","name":"[^"]+","os":"linux","runnerVersion":"[^"]+"\}$)");
  EXPECT_TRUE(std::regex_match(starts[0].body, body_order)) << starts[0].body;
  // At least one claim before the approval and one after it.
  ASSERT_GE(claims.size(), 2u);
  // Compared as parsed JSON, so key order is free but an extra or missing field fails.
  for (const auto& claim : claims)
    EXPECT_EQ(nlohmann::json::parse(claim.body),
              (nlohmann::json{{"deviceCode", begun.device_code}, {"expectedAccount", account}}));
  EXPECT_EQ(pairing_.reports().size(), 1u);
  EXPECT_EQ(pairing_.unknown_bearers(), 0u);

  const std::string log = slurp(home_ / "runner.log");
  // The user code is left out of this list since the prompt shows it on purpose. The device code,
  // which claims carry, and the credential must appear in neither stream nor the log.
  for (const std::string& secret : {begun.device_code, machine.credential}) {
    EXPECT_THAT(out, Not(HasSubstr(secret)));
    EXPECT_THAT(pair.err(), Not(HasSubstr(secret)));
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

TEST_F(Pairing, ClaimsAreAnIntervalApart) {
  pairing_.interval(1);
  Program pair(words({"pair", "--cloud", cloud_.url(), "--credential-store", "file",
                      "--expect-account", account}),
               env(), machine_.root() / "pair.err");
  std::vector<std::chrono::steady_clock::time_point> seen;
  // Requests may still be adding to `seen` while the test reads it, so both sides take this lock.
  std::mutex lock;
  cloud_.on_request([&](const Logged& request) {
    if (request.target == "/machine-pairings/claim") {
      std::lock_guard hold(lock);
      seen.push_back(std::chrono::steady_clock::now());
    }
  });
  // Three claims give two gaps to measure.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard hold(lock);
        return seen.size() >= 3;
      },
      10s));
  // Nobody approves this code, so the program is killed rather than left to go on claiming.
  pair.signal(SIGKILL);
  std::lock_guard hold(lock);
  // The bound is 100ms under the one-second interval, because arrival times are measured here and
  // can drift a little from the sending times.
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(seen[i] - seen[i - 1], 900ms);
}

TEST_F(Pairing, ADeniedCodeKeepsNothing) {
  Program pair(words({"pair", "--cloud", cloud_.url(), "--credential-store", "file",
                      "--expect-account", account}),
               env(), machine_.root() / "pair.err");
  // The user code exists only once the pairing has begun, so the link cannot be built before this.
  ASSERT_TRUE(eventually([&] { return pairing_.pairings().size() == 1; }));
  ASSERT_EQ(opened(cloud_.url() + "/deny?code=" + pairing_.pairings()[0].user_code), 0);
  EXPECT_EQ(pair.exited(20s), 1);
  EXPECT_EQ(pair.err(), "corvane: the pairing code was refused in the Corvane app\n");
  EXPECT_FALSE(fs::exists(home_ / "credential.json"));
}

// The fake approves as `account` while the program was told to expect another, so an approval
// alone must not be enough to keep a credential.
TEST_F(Pairing, TheWrongAccountKeepsNothing) {
  Program pair(words({"pair", "--cloud", cloud_.url(), "--credential-store", "file",
                      "--expect-account", "other@example.com"}),
               env(), machine_.root() / "pair.err");
  ASSERT_TRUE(eventually([&] { return pairing_.pairings().size() == 1; }));
  ASSERT_EQ(opened(cloud_.url() + "/approve?code=" + pairing_.pairings()[0].user_code), 0);
  EXPECT_EQ(pair.exited(20s), 1);
  EXPECT_EQ(pair.err(), "corvane: the code was approved by d***@example.com, not by the account "
                        "you named: nothing is kept\n");
  EXPECT_FALSE(fs::exists(home_ / "credential.json"));
}

TEST_F(Pairing, AnIssuedCredentialWithoutAnAccountIsDeclined) {
  const auto machine = pairing_.issued_machine();
  // Scripts a claim's answer as paired, with a machine and a credential but no account. No link is
  // opened in this test, since the scripted answer stands in for the approval.
  pairing_.claims(
      {fakes::reply(200, nlohmann::json{{"status", "paired"},
                                        {"issued",
                                         {{"machine", {{"machineId", machine.machine_id}}},
                                          {"credential", machine.credential}}}}
                             .dump())});
  Program pair(words({"pair", "--cloud", cloud_.url(), "--credential-store", "file",
                      "--expect-account", account}),
               env(), machine_.root() / "pair.err");
  EXPECT_EQ(pair.exited(20s), 1);
  EXPECT_EQ(pair.err(), "corvane: the cloud approved the code but named no account this runner "
                        "can show: nothing is kept, and the cloud dropped this machine\n");
  // The credential was already issued when the program refused it, so it must also tell the cloud
  // to drop the machine, and must not report it as active.
  EXPECT_TRUE(pairing_.machines().at(0).declined);
  EXPECT_FALSE(fs::exists(home_ / "credential.json"));
  EXPECT_TRUE(pairing_.reports().empty());
}

TEST_F(Pairing, AKeyFolderOfRootsRefusesAnotherUsersFile) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  if (std::system("command -v setpriv >/dev/null") != 0)
    CORVANE_WANTING() << "setpriv is not installed";
  // The folder belongs to root, and 0755 lets another user enter it but not create a file there,
  // which is the refusal under test.
  testing::Scratch top(fs::path("/"));
  ::chmod(top.path().c_str(), 0755);
  const auto key = machine_.root() / "typed";
  {
    std::ofstream out(key);
    out << "ek_abc\n";
  }
  ::chmod(machine_.root().c_str(), 0755);
  ::chmod(key.c_str(), 0644);
  // The last list is put before the program's own words, so it runs as user and group 4242;
  // `--clear-groups` drops the supplementary groups it would otherwise inherit from root.
  Program save({reachable_program(top.path()).string(), "key", "save", (top / "key").string()},
               {"HOME=/nonexistent", "PATH=/usr/bin:/bin"}, machine_.root() / "save.err", key,
               {"setpriv", "--reuid", "4242", "--regid", "4242", "--clear-groups"});
  EXPECT_EQ(save.exited(), 1);
  // The message shows that saving begins with `.key.saving` beside the target, so a refusal at
  // that step leaves no half-written key under the final name.
  EXPECT_EQ(save.err(), "corvane: cannot save the enrollment key to " + (top / "key").string() +
                            ": cannot create " + (top / ".key.saving").string() +
                            ": Permission denied (os error 13)\n");
  EXPECT_FALSE(fs::exists(top / "key"));
}

TEST_F(Pairing, RefusedFormsReachNoCloudAndMakeNoHome) {
  // One refused command and its message. An empty `error` means the wording is not fixed and need
  // only mention the keychain.
  struct Row {
    std::vector<std::string> words;
    std::string error;
  };
  std::vector<Row> rows{
      {{"pair", "--key", "x"},
       "an enrollment key on the command line is readable by every process on this machine: "
       "write it to a file only you can read and pass --key-file <file>, or pass --key-file - "
       "and give it on standard input"},
      {{"pair", "--credential-store", "file", "--expect-account", account},
       "no Corvane cloud is named: pass --cloud or set CORVANE_CLOUD"},
      {{"pair", "--cloud", "ftp://127.0.0.1:1", "--credential-store", "file", "--expect-account",
        account},
       "the cloud address ftp://127.0.0.1:1 is neither https:// nor http://"},
      {{"pair", "--cloud", "http://example.com", "--credential-store", "file", "--expect-account",
        account},
       "the cloud address http://example.com is plain http to another machine: a remote cloud "
       "is reached over https only"},
      {{"pair", "--cloud", cloud_.url(), "--credential-store", "file"},
       "without a terminal to ask for the account, pass --expect-account <email>"},
      {{"pair", "--cloud", cloud_.url(), "--credential-store", "file", "--expect-account",
        "demo@example"},
       "the Corvane account is named by its email address"},
      {{"pair", "--cloud", cloud_.url(), "--credential-store", "keychain", "--expect-account",
        account},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.words.at(1) + " " + row.words.back());
    Program program(words(row.words), env(), machine_.root() / "refused.err");
    // The key on the command line is refused by the parser, as a usage error.
    if (row.words.at(1) == "--key") {
      // A usage error exits with 2, while refusals after parsing exit with 1. The parser may add
      // text of its own, so the message is searched for, not compared whole.
      EXPECT_EQ(program.exited(), 2);
      EXPECT_THAT(program.err(), HasSubstr(row.error));
      EXPECT_FALSE(fs::exists(home_));
      continue;
    }
    EXPECT_EQ(program.exited(), 1);
    if (!row.error.empty()) {
      EXPECT_EQ(program.err(), "corvane: " + row.error + "\n");
    } else {
      EXPECT_THAT(program.err(), HasSubstr("keychain"));
    }
  }
  // Three of the rows name this running cloud, so an empty list shows they were refused before any
  // request was sent.
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(Pairing, WithoutAStoreNamedTheFileStoreKeeps) {
  const auto key = machine_.root() / "key";
  {
    std::ofstream out(key);
    // The key is registered below without its line ending, so the CR and LF must both be stripped
    // before it is sent.
    out << "ek_one\r\n";
  }
  ::chmod(key.c_str(), 0600);
  pairing_.enrolment_key("ek_one");
  // Names neither a store nor an account: the key stands in for the owner's approval, and the
  // store must default to the file.
  Program enrol(words({"pair", "--cloud", cloud_.url(), "--key-file", key.string()}), env(),
                machine_.root() / "enrol.err");
  ASSERT_EQ(enrol.exited(), 0) << enrol.err();
  EXPECT_EQ(slurp(home_ / "credential-store"), "file\n");
}

TEST_F(Pairing, EnrolsOnceWithAKey) {
  const auto key = machine_.root() / "key";
  {
    std::ofstream out(key);
    out << "ek_0123456789\n";
  }
  ::chmod(key.c_str(), 0600);
  pairing_.enrolment_key("ek_0123456789");
  // Both runs use the same words, home and key, so the differing results come from the key having
  // been used.
  auto enrol = [&] {
    auto program =
        std::make_unique<Program>(words({"pair", "--cloud", cloud_.url(), "--credential-store",
                                         "file", "--key-file", key.string()}),
                                  env(), machine_.root() / "enrol.err");
    return program;
  };
  auto first = enrol();
  ASSERT_EQ(first->exited(), 0) << first->err();
  const auto machine = pairing_.machines().at(0);
  EXPECT_EQ(first->rest(), "Paired as " + machine.machine_id +
                               " for d***@example.com. Start the runner with `corvane daemon "
                               "--home " +
                               home_.string() + "`.\nThe machine is active in Corvane.\n");
  for (const auto& request : cloud_.requests())
    if (request.target == "/machine-pairings/enroll") {
      auto body = nlohmann::json::parse(request.body);
      EXPECT_EQ(body["kind"], "server");
      EXPECT_EQ(body["key"], "ek_0123456789");
    }
  auto again = enrol();
  EXPECT_EQ(again->exited(), 1);
  EXPECT_EQ(again->err(),
            "corvane: the enrollment key enrolls no machine: it is used, expired, revoked or "
            "unknown; make a new one in Settings › Machines › Server\n");
  // Read after both runs, so it covers the accepted key and the refused one.
  EXPECT_THAT(slurp(home_ / "runner.log"), Not(HasSubstr("ek_0123456789")));
}

} // namespace
} // namespace corvane::e2e
