// Real boxes of the pinned sandbox runtime: the launch, the handoff, the ledger and the end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "box.hpp"
#include "process/process.hpp"
#include "sandbox/quarantine.hpp"

namespace corvane::sandbox {
namespace {

using testing::BoxHome;

// Runs a launch to its end: spawned as the box command does, led, waited for and left.
struct Ran {
  int status = -1;
  std::string out, err;
};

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
  launch.leave.led_by(static_cast<std::uint32_t>(*child->id()));
  (void)process::drained(child->stdout_pipe().get(), child->stderr_pipe().get(), out.out, out.err);
  auto status = child->wait();
  out.status = status && status->code() ? *status->code() : -1;
  Leave::left(std::move(launch.leave), true);
  return out;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Box : public ::testing::Test {
protected:
  void SetUp() override {
    if (!box.srt)
      GTEST_SKIP() << box.why;
    std::filesystem::create_directories(work);
    plan.folder = work;
    plan.writes = {work};
  }
  BoxHome box;
  std::filesystem::path work = box.scratch / "work";
  Plan plan;
};

TEST_F(Box, ExitsWithTheProgramsStatusAndLeavesNothing) {
  auto launch = box.srt->boxed(plan, "/bin/sh", {"-c", "echo in; exit 3"}, {});
  ASSERT_TRUE(launch) << launch.error().message();
  auto result = ran(std::move(*launch), work);
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_EQ(result.out, "in\n") << result.err;
  EXPECT_THAT(names_in(box.home.path() / "boxes"), ::testing::ElementsAre("held.lock"));
}

} // namespace
} // namespace corvane::sandbox
