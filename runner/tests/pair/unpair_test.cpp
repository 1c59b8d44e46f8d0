// Unpairing in process: what forgetting the runner's state removes and leaves, a home that is
// the user's own folder, the lock step against a runner that is busy or will not let go, and
// the report's text.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "local/local.hpp"
#include "memory/sync.hpp"
#include "pair/unpair.hpp"
#include "scratch.hpp"

namespace corvane::pair {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Missing parent folders are made first, and an existing file is emptied before the text goes in,
// so calling it again on a path replaces the content. The default text keeps the file from being
// empty.
void write(const fs::path& path, const char* text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Looks at the entry itself and does not follow a link, so a link whose target is gone still
// counts as present. Following it would make a leftover dangling link look removed.
bool there(const fs::path& path) {
  return fs::exists(fs::symlink_status(path));
}

// True only when chattr exits with 0, which needs a file system and a user that can set the flag.
// While the flag is on, even root cannot delete or rewrite the entry, so a test has to take it off
// again before the scratch tree can be cleared.
bool immutable(const fs::path& path, bool on) {
  auto line = std::string("chattr ") + (on ? "+i " : "-i ") + path.string() + " 2>/dev/null";
  return std::system(line.c_str()) == 0;
}

// Gives each test its own tree with three siblings: `run` for the runtime folder, `user` for the
// user's own folder and `home` for the runner's state. Keeping `home` beside `user`, not above it,
// is what lets forgetting treat it as the runner's alone and remove entries from it.
class Unpairing : public ::testing::Test {
protected:
  Unpairing() {
    // Mode 0700 matters: a runtime folder open to others is refused, and the code would then turn
    // to a folder outside the scratch tree that other runs share.
    fs::create_directories(scratch_ / "run");
    ::chmod((scratch_ / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (scratch_ / "run").c_str(), 1);
    fs::create_directories(user());
    // The home sits in an optional because it can only be resolved here in the body, after the
    // runtime folder and the variable are in place.
    home_.emplace(*home::Home::resolve(scratch_ / "home"));
    EXPECT_TRUE(home_->ensure());
    // Each path set here lies under the scratch user's folder, so unpairing looks there for what
    // was added and not in the real home of whoever runs the tests.
    places_.home = user();
    places_.claude = user() / ".claude";
    places_.codex = user() / ".codex";
    places_.agents = user() / ".agents";
    places_.config = user() / ".config";
  }
  [[nodiscard]] fs::path user() const { return scratch_ / "user"; }
  [[nodiscard]] const fs::path& path() const { return home_->path(); }

  // Every working and account-state entry of the layout, with something in each folder.
  void full_layout() {
    for (const auto& entry : home_->layout()) {
      if (entry.fate != home::Fate::Working && entry.fate != home::Fate::AccountState)
        continue;
      // A name without a dot is taken to be a folder, with `image-origin` as the one exception. So
      // `checkpoints` becomes checkpoints/inner/file, which a plain single-level delete could not
      // remove, while `harness.json` becomes a one-byte file.
      const auto name = entry.path.filename().string();
      if (name.find('.') == std::string::npos && name != "image-origin")
        write(entry.path / "inner" / "file");
      else
        write(entry.path);
    }
    // Whatever the loop laid at `bin` has to go first, since a link cannot be made over an
    // existing entry. The link then leads into the user's folder, so a removal that followed it
    // would delete the user's tool.
    fs::remove_all(path() / "bin");
    write(user() / "tools" / "tool");
    fs::create_directory_symlink(user() / "tools", path() / "bin");
    for (const char* kept : {"credential.json", "manifest.json", "command.json", "runner.log"})
      write(path() / kept);
  }

  // Runs the coroutine to its end on the calling thread. `io.run()` must come before `done.get()`,
  // because nothing else drives the coroutine and the future would never become ready. An
  // exception that leaves the coroutine is thrown again by `get()`. `wait` is how long a held lock
  // is given to come free.
  std::expected<Unpaired, local::LocalError> unpaired(std::chrono::nanoseconds wait = 1s) {
    asio::io_context io;
    asio::thread_pool pool(2);
    auto done =
        asio::co_spawn(io, unpair(*home_, places_, pool.get_executor(), wait), asio::use_future);
    io.run();
    pool.join();
    return done.get();
  }

  // Declared first, so it is destroyed last, after the home that lies inside it.
  testing::Scratch scratch_;
  std::optional<home::Home> home_;
  places::Places places_;
};

// Nothing stands in the way here, so both result lists must be empty: `remains` for entries left
// for a stated reason, `removal.failed` for entries that resisted.
TEST_F(Unpairing, ForgettingRemovesWorkingAndAccountStateAndKeepsTheRest) {
  full_layout();
  Removal removal;
  auto remains = forget_runner_state(*home_, user(), removal);
  EXPECT_TRUE(remains.empty());
  EXPECT_TRUE(removal.failed.empty());
  // The check walks the layout itself instead of a list of names, so an entry added to the layout
  // later with either fate is covered without a change here.
  for (const auto& entry : home_->layout()) {
    SCOPED_TRACE(entry.path.string());
    const bool forgotten =
        entry.fate == home::Fate::Working || entry.fate == home::Fate::AccountState;
    if (forgotten) {
      EXPECT_FALSE(there(entry.path));
    }
  }
  for (const char* kept : {"credential.json", "manifest.json", "command.json", "runner.log"})
    EXPECT_TRUE(there(path() / kept)) << kept;
  // The link named `bin` went by itself; the folder it led to is the user's.
  EXPECT_TRUE(there(user() / "tools" / "tool"));
}

// The same obstacle ends in two different places by the entry's fate: the account file comes back
// as a remain with the reason Root, and the working folder goes into `removal.failed` with the
// system's error.
TEST_F(Unpairing, ARootHeldAccountFileRemainsAndAResistingWorkingFolderFails) {
  full_layout();
  // The flag goes on a file two levels down, yet the failure expected below names the layout entry
  // `boxes`, which is the path a user can act on.
  const fs::path stuck = path() / "boxes" / "inner" / "file";
  if (!immutable(path() / "grants.json", true))
    GTEST_SKIP() << "this file system or user cannot set the immutable flag";
  ASSERT_TRUE(immutable(stuck, true));
  Removal removal;
  // Both flags come off straight after this call and before the checks, because a failing ASSERT
  // returns at once and would leave files that the scratch folder cannot delete.
  auto remains = forget_runner_state(*home_, user(), removal);
  (void)immutable(path() / "grants.json", false);
  (void)immutable(stuck, false);
  ASSERT_EQ(remains.size(), 1u);
  EXPECT_EQ(remains[0], (Remain{Remain::Why::Root, path() / "grants.json"}));
  ASSERT_EQ(removal.failed.size(), 1u);
  EXPECT_EQ(removal.failed[0].first.path, path() / "boxes");
  // The text carries the system's own wording and number; EPERM is 1 on Linux.
  EXPECT_EQ(removal.failed[0].second, "Operation not permitted (os error 1)");
  // Every other entry still went.
  EXPECT_FALSE(there(path() / "checkpoints"));
  EXPECT_FALSE(there(path() / "narrowed.json"));
  // Only the two lists are filled in and the other fields keep their defaults, so the checks
  // search for single lines instead of comparing the whole text.
  Unpaired report;
  report.removal = removal;
  report.remains = remains;
  const auto text = report.text();
  EXPECT_NE(text.find("\nCould not remove " + (path() / "boxes").string() +
                      " (Operation not permitted (os error 1)): fix that, then run `corvane "
                      "unpair` again."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nLeft " + (path() / "grants.json").string() + ": it is root's"),
            std::string::npos)
      << text;
}

TEST_F(Unpairing, AHomeThatIsTheUsersOwnFolderOrAboveItKeepsEveryEntry) {
  // The second folder is the parent of the first. In both cases the user's folder is the home or
  // lies inside it, so a name such as `bin` may well be the user's and no entry can be claimed.
  for (const fs::path& at : {user(), scratch_.path()}) {
    SCOPED_TRACE(at.string());
    auto home = *home::Home::resolve(at);
    write(at / "bin" / "tool");
    write(at / "harness.json");
    Removal removal;
    auto remains = forget_runner_state(home, user(), removal);
    EXPECT_TRUE(removal.failed.empty());
    EXPECT_TRUE(there(at / "bin" / "tool"));
    EXPECT_TRUE(there(at / "harness.json"));
    // Listed in layout order, working entries first, only those present.
    std::vector<Remain> expected;
    // Built after the call, which works because nothing was removed: what is present now is what
    // was present then. The comparison is exact, so a missing, extra or reordered entry fails it.
    for (const auto& entry : home.layout())
      if (entry.fate == home::Fate::Working && there(entry.path))
        expected.push_back({Remain::Why::Shared, entry.path});
    EXPECT_EQ(remains, expected);
    Unpaired report;
    report.remains = remains;
    // The searched text runs from the heading straight into the harness.json line, so that file
    // must also be the first entry listed.
    EXPECT_NE(report.text().find(at.string() +
                                 " is not a folder Corvane keeps to itself, so "
                                 "nothing in it is removed:\n  not removed: " +
                                 (at / "harness.json").string()),
              std::string::npos)
        << report.text();
  }
  // The root folder is above every user's folder, and its `bin` entry is the machine's real /bin.
  // It has to be reported as remaining and still be there afterwards.
  auto root = *home::Home::resolve(fs::path("/"));
  Removal removal;
  auto remains = forget_runner_state(root, user(), removal);
  EXPECT_FALSE(remains.empty());
  EXPECT_TRUE(there("/bin"));
}

// A runner stand-in: holds the home's lock and answers one grant request with `answer`.
class Holder {
public:
  // `hold` gives a result around an optional, so the two stars take the lock out of both; the
  // home's lock must be free when a Holder is made. The constructor returns with the socket
  // already listening, so a request made right after it is queued even if the thread has not
  // reached accept.
  Holder(const home::Home& home, std::string answer) : held_(std::move(**local::hold(home))) {
    const fs::path socket = home.path() / "grant.sock";
    // bind fails on a path that already exists, and `full_layout` may have put an ordinary file
    // there.
    fs::remove(socket);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // `sun_path` is a short fixed array, about a hundred bytes. snprintf ends the text within it
    // and cuts a longer path, so the scratch path has to be short enough to fit.
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s", socket.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("cannot serve the grant socket");
    ::chmod(socket.c_str(), 0600);
    thread_ = std::thread([this, answer = std::move(answer)] {
      // Returns an error when the destructor shuts the socket down, which is how the thread ends
      // in a test where nobody connects.
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        return;
      char buffer[4096];
      std::string got;
      // A stream may deliver one line in several pieces, so it reads on until the newline, or
      // until the other side closes.
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0)
          break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      // Stored before the answer is sent, so once `unpair` has its reply the request is already in
      // place. `asked()` takes no lock and relies on this order.
      asked_ = got;
      std::string line = answer + "\n";
      (void)::write(client, line.data(), line.size());
      ::close(client);
    });
  }
  // The shutdown wakes a thread still blocked in accept. The join must follow, because destroying
  // a thread that is still joinable ends the whole program. The home's lock is let go only after
  // this body, when `held_` is destroyed.
  ~Holder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  [[nodiscard]] std::string asked() const { return asked_; }

private:
  // First member, so the lock is taken before the socket is set up and is the last thing released.
  local::Held held_;
  int fd_ = -1;
  std::thread thread_;
  std::string asked_;
};

// A busy answer ends the unpairing with an error, and the count in the message comes from
// `running` in the answer. The files checked at the end show that stopping the runner comes before
// any removal, the credential included.
TEST_F(Unpairing, ABusyRunnerEndsItBeforeAnythingIsRemoved) {
  full_layout();
  Holder holder(*home_, R"({"outcome":"busy","running":2})");
  auto report = unpaired();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "the Corvane runner is busy with 2 running sessions");
  EXPECT_EQ(holder.asked(), "{\"op\":\"stop\"}\n");
  EXPECT_TRUE(there(path() / "harness.json"));
  EXPECT_TRUE(there(path() / "checkpoints" / "inner" / "file"));
  EXPECT_TRUE(there(path() / "credential.json"));
}

// The answer alone is not believed: the lock has to come free as well. Since the Holder keeps it,
// the whole wait must pass, which the lower bound on the time shows, and the home must still be
// untouched.
TEST_F(Unpairing, ARunnerThatSaysItStopsButKeepsTheLockIsNamedAfterTheWait) {
  full_layout();
  Holder holder(*home_, R"({"outcome":"stopping"})");
  const auto before = std::chrono::steady_clock::now();
  auto report = unpaired(1s);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            "a Corvane runner still answers on " + local::runner_socket(*home_).string() +
                " and did not stop when asked (it said it was stopping): stop it, then try again");
  EXPECT_TRUE(there(path() / "harness.json"));
}

TEST_F(Unpairing, ALockHeldWithNoGrantSocketNamesTheSocketErrorAfterTheWait) {
  full_layout();
  fs::remove(path() / "grant.sock");
  auto held = local::hold(*home_);
  // The outer value says that trying for the lock did not fail, the inner one that the lock was
  // obtained.
  ASSERT_TRUE(held && *held);
  auto report = unpaired(1s);
  ASSERT_FALSE(report);
  const auto text = report.error().message();
  // Only the start of the message is fixed, because the part in brackets is the socket's error
  // text. The check after it makes sure that a runner which never answered is not quoted as saying
  // it was stopping.
  EXPECT_TRUE(text.starts_with("a Corvane runner still answers on " +
                               local::runner_socket(*home_).string() +
                               " and did not stop when asked ("))
      << text;
  EXPECT_EQ(text.find("it said it was stopping"), std::string::npos) << text;
  EXPECT_TRUE(there(path() / "harness.json"));
}

// The home folder exists but holds no credential and nothing was added, so unpairing succeeds with
// a short report instead of failing. That also makes a repeated unpairing harmless.
TEST_F(Unpairing, ACleanHomeReportsNotPairedAndNothingLeft) {
  auto report = unpaired();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_FALSE(report->stopped_first);
  EXPECT_EQ(report->cloud.kind, CloudFate::Kind::NotPaired);
  EXPECT_EQ(report->text(),
            "This machine was not paired.\nNothing Corvane added was still on this machine.");
  // The lock is free again.
  auto again = local::hold(*home_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

// Opened as binary and read byte by byte, so line endings and a missing last newline come back
// exactly as they are on disk.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unpairing, account forgetting (both through `forget_runner_state`) and uninstall (through
// unpairing) take every memory block out of the user's files before the record goes.
TEST_F(Unpairing, EveryPlacedBlockIsLiftedBeforeTheRecordGoes) {
  const fs::path record = path() / "memory-synced.json";
  // Three cases: a file with the user's text before the block, a file that did not exist before
  // it, and a file whose block is changed afterwards.
  const fs::path kept = user() / "p" / "CLAUDE.md";
  const fs::path made = user() / "q" / "AGENTS.md";
  const fs::path edited = user() / "r" / "CLAUDE.md";
  // Carriage returns, no final newline and a two-byte character: lifting the block has to give
  // back these exact bytes, so any tidying of the text would show.
  const std::string text = "# Mine\r\nno final break é";
  auto place_all = [&] {
    write(kept, text.c_str());
    fs::create_directories(made.parent_path());
    write(edited, "own\n");
    memory::sync::Synced synced;
    const auto store = memory::sync::stored_at(record);
    const std::string block = memory::sync::block_of("- Prefers tabs");
    for (const auto& file : {kept, made, edited})
      ASSERT_EQ(synced.place(file, block, store), memory::sync::Kept::Written) << file;
    // The record is stored before the edit below, so it still describes the block as it was
    // placed. That difference is how the changed block is recognised as the user's.
    ASSERT_TRUE(synced.store(record));
    // The user edits one block: it is theirs now and stays.
    std::string changed = read(edited);
    changed.replace(changed.find("tabs"), 4, "spaces");
    std::ofstream(edited, std::ios::binary | std::ios::trunc) << changed;
  };
  auto check = [&](const std::vector<Item>& removed,
                   const std::vector<std::pair<Item, std::string>>& failed) {
    // The first file is back to its own bytes, and the second, which held nothing but the block,
    // is gone altogether. The record goes even though one block stayed, because an edited block is
    // the user's and trying again would not change that.
    EXPECT_EQ(read(kept), text);
    EXPECT_FALSE(there(made));
    EXPECT_NE(read(edited).find("spaces"), std::string::npos);
    EXPECT_FALSE(there(record));
    auto has = [&](const fs::path& file) {
      return std::ranges::find(removed, Item{Item::Kind::Block, file}) != removed.end();
    };
    EXPECT_TRUE(has(kept));
    EXPECT_TRUE(has(made));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, (Item{Item::Kind::Block, edited}));
    EXPECT_EQ(failed[0].second,
              "its text changed after Corvane placed it, so it is left for you to take out");
  };
  {
    SCOPED_TRACE("forgetting the runner's state");
    place_all();
    Removal removal;
    (void)forget_runner_state(*home_, user(), removal);
    check(removal.removed, removal.failed);
  }
  {
    SCOPED_TRACE("unpairing");
    // The file in `r` still holds the edited block from the first round, so its folder is cleared
    // and the second round starts from the same state.
    fs::remove_all(user() / "r");
    place_all();
    auto report = unpaired();
    ASSERT_TRUE(report) << report.error().message();
    check(report->removal.removed, report->removal.failed);
    EXPECT_NE(report->text().find(fmt::format("Corvane's block in {}", kept.string())),
              std::string::npos)
        << report->text();
  }
}

// A block whose rewrite is refused keeps the record naming it, and the report says to run the
// unpairing again; the next one, once the file can be written, lifts it and the record goes.
TEST_F(Unpairing, ABlockThatCouldNotBeLiftedKeepsItsRecordForARetry) {
  const fs::path record = path() / "memory-synced.json";
  // The flag goes on the folder, not the file. It refuses new entries and renames inside, so a
  // rewrite that puts a new file in place of the old one fails. It is set only after the block is
  // placed, since placing writes there too.
  const fs::path folder = user() / "p";
  const fs::path file = folder / "CLAUDE.md";
  write(file, "# Mine\n");
  memory::sync::Synced synced;
  ASSERT_EQ(
      synced.place(file, memory::sync::block_of("- Prefers tabs"), memory::sync::stored_at(record)),
      memory::sync::Kept::Written);
  ASSERT_TRUE(synced.store(record));
  ASSERT_TRUE(immutable(folder, true)) << "the rewrite must be refused for this row";
  auto first = unpaired();
  ASSERT_TRUE(immutable(folder, false));
  // A block that cannot be lifted does not turn the unpairing into an error; the call succeeds and
  // the failure is told in its report.
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->removal.failed.size(), 1u) << first->text();
  EXPECT_EQ(first->removal.failed[0].first, (Item{Item::Kind::Block, file}));
  EXPECT_NE(
      first->text().find(fmt::format("Could not remove Corvane's block in {} (", file.string())),
      std::string::npos)
      << first->text();
  EXPECT_TRUE(there(record));
  EXPECT_EQ(unlifted_blocks(*home_), std::vector<fs::path>{file});

  auto second = unpaired();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->removal.failed.empty()) << second->text();
  // The user's line alone is left, so the failed first attempt did not damage the file.
  EXPECT_EQ(read(file), "# Mine\n");
  EXPECT_FALSE(there(record));
  EXPECT_TRUE(unlifted_blocks(*home_).empty());
}

// The reports are filled in by hand and no unpairing runs. Each text is compared whole, so the
// order of the lines, the indents and the lack of a final newline are all fixed by the table.
TEST(UnpairedText, EachOutcomeHasItsLine) {
  struct Row {
    const char* name;
    Unpaired report;
    std::string text;
  };
  const fs::path manifest = "/h/manifest.json";
  Unpaired stopped;
  stopped.stopped_first = true;
  stopped.credential = {CredentialFate::Kind::Removed, {}};
  // The middle value is the HTTP status, which shows in the text only for a refusal, as with 500
  // below; the last one is the reason quoted in brackets.
  stopped.cloud = {CloudFate::Kind::Revoked, 0, {}};
  stopped.removal.removed.push_back({Item::Kind::File, "/u/.local/bin/corvane"});
  stopped.removal.left.push_back({Item::Kind::Folder, "/u/.agents/skills/x"});
  stopped.removal.refused.push_back("/etc/x");
  stopped.still_enabling = "/u/.claude/settings.json";
  stopped.log = "/h/runner.log";
  Unpaired kept;
  kept.credential = {CredentialFate::Kind::Kept, "the keychain said no"};
  kept.cloud = {CloudFate::Kind::Refused, 500, {}};
  // A failure alone is enough to leave out the closing line that nothing was still on the machine;
  // the rows with an empty removal do end with it.
  kept.removal.failed.push_back({{Item::Kind::File, manifest}, "packaging failed"});
  Unpaired down;
  down.credential = {CredentialFate::Kind::Removed, {}};
  down.cloud = {CloudFate::Kind::Unreachable, 0, "the cloud call failed: refused"};
  Unpaired refused_credential;
  refused_credential.credential = {CredentialFate::Kind::Removed, {}};
  refused_credential.cloud = {CloudFate::Kind::NotAccepted, 0, {}};
  Unpaired unreadable;
  unreadable.cloud = {CloudFate::Kind::Unreadable, 0, "bad json"};
  const Row rows[] = {
      {"stopped and revoked", stopped,
       "The running Corvane runner was stopped first.\n"
       "Unpaired: the credential is removed from this machine.\n"
       "The Corvane cloud revoked this machine.\n"
       "Removed what Corvane added:\n"
       "  removed: /u/.local/bin/corvane\n"
       "Kept, so delete them yourself if you no longer want them:\n"
       "  kept: /u/.agents/skills/x (holds files Corvane did not write) (it holds files Corvane "
       "did not write)\n"
       "Left untouched: /etc/x (the manifest names it, but it is not a place Corvane writes).\n"
       "Kept: /u/.claude/settings.json still enables `corvane@corvane`, a line Corvane did not "
       "write there; Claude Code reports the plugin missing until you remove that line.\n"
       "The runner's log stays at /h/runner.log for you to read or delete."},
      {"kept and refused", kept,
       "The credential is kept on this machine (the keychain said no): run `corvane unpair` "
       "again once it can be read, or revoke this machine in Settings › Machines.\n"
       "The Corvane cloud refused the unpairing (HTTP 500): revoke this machine in Settings › "
       "Machines.\n"
       "Could not remove /h/manifest.json (packaging failed): fix that, then run `corvane "
       "unpair` again."},
      {"unreachable", down,
       "Unpaired: the credential is removed from this machine.\n"
       "The Corvane cloud could not be reached (the cloud call failed: refused): revoke this "
       "machine in Settings › Machines.\n"
       "Nothing Corvane added was still on this machine."},
      {"not accepted", refused_credential,
       "Unpaired: the credential is removed from this machine.\n"
       "The Corvane cloud no longer accepts this machine's credential: if the machine is still "
       "listed, revoke it in Settings › Machines.\n"
       "Nothing Corvane added was still on this machine."},
      {"unreadable", unreadable,
       "This machine was not paired.\n"
       "The Corvane cloud was not told, because the credential could not be read (bad json): "
       "revoke this machine in Settings › Machines.\n"
       "Nothing Corvane added was still on this machine."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.report.text(), row.text);
  }
}

} // namespace
} // namespace corvane::pair
