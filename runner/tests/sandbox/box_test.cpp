// Real boxes of the pinned sandbox runtime: the launch, the handoff, the ledger and the end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "box.hpp"
#include "places/runtime_folder.hpp"
#include "process/process.hpp"
#include "process/unix.hpp"
#include "sandbox/policy/policy.hpp"
#include "sandbox/quarantine.hpp"
#include "sandbox/reach.hpp"
#include "wanting.hpp"

namespace corvane::sandbox {
namespace {

using testing::BoxHome;

// Runs a launch to its end: spawned as the box command does, led, waited for and left.
struct Ran {
  // Stays -1 when the child can't be started or ends without an exit code, so no real exit status,
  // which is 0 to 255, can be confused with it.
  int status = -1;
  std::string out, err;
};

// Takes the launch by value, because its leave is moved away and settled at the end. A caller that
// needs the record or the temp paths copies them out of launch->leave first. When the spawn fails,
// the check is recorded as failed and the untouched result, with status -1, comes back without
// reaching Leave::left.
Ran ran(Launch launch, const std::filesystem::path& folder) {
  auto& command = launch.command.command();
  command.current_dir(folder);
  command.stdin_from(process::Stdio::null());
  command.stdout_to(process::Stdio::piped());
  command.stderr_to(process::Stdio::piped());
  auto child = command.spawn();
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  Ran out;
  if (!child)
    return out;
  // The leader is named before the child is waited for, while its pid still surely belongs to it.
  launch.leave.led_by(static_cast<std::uint32_t>(*child->id()));
  (void)process::drained(child->stdout_pipe().get(), child->stderr_pipe().get(), out.out, out.err);
  // The wait follows the drain of both pipes: a child that fills a pipe nobody reads blocks, and a
  // wait placed first would then never return.
  auto status = child->wait();
  // A wait that failed and an end without an exit code both give -1; a script ending in exit 3
  // gives 3.
  out.status = status && status->code() ? *status->code() : -1;
  // Settling comes last, after the leader is gone, and it is done when this function returns, so
  // callers may check at once that the box's folders and record are removed.
  Leave::left(std::move(launch.leave), true);
  return out;
}

// Sorted, because a directory is iterated in no fixed order while callers compare with
// ElementsAre. A folder that can't be opened gives an empty list instead of an exception.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own runner home and a work folder beside it, with a plan that runs in that
// folder and may write there. Tests change the plan before they call boxed, and TearDown checks
// after each of them that no process of a box is left.
class Box : public ::testing::Test {
protected:
  void SetUp() override {
    // BoxHome leaves srt null when the runtime couldn't be opened and keeps the reason in why.
    if (!box.srt)
      CORVANE_WANTING() << box.why;
    std::filesystem::create_directories(work);
    plan.folder = work;
    plan.writes = {work};
  }
  void TearDown() override {
    // GoogleTest also calls TearDown after a SetUp that stopped early; without a runtime no box
    // was started and there is nothing to look for.
    if (box.srt) {
      EXPECT_THAT(testing::running_in(box.scratch.path()), ::testing::IsEmpty())
          << "a process of a box runs on";
    }
  }
  BoxHome box;
  // Built from box.scratch, so it has to be declared after box: members are initialised in the
  // order of their declaration.
  std::filesystem::path work = box.scratch / "work";
  Plan plan;
};

TEST_F(Box, ExitsWithTheProgramsStatusAndLeavesNothing) {
  auto launch = box.srt->boxed(plan, "/bin/sh", {"-c", "echo in; exit 3"}, {});
  ASSERT_TRUE(launch) << launch.error().message();
  auto result = ran(std::move(*launch), work);
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_EQ(result.out, "in\n") << result.err;
  // The lock file stays after the last box. Matching the complete list also fails on a record left
  // beside it.
  EXPECT_THAT(names_in(box.home.path() / "boxes"), ::testing::ElementsAre("held.lock"));
}

} // namespace
} // namespace corvane::sandbox

namespace corvane::sandbox {
namespace {

// Sets a variable of this process for one test.
struct Set {
  // The last argument of setenv makes it replace a value that is already there.
  Set(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~Set() { ::unsetenv(name_); }
  // The pointer is kept, not a copy of the text, so the name must outlive the object, as the
  // string literals passed here do.
  const char* name_;
};

TEST_F(Box, HandsItsProgramTheEnvironmentAndTheRuntimeOnlyWhatItReads) {
  // Both variables last until the test ends, so they are set while the launch is built and while
  // it runs.
  Set editor("EDITOR", "ed-of-the-test");
  Set key("ANTHROPIC_API_KEY", "sk-never-in-a-box");
  // Prints two environments into one output: the program's own, and that of its parent process
  // from /proc with the NUL separators turned into spaces. One search of the output for the key
  // then covers both.
  auto launch = box.srt->boxed(plan, "/bin/sh",
                               {"-c", "env; echo \"parent=$(tr '\\0' ' ' </proc/$PPID/environ)\""},
                               {{"A", "B"}, {"EMPTY", ""}});
  ASSERT_TRUE(launch) << launch.error().message();
  // The runtime itself is started without the program's variables.
  bool runtime_has_editor = false;
  // Read here because ran takes the launch away. EDITOR has to reach the program by another way
  // than the runtime's own environment, as the check of the output further down shows that it does
  // arrive.
  for (const auto& [name, value] : launch->command.command().environment())
    runtime_has_editor = runtime_has_editor || name == "EDITOR";
  EXPECT_FALSE(runtime_has_editor);
  // The paths are copied while the launch still holds its leave, to check after the end that both
  // folders are gone.
  const auto temp = *launch->leave.temp();
  const auto short_temp = *launch->leave.short_temp();
  auto result = ran(std::move(*launch), work);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, ::testing::HasSubstr("EDITOR=ed-of-the-test\n"));
  // The leading newline ties the match to the start of a line, so a variable such as XA=B would
  // not pass for A=B.
  EXPECT_THAT(result.out, ::testing::HasSubstr("\nA=B\n"));
  // A variable with an empty value is handed on as empty and not dropped.
  EXPECT_THAT(result.out, ::testing::HasSubstr("\nEMPTY=\n"));
  EXPECT_THAT(result.out, ::testing::Not(::testing::HasSubstr("sk-never-in-a-box")));
  // Programs are pointed to the short temp folder, not to the other one, though both are removed
  // at the end.
  EXPECT_THAT(result.out, ::testing::HasSubstr("\nTMPDIR=" + short_temp.string() + "\n"));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(std::filesystem::exists(short_temp));
}

TEST_F(Box, AServersBoxHandsItTheCommonVariablesAndItsOwnOnly) {
  // EDITOR reaches a plain box, as the test before shows, so its absence here comes from the
  // policy. SHELL is set to a known value so that the check doesn't depend on the machine.
  Set editor("EDITOR", "ed-of-the-test");
  Set shell("SHELL", "/bin/sh");
  auto policy = std::make_shared<Policy>();
  policy->writes = {work};
  policy->common_environment = true;
  plan.policy = policy;
  auto launch = box.srt->boxed(plan, "/bin/sh", {"-c", "env"}, {{"A", "B"}});
  ASSERT_TRUE(launch) << launch.error().message();
  auto result = ran(std::move(*launch), work);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, ::testing::HasSubstr("\nA=B\n"));
  EXPECT_THAT(result.out, ::testing::HasSubstr("\nSHELL=/bin/sh\n"));
  EXPECT_THAT(result.out, ::testing::HasSubstr("\nHOME="));
  // The bare name is searched for, so EDITOR may not turn up in any name or value of the output.
  EXPECT_THAT(result.out, ::testing::Not(::testing::HasSubstr("EDITOR")));
}

// The bad name is refused before anything is put on disk. A box that runs leaves held.lock in the
// boxes folder even after its end, so the missing lock shows that the refusal came before that
// point.
TEST_F(Box, ABadVariablePlacesNothing) {
  auto launch = box.srt->boxed(plan, "/bin/true", {}, {{"1A", "x"}});
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message(),
            "cannot prepare the box: `1A` is no variable name a program can be given: a name is "
            "letters, digits and _, and does not start with a digit");
  EXPECT_FALSE(std::filesystem::exists(box.home.path() / "boxes" / "held.lock"));
}

TEST_F(Box, ARunningBoxIsRecordedWithItsOwnerLeaderAndGroup) {
  // The program waits in read until its input is closed, which keeps the box alive while its
  // record and folders are looked at.
  auto launch = box.srt->boxed(plan, "/bin/sh", {"-c", "echo up; read line"}, {});
  ASSERT_TRUE(launch) << launch.error().message();
  // These are copied now because the leave is moved away when it is settled, and the checks after
  // that still need the paths.
  const auto record_path = launch->leave.joined()->record;
  const auto temp = *launch->leave.temp();
  const auto bridge = *launch->leave.bridge();
  const auto short_temp = *launch->leave.short_temp();
  EXPECT_LT(bridge.string().size(), 70u);
  EXPECT_LT(short_temp.string().size(), 70u);
  auto& command = launch->command.command();
  command.current_dir(work);
  command.stdin_from(process::Stdio::piped());
  command.stdout_to(process::Stdio::piped());
  auto child = command.spawn();
  ASSERT_TRUE(child);
  // Must come before the record is read below, since the record's boxed entry is compared with
  // this pid.
  launch->leave.led_by(static_cast<std::uint32_t>(*child->id()));
  char up[3] = {};
  // The three bytes are "up" and a newline. Reading them blocks until the program inside runs, so
  // the processes around it exist by the time the record is read.
  ASSERT_EQ(::read(child->stdout_pipe().get(), up, 3), 3);
  auto record = quarantine::read_record(record_path);
  ASSERT_TRUE(record) << record.error();
  // The owner is this test process, which made the launch. A life also holds when the process
  // began, so the comparison asks for more than an equal pid.
  EXPECT_EQ(record->owner, *process::Life::of(::getpid()));
  ASSERT_TRUE(record->boxed);
  EXPECT_EQ(record->boxed->pid, static_cast<std::uint32_t>(*child->id()));
  // srt, its shell, the outer bwrap and the bridge's socat.
  EXPECT_GE(record->members.size(), 3u);
  EXPECT_TRUE(std::filesystem::is_directory(temp));
  EXPECT_TRUE(std::filesystem::is_directory(bridge));
  EXPECT_TRUE(std::filesystem::is_directory(short_temp));
  // Closing the input ends the read in the script, so the box ends by itself before it is settled.
  // Without this the wait below would not return.
  child->stdin_pipe() = {};
  (void)child->wait();
  // One call removes the record and all three folders; up to here the folders were still present.
  Leave::left(std::move(launch->leave), false);
  EXPECT_FALSE(std::filesystem::exists(record_path));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(std::filesystem::exists(bridge));
  EXPECT_FALSE(std::filesystem::exists(short_temp));
  // Uses the copy of the record read while the box ran, since the file itself is gone by now.
  for (const auto& member : record->members)
    EXPECT_FALSE(member.lives()) << member.pid;
}

TEST_F(Box, AGroupWhoseLeaderWasKilledIsEndedWhole) {
  // The shell ignores TERM, and a process it starts inherits that, so a polite signal alone
  // doesn't end this group. The sleep of 30 seconds is far longer than the 5 seconds allowed
  // below, so the box can't pass by simply running out.
  auto launch = box.srt->boxed(plan, "/bin/sh", {"-c", "trap '' TERM; echo up; sleep 30"}, {});
  ASSERT_TRUE(launch) << launch.error().message();
  const auto record_path = launch->leave.joined()->record;
  auto& command = launch->command.command();
  command.current_dir(work);
  command.stdin_from(process::Stdio::null());
  command.stdout_to(process::Stdio::piped());
  auto child = command.spawn();
  ASSERT_TRUE(child);
  launch->leave.led_by(static_cast<std::uint32_t>(*child->id()));
  char up[3] = {};
  ASSERT_EQ(::read(child->stdout_pipe().get(), up, 3), 3);
  auto record = quarantine::read_record(record_path);
  ASSERT_TRUE(record);
  // The leader alone killed leaves its shell, bwrap and socat behind.
  ASSERT_TRUE(child->kill(SIGKILL));
  (void)child->wait();
  // The leader is dead and waited for, yet its group must still have members. Otherwise the
  // settling below would have nothing to end and the test would show nothing.
  auto left = process::unix::members(*record->boxed);
  EXPECT_FALSE(left.empty());
  // Only the settling is timed, not the start of the box.
  const auto from = std::chrono::steady_clock::now();
  Leave::left(std::move(launch->leave), false);
  EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(5));
  for (const auto& member : record->members)
    EXPECT_FALSE(member.lives()) << member.pid;
  EXPECT_FALSE(std::filesystem::exists(record_path));
}

TEST_F(Box, NestedBoxesStartHere) {
  // The two settings are tried one at a time: nesting is switched off again before network is set,
  // so each answer rests on one change.
  plan.nesting = true;
  EXPECT_TRUE(box.srt->admitted(plan));
  plan.nesting = false;
  plan.network = 1;
  EXPECT_TRUE(box.srt->admitted(plan));
}

} // namespace
} // namespace corvane::sandbox

namespace corvane::sandbox {
namespace {

// Returns the complete log of the runner, or an empty string when no log was written, so a check
// that a message is absent also passes without a log file.
std::string log_of(const home::Home& home) {
  std::ifstream in(home.path() / "runner.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(Box, ControlFilesABoxPlantedAreHeldAside) {
  // The repository is made outside the box and before it, so it counts as already there. Its HEAD
  // has to survive, unlike the repository the script makes in sub.
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  // The folder exists beforehand, so only settings.json inside it is new, and that file is held
  // rather than the whole folder.
  std::filesystem::create_directories(work / ".claude");
  // An existing control file that the box replaces by a rename counts as made by it. notes.txt
  // below is changed too, but is no control file and stays.
  std::ofstream(work / "lefthook.yml") << "old\n";
  std::ofstream(work / "notes.txt") << "notes\n";
  std::ofstream(work / ".envrc.local") << "kept\n";
  // With set -e a step that fails ends the script with an error, so status 0 further down proves
  // that every file was really planted. The name .EnvRC tests that another spelling in upper and
  // lower case is caught as well.
  const std::string script =
      "set -e; cd \"$1\"; echo x > .envrc; echo x > .EnvRC; "
      "mkdir -p .husky; echo x > .husky/pre-commit; "
      "git init -q sub; printf '#!/bin/sh\\n' > sub/.git/hooks/post-checkout; "
      "chmod +x sub/.git/hooks/post-checkout; "
      "echo new > lh.tmp; mv lh.tmp lefthook.yml; "
      "echo '{}' > .claude/settings.json; echo more >> notes.txt; "
      "echo plain > plain.txt";
  auto launch = box.srt->boxed(plan, "/bin/sh", {"-c", script, "sh", work.string()}, {});
  ASSERT_TRUE(launch) << launch.error().message();
  auto result = ran(std::move(*launch), work);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto log = log_of(box.home);
  // What is new is held at its topmost control path: .husky and not the pre-commit file in it,
  // sub/.git and not its hook.
  for (const auto& made : {work / ".envrc", work / ".EnvRC", work / ".husky", work / "sub" / ".git",
                           work / "lefthook.yml", work / ".claude" / "settings.json"}) {
    // A held file stays in its folder under a longer name: .envrc becomes .envrc.corvane-held-
    // followed by 32 lowercase hex digits.
    EXPECT_THAT(log, ::testing::ContainsRegex("box: " + made.string() +
                                              " was made during a boxed command and is held as " +
                                              made.string() + "\\.corvane-held-[0-9a-f]{32}\n"))
        << made;
    EXPECT_FALSE(std::filesystem::exists(made)) << made;
  }
  EXPECT_TRUE(std::filesystem::exists(work / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(work / "plain.txt"));
  EXPECT_TRUE(std::filesystem::exists(work / ".git" / "HEAD"));
  for (const auto& entry : std::filesystem::directory_iterator(work / "sub"))
    if (entry.path().filename().string().starts_with(".git.corvane-held-")) {
      // The end of the held name differs from run to run, so the repository is found by its
      // prefix.
      const auto repository = entry.path();
      // Git doesn't take a folder without a HEAD for a repository, so the held one can't be used
      // even under its new name.
      EXPECT_FALSE(std::filesystem::exists(repository / "HEAD"));
      auto hook = std::filesystem::status(repository / "hooks" / "post-checkout").permissions();
      // 0111 covers the execute bits of owner, group and others. The script had set them on the
      // hook, and holding must clear all three.
      EXPECT_EQ(hook & std::filesystem::perms(0111), std::filesystem::perms::none);
    }
}

} // namespace
} // namespace corvane::sandbox

namespace corvane::sandbox {
namespace {

// A unix socket that answers "pong" to every connection, for as long as it lives.
class Listening {
public:
  // Once the constructor returns, clients can connect: the socket is bound and listening before
  // the thread starts, and a connection made before the first accept waits in the queue.
  explicit Listening(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and one byte less than its size is copied, so the path is
    // NUL-terminated even when it is too long and gets cut.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      for (;;) {
        // Blocks until a client comes or the destructor shuts the socket down. The failed accept
        // is what ends the loop.
        int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0)
          return;
        (void)!::write(peer, "pong\n", 5);
        ::close(peer);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept, which a close alone doesn't do on Linux. The
  // join must follow, because destroying a thread that is still joinable ends the program.
  ~Listening() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(Box, AnAllowedSocketIsReachedAndOthersAreNot) {
  const auto allowed = box.scratch / "runner.sock";
  // The second socket gets a folder of its own, because it is the folder that the plan makes
  // unreadable, while the first one lies outside it.
  const auto hidden_folder = box.scratch / "user-run";
  std::filesystem::create_directories(hidden_folder);
  const auto hidden = hidden_folder / "bus.sock";
  // Both sockets have a live listener, so a failure to reach the hidden one comes from the box.
  Listening runner(allowed), other(hidden);
  plan.sockets = {allowed};
  plan.unreadable = {hidden_folder};
  const auto runtime = places::runtime_folder::runtime_folder();
  std::filesystem::create_directories(runtime);
  // Gives the script something to delete. The last line of the test takes it away again, as this
  // folder isn't part of the scratch folder's paths used above.
  std::ofstream(runtime / "kept") << "the runner's";
  // Each attempt prints its own exit status, so a refused connection doesn't stop the next one.
  // The arguments after "sh" arrive as $1 to $3: the allowed socket, the hidden socket and the
  // runtime folder.
  const std::string script =
      "socat -T2 - UNIX-CONNECT:\"$1\" </dev/null; echo allowed=$?; "
      "socat -T2 - UNIX-CONNECT:\"$2\" </dev/null 2>/dev/null; echo hidden=$?; "
      "socat -T2 - ABSTRACT-CONNECT:corvane-test </dev/null 2>/dev/null; echo abstract=$?; "
      "touch \"$3/planted\" 2>/dev/null; rm -f \"$3/kept\" 2>/dev/null; echo done";
  auto launch =
      box.srt->boxed(plan, "/bin/sh",
                     {"-c", script, "sh", allowed.string(), hidden.string(), runtime.string()}, {});
  ASSERT_TRUE(launch) << launch.error().message();
  auto result = ran(std::move(*launch), work);
  // The script ends with an echo, so its status is 0 whichever connection failed. The outcomes are
  // in the printed lines.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, ::testing::HasSubstr("pong\nallowed=0\n")) << result.err;
  EXPECT_THAT(result.out, ::testing::HasSubstr("hidden=1\n"));
  EXPECT_THAT(result.out, ::testing::HasSubstr("abstract=1\n"));
  // Whatever the box sees there, the runner's own runtime folder is not changed.
  EXPECT_FALSE(std::filesystem::exists(runtime / "planted"));
  // The script tried to delete this file, so its presence shows that a change made in the box
  // doesn't reach the runner's folder.
  EXPECT_TRUE(std::filesystem::exists(runtime / "kept"));
  std::filesystem::remove(runtime / "kept");
}

TEST_F(Box, ALaterBoxsTempFolderIsUnreadable) {
  // Planned before the second box exists, so its settings can't name the folder it must not read.
  // The script learns the path from its input once it runs.
  auto first = box.srt->boxed(plan, "/bin/sh",
                              {"-c",
                               "ls \"$1\" >/dev/null 2>&1; echo own=$?; "
                               "read later; ls \"$later\" 2>&1; echo later=$?",
                               "sh", "x"},
                              {});
  ASSERT_TRUE(first) << first.error().message();
  auto second = box.srt->boxed(plan, "/bin/true", {}, {});
  ASSERT_TRUE(second);
  const auto later = *second->leave.temp();
  // Gives a listing something to show: if the folder could be read, this name would appear in the
  // output.
  std::ofstream(later / "secret") << "s";
  auto& command = first->command.command();
  command.current_dir(work);
  command.stdin_from(process::Stdio::piped());
  command.stdout_to(process::Stdio::piped());
  auto child = command.spawn();
  ASSERT_TRUE(child);
  first->leave.led_by(static_cast<std::uint32_t>(*child->id()));
  const auto line = later.string() + "\n";
  ASSERT_EQ(::write(child->stdin_pipe().get(), line.data(), line.size()),
            static_cast<ssize_t>(line.size()));
  // The path went in first; closing the input afterwards tells the program that nothing more
  // follows.
  child->stdin_pipe() = {};
  std::string out, err;
  (void)process::read_all(child->stdout_pipe().get(), out);
  (void)child->wait();
  Leave::left(std::move(first->leave), false);
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("secret")));
  // The script joins the errors of ls to its output, so an error text may stand there. Only a
  // status of 0 would mean that the listing worked.
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("later=0")));
}

} // namespace
} // namespace corvane::sandbox

namespace corvane::sandbox {
namespace {

TEST_F(Box, OverlappingBoxesHandTheirQuarantineOnToTheLastToEnd) {
  // The first box plants a control and keeps running while a second box starts and ends.
  auto first = box.srt->boxed(plan, "/bin/sh", {"-c", "echo x > .envrc; echo up; read line"}, {});
  ASSERT_TRUE(first) << first.error().message();
  const auto first_record = first->leave.joined()->record;
  auto& command = first->command.command();
  command.current_dir(work);
  command.stdin_from(process::Stdio::piped());
  command.stdout_to(process::Stdio::piped());
  auto child = command.spawn();
  ASSERT_TRUE(child);
  first->leave.led_by(static_cast<std::uint32_t>(*child->id()));
  char up[3] = {};
  // The script prints "up" after planting the file, so .envrc surely exists before the second box
  // is planned.
  ASSERT_EQ(::read(child->stdout_pipe().get(), up, 3), 3);

  // The second box saw the planted control before it ran, and leaves it alone.
  auto second = box.srt->boxed(plan, "/bin/sh", {"-c", "echo y > .zshenv"}, {});
  ASSERT_TRUE(second) << second.error().message();
  auto result = ran(std::move(*second), work);
  ASSERT_EQ(result.status, 0) << result.err;
  // The first box still runs and its file is left in place, while .zshenv, which the second box
  // made, is held when that box ends.
  EXPECT_TRUE(std::filesystem::exists(work / ".envrc"));
  EXPECT_FALSE(std::filesystem::exists(work / ".zshenv")) << "held at once";
  auto handed = quarantine::read_record(first_record);
  ASSERT_TRUE(handed) << handed.error();
  // The first box's record must not list .envrc as there before it, or its own settling would
  // spare the file it planted.
  EXPECT_FALSE(handed->quarantine.before.contains(work / ".envrc"));

  child->stdin_pipe() = {};
  (void)child->wait();
  // No other box is running now, so this settling is the one that holds .envrc.
  Leave::left(std::move(first->leave), false);
  EXPECT_FALSE(std::filesystem::exists(work / ".envrc")) << "the last box to end holds it";
  EXPECT_FALSE(std::filesystem::exists(first_record));
  const auto log = log_of(box.home);
  EXPECT_THAT(log, ::testing::HasSubstr("box: " + (work / ".envrc").string() +
                                        " was made during a boxed command and is held as "));
  EXPECT_THAT(log, ::testing::HasSubstr("box: " + (work / ".zshenv").string() +
                                        " was made during a boxed command and is held as "));
}

// Boxes started at once over one folder: each runtime lays its mount points in the folder, and
// one that planned while another laid or cleared them failed in bubblewrap. Several rounds, as
// the overlap is a matter of timing.
TEST_F(Box, BoxesStartedAtOnceOverOneFolderAllRun) {
  for (int round = 0; round < 3; ++round) {
    constexpr int boxes = 4;
    // Sized before the threads start, and each thread writes only its own element, so they need no
    // lock and no element moves.
    std::vector<Ran> results(boxes);
    std::vector<std::thread> starts;
    for (int at = 0; at < boxes; ++at)
      starts.emplace_back([&, at] {
        // The short sleep keeps the boxes of a round running side by side.
        auto launch = box.srt->boxed(plan, "/bin/sh", {"-c", "sleep 0.3; echo ran"}, {});
        if (!launch) {
          // A failed launch is passed on as text and keeps status -1. The loop after the joins
          // then reports it with its round.
          results[at].err = launch.error().message();
          return;
        }
        results[at] = ran(std::move(*launch), work);
      });
    for (auto& start : starts)
      start.join();
    for (const auto& result : results) {
      EXPECT_EQ(result.status, 0) << "round " << round << ": " << result.err;
      EXPECT_EQ(result.out, "ran\n");
    }
  }
  // Mount points the runtimes laid must neither be taken for files the boxes planted nor stay in
  // the folder.
  EXPECT_THAT(log_of(box.home), ::testing::Not(::testing::HasSubstr("was made during a boxed")));
  EXPECT_THAT(names_in(work), ::testing::IsEmpty());
  EXPECT_THAT(names_in(box.home.path() / "boxes"), ::testing::ElementsAre("held.lock"));
}

// A box's own end may be settled only after the next box over the same folder started (a turn
// that follows its previous one at once): the next box's runtime placeholders are not the first
// box's doing and stay, so the next box runs on and nothing is left held.
TEST_F(Box, ABoxSettledLateLeavesTheNextBoxsRuntimePlaceholdersAlone) {
  auto first = box.srt->boxed(plan, "/bin/true", {}, {});
  ASSERT_TRUE(first) << first.error().message();
  auto& first_command = first->command.command();
  first_command.current_dir(work);
  auto first_child = first_command.spawn();
  ASSERT_TRUE(first_child);
  // The first box ends here but isn't settled yet. That is put off until the second one runs.
  first->leave.led_by(static_cast<std::uint32_t>(*first_child->id()));
  (void)first_child->wait();

  // The last command looks for the placeholder from inside once the input is closed, so the box's
  // exit status tells whether it was still there.
  auto second = box.srt->boxed(plan, "/bin/sh", {"-c", "echo up; read line; test -e .bashrc"}, {});
  ASSERT_TRUE(second) << second.error().message();
  auto& command = second->command.command();
  command.current_dir(work);
  command.stdin_from(process::Stdio::piped());
  command.stdout_to(process::Stdio::piped());
  command.stderr_to(process::Stdio::piped());
  auto child = command.spawn();
  ASSERT_TRUE(child);
  second->leave.led_by(static_cast<std::uint32_t>(*child->id()));
  char up[3] = {};
  ASSERT_EQ(::read(child->stdout_pipe().get(), up, 3), 3);
  ASSERT_TRUE(std::filesystem::exists(work / ".bashrc")) << "the runtime lays its placeholders";

  // The late settling, in the middle of the second box's run. The file must be there both right
  // after it and when the box looks for it.
  Leave::left(std::move(first->leave), false);
  EXPECT_TRUE(std::filesystem::exists(work / ".bashrc"));
  child->stdin_pipe() = {};
  std::string rest, err;
  (void)process::read_all(child->stdout_pipe().get(), rest);
  (void)process::read_all(child->stderr_pipe().get(), err);
  auto status = child->wait();
  // Settled before the status is asserted, since a failed ASSERT returns at once and would skip
  // this call.
  Leave::left(std::move(second->leave), false);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << err;
  EXPECT_THAT(log_of(box.home), ::testing::Not(::testing::HasSubstr("was made during a boxed")));
  EXPECT_THAT(names_in(work), ::testing::IsEmpty());
}

TEST_F(Box, TheStartSweepSettlesWhatAnEarlierRunnerLeft) {
  auto launch = box.srt->boxed(plan, "/bin/true", {}, {});
  ASSERT_TRUE(launch);
  const auto record = launch->leave.joined()->record;
  const auto temp = *launch->leave.temp();
  const auto bridge = *launch->leave.bridge();
  const auto short_temp = *launch->leave.short_temp();
  // As if the runner died: the record names an owner that is gone.
  auto read = quarantine::read_record(record);
  ASSERT_TRUE(read);
  // The pid still names this live test process. With another start time the record names a life
  // that is no longer there, so the sweep takes the box for abandoned.
  read->owner.began += 1;
  ASSERT_TRUE(quarantine::Ledger::written(record, *read));
  // Written after the launch was prepared, so it counts as made during the command although the
  // program was never started.
  std::ofstream(work / ".envrc") << "planted";
  // Carries the prefix of this home's temp folders but belongs to no record, so the sweep has to
  // find it by its name.
  const auto stale_temp = temp.parent_path() / (temps_of(box.home.path()) + "00000000");
  std::filesystem::create_directories(stale_temp);
  // What the launch holds is forgotten, not settled, when the runner dies.
  // Kept where a leak check still reaches it: the dead runner's handle is never settled.
  [[maybe_unused]] static Leave* const forgotten = new Leave(std::move(launch->leave));
  // Nothing else settles this box, so whatever is gone below was removed by the sweep.
  held_left_behind(box.home);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(std::filesystem::exists(stale_temp));
  EXPECT_FALSE(std::filesystem::exists(bridge));
  EXPECT_FALSE(std::filesystem::exists(short_temp));
  EXPECT_FALSE(std::filesystem::exists(work / ".envrc"));
  EXPECT_THAT(log_of(box.home), ::testing::HasSubstr("box: " + (work / ".envrc").string() +
                                                     " was made during a boxed command"));
}

} // namespace
} // namespace corvane::sandbox

namespace corvane::sandbox {
namespace {

TEST_F(Box, ThePinnedRuntimeNamesItsVersionAndItsModules) {
  EXPECT_EQ(box.srt->version(), std::string(known_version));
  auto modules = box.srt->modules();
  ASSERT_TRUE(modules);
  EXPECT_EQ(modules->filename(), "node_modules");
  EXPECT_TRUE(std::filesystem::is_directory(*modules / "@anthropic-ai" / "sandbox-runtime"));
  // The runtime reports its path with symbolic links resolved, so the expected path is resolved as
  // well.
  EXPECT_EQ(box.srt->runtime(), std::filesystem::canonical(CORVANE_SRT));
}

} // namespace
} // namespace corvane::sandbox
