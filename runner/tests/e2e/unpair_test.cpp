// The built `corvane unpair` beside a real daemon linked to the fake cloud: the daemon stopped
// first, the machine revoked with its own bearer, a credential the cloud no longer knows, a
// cloud that is down, a machine never paired, the cloud's order to forget the account, a home
// that is the user's own folder, files the system refuses to remove, and a second run that
// finds nothing left.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_run.hpp"
#include "fake_cloud.hpp"
#include "fake_machines.hpp"
#include "json/json.hpp"

namespace corvane::e2e {
namespace {

// One value for the stored record, the fake's list, the expected bearer header and the search of
// the log, so all four speak of the same credential.
constexpr std::string_view credential = "cmc_mch.UnpairedCredentialUnpairedCredential00000";

void write(const fs::path& path, const char* text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Does not follow links, so a dangling symlink still counts as there.
bool there(const fs::path& path) {
  return fs::exists(fs::symlink_status(path));
}

// True when chattr succeeded. Its error text is dropped, so where the flag cannot be set the
// caller just sees false and can skip.
bool immutable(const fs::path& path, bool on) {
  auto line = std::string("chattr ") + (on ? "+i " : "-i ") + path.string() + " 2>/dev/null";
  return std::system(line.c_str()) == 0;
}

// Puts a machine beside a fake cloud. A test stores a credential with paired(), may start a
// daemon, runs the program with unpaired(), and then compares the output, the requests the fake
// logged and the files left.
class Unpair : public ::testing::Test {
protected:
  // These answers are scripted before any test body runs, so a daemon started by a test finds its
  // link-up requests answered from the first one on.
  Unpair() : machine_(false) {
    fake_.script("GET", "/machine/channel", fakes::reply(200, fakes::channel_answer(fake_)));
    fake_.script("POST", "/machine/link", fakes::reply(200, "{}"));
    fake_.script("POST", "/machine-pairings/standing", fakes::reply(200, R"({"gone":false})"));
  }

  // Only stores the record in the machine's home. The fake learns of the credential through
  // machines_.paired(), a separate step, so a test can hold a credential the cloud does not know.
  // The address is part of the record, which is how a test chooses between the fake and a dead
  // address.
  void paired(const std::string& cloud) {
    home::Credential record{Machine::machine_id, std::string(credential), cloud};
    ASSERT_TRUE(machine_.home().keep_in(false, record, home::CredentialStore::File));
  }

  // `corvane unpair` run to its end: its exit status and standard output.
  std::pair<int, std::string> unpaired(std::optional<fs::path> home = std::nullopt) {
    Program program(
        {CORVANE_BIN, "unpair", "--home", home.value_or(machine_.home().path()).string()},
        machine_.environment(), machine_.root() / "unpair.err");
    // No exit status within 30 seconds becomes -1, which no test accepts.
    auto status = program.exited(30s);
    auto out = program.rest();
    return {status.value_or(-1), out};
  }

  // Picks by target alone, whatever the method or the bearer, so a stray or repeated call shows up
  // in the count.
  std::vector<fakes::Logged> unpair_calls() {
    std::vector<fakes::Logged> out;
    for (auto& request : fake_.requests())
      if (request.target == "/machine/unpair")
        out.push_back(std::move(request));
    return out;
  }

  [[nodiscard]] fs::path log_path() const { return machine_.home().path() / "runner.log"; }

  Machine machine_;
  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Plain};
  // Declared after fake_ because it is built from it: members are built in this order and
  // destroyed in reverse.
  fakes::FakeMachines machines_{fake_};
};

TEST_F(Unpair, ARunningDaemonIsStoppedFirstAndTheCloudRevokesTheMachine) {
  paired(fake_.url());
  machines_.paired(std::string(credential));
  const fs::path home = machine_.home().path();
  const std::string session = "agt_00000000000000000000000001";
  write(home / "checkpoints" / session / "turns" / "1.json");
  write(home / "checkpoints" / "agt_00000000000000000000000002" / "carry.json");
  write(home / "harness.json", "{}");
  auto daemon = daemon_on(machine_);
  ASSERT_TRUE(daemon->line()) << daemon->err();
  // The order below is pushed to the first subscription's channel, so one must exist before
  // front() is called.
  ASSERT_TRUE(eventually([&] { return !fake_.subscriptions().empty(); }, 10s)) << machine_.log();

  // The cloud's order to forget one session reaches the forgetting.
  fake_.push(fake_.subscriptions().front().channel,
             fmt::format(R"({{"type":"session.forget","sessionId":"{}"}})", session));
  // The daemon works in its own process, so the test waits for this log line before it looks at
  // the folder.
  ASSERT_TRUE(eventually([&] {
    return machine_.log().find(fmt::format("forget {}: its files on this machine are removed",
                                           session)) != std::string::npos;
  })) << machine_.log();
  EXPECT_FALSE(there(home / "checkpoints" / session));

  auto [status, out] = unpaired();
  EXPECT_EQ(status, 0) << slurp(machine_.root() / "unpair.err");
  // Compared whole, so the order is fixed too: daemon stopped, credential removed, cloud told.
  EXPECT_EQ(out, fmt::format("The running Corvane runner was stopped first.\n"
                             "Unpaired: the credential is removed from this machine.\n"
                             "The Corvane cloud revoked this machine.\n"
                             "Nothing Corvane added was still on this machine.\n"
                             "The runner's log stays at {} for you to read or delete.\n",
                             log_path().string()));
  EXPECT_EQ(daemon->exited(10s), 0) << daemon->err();
  auto calls = unpair_calls();
  // Stops the test here on any other count, as the lines below index the first call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers["authorization"], fmt::format("Bearer {}", credential));
  // The bearer header alone tells the cloud which machine to revoke.
  EXPECT_EQ(calls[0].body, "");
  EXPECT_TRUE(machines_.revoked(std::string(credential)));
  EXPECT_FALSE(there(home / "credential.json"));
  EXPECT_FALSE(there(home / "checkpoints"));
  EXPECT_FALSE(there(home / "harness.json"));
  EXPECT_TRUE(there(log_path()));
  EXPECT_EQ(machine_.log().find(credential), std::string::npos);

  // A second run finds nothing, and tells the cloud nothing.
  auto [again, second] = unpaired();
  EXPECT_EQ(again, 0);
  EXPECT_EQ(second, fmt::format("This machine was not paired.\n"
                                "Nothing Corvane added was still on this machine.\n"
                                "The runner's log stays at {} for you to read or delete.\n",
                                log_path().string()));
  // Still the one call of the first run: with the credential gone, the second had nothing to
  // revoke.
  EXPECT_EQ(unpair_calls().size(), 1u);
}

TEST_F(Unpair, AnAccountForgetOrderRemovesTheStateThenTheCredentialAndEndsTheDaemon) {
  paired(fake_.url());
  const fs::path home = machine_.home().path();
  write(home / "checkpoints" / "agt_00000000000000000000000003" / "carry.json");
  write(home / "grants.json", "{}");
  // The link-up's reconcile reports the held session; the cloud names none gone.
  std::mutex answering_lock;
  std::vector<std::thread> answering;
  // Plays the cloud's side of the reconcile. Requests other than a sessions.held report are passed
  // over, including bodies that are not JSON. The answer goes out on its own thread, so the
  // callback returns without waiting for the push.
  fake_.on_request([&](const fakes::Logged& request) {
    auto body = json::parse(request.body);
    if (request.target != "/machine/link" || !body || body->value("type", "") != "sessions.held")
      return;
    std::lock_guard hold(answering_lock);
    // Copies the id, since the request and its parsed body end with the callback. For an id of x
    // the pushed text is {"type":"sessions.gone","re":"x","sessionIds":[]}.
    answering.emplace_back([this, id = (*body)["id"].get<std::string>()] {
      for (const auto& s : fake_.subscriptions())
        (void)fake_.push(
            s.channel, fmt::format(R"({{"type":"sessions.gone","re":"{}","sessionIds":[]}})", id));
    });
  });
  auto daemon = daemon_on(machine_);
  ASSERT_TRUE(daemon->line()) << daemon->err();
  ASSERT_TRUE(eventually([&] { return !fake_.subscriptions().empty(); }, 10s)) << machine_.log();
  fake_.push(fake_.subscriptions().front().channel, R"({"type":"account.forget"})");
  // No unpair is run here: the pushed order alone must end the daemon, and with status 0.
  EXPECT_EQ(daemon->exited(20s), 0) << daemon->err();
  {
    // Destroying a thread that was not joined would terminate the test program. Joining under the
    // lock cannot deadlock, because the threads themselves never take it.
    std::lock_guard hold(answering_lock);
    for (auto& t : answering)
      t.join();
  }
  // The callback refers to locals of this test, so it is taken out before they go.
  fake_.on_request({});
  EXPECT_NE(machine_.log().find(
                "account forget: everything the runner kept for the erased account is removed"),
            std::string::npos)
      << machine_.log();
  EXPECT_FALSE(there(home / "credential.json"));
  EXPECT_FALSE(there(home / "checkpoints"));
  EXPECT_FALSE(there(home / "grants.json"));
}

TEST_F(Unpair, EachCloudAnswerHasItsLineAndTheCredentialGoesRegardless) {
  struct Row {
    const char* name;
    bool known;     // the fake knows the credential
    bool reachable; // the credential names the fake
    std::string line;
  };
  // The order matters, as the rows share one fake: the first needs a credential the fake has not
  // heard of, and the second registers it. The second line stops before the error's own wording,
  // which is why the output is matched by its start.
  const Row rows[] = {
      {"no longer accepted", false, true,
       "The Corvane cloud no longer accepts this machine's credential: if the machine is still "
       "listed, revoke it in Settings › Machines."},
      {"down", true, false, "The Corvane cloud could not be reached (the cloud call failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.known)
      machines_.paired(std::string(credential));
    // Stored again for each row, since the run before removed it.
    paired(row.reachable ? fake_.url() : "http://127.0.0.1:9");
    auto [status, out] = unpaired();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(
        out.starts_with("Unpaired: the credential is removed from this machine.\n" + row.line))
        << out;
    EXPECT_FALSE(there(machine_.home().path() / "credential.json"));
  }
}

TEST_F(Unpair, AMachineNeverPairedTellsTheCloudNothing) {
  auto [status, out] = unpaired();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "This machine was not paired.\nNothing Corvane added was still on this machine.\n");
  // Not one request of any kind, not merely no unpair call.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Unpair, AHomeThatIsTheUsersOwnFolderKeepsTheUsersFiles) {
  const fs::path user = machine_.root() / "user";
  write(user / "bin" / "tool");
  // A user's file under a folder name that Corvane uses in its own home: the name alone must not
  // get it removed.
  write(user / "checkpoints" / "notes.txt");
  auto [status, out] = unpaired(user);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(there(user / "bin" / "tool"));
  EXPECT_TRUE(there(user / "checkpoints" / "notes.txt"));
  EXPECT_NE(out.find(fmt::format("{} is not a folder Corvane keeps to itself, so nothing in it is "
                                 "removed:\n  not removed: {}\n  not removed: {}",
                                 user.string(), (user / "checkpoints").string(),
                                 (user / "bin").string())),
            std::string::npos)
      << out;
}

TEST_F(Unpair, FilesTheSystemRefusesToRemoveAreNamed) {
  const fs::path home = machine_.home().path();
  write(home / "grants.json", "{}");
  write(home / "boxes" / "box-1.json");
  if (!immutable(home / "grants.json", true))
    GTEST_SKIP() << "this file system or user cannot set the immutable flag";
  // Asserted rather than skipped, because the line above has just shown that the flag works here.
  ASSERT_TRUE(immutable(home / "boxes" / "box-1.json", true));
  auto [status, out] = unpaired();
  (void)immutable(home / "grants.json", false);
  (void)immutable(home / "boxes" / "box-1.json", false);
  EXPECT_EQ(status, 0);
  // The refusal sits on box-1.json, but the line names the boxes folder that holds it. The run
  // still ends with status 0.
  EXPECT_NE(out.find(fmt::format("\nCould not remove {} (Operation not permitted (os error 1)): "
                                 "fix that, then run `corvane unpair` again.",
                                 (home / "boxes").string())),
            std::string::npos)
      << out;
  // The immutable grants file gets a line of its own, "Left", instead of the "Could not remove"
  // given for boxes.
  EXPECT_NE(out.find(fmt::format("\nLeft {}: it is root's and holds the folders this user "
                                 "approved for every Corvane home on this machine",
                                 (home / "grants.json").string())),
            std::string::npos)
      << out;
}

} // namespace
} // namespace corvane::e2e
