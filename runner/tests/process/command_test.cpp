#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "chains.hpp"
#include "process/command.hpp"
#include "process/process.hpp"

namespace corvane::process {
namespace {

using testing::Scratch;

// The processes whose parent is this one, zombies included.
std::size_t children() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    auto stat = linux::proc_stat(static_cast<std::uint32_t>(std::stoul(name)));
    count += stat && stat->parent == static_cast<std::uint32_t>(::getpid());
  }
  return count;
}

TEST(Command, StartFailuresAreErrorsNotExitCodes) {
  Scratch scratch;
  auto plain = scratch.write("not-executable", "echo hi\n", 0644);
  struct Case {
    Command command;
    std::errc want;
  };
  std::vector<Case> cases;
  auto before = children();
  cases.push_back({Command(scratch.path() / "missing"), std::errc::no_such_file_or_directory});
  cases.push_back({command("corvane-no-such-program"), std::errc::no_such_file_or_directory});
  cases.push_back({Command(plain.string()), std::errc::permission_denied});
  cases.push_back({Command("/bin/true").current_dir(scratch.path() / "gone"),
                   std::errc::no_such_file_or_directory});
  cases.push_back(
      {Command("/bin/true").before_exec([] { return EDOM; }), std::errc::argument_out_of_domain});
  for (auto& c : cases) {
    SCOPED_TRACE(c.command.program());
    auto child = c.command.spawn();
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.want) << child.error().message();
  }
  // Each failed start was collected: no child is left behind.
  EXPECT_EQ(children(), before);
}

TEST(Command, RunsWithArgumentsFolderAndStreams) {
  Scratch scratch;
  auto output =
      command("sh")
          .args({"-c", "printf '%s|' \"$@\"; pwd; echo oops >&2; exit 4", "sh", "a b", "", "c'd"})
          .current_dir(scratch.path())
          .output();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->out, "a b||c'd|" + scratch.path().string() + "\n");
  EXPECT_EQ(output->err, "oops\n");
  EXPECT_EQ(output->status.code(), 4);
  EXPECT_FALSE(output->status.success());

  auto cat = Command("/bin/cat").stdin_from(Stdio::piped()).stdout_to(Stdio::piped()).spawn();
  ASSERT_TRUE(cat);
  ASSERT_EQ(::write(cat->stdin_pipe().get(), "piped", 5), 5);
  cat->stdin_pipe().reset();
  std::string echoed;
  ASSERT_TRUE(read_all(cat->stdout_pipe().get(), echoed));
  EXPECT_EQ(echoed, "piped");
  EXPECT_TRUE(cat->wait()->success());
}

TEST(Command, ChildIsCollectedOnlyWhenAsked) {
  auto child = Command("/bin/sleep").arg("30").spawn();
  ASSERT_TRUE(child);
  auto pid = *child->id();
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_EQ(status->code(), std::nullopt);
  // Collected: no id, and no signal can reach whatever process gets the id next.
  EXPECT_EQ(child->id(), std::nullopt);
  EXPECT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait()->signal(), SIGTERM);
  EXPECT_NE(pid, 0);
}

} // namespace
} // namespace corvane::process
