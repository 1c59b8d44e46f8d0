// The file library beside the sandbox runtime is trusted only as far as the runtime is: a file
// another user could change, or put in its place, is refused.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "home/home.hpp"
#include "sandbox/srt.hpp"
#include "scratch.hpp"

namespace corvane::sandbox {
namespace {

namespace fs = std::filesystem;

TEST(HeldAlike, TakesOnlyFilesTheRuntimesOwnerAloneCanChange) {
  testing::Scratch scratch;
  fs::permissions(scratch.path(), static_cast<fs::perms>(0755));
  const auto runtime = scratch / "modules" / "srt" / "cli.js";
  fs::create_directories(runtime.parent_path());
  std::ofstream(runtime) << "";
  auto home = home::Home::resolve(scratch / "home");
  ASSERT_TRUE(home);
  const Srt srt(runtime, "/usr/bin/node", "/bin/bash", "/usr/bin/which", "/usr/bin:/bin", *home);

  struct Row {
    std::string name;
    mode_t file_mode;
    uid_t file_owner;
    mode_t folder_mode;
    bool held;
  };
  // The runtime's owner is the test's user; only root can lay a file of another owner.
  const uid_t own = ::geteuid();
  std::vector<Row> rows = {
      {"held", 0644, own, 0755, true},
      {"open to the group", 0664, own, 0755, false},
      {"open to all", 0646, own, 0755, false},
      {"a folder others may change", 0644, own, 0777, false},
  };
  if (own == 0) {
    rows.push_back({"another owner", 0644, 65534, 0755, false});
    rows.push_back({"a sticky shared folder", 0644, 0, 01777, true});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto folder = scratch / "modules" / "lib";
    fs::create_directories(folder);
    const auto file = folder / "package.json";
    std::ofstream(file) << "{}";
    ASSERT_EQ(::chmod(file.c_str(), row.file_mode), 0);
    ASSERT_EQ(::chown(file.c_str(), row.file_owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(folder.c_str(), row.folder_mode), 0);
    auto held = srt.held_alike(file);
    EXPECT_EQ(held.has_value(), row.held) << (held ? "" : held.error().message());
    if (held) {
      EXPECT_EQ(*held, file);
    }
    fs::remove_all(folder);
  }
  const auto folder = scratch / "modules" / "lib";
  fs::create_directories(folder);
  std::ofstream(folder / "real") << "{}";
  fs::create_symlink("real", folder / "linked");
  EXPECT_EQ(srt.held_alike(folder / "linked"), folder / "real");
  EXPECT_FALSE(srt.held_alike(folder / "none"));

  fs::remove(runtime);
  auto unowned = srt.held_alike(folder / "real");
  ASSERT_FALSE(unowned);
  EXPECT_EQ(unowned.error().message(), runtime.string() + " has no owner to hold");
}

} // namespace
} // namespace corvane::sandbox
