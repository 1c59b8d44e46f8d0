// `corvane box` as a user runs it: exit statuses, signals, handed variables and printed settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "process/command.hpp"
#include "process_scan.hpp"
#include "sandbox/srt.hpp"
#include "scratch.hpp"
#include "wanting.hpp"
#include "json/json.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Runs the built command as a child process, with its home and its written folder in one scratch
// folder. The helpers look at what it left: files, records and processes.
class BoxCommand : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists(CORVANE_SRT))
      CORVANE_WANTING() << "no pinned sandbox runtime";
    fs::create_directories(folder);
  }
  // Only builds the command; the caller sets the pipes and more variables and then starts it.
  // Options go before the "--" and the boxed program's words after it, so a word that starts with
  // a dash isn't read as an option.
  process::Command boxed(std::vector<std::string> words, std::vector<std::string> options = {}) {
    process::Command command(CORVANE_BIN);
    command.args(
        {"--home", home.string(), "box", "--sandbox", CORVANE_SRT, "--folder", folder.string()});
    command.args(options);
    command.arg("--");
    command.args(words);
    command.current_dir(folder);
    // A name that isn't set in the test's own environment is left out and not passed as empty.
    for (const char* name : {"PATH", "HOME", "EDITOR"})
      if (const char* value = std::getenv(name))
        command.env(name, value);
    return command;
  }
  // The names come in no fixed order, so callers compare a single name or count. A missing folder
  // gives an empty list.
  std::vector<std::string> left_in(const fs::path& path) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(path, error))
      out.push_back(entry.path().filename().string());
    return out;
  }
  // The processes whose command line names this test's scratch folder: a box's, left running.
  std::vector<std::string> running_here() const {
    return testing::running_with(scratch.path().string());
  }
  // True once a record names the leader of a box, the sign that a box was started and not only
  // prepared. Callers poll it, as the command writes the record in its own time.
  bool leader_recorded() {
    for (const auto& name : left_in(home / "boxes")) {
      // Skips held.lock, which starts with "held" but doesn't end in ".held".
      if (!name.ends_with(".held"))
        continue;
      std::ifstream in(home / "boxes" / name);
      std::string record((std::istreambuf_iterator<char>(in)), {});
      if (record.find("\"boxed\":{") != std::string::npos)
        return true;
    }
    return false;
  }
  // Declared first, because home and folder are built from it.
  testing::Scratch scratch;
  fs::path home = scratch / "home";
  fs::path folder = scratch / "P";
};

TEST_F(BoxCommand, ExitsWithTheProgramsStatus) {
  // A program killed by a signal is reported as 128 plus the signal's number: KILL is 9, which
  // gives 137.
  struct Case {
    std::string script;
    int status;
  } cases[] = {{"exit 3", 3}, {"kill -KILL $$", 137}, {"exit 0", 0}};
  for (const auto& c : cases) {
    auto command = boxed({"sh", "-c", c.script});
    auto done = command.output();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status.code(), c.status) << c.script << ": " << done->err;
  }
  EXPECT_THAT(left_in(home / "boxes"), ::testing::ElementsAre("held.lock"));
}

TEST_F(BoxCommand, AnInterruptedBoxExits130AndLeavesNothing) {
  for (int signal : {SIGINT, SIGTERM}) {
    auto command = boxed({"sleep", "30"});
    command.stdin_from(process::Stdio::null());
    command.stdout_to(process::Stdio::null());
    command.stderr_to(process::Stdio::null());
    auto child = command.spawn();
    ASSERT_TRUE(child);
    // Wait until the box runs: its record names its leader.
    for (int i = 0; i < 1500 && !leader_recorded(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop before polls for at most 1500 times 20 ms, so 30 seconds. A signal sent before the
    // box runs would test only the preparation.
    ASSERT_TRUE(child->kill(signal));
    auto status = child->wait();
    ASSERT_TRUE(status);
    // SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143.
    EXPECT_EQ(status->code(), 128 + signal);
    // Checked without polling: the command may exit only after the folder, the processes and the
    // record are cleared.
    EXPECT_TRUE(left_in(folder).empty()) << ::testing::PrintToString(left_in(folder));
    EXPECT_THAT(running_here(), ::testing::IsEmpty()) << "no process of the box runs on";
    EXPECT_THAT(left_in(home / "boxes"), ::testing::ElementsAre("held.lock"));
    const auto temps = left_in(fs::temp_directory_path());
    // Only this home's: other tests box at the same time.
    const auto prefix = sandbox::temps_of(home);
    EXPECT_EQ(std::count_if(temps.begin(), temps.end(),
                            [&](const std::string& name) { return name.starts_with(prefix); }),
              0);
  }
}

TEST_F(BoxCommand, ItsParentsDeathEndsTheWholeBox) {
  // A file host starts each command under a parent-death KILL; that alone would end this
  // command and leave the runtime and the boxed program running.
  process::Command parent("bash");
  // Bash starts the command in the background with a KILL set for the moment its parent dies, and
  // then waits. The word "parent" becomes bash's $0 and the rest is "$@". The scratch path at the
  // end is the inner shell's $0; it puts the folder into that command line, where running_here can
  // find it.
  parent.args({"-c", "setpriv --pdeathsig KILL -- \"$@\" & wait", "parent", CORVANE_BIN, "--home",
               home.string(), "box", "--sandbox", CORVANE_SRT, "--folder", folder.string(), "--",
               "sh", "-c", "sleep 30", scratch.path().string()});
  parent.current_dir(folder);
  for (const char* name : {"PATH", "HOME"})
    if (const char* value = std::getenv(name))
      parent.env(name, value);
  parent.stdin_from(process::Stdio::null());
  parent.stdout_to(process::Stdio::null());
  parent.stderr_to(process::Stdio::null());
  auto child = parent.spawn();
  ASSERT_TRUE(child);
  for (int i = 0; i < 1500 && !leader_recorded(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Without a running box the kill would prove nothing, so a poll that ran out stops the test
  // here.
  ASSERT_TRUE(leader_recorded());
  ASSERT_TRUE(child->kill(SIGKILL));
  ASSERT_TRUE(child->wait());
  // The wait covers bash alone. The box's processes end in their own time, so they get 250 times
  // 20 ms, 5 seconds, well below the 30 seconds of the sleep.
  for (int i = 0; i < 250 && !running_here().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(running_here(), ::testing::IsEmpty()) << "no process of the box runs on";
}

TEST_F(BoxCommand, HandsTheNamedVariables) {
  // The option A=B gives the box a variable A with the value that B has outside, not the text B.
  // So A becomes from-b, B itself stays unset inside, and EDITOR arrives without being named.
  auto command = boxed({"sh", "-c", "echo A=$A B=${B-unset} EDITOR=$EDITOR"}, {"--env", "A=B"});
  command.env("B", "from-b");
  command.env("EDITOR", "vi");
  auto done = command.output();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out, "A=from-b B=unset EDITOR=vi\n") << done->err;
  auto bad = boxed({"true"}, {"--env", "1A"});
  bad.env("1A", "x");
  auto refused = bad.output();
  ASSERT_TRUE(refused);
  // The refusal comes with status 1 and one exact line, and it leaves nothing in the written
  // folder.
  EXPECT_EQ(refused->status.code(), 1);
  EXPECT_EQ(refused->err, "corvane: cannot prepare the box: `1A` is no variable name a program can "
                          "be given: a name is letters, digits and _, and does not start with a "
                          "digit\n");
  EXPECT_TRUE(left_in(folder).empty());
}

TEST_F(BoxCommand, PrintedSettingsHoldTheBoxUntilInputEnds) {
  auto command = boxed({}, {"--print-settings"});
  command.stdin_from(process::Stdio::piped());
  command.stdout_to(process::Stdio::piped());
  auto child = command.spawn();
  ASSERT_TRUE(child);
  std::string line;
  char c;
  // Read byte by byte up to the newline, because the command keeps running until its input ends
  // and a read to the end of the output would block.
  while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n')
    line += c;
  EXPECT_THAT(line, ::testing::StartsWith("{\"node\":"));
  auto held = left_in(home / "boxes");
  // One record exists while the settings are held, though no program was started.
  EXPECT_EQ(std::count_if(held.begin(), held.end(),
                          [](const std::string& name) { return name.ends_with(".held"); }),
            1);
  // The end of the input is the signal to give the box up: the command exits with 0 and its record
  // goes.
  child->stdin_pipe() = {};
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 0);
  EXPECT_THAT(left_in(home / "boxes"), ::testing::ElementsAre("held.lock"));
}

// The box's settings come from its policy's survey: a protected file already in the written folder
// and one not there yet are both kept from the box, and the box cannot change the one that is.
TEST_F(BoxCommand, TheSurveyKeepsProtectedFilesOfTheWrittenFolderFromTheBox) {
  { std::ofstream(folder / ".envrc") << "export A=1\n"; }
  auto printing = boxed({}, {"--print-settings"});
  // An input that is empty from the start lets the command print its settings and end at once, so
  // output() returns.
  printing.stdin_from(process::Stdio::null());
  auto printed = printing.output();
  ASSERT_TRUE(printed);
  ASSERT_EQ(printed->status.code(), 0) << printed->err;
  auto settings = json::Value::parse(printed->out)["settings"];
  const auto denied = settings["filesystem"]["denyWrite"].dump();
  // The settings name resolved paths, so the folder is made canonical before the search.
  EXPECT_NE(denied.find((fs::canonical(folder) / ".envrc").string()), std::string::npos) << denied;
  // This test never made a .git, so finding it shows that a file not there yet is denied too.
  EXPECT_NE(denied.find(".git"), std::string::npos) << denied;

  auto writing = boxed({"/bin/sh", "-c", "echo more >> .envrc"});
  writing.stdin_from(process::Stdio::null());
  auto wrote = writing.output();
  ASSERT_TRUE(wrote);
  EXPECT_NE(wrote->status.code(), 0);
  // The content is read back as well, since a failed status alone wouldn't prove that the file is
  // unchanged.
  std::ifstream in(folder / ".envrc");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "export A=1\n");
}

TEST_F(BoxCommand, WrittenKeptAndSealedOptionsShapeTheBox) {
  // Lies beside the home and outside the box's folder, so only the --write option makes it
  // writable.
  const fs::path other = home.parent_path() / "other";
  fs::create_directories(other);
  { std::ofstream(folder / "kept.txt") << "kept\n"; }
  auto command =
      boxed({"/bin/sh", "-c", "echo a > \"$1/new.txt\" && (echo b >> kept.txt; true) && echo done",
             "sh", other.string()},
            {"--write", other.string(), "--keep", (folder / "kept.txt").string()});
  command.stdin_from(process::Stdio::null());
  auto done = command.output();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status.code(), 0) << done->err;
  EXPECT_EQ(done->out, "done\n");
  EXPECT_TRUE(fs::exists(other / "new.txt"));
  std::ifstream in(folder / "kept.txt");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "kept\n");

  auto sealed = boxed({}, {"--print-settings", "--sealed"});
  sealed.stdin_from(process::Stdio::null());
  auto printed = sealed.output();
  ASSERT_TRUE(printed);
  ASSERT_EQ(printed->status.code(), 0) << printed->err;
  auto network = json::Value::parse(printed->out)["settings"]["network"];
  EXPECT_EQ(network["strictAllowlist"], true);
  // An empty list under a strict allowlist leaves no domain to reach.
  EXPECT_EQ(network["allowedDomains"], json::Value::array());

  // The runner's own home is no folder a boxed command writes.
  auto refused = boxed({"true"}, {"--write", home.string()});
  auto refusal = refused.output();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status.code(), 1);
  EXPECT_THAT(refusal->err, ::testing::HasSubstr("a boxed command writes only an existing folder"));
}

} // namespace
} // namespace corvane
