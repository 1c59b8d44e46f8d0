/*
 * Checks where the user's and the engines' folders are found from the environment, how paths are
 * respelled, located and settled, when a pinned file counts as changed, and which folder holds the
 * runtime files. The environment belongs to the whole process, so a test clears or sets the
 * variables for its own scope before it asks. The runtime folder tests need root, because they
 * give folders to another user and mount a /run of their own. Bodies that run in a child process
 * report back through its exit status, where 0 means the expected folder was found.
 */
#include "places/places.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../owner/fixtures.hpp"
#include "places/runtime_folder.hpp"

namespace corvane::places {
namespace {

using corvane::testing::Env;
using corvane::testing::Scratch;
using corvane::testing::write_file;
namespace fs = std::filesystem;

// Every variable `resolve` reads, unset for the scope.
struct CleanEnv {
  // A missing value unsets the variable, which is not the same as setting it to an empty string. A
  // variable that `resolve` comes to read later has to be added here, or the value on the machine
  // running the tests leaks into the results.
  Env vars[9] = {{"HOME", std::nullopt},           {"XDG_CONFIG_HOME", std::nullopt},
                 {"CODEX_HOME", std::nullopt},     {"CLAUDE_CONFIG_DIR", std::nullopt},
                 {"CORVANE_CLAUDE", std::nullopt}, {"CORVANE_CODEX", std::nullopt},
                 {"APPIMAGE", std::nullopt},       {"CORVANE_HOME", std::nullopt},
                 {"XDG_RUNTIME_DIR", std::nullopt}};
};

// Each row sets a few variables over a cleared environment and then checks only the fields it is
// about.
TEST(Places, ResolvesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::function<void(const Places&)> check;
  };
  const Case cases[] = {
      {"defaults",
       {{"HOME", "/h"}},
       [](const Places& p) {
         EXPECT_EQ(p.home, "/h");
         EXPECT_EQ(p.config, "/h/.config");
         EXPECT_EQ(p.brew, (std::vector<Path>{"/opt/homebrew", "/usr/local"}));
         EXPECT_EQ(p.data_volume, std::nullopt);
         EXPECT_EQ(p.claude, "/h/.claude");
         EXPECT_EQ(p.claude_json, "/h/.claude.json");
         EXPECT_EQ(p.codex, "/h/.codex");
         EXPECT_EQ(p.agents, "/h/.agents");
         EXPECT_TRUE(p.programs.empty());
         EXPECT_FALSE(p.own_program || p.appimage || p.pinned);
         EXPECT_TRUE(p.system_folders.empty());
       }},
      {"a relative home is kept as it is",
       {{"HOME", "rel"}},
       [](const Places& p) { EXPECT_EQ(p.config, "rel/.config"); }},
      {"a relative XDG_CONFIG_HOME is ignored",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "cfg"}},
       [](const Places& p) { EXPECT_EQ(p.config, "/h/.config"); }},
      {"an absolute XDG_CONFIG_HOME wins",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/cfg"}},
       [](const Places& p) { EXPECT_EQ(p.config, "/cfg"); }},
      {"CLAUDE_CONFIG_DIR moves both claude places",
       {{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "/c"}},
       [](const Places& p) {
         // Here the JSON file lies inside the folder, whereas by default it sits beside it:
         // /h/.claude and /h/.claude.json.
         EXPECT_EQ(p.claude, "/c");
         EXPECT_EQ(p.claude_json, "/c/.claude.json");
       }},
      {"engine overrides, an empty one unset",
       {{"HOME", "/h"},
        {"CODEX_HOME", "/x"},
        {"CORVANE_CLAUDE", "bin/claude"},
        {"CORVANE_CODEX", ""},
        {"APPIMAGE", "/a.AppImage"}},
       [](const Places& p) {
         EXPECT_EQ(p.codex, "/x");
         // The empty CORVANE_CODEX adds no entry, so the map holds one engine only, and the
         // relative program path is kept as given.
         EXPECT_EQ(p.programs,
                   (std::map<engine::Engine, Path>{{engine::Engine::ClaudeCode, "bin/claude"}}));
         EXPECT_EQ(p.appimage, std::optional<Path>("/a.AppImage"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row and before its variables are set, so nothing from the row before is
    // left over.
    CleanEnv clean;
    for (const auto& [name, value] : c.env)
      ::setenv(name, value, 1);
    auto places = Places::resolve();
    ASSERT_TRUE(places.has_value());
    c.check(*places);
  }
  // The null pointer leaves HOME unset and the empty string sets it to nothing; both must give the
  // same error.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    CleanEnv clean;
    if (home)
      ::setenv("HOME", home, 1);
    auto missing = Places::resolve();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().debug(), "NoUserHome(\"HOME\")");
  }
}

TEST(Places, SpellingsAndRespelling) {
  Places p;
  p.home = "/Users/a";
  EXPECT_EQ(p.spellings("/Users/a/x"), (std::vector<Path>{"/Users/a/x"}));
  p.data_volume = "/System/Volumes/Data";
  EXPECT_EQ(p.spellings("/Users/a/x"),
            (std::vector<Path>{"/Users/a/x", "/System/Volumes/Data/Users/a/x"}));
  // A path already under the data volume is not prefixed a second time. DataX on the next line
  // merely begins with the same letters, so whole path components are compared and it does get a
  // second spelling.
  EXPECT_EQ(p.spellings("/System/Volumes/Data/Users/a/x").size(), 1u);
  EXPECT_EQ(p.spellings("/System/Volumes/DataX/y").size(), 2u);
  // A relative path has no place under the volume, so it keeps its one spelling.
  EXPECT_EQ(p.spellings("rel/x").size(), 1u);

  p.config = "/c";
  p.brew = {"/b"};
  p.claude = "/cl";
  p.claude_json = "/cj";
  p.codex = "/co";
  p.agents = "/ag";
  p.programs[engine::Engine::Codex] = "/pc";
  p.own_program = "/own";
  p.appimage = "/ai";
  p.system_folders = {"/sys"};
  p.pinned = Pinned{.path = "/pin", .inode = 7};
  // `relative_path` drops the leading slash, which is needed because joining an absolute path
  // replaces the left side: "/r" / "/c" is "/c", while "/r" / "c" is "/r/c". The checks below go
  // through the path fields one by one, so a field that respelling skips shows up with its old
  // value.
  Places moved = p.respelled([](const Path& path) { return Path("/r") / path.relative_path(); });
  EXPECT_EQ(moved.home, "/r/Users/a");
  EXPECT_EQ(moved.data_volume, std::optional<Path>("/r/System/Volumes/Data"));
  EXPECT_EQ(moved.brew, (std::vector<Path>{"/r/b"}));
  EXPECT_EQ(moved.programs.at(engine::Engine::Codex), "/r/pc");
  EXPECT_EQ(moved.own_program, std::optional<Path>("/r/own"));
  EXPECT_EQ(moved.appimage, std::optional<Path>("/r/ai"));
  EXPECT_EQ(moved.system_folders, (std::vector<Path>{"/r/sys"}));
  EXPECT_EQ(moved.pinned->path, "/r/pin");
  // Only the pin's path is respelled; its inode still describes the same file.
  EXPECT_EQ(moved.pinned->inode, 7u);
  for (auto [a, b] : {std::pair{moved.config, "/r/c"},
                      {moved.claude, "/r/cl"},
                      {moved.claude_json, "/r/cj"},
                      {moved.codex, "/r/co"},
                      {moved.agents, "/r/ag"}})
    EXPECT_EQ(a, b);
}

// Only an absolute path, or `~/` followed by a relative one, is accepted: "~/proj" gives
// /home/u/proj, and "~//x" is refused because what follows `~/` starts with a slash. A `..`
// component is refused anywhere, but "..b" is an ordinary name and passes.
TEST(Places, Located) {
  const std::pair<const char*, std::optional<Path>> cases[] = {
      {"~/proj", "/home/u/proj"}, {"~/", std::nullopt},     {"~//x", std::nullopt},
      {"~/\\x", std::nullopt},    {"~/../x", std::nullopt}, {"/a/../b", std::nullopt},
      {"rel", std::nullopt},      {"~", std::nullopt},      {"", std::nullopt},
      {"/a/./b", "/a/./b"},       {"/a/..b", "/a/..b"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(located(text, "/home/u"), want);
  }
}

TEST(Places, Settled) {
  Scratch s;
  fs::create_directories(s / "p/q");
  fs::create_directory_symlink(s / "p", s / "link");
  Path real = fs::canonical(s / "p/q");
  // Joining an empty path adds a trailing slash, and path comparison tells the two forms apart, so
  // the result for an existing folder must end in one.
  EXPECT_EQ(settled(s / "link/q"), real / "");
  EXPECT_EQ(settled(s / "link/q").native().back(), '/');
  // Only the part that exists can be resolved through the link; the names that do not exist yet
  // are added to it unchanged.
  EXPECT_EQ(settled(s / "link/q/new/file"), real / "new/file");
  EXPECT_EQ(settled("no-such/relative"), "no-such/relative");
}

TEST(Pinned, HoldsUntilTheFileChanges) {
  Scratch s;
  write_file(s / "tool", "one");
  auto pin = Pinned::of(s / "tool");
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(Pinned::unchanged(*pin), s / "tool");

  write_file(s / "tool", "two"); // same size, in place
  // Two quick writes can get the same timestamp, so the modification time is moved five seconds
  // past the pinned one. UTIME_OMIT leaves the access time as it is.
  struct timespec later[2] = {{0, UTIME_OMIT}, {pin->modified_seconds + 5, 0}};
  ::utimensat(AT_FDCWD, (s / "tool").c_str(), later, 0);
  EXPECT_EQ(Pinned::unchanged(*pin).error(), "it changed since");

  fs::remove(s / "tool");
  EXPECT_EQ(Pinned::unchanged(*pin).error(), "it is gone: No such file or directory (os error 2)");
  // Pinning a missing file hands back the system's error code, while checking an old pin gives a
  // sentence for people.
  EXPECT_EQ(Pinned::of(s / "tool").error().code(), ENOENT);
}

using RuntimeFoldersAsRoot = corvane::testing::RootOnly<>;

// `body` in a child over an empty /run of its own, in a mount namespace of its own: no login
// session's folder shows, and no other test meets what the body lays there.
int over_own_run(const std::function<int()>& body);

// The folder taken when XDG_RUNTIME_DIR is refused: the user's /run folder on a machine with a
// login session, else the short folder (both pinned down over a /run of the test's own).
Path without_xdg() {
  Env env("XDG_RUNTIME_DIR", "");
  return runtime_folder::runtime_folder();
}

int over_own_run(const std::function<int()>& body) {
  return corvane::testing::in_child([&] {
    // The order matters. The child first gets its own mount table, then marks every mount private
    // so that nothing spreads back to the machine, and only then covers /run. The 90 tells a
    // failed setup from a body's own 0 or 1.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
      return 90;
    return body();
  });
}

TEST_F(RuntimeFoldersAsRoot, NamedByTheEffectiveUser) {
  CleanEnv clean;
  EXPECT_EQ(runtime_folder::short_runtime_folder(), fmt::format("/tmp/corvane-{}", ::geteuid()));
  EXPECT_EQ(runtime_folder::user_runtime_folder(), fmt::format("/run/user/{}", ::geteuid()));
  // With an empty /run there is no folder for the user, so the choice has to fall on the short
  // one.
  EXPECT_EQ(over_own_run([] {
              return runtime_folder::runtime_folder() == runtime_folder::short_runtime_folder()
                         ? 0
                         : 1;
            }),
            0);
  // The number in both names follows the effective user, so it changes to 65534 once the process
  // acts as nobody.
  int status = corvane::testing::as_nobody([] {
    return runtime_folder::short_runtime_folder() == "/tmp/corvane-65534" &&
                   runtime_folder::user_runtime_folder() == "/run/user/65534"
               ? 0
               : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(RuntimeFoldersAsRoot, TakeOnlyAPrivateXdgRuntimeFolder) {
  Scratch s;
  fs::create_directory(s / "private");
  ::chmod((s / "private").c_str(), 0700);
  fs::create_directory(s / "open");
  ::chmod((s / "open").c_str(), 0755);
  fs::create_directory(s / "theirs");
  ::chmod((s / "theirs").c_str(), 0700);
  EXPECT_TRUE(corvane::testing::handed_to((s / "theirs").c_str(), corvane::testing::nobody,
                                          corvane::testing::nogroup));
  // The target would be accepted by itself; the link to it is refused because the path given must
  // be the folder.
  fs::create_directory_symlink(s / "private", s / "link");
  const std::pair<std::string, bool> cases[] = {
      {(s / "private").string(), true},
      {(s / "open").string(), false},
      {(s / "theirs").string(), false},
      {(s / "link").string(), false},
      {(s / "missing").string(), false},
      {"relative", false},
      {"", false},
  };
  for (const auto& [xdg, taken] : cases) {
    SCOPED_TRACE(xdg);
    Env env("XDG_RUNTIME_DIR", xdg);
    // An accepted folder gets `corvane` added to it. For a refused one the expected value is
    // worked out on the machine at hand, since a login session there may offer a /run folder.
    EXPECT_EQ(runtime_folder::runtime_folder(),
              taken ? Path(xdg) / "corvane" : without_xdg());
  }
  EXPECT_EQ(corvane::testing::mode_of(s / "open"), 0755u); // checked, never tightened
}

// Without XDG_RUNTIME_DIR, the login manager's folder of the user serves when it is theirs alone.
TEST_F(RuntimeFoldersAsRoot, WithoutTheVariableTheUsersOwnRunFolderServes) {
  CleanEnv clean;
  // The scratch folder is opened for reading and passing through, because nobody must be able to
  // reach the `xdg` folder inside it.
  Scratch s;
  ::chmod(s.path().c_str(), 0755);
  fs::create_directory(s / "xdg");
  ASSERT_TRUE(corvane::testing::handed_to(s / "xdg", corvane::testing::nobody,
                                          corvane::testing::nogroup));
  ::chmod((s / "xdg").c_str(), 0700);
  struct Row {
    const char* name;
    uid_t owner;
    mode_t mode;
    std::optional<Path> xdg;
    Path expected;
  };
  const Row rows[] = {
      {"nobody's own", corvane::testing::nobody, 0700, std::nullopt, "/run/user/65534/corvane"},
      {"open to others", corvane::testing::nobody, 0755, std::nullopt, "/tmp/corvane-65534"},
      {"another user's", 0, 0700, std::nullopt, "/tmp/corvane-65534"},
      {"a private XDG_RUNTIME_DIR first", corvane::testing::nobody, 0700, s / "xdg",
       s / "xdg" / "corvane"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int status = over_own_run([&] {
      const Path theirs = "/run/user/65534";
      std::error_code error;
      // Takes an error code instead of throwing, so a failure in the child becomes the status 91,
      // apart from the 1 that means a wrong folder.
      fs::create_directories(theirs, error);
      if (error || ::chown(theirs.c_str(), row.owner, corvane::testing::nogroup) != 0 ||
          ::chmod(theirs.c_str(), row.mode) != 0)
        return 91;
      if (row.xdg)
        ::setenv("XDG_RUNTIME_DIR", row.xdg->c_str(), 1);
      // The switch to nobody comes last, since handing the folder over and setting its mode as
      // another owner's take root.
      return corvane::testing::as_nobody(
          [&] { return runtime_folder::runtime_folder() == row.expected ? 0 : 1; });
    });
    EXPECT_EQ(status, 0);
  }
}

TEST_F(RuntimeFoldersAsRoot, AFolderReplacedAtTheSamePathIsJudgedAfresh) {
  Scratch s;
  const Path xdg = s / "run";
  Env env("XDG_RUNTIME_DIR", xdg.string());
  fs::create_directory(xdg);
  ::chmod(xdg.c_str(), 0700);
  ASSERT_EQ(runtime_folder::runtime_folder(), xdg / "corvane");
  // Asked twice on purpose: a second call must agree with the first, and any answer remembered
  // from these two must not survive the replacement below.
  ASSERT_EQ(runtime_folder::runtime_folder(), xdg / "corvane");
  fs::remove(xdg);
  fs::create_directory(xdg);
  ::chmod(xdg.c_str(), 0700);
  EXPECT_TRUE(corvane::testing::handed_to(xdg.c_str(), corvane::testing::nobody,
                                          corvane::testing::nogroup));
  EXPECT_EQ(runtime_folder::runtime_folder(), without_xdg());
  // Beneath a folder another user can change, a fresh folder is refused as well.
  fs::remove(xdg);
  ::chmod(s.path().c_str(), 0777);
  // The new folder is private and owned by this user again, so the parent's mode 0777 is the only
  // ground left for refusing it.
  fs::create_directory(xdg);
  ::chmod(xdg.c_str(), 0700);
  EXPECT_EQ(runtime_folder::runtime_folder(), without_xdg());
  ::chmod(s.path().c_str(), 0700);
}

} // namespace
} // namespace corvane::places
