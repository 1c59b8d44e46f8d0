// The stale hooks file, Codex's entry as Codex answers it, the write lock and the full and
// guard passes on a machine without Codex.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "machine_places.hpp"
#include "package/codex.hpp"
#include "package/package.hpp"
#include "package/render/guard.hpp"
#include "package/stale.hpp"
#include "scratch.hpp"
#include "traced.hpp"

namespace corvane::package {
namespace {

namespace fs = std::filesystem;

// value() throws on text that does not parse, so a typing error in a case fails the test instead
// of passing as an empty value.
json::Value parsed(std::string_view text) {
  return json::parse(text).value();
}

// A file that cannot be opened gives empty text, so a search in a missing log simply finds
// nothing.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// hook_program returns the program's path when it recognises the entry and nothing otherwise. An
// accepted shape and a refused one often differ in a single detail, so a failing row points to the
// rule that changed.
TEST(Stale, RecognisesOnlyTheRunnersEntries) {
  // Begins with a space because it is appended straight to the quoted program path.
  std::string tail = " hook before-tool --engine codex";
  struct Case {
    const char* name;
    json::Value entry;
    bool ours;
  };
  // Builds an entry with a valid time-out of 20; rows that test the other keys write out their
  // JSON themselves.
  auto entry = [](std::string command) {
    return json::Value{{"type", "command"}, {"command", std::move(command)}, {"timeout", 20}};
  };
  // The moment is judged by its shape and not against a list: lower-case words joined by single
  // hyphens pass, so made-up is accepted while Before and a--b are not. The program must be an
  // absolute path and the engine codex. An older guard must test and run the same program.
  std::vector<Case> cases = {
      {"unwrapped", entry("'/gone/corvane'" + tail), true},
      {"a quote in the path", entry("'/go'\\''ne/corvane'" + tail), true},
      {"relative", entry("'corvane'" + tail), false},
      {"upper-case moment", entry("'/gone/corvane' hook Before --engine codex"), false},
      {"made-up moment", entry("'/gone/corvane' hook made-up --engine codex"), true},
      {"two hyphens", entry("'/gone/corvane' hook a--b --engine codex"), false},
      {"claude code", entry("'/gone/corvane' hook prompt --engine claude-code --home '/h'"), false},
      {"with home", entry("'/gone/corvane' hook prompt --engine codex --home '/h'"), true},
      {"older guard",
       entry("[ -x '/gone/corvane' ] || exec /bin/sh -c 'printf \"%s\\n\" \"$0\" >&2; exit 2' "
             "'gone'; exec '/gone/corvane'" +
             tail),
       true},
      {"older guard of another program",
       entry("[ -x '/other/corvane' ] || exec /bin/sh -c 'printf \"%s\\n\" \"$0\" >&2; exit 2' "
             "'gone'; exec '/gone/corvane'" +
             tail),
       false},
      {"closed guard",
       entry(render::guard::hook_command("/gone/corvane", "hint", moment::Moment::Prompt,
                                         "--engine codex")),
       true},
      {"a changed script", entry(std::string("exec /bin/sh -c 'x' 'a' 'b' '/gone/corvane'") + tail),
       false},
      {"onFailure",
       json::Value{
           {"type", "command"}, {"command", "'/gone/corvane'" + tail}, {"onFailure", "block"}},
       false},
      {"a fractional time-out",
       json::Value{{"type", "command"}, {"command", "'/gone/corvane'" + tail}, {"timeout", 20.5}},
       false},
      {"a negative time-out",
       json::Value{{"type", "command"}, {"command", "'/gone/corvane'" + tail}, {"timeout", -1}},
       false},
      {"no time-out", json::Value{{"type", "command"}, {"command", "'/gone/corvane'" + tail}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = stale::hook_program(c.entry);
    EXPECT_EQ(program.has_value(), c.ours);
  }
  // The shell quoting is undone: '/go'\''ne/corvane' is a quoted part, an escaped quote and
  // another quoted part, which together read /go'ne/corvane.
  EXPECT_EQ(stale::hook_program(entry("'/go'\\''ne/corvane'" + tail)), "/go'ne/corvane");
}

TEST(Stale, SetsAsideAFileWhoseProgramIsGone) {
  testing::Scratch scratch;
  places::Places places;
  places.codex = scratch / "codex";
  fs::create_directories(places.codex);
  fs::path program = scratch / "bin/corvane";
  // The hooks text is rendered before the program exists on disk; only its path is needed.
  auto hooks = render::guard::codex_hooks_json(program, places);
  ASSERT_TRUE(hooks);
  fs::path file = places.codex / "hooks.json";
  std::string text = render::guard::hooks_file(*hooks);
  std::ofstream(file) << text;

  fs::create_directories(program.parent_path());
  std::ofstream(program) << "x";
  // The outer result tells whether the check failed, and the inner optional holds the copy's path
  // if one was made. While the program exists the file is still in use, so the inner one is empty.
  auto present = stale::set_aside(file);
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);

  // Removing the program is the only change, and it turns the same file into a stale one.
  fs::remove(program);
  auto kept = stale::set_aside(file);
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE((*kept)->filename().native().starts_with("hooks.json.stale-corvane-"));
  EXPECT_EQ(read(**kept), text);

  // The program is still gone, but the file now has a key the runner did not write, so it is
  // treated as somebody else's and no copy is made.
  auto other = parsed(text);
  other["version"] = 1;
  std::ofstream(file) << json::compact(other);
  auto extra = stale::set_aside(file);
  ASSERT_TRUE(extra);
  EXPECT_FALSE(*extra);
}

// A stale hooks file of this machine's runner, whose program is gone, in a folder of its own.
fs::path stale_hooks(const fs::path& folder) {
  places::Places places;
  places.codex = folder;
  fs::create_directories(folder);
  // Nothing creates gone/corvane, which is what makes the file stale. Its mode is then set to
  // 0640, so that a copy made with common defaults such as 0644 or 0600 would be noticed.
  auto hooks = render::guard::codex_hooks_json(folder / "gone/corvane", places);
  EXPECT_TRUE(hooks);
  std::ofstream(folder / "hooks.json") << render::guard::hooks_file(*hooks);
  ::chmod((folder / "hooks.json").c_str(), 0640);
  return folder / "hooks.json";
}

// Run under strace by the next test: one copy kept.
TEST(Stale, OneCopyForTheTracer) {
  const char* folder = std::getenv("CORVANE_TRACED_FOLDER");
  // In an ordinary run the variable is not set and the test is skipped; the next test sets it for
  // the traced run.
  if (!folder)
    GTEST_SKIP() << "run by the sync-order test";
  auto kept = stale::set_aside(stale_hooks(folder));
  ASSERT_TRUE(kept && *kept);
}

TEST(Stale, TheKeptCopyHasTheFilesModeAndTakesItsNameOnlyWhole) {
  testing::Scratch scratch;
  const fs::path file = stale_hooks(scratch / "codex");
  // A fixed umask makes the result independent of the shell that runs the tests. It is restored
  // before the first assertion, because a failed ASSERT leaves the function at once and the
  // changed umask would reach later tests.
  const mode_t umask = ::umask(022);
  auto kept = stale::set_aside(file);
  ::umask(umask);
  ASSERT_TRUE(kept && *kept);
  // Setting aside makes a copy: the original is still there with the same text.
  EXPECT_EQ(read(**kept), read(file));
  struct stat st {};
  ASSERT_EQ(::stat((*kept)->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<fs::path> beside;
  for (const auto& entry : fs::directory_iterator(scratch / "codex"))
    if (entry.is_regular_file())
      beside.push_back(entry.path());
  // Directory order is unspecified, so the names are sorted. hooks.json comes first because it is
  // a prefix of the copy's name. Exactly two files also means that no temporary one was left.
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<fs::path>{file, **kept}));

  // The copy's name is never made to be written into: it names the copy once its data is on
  // the device, and the folder follows.
  ASSERT_EQ(std::system("strace -V >/dev/null 2>&1"), 0) << "strace is not installed";
  // The traced run gets a folder of its own, apart from the copy made above, so the system calls
  // in the trace belong to a first copy in a new folder.
  const fs::path traced = scratch / "traced";
  const testing::Trace trace{
      testing::traced_row("Stale.OneCopyForTheTracer",
                          "open,openat,creat,fdatasync,fsync,link,linkat,rename,renameat,renameat2",
                          "CORVANE_TRACED_FOLDER", traced, scratch / "trace")};
  ASSERT_FALSE(trace.text.empty()) << "the traced run failed";
  const std::string& text = trace.text;
  // The order is checked by position in the trace: the data flush first, then the link that gives
  // the copy its name, then the flush after it. Later searches start from the earlier find, so a
  // call in the wrong place does not count.
  const auto data = trace.at("fdatasync(");
  // The flush must concern the temporary file, whose name starts with hooks.corvane-, and not the
  // final name.
  EXPECT_NE(text.substr(data, 300).find("/hooks.corvane-"), std::string::npos) << text;
  const auto named = trace.at("link", data);
  // The first mention of the final name in the whole trace must be the one at or after the link,
  // so no earlier open or create can have used it.
  EXPECT_EQ(text.find(".stale-corvane-"), text.find(".stale-corvane-", named)) << text;
  (void)trace.at("fsync(", named);
}

// The command and its arguments may sit under transport or at the top level. Their order and
// number must match, but a value that is not a string is passed over, so the row with a 1 among
// the arguments still matches.
TEST(CodexEntry, RecognisesItsEntryInCodexsAnswer) {
  codex::McpEntry ours{"/p/corvane", {"mcp", "--engine", "codex", "--home", "/h"}};
  struct Case {
    const char* name;
    const char* answer;
    bool matches;
  };
  const Case cases[] = {
      {"transport",
       R"({"name":"corvane","transport":{"command":"/p/corvane","args":["mcp","--engine","codex","--home","/h"]}})",
       true},
      {"top level", R"({"command":"/p/corvane","args":["mcp","--engine","codex","--home","/h"]})",
       true},
      {"another order",
       R"({"transport":{"command":"/p/corvane","args":["--engine","mcp","codex","--home","/h"]}})",
       false},
      {"one fewer",
       R"({"transport":{"command":"/p/corvane","args":["mcp","--engine","codex","--home"]}})",
       false},
      {"a number among them",
       R"({"transport":{"command":"/p/corvane","args":["mcp",1,"--engine","codex","--home","/h"]}})",
       true},
      {"another program", R"({"transport":{"command":"/q/corvane","args":[]}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codex::is_entry(parsed(c.answer), ours), c.matches);
  }
  // Without a Codex program there is nobody to ask: adding is skipped, and removing reports the
  // entry as kept.
  EXPECT_EQ(codex::ensure_codex_mcp(std::nullopt, "/p/corvane", *home::Home::resolve("/h")),
            codex::CodexMcp::Skipped);
  EXPECT_EQ(codex::remove_our_mcp(std::nullopt, ours), codex::McpRemoval::Kept);
}

// open runs a job under the lock and returns its value, or nothing once the lock has been stopped.
TEST(Writes, StopsAfterTheRunningJobAndStaysUsable) {
  Writes writes;
  EXPECT_EQ(writes.open([] { return 1; }), 1);
  // A job that throws leaves the lock usable and the flag as it was.
  EXPECT_THROW(writes.open([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(writes.open([] { return 2; }), 2);
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  std::thread job([&] {
    (void)writes.open([&] {
      // Set from inside the job, so the main thread can be sure that the lock is held when it
      // calls stop. The sleep keeps the job running long enough for stop to have something to wait
      // for.
      running = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
      return 0;
    });
  });
  while (!running)
    std::this_thread::yield();
  writes.stop();
  // Checked before the join: it is stop itself that must have waited for the job, and the join
  // would hide it if it had not.
  EXPECT_TRUE(finished);
  job.join();
  // The job is not run at all after stop, so there is no 3 to return.
  EXPECT_EQ(writes.open([] { return 3; }), std::nullopt);
}

class Pass : public ::testing::Test {
protected:
  // The machine has no Codex, since machine_places points its program at a path that does not
  // exist. A test that needs one puts its own script there.
  void SetUp() override {
    places = machine_places(scratch.path());
    program = *places.own_program;
  }
  [[nodiscard]] home::Home home() const { return *home::Home::resolve(scratch / "rh"); }

  testing::Scratch scratch;
  places::Places places;
  fs::path program;
};

TEST_F(Pass, ASecondPassWritesNothingAndAStoppedLockWritesNothing) {
  Writes writes;
  // Even an empty harness gives five written files: these are the guard files, which do not depend
  // on any resource.
  auto first = install_this_machine(writes, home(), places, harness::Harness(), {});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->written.size(), 5u);
  EXPECT_EQ(first->codex, codex::CodexMcp::Skipped);
  auto second = install_this_machine(writes, home(), places, harness::Harness(), {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text(), "0 written, 5 unchanged, 0 pruned, 0 left alone, codex mcp skipped "
                            "(codex not installed)");

  // claude_hooks_reach returns nothing when the hooks lead to the given program, and otherwise a
  // sentence saying what is in the way. The first pass must have put this path in place, for the
  // fixture did not.
  fs::path link = places.home / ".local/bin/corvane";
  EXPECT_EQ(claude_hooks_reach(home(), link), std::nullopt);
  EXPECT_EQ(claude_hooks_reach(home(), scratch / "other/corvane"),
            (scratch / "other/corvane").native() + " is missing");

  // An edited guard file is written again.
  fs::path hooks = render::guard::claude_hooks_path(home());
  // One added space is enough to change the file's digest, and the report must then name this file
  // and no other.
  std::ofstream(hooks, std::ios::app) << " ";
  auto third = install_this_machine(writes, home(), places, harness::Harness(), {});
  ASSERT_TRUE(third);
  EXPECT_EQ(third->written, std::vector<fs::path>{hooks});

  // The hooks file is now valid JSON without a single hook, and after that one with a hook for
  // another program; the two must give different reasons.
  std::ofstream(hooks) << R"({"hooks":{}})";
  EXPECT_EQ(claude_hooks_reach(home(), link), hooks.native() + " names no hook");
  std::ofstream(hooks) << R"({"hooks":{"Stop":[{"hooks":[{"command":"/bin/true"}]}]}})";
  EXPECT_EQ(claude_hooks_reach(home(), link), "a hook runs `/bin/true`");

  writes.stop();
  // Gives both passes something to repair. The text is still "changed" at the end, which shows
  // that neither wrote after the stop.
  std::ofstream(hooks) << "changed";
  auto stopped = install_this_machine(writes, home(), places, harness::Harness(), {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "this runner is stopping, so it writes nothing more");
  auto guard = guard_this_machine(writes, home(), places, engine::Engine::ClaudeCode, {});
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().kind(), PackageError::Kind::Stopping);
  EXPECT_EQ(read(hooks), "changed");
}

TEST_F(Pass, AStaleCodexHooksFileIsSetAsideAndAUsersOneLeftAlone) {
  // A Codex that fails every command: its entry cannot be added.
  fs::path codex = scratch / "bin/codex";
  fs::create_directories(codex.parent_path());
  // The script exists and can be run, so Codex counts as installed, but its exit status of 1 makes
  // adding the entry fail. The pass as a whole still succeeds and reports the failure in codex.
  std::ofstream(codex) << "#!/bin/sh\nexit 1\n";
  ::chmod(codex.c_str(), 0755);
  places.programs[engine::Engine::Codex] = codex;
  fs::create_directories(places.codex);
  fs::path hooks = places.codex / "hooks.json";
  auto old = render::guard::codex_hooks_json(scratch / "gone/corvane", places);
  ASSERT_TRUE(old);
  std::string stale_text = render::guard::hooks_file(*old);
  std::ofstream(hooks) << stale_text;

  Writes writes;
  auto report = install_this_machine(writes, home(), places, harness::Harness(), {});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->codex, codex::CodexMcp::Failed);
  // The old file is replaced in the same pass that kept a copy of it, so the path appears among
  // the written ones.
  EXPECT_NE(std::find(report->written.begin(), report->written.end(), hooks),
            report->written.end());
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(places.codex))
    if (entry.path().filename().native().starts_with("hooks.json.stale-corvane-"))
      kept.push_back(entry.path());
  // One copy with the old text means the stale file was saved before the new one took its place.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept[0]), stale_text);
  EXPECT_NE(read(scratch / "rh/runner.log").find("was left by an earlier Corvane"),
            std::string::npos);
  // A failed entry is still recorded, so uninstall asks Codex about it.
  auto manifest = manifest::Manifest::load(home());
  ASSERT_TRUE(manifest && manifest->codex_mcp);

  // Packaging's record of the file makes a later one at its place a changed guard file, which
  // packaging writes again: the hooks Corvane wrote are kept as it wrote them.
  fs::remove(hooks);
  std::ofstream(hooks) << R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"mine"}]}]}})";
  auto mine = install_this_machine(writes, home(), places, harness::Harness(), {});
  ASSERT_TRUE(mine);
  EXPECT_NE(std::find(mine->written.begin(), mine->written.end(), hooks), mine->written.end());
}

TEST_F(Pass, AFailedPassWhoseRecordCannotBeStoredSaysSo) {
  // A folder in place of a write's temporary file fails that write; here the Claude Code hooks
  // file, which comes after the hold list, and the manifest.
  auto blocked = [](const fs::path& target) {
    // The folder inside makes the blocking folder non-empty, so a plain remove of the temporary
    // name cannot clear the way.
    fs::create_directories(home::temporary_of(target) / "inside");
  };
  using Run = std::function<std::expected<void, PackageError>(Writes&, const home::Home&)>;
  // The two passes return different values on success, so each is wrapped to give nothing or the
  // error, and one loop can check both.
  const std::pair<const char*, Run> passes[] = {
      {"the full pass",
       [&](Writes& writes, const home::Home& h) -> std::expected<void, PackageError> {
         auto report = install_this_machine(writes, h, places, harness::Harness(), {});
         if (!report)
           return std::unexpected(std::move(report.error()));
         return {};
       }},
      {"the guard pass",
       [&](Writes& writes, const home::Home& h) -> std::expected<void, PackageError> {
         auto program = guard_this_machine(writes, h, places, engine::Engine::ClaudeCode, {});
         if (!program)
           return std::unexpected(std::move(program.error()));
         return {};
       }},
  };
  int n = 0;
  for (const auto& [name, run] : passes) {
    SCOPED_TRACE(name);
    // Each pass gets its own home, home0 and home1, so that the blocked names and the log of the
    // first do not affect the second.
    const auto h = *home::Home::resolve(scratch / fmt::format("home{}", n++));
    ASSERT_TRUE(h.ensure());
    blocked(render::guard::claude_hooks_path(h));
    blocked(h.path() / "manifest.json");
    Writes writes;
    auto failed = run(writes, h);
    ASSERT_FALSE(failed);
    // The caller gets the error that stopped the pass. That the manifest could not be stored
    // either is told only in the log.
    EXPECT_NE(failed.error().message().find("hooks.json"), std::string::npos)
        << failed.error().message();
    // This file was written before the failure, so there really is something on disk that no
    // manifest lists, as the log line says.
    EXPECT_TRUE(fs::exists(h.path() / "packages/holds.json"));
    const std::string log = read(h.path() / "runner.log");
    EXPECT_NE(
        log.find(fmt::format("packaging failed ({}), and the files it wrote before are in no "
                             "record, so uninstall does not take them back: cannot write {}",
                             failed.error().message(), (h.path() / "manifest.json").string())),
        std::string::npos)
        << log;
  }
}

TEST_F(Pass, TheGuardPassRepairsAndReadsBack) {
  Writes writes;
  // Starts on a machine where nothing has been packaged, so the guard pass alone has to produce
  // the files and their record.
  auto program_used = guard_this_machine(writes, home(), places, engine::Engine::ClaudeCode, {});
  ASSERT_TRUE(program_used) << program_used.error().message();
  // The program reported is the path under .local/bin that the hooks name, not the one in the app
  // folder that the fixture made.
  EXPECT_EQ(program_used->path, places.home / ".local/bin/corvane");
  EXPECT_EQ(claude_hooks_reach(home(), program_used->path), std::nullopt);
  auto manifest = manifest::Manifest::load(home());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->files.size(), 5u);
}

TEST_F(Pass, UninstallWithoutAManifestRemovesNothing) {
  auto removal = uninstall_this_machine(home(), places);
  ASSERT_TRUE(removal) << removal.error().message();
  // With no manifest there is no record of anything written, so uninstall succeeds with an empty
  // removal.
  EXPECT_EQ(*removal, manifest::Removal{});
  fs::create_directories(scratch / "rh");
  // A manifest that cannot be parsed does not fail the call: it is listed under failed with its
  // own path, and the outer result is still a success.
  std::ofstream(scratch / "rh/manifest.json") << "{";
  auto unreadable = uninstall_this_machine(home(), places);
  ASSERT_TRUE(unreadable);
  ASSERT_EQ(unreadable->failed.size(), 1u);
  EXPECT_EQ(unreadable->failed[0].first.path, scratch / "rh/manifest.json");
}

} // namespace
} // namespace corvane::package
