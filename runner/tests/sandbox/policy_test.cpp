/*
 * Builds policies over a Fixture, which lays out a home, a runner's home and a project on disk,
 * and checks what the policies' lists hold. The first tests cover the parts: Bounds decides what
 * may be written or turned, Plan what may be shown. Next come the policies for a command, for a
 * run and for a requested box, and the steps that take a policy and return a changed one. Many
 * entries are checked by position, and refusals by kind or exact text, so reordering a list or
 * rewording a message fails here.
 */
#include "sandbox/policy/policy.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "root.hpp"
#include "sandbox/policy/plan.hpp"

namespace corvane::sandbox::policy {
namespace {

using sandbox::testing::Fixture;
namespace fs = std::filesystem;

// Both arguments deduce T, so the item must have exactly the list's type; that is why bare
// literals are wrapped in fs::path at the calls.
template <class T> bool holds(const std::vector<T>& list, const T& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A listening unix socket at the path, closed when dropped.
struct Listening {
  int fd = -1;
  explicit Listening(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // bind creates the socket's file at this path, so nothing may exist there yet, and the path
    // must fit in sun_path, since snprintf cuts off a longer one.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // Closing the descriptor does not remove the socket's file, so the name stays in its folder
  // afterwards.
  ~Listening() { ::close(fd); }
};

TEST(Bounds, WritesOnlyAnExistingFolderOutsideTheProtectedPlaces) {
  Fixture f;
  std::ofstream(f.project / "file") << "x";
  // create_directory makes a single level, so this relies on the fixture having made .nvm already.
  fs::create_directory(f.home / ".nvm/inner");
  const auto bounds = Bounds::of(f.places, f.runner);
  struct Row {
    fs::path path;
    bool accepted;
  };
  // The protected place and what lies in it are judged apart: .nvm is refused, yet the existing
  // folder .nvm/inner is accepted. The bare name project fails because it is relative, and
  // project/file because it is no folder.
  const Row rows[] = {
      {f.home, false},          {"/", false},
      {f.home / ".nvm", false}, {f.home / ".nvm/inner", true},
      {f.home / "nope", false}, {f.project / "file", false},
      {"project", false},       {f.home / ".claude", false},
      {f.runner, false},        {f.project, true},
  };
  for (const auto& row : rows) {
    auto got = bounds.writable(row.path);
    EXPECT_EQ(got.has_value(), row.accepted) << row.path;
    // The error may be read only when there is one, so a row wrongly accepted is reported by the
    // check above and goes no further.
    if (!row.accepted && !got) {
      EXPECT_EQ(got.error().message(),
                "a boxed command writes only an existing folder outside the home's own and the "
                "runner's places, and " +
                    row.path.string() + " is none");
    }
  }
  fs::create_directory_symlink(f.project, f.home / "alias");
  // A link is judged by its target and answered with it: alias lies in the home, but the caller
  // gets the project folder to write.
  EXPECT_EQ(*bounds.writable(f.home / "alias"), f.project);
}

TEST(Plan, ShowsNothingUnderTheHomeThroughALink) {
  Fixture f;
  fs::create_directories(f.home / "docs");
  fs::create_directories(f.home / ".nvm/versions");
  // Both links lie outside the home by name and lead into it, so where they lead decides. The docs
  // folder is the user's own and stays hidden, while .nvm/versions may be shown.
  fs::create_directory_symlink(f.home / "docs", f.scratch / "to-docs");
  fs::create_directory_symlink(f.home / ".nvm/versions", f.scratch / "to-nvm");
  fs::create_directories(f.scratch / "outside");
  const auto plan = Plan::of(f.places, f.runner_home(), {});
  EXPECT_FALSE(plan.showable(f.scratch / "to-docs"));
  EXPECT_TRUE(plan.showable(f.scratch / "to-nvm"));
  EXPECT_TRUE(plan.showable(f.scratch / "outside"));
  EXPECT_FALSE(plan.showable(f.home / ".ssh/id"));
  EXPECT_FALSE(plan.showable(f.home)); // the home lies in it
  EXPECT_FALSE(plan.showable(f.scratch.path()));
  EXPECT_TRUE(plan.showable(f.home / ".claude.json", f.home / ".claude.json"));
}

TEST(Plan, SessionHomesAreTurnedByRuns) {
  Fixture f;
  fs::create_directories(f.runner / "session-homes/s1/inner");
  const auto flips = Flips::of(f.places, f.runner);
  const auto bounds = Bounds::of(f.places, f.runner);
  // Two grounds make a folder turnable: it lies in one of the flip places, as a session home does,
  // or a box may write there, as in the project. The .ssh folder has neither.
  EXPECT_TRUE(bounds.turnable(f.runner / "session-homes/s1/inner", flips.places));
  EXPECT_FALSE(bounds.turnable(f.home / ".ssh", flips.places));
  EXPECT_TRUE(bounds.turnable(f.project / "sub", flips.places)); // a folder a box may write
}

// Giving a folder to another user takes root, so this case stands apart from the other Plan tests.
class PlanAsRoot : public corvane::testing::RootOnly<> {};

TEST_F(PlanAsRoot, AFolderOfAnotherUserIsNeverTurnable) {
  Fixture f;
  fs::create_directories(f.runner / "session-homes/theirs");
  // The folder and both levels above it, up to the runner's home, change hands, so none of the
  // three still belongs to the user running the test. Each step is asserted, because a failed one
  // would leave the final check proving nothing about ownership.
  ASSERT_TRUE(corvane::testing::handed_to(f.runner / "session-homes/theirs",
                                          corvane::testing::nobody, corvane::testing::nogroup));
  ASSERT_TRUE(corvane::testing::handed_to(f.runner / "session-homes", corvane::testing::nobody,
                                          corvane::testing::nogroup));
  ASSERT_TRUE(
      corvane::testing::handed_to(f.runner, corvane::testing::nobody, corvane::testing::nogroup));
  const auto bounds = Bounds::of(f.places, f.runner);
  const auto flips = Flips::of(f.places, f.runner);
  EXPECT_FALSE(bounds.turnable(f.runner / "session-homes/theirs", flips.places));
}

TEST(Plan, UnreachableInEverySpelling) {
  Fixture f;
  fs::create_directory_symlink(f.runner, f.scratch / "runner-link");
  // The runner's home is resolved from a link to it. Both the link and the real folder must then
  // be listed, or the home could still be reached by the spelling left out.
  auto home = *home::Home::resolve(f.scratch / "runner-link");
  auto places = unreachable(f.places, home);
  EXPECT_TRUE(holds(places, f.scratch / "runner-link"));
  EXPECT_TRUE(holds(places, f.runner));
  // Collecting several spellings must not repeat a place that has just one.
  EXPECT_EQ(std::count(places.begin(), places.end(), f.home / ".ssh"), 1);
  auto all = guarded(f.places, home);
  ASSERT_TRUE(all);
  // This list comes back sorted, unlike that of guarded_places, which keeps a fixed order and ends
  // with the runner's home.
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end()));
  EXPECT_TRUE(holds(*all, f.runner / "bin"));
  EXPECT_TRUE(holds(*all, f.home / ".bashrc"));
}

TEST(ForCommand, WritesItsFolderAloneAndGuardsItsControlFiles) {
  Fixture f;
  auto policy = Policy::for_command(f.project, f.places, f.runner_home());
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(policy->writes, std::vector<fs::path>{f.project});
  // The control files of the command's own folder head the list, ahead of the places guarded on
  // the whole machine.
  EXPECT_EQ(policy->guarded[0], f.project / ".git");
  EXPECT_EQ(policy->guarded[1], f.project / ".mcp.json");
  EXPECT_EQ(policy->guarded[2], f.project / ".corvane");
  EXPECT_TRUE(holds(policy->guarded, f.home / ".ssh"));
  // The home is hidden as a whole and single places in it, such as .nvm, are named in readable.
  // That works because the deeper rule wins, as the Reads test shows.
  EXPECT_EQ(policy->unreadable[0], users_root());
  EXPECT_EQ(policy->unreadable[1], f.home);
  EXPECT_TRUE(holds(policy->unreadable, f.home / ".ssh"));
  EXPECT_TRUE(holds(policy->readable, f.home / ".nvm"));
  EXPECT_TRUE(holds(policy->readable, f.runner / "bin/corvane")); // the hooked program
  EXPECT_EQ(policy->readable.back(), f.runner / "packages");
  // The Power scan of the written folder comes first and the Secret scans start right behind it.
  // With 27 unreachable places that makes 1 + 27 = 28.
  ASSERT_EQ(policy->scans.size(), 28u);
  EXPECT_EQ(std::get<Power>(policy->scans[0]).folder, f.project);
  const auto& secret = std::get<Secret>(policy->scans[1]);
  EXPECT_EQ(secret.root, f.home / ".claude");
  EXPECT_EQ(secret.homes, f.runner / "session-homes");
  EXPECT_EQ(policy->socket.extension(), ".sock");
  EXPECT_FALSE(policy->nested);
  // The mode is 0 here, 1 for the Corvane engine or a requested box, and 2 once that box is
  // sealed.
  EXPECT_EQ(policy->network_mode, 0);
  EXPECT_EQ(policy->power_roots(), std::vector<fs::path>{f.project});
}

TEST(ForCommand, NamesTheRealFolderOfALink) {
  Fixture f;
  fs::create_directory(f.project / "sub");
  fs::create_directory_symlink(f.project, f.scratch / "via");
  // The parent is resolved through the link, so via/sub is named project/sub.
  auto policy = Policy::for_command(f.scratch / "via/sub", f.places, f.runner_home());
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->writes.front(), f.project / "sub");
  // The final name is never resolved: a written link stays a link for the survey to judge.
  EXPECT_EQ(Policy::for_command(f.scratch / "via", f.places, f.runner_home())->writes.front(),
            f.scratch / "via");
}

TEST(ForRun, ClaudeCodeWritesItsAccountAndScansItsFolder) {
  Fixture f;
  auto policy = Policy::for_run(engine::Engine::ClaudeCode, f.project, f.places, f.runner_home());
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(policy->hosts.size(), 5u);
  EXPECT_TRUE(policy->nested);
  // In the engine's own folder the run writes just the credentials file; the folder itself is not
  // among the writes, though it is no longer guarded either.
  EXPECT_EQ(policy->writes,
            (std::vector<fs::path>{f.project, f.home / ".claude/.credentials.json"}));
  EXPECT_TRUE(holds(policy->guarded, f.project / ".git"));
  EXPECT_FALSE(holds(policy->guarded, f.home / ".claude"));
  EXPECT_FALSE(holds(policy->unreadable, f.home / ".claude.json"));
  EXPECT_TRUE(holds(policy->readable, f.home / ".claude.json"));
  EXPECT_EQ(policy->readable.back(), policy->socket);
  // The kinds of scan come in a fixed order: Power at 0, Secret at 1 to 27, Own at 28, Besides
  // from 29 on. At least 30 entries are needed for the indexes below to exist and for the last
  // loop to run at all.
  ASSERT_GE(policy->scans.size(), 30u);
  EXPECT_TRUE(std::holds_alternative<Power>(policy->scans[0]));
  for (std::size_t i = 1; i <= 27; ++i)
    EXPECT_TRUE(std::holds_alternative<Secret>(policy->scans[i])) << i;
  const auto& own_scan = std::get<Own>(policy->scans[28]);
  EXPECT_EQ(own_scan.folder, f.home / ".claude");
  EXPECT_EQ(own_scan.inside.front(), f.home / ".claude/.credentials.json");
  // Matches what own() lists for Claude Code: 1 account and 13 state places make 14, with the
  // account in front.
  EXPECT_EQ(own_scan.inside.size(), 14u);
  for (std::size_t i = 29; i < policy->scans.size(); ++i) {
    // std::get throws when the entry is of another kind, so this line also checks that nothing but
    // Besides follows the Own scan.
    const auto& besides = std::get<Besides>(policy->scans[i]);
    EXPECT_EQ(besides.names, std::vector<fs::path>{f.home / ".claude/.credentials.json"});
  }
  EXPECT_TRUE(std::ranges::any_of(policy->scans, [&](const Scan& scan) {
    const auto* b = std::get_if<Besides>(&scan);
    return b && b->place == f.home / ".claude";
  }));
}

TEST(ForRun, SessionHomeIsLaidAndRead) {
  Fixture f;
  SessionPlaces session{engine::Engine::Codex,
                        {f.runner / "session-homes/s/a", f.runner / "session-homes/s/b"},
                        {f.runner / "session-homes/s/a/sessions"}};
  auto policy =
      Policy::for_run(engine::Engine::Codex, f.project, f.places, f.runner_home(), &session);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->hosts.size(), 3u);
  // What the session needs is made first and the engine's own file after it, the same order in
  // which own() gives them.
  ASSERT_EQ(policy->made.size(), 2u);
  EXPECT_EQ(policy->made[0], (Made{Made::Kind::Folder, f.runner / "session-homes/s/a/sessions"}));
  EXPECT_EQ(policy->made[1], (Made{Made::Kind::File, f.home / ".codex/installation_id"}));
  EXPECT_TRUE(holds(policy->readable, f.runner / "session-homes/s/a"));
}

TEST(ForRun, OwnEngineIsStrictAndHasNoState) {
  Fixture f;
  auto policy = Policy::for_run(engine::Engine::Corvane, f.project, f.places, f.runner_home());
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->hosts.empty());
  EXPECT_FALSE(policy->nested);
  EXPECT_EQ(policy->network_mode, 1);
  // own() answers an empty state for this engine, so there is no folder of its own to scan.
  EXPECT_FALSE(std::ranges::any_of(policy->scans,
                                   [](const Scan& s) { return std::holds_alternative<Own>(s); }));
}

TEST(ReadingOnly, LeavesNothingWrittenInsideAndReadsItOnce) {
  Fixture f;
  auto policy = *Policy::for_run(engine::Engine::ClaudeCode, f.project, f.places, f.runner_home());
  // The project moves from the writes to the readable places, while the account file, which lies
  // elsewhere, stays writable.
  auto once = Policy::reading_only(policy, f.project, f.places, f.runner_home());
  EXPECT_FALSE(holds(once.writes, f.project));
  EXPECT_TRUE(holds(once.writes, f.home / ".claude/.credentials.json"));
  // Applied to its own result, the step must not list the folder a second time.
  auto twice = Policy::reading_only(once, f.project, f.places, f.runner_home());
  EXPECT_EQ(std::count(twice.readable.begin(), twice.readable.end(), f.project), 1);
  // A folder inside a place still written is kept from writes as well.
  fs::create_directory(f.project / "images");
  // Starts again from the first policy, where the project is still written. Taking images out of
  // the writes would change nothing, as its parent covers it, so it has to be guarded.
  auto images = Policy::reading_only(policy, f.project / "images", f.places, f.runner_home());
  EXPECT_TRUE(holds(images.writes, f.project));
  EXPECT_TRUE(holds(images.guarded, f.project / "images"));
  EXPECT_TRUE(holds(images.readable, f.project / "images"));
  // A missing folder is held by a readable missing one in any case.
  auto missing = Policy::reading_only(policy, f.project / "Later", f.places, f.runner_home());
  auto again = Policy::reading_only(missing, f.project / "later", f.places, f.runner_home());
  EXPECT_EQ(again.readable.size(), missing.readable.size());
}

TEST(Admitting, AddsTheEndpointHostOnce) {
  Policy policy;
  // Both gateway addresses reduce to gateway.example:8443 once the case is folded and the path
  // dropped, so the second adds nothing. The ftp address yields no host and leaves the list as it
  // was, as does the missing one.
  policy = Policy::admitting(policy, "https://Gateway.example:8443/v1");
  policy = Policy::admitting(policy, "https://gateway.example:8443/");
  policy = Policy::admitting(policy, "ftp://x.example");
  policy = Policy::admitting(policy, std::nullopt);
  EXPECT_EQ(policy.hosts, std::vector<std::string>{"gateway.example:8443"});
}

TEST(ReachingInto, ReadsAndConnectsOnlyWhatIsSafe) {
  Fixture f;
  const auto home = f.runner_home();
  fs::create_directories(f.scratch / "data/folder");
  std::ofstream(f.home / "data.db") << "x";
  std::ofstream(f.scratch / "data/outside.db") << "x";
  std::ofstream(f.runner / "session-homes/file") << "x";
  std::ofstream(f.project / "local.db") << "x";
  // The link lies outside the home but leads to a file in it. That file is accepted under its own
  // name below, while the link to it is refused.
  fs::create_symlink(f.home / "data.db", f.scratch / "data/link.db");
  auto base = *Policy::for_command(f.project, f.places, home);

  // A leading ~ stands for the home, so the first entry turns up in readable as data.db in the
  // fixture's home.
  const std::string good[] = {"~/data.db", (f.scratch / "data/outside.db").string()};
  auto widened = Policy::reaching_into(base, good, {}, f.places, home);
  ASSERT_TRUE(widened) << widened.error().message();
  EXPECT_TRUE(widened->common_environment);
  // The change is made on the returned policy; the one passed in stays as it was, so base can
  // serve for each case below.
  EXPECT_FALSE(base.common_environment);
  EXPECT_TRUE(holds(widened->readable, f.home / "data.db"));

  // A read must name an existing plain file by an absolute or ~ path. Refused here are folders, a
  // missing file, a file among the runner's session homes, one in the folder the box already
  // writes, a link, a relative name and a path that climbs with two dots.
  for (const auto& bad :
       {(f.scratch / "data/folder").string(), (f.scratch / "data/missing").string(),
        (f.runner / "session-homes").string(), (f.runner / "session-homes/file").string(),
        (f.project / "local.db").string(), (f.scratch / "data/link.db").string(),
        std::string("relative.db"), std::string("~/../x")}) {
    const std::string reads[] = {bad};
    auto refused = Policy::reaching_into(base, reads, {}, f.places, home);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), PolicyError::Kind::BadRead) << bad;
    EXPECT_NE(refused.error().message().find(" and " + bad +
                                             " is not one: name the server's "
                                             "data file in its reads"),
              std::string::npos);
  }

  Listening socket(f.scratch / "data/server.sock");
  const std::string connects[] = {(f.scratch / "data/server.sock").string()};
  auto connected = Policy::reaching_into(base, {}, connects, f.places, home);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->sockets, std::vector<fs::path>{f.scratch / "data/server.sock"});

  // The same file was accepted as a read above; as a connect it is refused, because it is not a
  // socket.
  const std::string not_socket[] = {(f.scratch / "data/outside.db").string()};
  auto plain_file = Policy::reaching_into(base, {}, not_socket, f.places, home);
  ASSERT_FALSE(plain_file);
  EXPECT_EQ(plain_file.error().kind(), PolicyError::Kind::BadConnect);

  Listening agent(f.scratch / "agent.sock");
  // The pointer from getenv may no longer hold once setenv runs, so the value is copied.
  // Afterwards the pointer serves only to tell whether the variable was set at all.
  const char* before = std::getenv("SSH_AUTH_SOCK");
  std::string kept = before ? before : "";
  ::setenv("SSH_AUTH_SOCK", (f.scratch / "agent.sock").c_str(), 1);
  // This socket is made just like server.sock, which was accepted; what makes it a known one is
  // that SSH_AUTH_SOCK names it during the call.
  const std::string to_agent[] = {(f.scratch / "agent.sock").string()};
  auto known = Policy::reaching_into(base, {}, to_agent, f.places, home);
  // The variable is put back before the assertion, since a failed ASSERT returns at once and would
  // leave the changed value to later tests in the process.
  if (before)
    ::setenv("SSH_AUTH_SOCK", kept.c_str(), 1);
  else
    ::unsetenv("SSH_AUTH_SOCK");
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().message(),
            (f.scratch / "agent.sock").string() +
                " is one of the known sockets of the user's session bus, systemd, a container "
                "engine, the gpg agent, the keyring or the ssh agent the runner's SSH_AUTH_SOCK "
                "names, any of which acts as the user outside the box, so no boxed server may "
                "connect to it");
}

TEST(ForCorvane, RequestedBoundsAndSealing) {
  Fixture f;
  const auto home = f.runner_home();
  fs::create_directories(f.scratch / "more");
  // The fields go by position: the folder, further folders to write, hosts, places kept from
  // writes, places hidden, then resident as true and sealed as false.
  Asked asked{f.project, {f.scratch / "more"}, {"Example.COM"}, {"/etc/./hosts"}, {"/opt"}, true,
              false};
  auto policy = Policy::for_corvane(asked, f.places, home);
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(policy->network_mode, 1);
  EXPECT_TRUE(policy->resident);
  EXPECT_EQ(policy->hosts, std::vector<std::string>{"example.com"});
  EXPECT_TRUE(holds(policy->writes, f.scratch / "more"));
  // A further folder gets its own control files guarded, just as the main folder does.
  EXPECT_TRUE(holds(policy->guarded, f.scratch / "more/.git"));
  // A single dot in a path is dropped, so /etc/./hosts is kept as /etc/hosts, while two dots are
  // refused in the rows below.
  EXPECT_TRUE(holds(policy->guarded, fs::path("/etc/hosts")));
  EXPECT_TRUE(holds(policy->unreadable, fs::path("/opt")));
  EXPECT_EQ(policy->power_roots(), (std::vector<fs::path>{f.project, f.scratch / "more"}));

  asked.sealed = true;
  EXPECT_EQ(Policy::for_corvane(asked, f.places, home)->network_mode, 2);

  struct Row {
    Asked asked;
    std::string message;
  };
  // Each row spoils one field and leaves the others acceptable, so the message can only come from
  // the check of that field.
  const Row rows[] = {
      {{f.home, {}, {}, {}, {}, false, false},
       "a boxed command writes only an existing folder outside the home's own and the runner's "
       "places, and " +
           f.home.string() + " is none"},
      {{f.project, {f.home / ".ssh"}, {}, {}, {}, false, false},
       "a boxed command writes only an existing folder outside the home's own and the runner's "
       "places, and " +
           (f.home / ".ssh").string() + " is none"},
      {{f.project, {}, {"localhost"}, {}, {}, false, false},
       "a boxed command reaches only a public host name, and localhost is none"},
      {{f.project, {}, {}, {"relative"}, {}, false, false},
       "a boxed command is kept from or hidden only a plain absolute path, and relative is none"},
      {{f.project, {}, {}, {}, {"/a/../b"}, false, false},
       "a boxed command is kept from or hidden only a plain absolute path, and /a/../b is none"},
  };
  for (const auto& row : rows) {
    auto refused = Policy::for_corvane(row.asked, f.places, home);
    ASSERT_FALSE(refused) << row.message;
    EXPECT_EQ(refused.error().message(), row.message);
  }
}

TEST(Reads, TheDeepestRuleWinsAndReadableOnATie) {
  Fixture f;
  // Only this chain is made on disk. The other paths asked about, tie among them, are not, so the
  // rules answer for places that do not exist too.
  fs::create_directories(f.scratch / "hidden/shown/hidden-again");
  Policy policy;
  policy.unreadable = {f.scratch / "hidden", f.scratch / "hidden/shown/hidden-again",
                       f.scratch / "tie"};
  policy.readable = {f.scratch / "hidden/shown", f.scratch / "tie"};
  // No rule covers other, so it reads. Two cover hidden/shown/x, and the deeper one, hidden/shown,
  // lets it read; one level further down, hidden-again is deeper still and hides its x.
  EXPECT_TRUE(policy.reads(f.scratch / "other"));
  EXPECT_FALSE(policy.reads(f.scratch / "hidden/x"));
  EXPECT_TRUE(policy.reads(f.scratch / "hidden/shown/x"));
  EXPECT_FALSE(policy.reads(f.scratch / "hidden/shown/hidden-again/x"));
  EXPECT_TRUE(policy.reads(f.scratch / "tie"));
}

} // namespace
} // namespace corvane::sandbox::policy
