// The version gate over `claude` programs of the tests' own, which count how often they are
// asked: a version read once per program file, asked again when the file changes or when it
// could not be read.

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "run/claude/release.hpp"
#include "scratch.hpp"

namespace corvane::run::claude {
namespace {

namespace fs = std::filesystem;

struct Program {
  corvane::testing::Scratch scratch;
  fs::path path = scratch / "bin/claude";
  fs::path asked = scratch / "asked";

  explicit Program(std::string_view printed) { write(printed); }
  void write(std::string_view printed) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    std::ofstream(path) << "#!/bin/sh\necho x >> '" << asked.string() << "'\necho '" << printed
                        << "'\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  [[nodiscard]] std::size_t times() const {
    std::ifstream in(asked);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
};

TEST(ClaudeRelease, GateOnTheFirstWord) {
  struct Row {
    const char* printed;
    const char* refusal; // empty: admitted
  } rows[] = {
      {"2.1.227 (Claude Code)", ""},
      {"2.1.358 (Claude Code)", ""},
      {"10.0.0", ""},
      {"2.1.226 (Claude Code)",
       "Claude Code 2.1.226 cannot keep a tool from Corvane here; update to 2.1.227 or later"},
      {"2.1.227-beta.1 (Claude Code)",
       "Claude Code 2.1.227-beta.1 cannot keep a tool from Corvane here; update to 2.1.227 or "
       "later"},
      {"Claude Code 2.1.358",
       "Claude Code of an unreadable version cannot keep a tool from Corvane "
       "here; update to 2.1.227 or later"},
      {"2.1",
       "Claude Code of an unreadable version cannot keep a tool from Corvane here; update to "
       "2.1.227 or later"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.printed);
    Program program(row.printed);
    auto gate = Release::admitted(Release::of(program.path));
    if (*row.refusal == '\0')
      EXPECT_TRUE(gate);
    else
      EXPECT_EQ(gate ? std::string() : gate.error().message(), row.refusal);
  }
}

TEST(ClaudeRelease, ReadOncePerProgramFile) {
  Program program("2.1.300 (Claude Code)");
  EXPECT_EQ(Release::of(program.path).version->text, "2.1.300");
  EXPECT_EQ(Release::of(program.path).version->text, "2.1.300");
  EXPECT_EQ(program.times(), 1u);
  // A replaced program is asked again, and its new version counts.
  program.write("2.1.226 (Claude Code) replaced");
  EXPECT_EQ(Release::of(program.path).version->text, "2.1.226");
  EXPECT_EQ(program.times(), 2u);
  EXPECT_FALSE(Release::admitted(Release::of(program.path)));
  EXPECT_EQ(program.times(), 2u);
}

TEST(ClaudeRelease, AnUnreadableVersionIsAskedAgain) {
  Program program("unknown");
  EXPECT_EQ(Release::of(program.path).version, std::nullopt);
  EXPECT_EQ(Release::of(program.path).version, std::nullopt);
  EXPECT_EQ(program.times(), 2u);
  EXPECT_EQ(Release::of(program.scratch / "missing").version, std::nullopt);
}

TEST(ClaudeRelease, Precedence) {
  const char* ascending[] = {"1.0.0-alpha",     "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",    "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",           "1.2.0",         "2.1.226",          "2.1.227-0",
                             "2.1.227+build.7", "2.1.228"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = Version::parse(ascending[i]), b = Version::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(*Version::parse("2.1.227+x"), *Version::parse("2.1.227"));
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3",
                          "1.2.3-a..b", "1.-2.3"})
    EXPECT_EQ(Version::parse(bad), std::nullopt) << bad;
}

} // namespace
} // namespace corvane::run::claude
