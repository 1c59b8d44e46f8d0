// The check that refuses a run while one of Claude Code's settings files would widen its own
// sandbox: each row of the table, the files in the order they are read, and the managed file of
// Linux, laid over /etc in a mount namespace of the test's own.

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "room.hpp"

namespace corvane::run::claude {
namespace {

using testing::Room;
namespace fs = std::filesystem;

// Feeds small settings documents to the widening check and compares its answer with the file's
// path, a colon and one of the reason texts held here. The table test passes a parsed value under
// a made-up path, while later tests write real files in the room's user folder or under /etc and
// let the check find them. The last test starts the test binary a second time inside a mount
// namespace, and an environment variable tells the two runs apart.
constexpr std::string_view row1 =
    "it names sandbox.excludedCommands, which would run outside Claude Code's own sandbox";
constexpr std::string_view row2 =
    "it names sandbox.filesystem.allowRead, which would reopen what Corvane denies";
constexpr std::string_view row3 =
    "it names a sandbox.filesystem.allowWrite over a place Corvane denies";
constexpr std::string_view row4 = "it sets sandbox.filesystem.disabled";
constexpr std::string_view row5 =
    "it sets sandbox.enableWeakerNestedSandbox, which weakens Claude Code's own sandbox";
constexpr std::string_view row6 =
    "it turns Claude Code's own sandbox off or lets a command leave it";

// The allowWrite rows fix how places are compared: "~/.ssh/config" lies inside a denied folder and
// "~" contains one, so both are refused, while "~/.sshx" merely shares its first letters with
// "~/.ssh" and widens nothing.
TEST(ClaudeWidening, EachRowOfTheTable) {
  Room room;
  const auto home = room.home();
  // Values of the wrong type widen nothing: "disabled":true gives row4, but "disabled":"true" is a
  // string and expects std::nullopt.
  struct Row {
    const char* settings;
    std::string_view reason; // empty: widens nothing
  } rows[] = {
      {R"({})", {}},
      {R"([1,2])", {}},
      {R"({"sandbox":"off"})", {}},
      {R"({"sandbox":{"excludedCommands":["docker"]}})", row1},
      {R"({"sandbox":{"excludedCommands":[]}})", {}},
      {R"({"sandbox":{"excludedCommands":"docker"}})", {}},
      {R"({"sandbox":{"filesystem":{"allowRead":["/x"]}}})", row2},
      {R"({"sandbox":{"filesystem":{"allowRead":[]}}})", {}},
      {R"({"sandbox":{"filesystem":{"allowWrite":["~/.ssh/config"]}}})", row3},
      {R"({"sandbox":{"filesystem":{"allowWrite":["~/.ssh"]}}})", row3},
      // A folder holding a denied place reaches it too.
      {R"({"sandbox":{"filesystem":{"allowWrite":["~"]}}})", row3},
      {R"({"sandbox":{"filesystem":{"allowWrite":["//"]}}})", row3},
      {R"({"sandbox":{"filesystem":{"allowWrite":["~/work", 7]}}})", {}},
      {R"({"sandbox":{"filesystem":{"allowWrite":["~/.sshx"]}}})", {}},
      {R"({"sandbox":{"filesystem":{"disabled":true}}})", row4},
      {R"({"sandbox":{"filesystem":{"disabled":"true"}}})", {}},
      {R"({"sandbox":{"enableWeakerNestedSandbox":true}})", row5},
      {R"({"sandbox":{"enabled":false}})", row6},
      {R"({"sandbox":{"enabled":"false"}})", {}},
      {R"({"sandbox":{"enabled":true,"allowUnsandboxedCommands":true}})", row6},
      // The first row that holds gives the reason.
      {R"({"sandbox":{"enabled":false,"excludedCommands":["x"],"filesystem":{"disabled":true}}})",
       row1},
      {R"({"sandbox":{"enabled":false,"filesystem":{"disabled":true}}})", row4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    auto parsed = json::parse(row.settings);
    // Ends the test at a row that does not parse, as the next statement dereferences the value.
    ASSERT_TRUE(parsed);
    // The path serves only as the start of the message, so no such file has to exist.
    auto reason = widened("/f.json", *parsed, room.places, home);
    if (row.reason.empty())
      EXPECT_EQ(reason, std::nullopt);
    else
      EXPECT_EQ(reason, fmt::format("/f.json: {}", row.reason));
  }
}

// A leading "~" stands for the user's folder, a doubled leading slash means the same as a single
// one, and a relative path is taken from the user's .claude folder, not from the working folder.
TEST(ClaudeWidening, SettingPaths) {
  Room room;
  EXPECT_EQ(setting_path("~/a/b", room.places), room.user / "a/b");
  EXPECT_EQ(setting_path("~", room.places), room.user);
  EXPECT_EQ(setting_path("//etc/x", room.places), fs::path("/etc/x"));
  EXPECT_EQ(setting_path("/etc/x", room.places), fs::path("/etc/x"));
  EXPECT_EQ(setting_path("rel/x", room.places), room.user / ".claude/rel/x");
}

// Replaces the whole file, so nothing of an earlier text remains. The stream is a temporary that
// closes at the end of the statement, so the text is on file before the check reads it.
void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << text;
}

TEST(ClaudeWidening, TheUsersOwnFileIsReadUnlessBroken) {
  Room room;
  const auto home = room.home();
  const auto file = room.user / ".claude/settings.json";
  EXPECT_EQ(settings_that_widen(room.places, home), std::nullopt);
  write(file, R"({"sandbox":{"filesystem":{"allowRead":["/x"]}}})");
  EXPECT_EQ(settings_that_widen(room.places, home), fmt::format("{}: {}", file.string(), row2));
  // The same text without its last brace is no longer JSON, so a file that was refused a moment
  // ago now gives no reason.
  write(file, R"({"sandbox":{"filesystem":{"allowRead":["/x"]}})");
  EXPECT_EQ(settings_that_widen(room.places, home), std::nullopt);
  // Claude Code reads a member named twice by its last value: so does the check.
  write(file, R"({"sandbox":{"enabled":true},"sandbox":{"enabled":false}})");
  EXPECT_EQ(settings_that_widen(room.places, home), fmt::format("{}: {}", file.string(), row6));
  // Root can read a file whatever its mode, so the unreadable case is tried only as another user.
  // The text still turns the sandbox off, yet a file that cannot be read widens nothing.
  if (::geteuid() != 0) {
    fs::permissions(file, fs::perms::none);
    EXPECT_EQ(settings_that_widen(room.places, home), std::nullopt);
  }
}

// Order counts as much as content, since it decides which file is named when several widen.
TEST(ClaudeWidening, ManagedFilesComeFirstAndLinuxsIsAmongThem) {
  Room room;
  EXPECT_EQ(settings_candidates(room.places),
            (std::vector<fs::path>{"/etc/claude-code/managed-settings.json",
                                   "/Library/Application Support/ClaudeCode/managed-settings.json",
                                   room.user / ".claude/settings.json"}));
}

// Runs the named test again in a mount namespace of its own, with /etc overlaid by a scratch
// folder the test may write; false when this machine makes no such namespace.
bool overlaid_run(const std::string& filter, int& status) {
  // Root can make a mount namespace directly. Any other user needs -r, which adds a user namespace
  // where they are mapped to root and may mount.
  const char* flags = ::geteuid() == 0 ? "-m" : "-rm";
  // Trying the flags on `true` first keeps a machine without such namespaces apart from a test
  // that fails inside one.
  if (std::system(fmt::format("unshare {} true 2>/dev/null", flags).c_str()) != 0)
    return false;
  // An overlay needs its upper and work folders on one filesystem, so both are made in the same
  // scratch. It lasts until the child ends, because std::system waits.
  corvane::testing::Scratch layer;
  fs::create_directories(layer / "up");
  fs::create_directories(layer / "work");
  // Resolved here because within the child shell this link would name the shell's own program.
  const std::string self = fs::read_symlink("/proc/self/exe");
  // Exit 77 says the overlay could not be mounted. Otherwise exec replaces the shell, so the
  // status is that of the test binary itself, still in the raw form that WIFEXITED and WEXITSTATUS
  // take apart.
  status = std::system(
      fmt::format("CORVANE_ETC_OVERLAID=1 unshare {} sh -c 'mount -t overlay overlay -o "
                  "lowerdir=/etc,upperdir={},workdir={} /etc 2>/dev/null || exit 77; exec {} "
                  "--gtest_filter={}'",
                  flags, (layer / "up").string(), (layer / "work").string(), self, filter)
          .c_str());
  return true;
}

TEST(ClaudeWidening, ManagedFileOfLinuxOverridesAClean) {
  // The outer run only starts the inner one, judges its status and returns. The writes to /etc
  // below are reached only with the variable set, when /etc is the overlay.
  if (!std::getenv("CORVANE_ETC_OVERLAID")) {
    int status = 0;
    if (!overlaid_run("ClaudeWidening.ManagedFileOfLinuxOverridesAClean", status))
      GTEST_SKIP() << "no mount namespace can be made here";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
      GTEST_SKIP() << "/etc cannot be overlaid here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the overlaid run failed";
    return;
  }
  Room room;
  const auto home = room.home();
  const fs::path managed = "/etc/claude-code/managed-settings.json";
  write(room.user / ".claude/settings.json", R"({"sandbox":{"enabled":true}})");
  EXPECT_EQ(settings_that_widen(room.places, home), std::nullopt);
  write(managed, R"({"sandbox":{"excludedCommands":["docker"]}})");
  EXPECT_EQ(settings_that_widen(room.places, home), fmt::format("{}: {}", managed.string(), row1));
  // Both widen: the managed file is named, as it is read first.
  write(room.user / ".claude/settings.json", R"({"sandbox":{"enabled":false}})");
  EXPECT_EQ(settings_that_widen(room.places, home), fmt::format("{}: {}", managed.string(), row1));
  // A broken managed file does not end the search: the check goes on to the user's file, which
  // still holds "enabled":false from the step before, and gives row6.
  write(managed, "not json");
  EXPECT_EQ(settings_that_widen(room.places, home),
            fmt::format("{}: {}", (room.user / ".claude/settings.json").string(), row6));
}

} // namespace
} // namespace corvane::run::claude
