// The host's package laid from the carried scripts and the native package beside the runtime:
// only files held as the runtime is, at the carried version, a bounded few, rewritten only
// where they differ.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/files.hpp"
#include "files/package.hpp"
#include "home/home.hpp"
#include "sandbox/srt.hpp"
#include "scratch.hpp"

namespace corvane::files {
namespace {

namespace fs = std::filesystem;

const std::string native_name = "corvane-file-boundary-linux-x64-gnu";

// Each test gets a scratch tree with an empty file as the runtime and a small native package under
// the same node_modules folder. The tests change that tree and then call laid() to see what is
// made of it.
class Made : public ::testing::Test {
protected:
  // The refusal test also calls this by hand to rebuild the tree between rows, so it must work
  // where the runtime's folder already exists.
  void SetUp() override {
    fs::permissions(scratch_.path(), static_cast<fs::perms>(0755));
    fs::create_directories(runtime().parent_path());
    std::ofstream(runtime()) << "";
    fs::create_directories(native());
    // This version has to equal the one the program carries, which the refusal message below
    // spells as 1.0.0. When that changes, both places must follow.
    put(native() / "package.json", R"({"name":"x","version":"1.0.0"})");
    put(native() / "file_boundary.node", "native bytes");
  }
  [[nodiscard]] fs::path modules() const { return scratch_ / "lib" / "node_modules"; }
  [[nodiscard]] fs::path runtime() const {
    return modules() / "@anthropic-ai" / "sandbox-runtime" / "dist" / "cli.js";
  }
  [[nodiscard]] fs::path native() const { return modules() / native_name; }
  [[nodiscard]] fs::path home() const { return scratch_ / "home"; }
  // The mode is set outright, so the process's umask has no say in whether a file is open to the
  // group. The stream is a temporary and has closed the file before the mode is set.
  static void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, static_cast<fs::perms>(0644));
  }
  // Home and runtime are resolved anew on each call, so calling this twice in a test acts as two
  // starts over the same folders.
  [[nodiscard]] std::expected<Path, FilesError> laid() const {
    auto resolved = home::Home::resolve(home());
    EXPECT_TRUE(resolved);
    const sandbox::Srt srt(runtime(), "/usr/bin/node", "/bin/bash", "/usr/bin/which",
                           "/usr/bin:/bin", *resolved);
    return made(home(), srt);
  }

  testing::Scratch scratch_;
};

TEST_F(Made, LaysTheScriptsAndTheNativeFilesOnce) {
  fs::create_directory(native() / "folder");
  fs::create_symlink("file_boundary.node", native() / "linked");
  // With these the folder holds 2 + 1 + 1 + 12 = 16 entries, one fewer than the count refused in
  // the next test. The link and the folder count towards it here, though neither is copied.
  for (int n = 0; n < 12; ++n)
    put(native() / fmt::format("part{}", n), "part");
  // 16 entries: the manifest, the module, a folder, a link and 12 parts.
  auto package = laid();
  ASSERT_TRUE(package) << package.error().message();
  EXPECT_EQ(*package, home() / "packages" / "files");
  const auto copied = *package / "node_modules" / native_name;
  EXPECT_TRUE(fs::is_regular_file(copied / "file_boundary.node"));
  EXPECT_TRUE(fs::is_regular_file(copied / "part11"));
  // symlink_status looks at the link itself. Plain exists would follow it and miss a copied link
  // whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copied / "linked")));
  EXPECT_FALSE(fs::exists(copied / "folder"));
  EXPECT_TRUE(fs::is_regular_file(*package / "dist" / "file-host.mjs"));
  EXPECT_TRUE(fs::is_regular_file(*package / "dist" / "file-boundary.mjs"));

  // A second start finds every file as it wants it and writes none.
  struct stat before {};
  ASSERT_EQ(::stat((*package / "dist" / "file-host.mjs").c_str(), &before), 0);
  ASSERT_TRUE(laid());
  struct stat after {};
  ASSERT_EQ(::stat((*package / "dist" / "file-host.mjs").c_str(), &after), 0);
  // A file replaced by a new one would show another inode, and one rewritten in place another
  // modification time, so both are compared.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(Made, RefusesANativePackageItCannotTrust) {
  const auto hint = install_hint(*Manifest::carried());
  // An empty message means that only the error's kind is checked for that row.
  struct Row {
    std::string name;
    std::function<void()> set;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"17 entries",
       [&] {
         // The manifest, the module and 15 parts make 17 entries, one more than the 16 that pass
         // above.
         for (int n = 0; n < 15; ++n)
           put(native() / fmt::format("part{}", n), "part");
       },
       fmt::format("cannot prepare the files host: {}: the native part holds more files than "
                   "Corvane copies",
                   native().string())},
      {"another version",
       [&] { put(native() / "package.json", R"({"version":"0.9.0"})"); },
       fmt::format("Corvane serves a machine's folder only with its file library beside the "
                   "sandbox runtime, where root alone can change it: {} is 0.9.0 where Corvane "
                   "ships 1.0.0; {}",
                   native_name, hint)},
      {"open to the group",
       [&] { fs::permissions(native() / "file_boundary.node", static_cast<fs::perms>(0664)); },
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp rewrites only its own files. Without this removal the 15 parts of the first row would
    // stay, and later rows would be refused for their count instead of their own reason.
    fs::remove_all(native());
    fs::remove_all(home());
    SetUp();
    // The row's change comes after SetUp, so each row spoils a tree that is otherwise good in just
    // one way.
    row.set();
    auto package = laid();
    ASSERT_FALSE(package);
    if (row.message.empty())
      EXPECT_EQ(package.error().kind(), FilesError::Kind::Library) << package.error().message();
    else
      EXPECT_EQ(package.error().message(), row.message);
  }
  // Without a native package nothing is written at all.
  fs::remove_all(native());
  // Packages left by an earlier row would make the last check fail, so the home is cleared as
  // well.
  fs::remove_all(home());
  auto none = laid();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), FilesError::library(hint));
  EXPECT_FALSE(fs::exists(home() / "packages"));
}

} // namespace
} // namespace corvane::files
