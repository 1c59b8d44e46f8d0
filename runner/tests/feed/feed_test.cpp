/*
 * Checks how an update address is found and how the update command answers when there is none. The
 * channel tests first give YAML text straight to channel_address, then lay such text in a scratch
 * folder beside an empty program file and change one neighbour at a time, so each answer follows
 * from a single difference. The last test checks version strings, then runs the built program
 * through a shell, so CORVANE_BIN must name a binary that can run.
 */
#include "feed/feed.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "scratch.hpp"
#include "update/update.hpp"

namespace corvane::feed {
namespace {

TEST(Channel, OnlyStringsOfTheFirstDocumentName) {
  struct Row {
    std::string yaml;
    std::optional<std::string> url;
  };
  // Quotes or a !!str tag make 123 a string, while a plain 123 is a number and gives no address. A
  // missing or non-string channel voids a good url too.
  const std::vector<Row> rows{
      {"url: https://dl.example/corvane\nchannel: latest\n", "https://dl.example/corvane"},
      {"url: \"123\"\nchannel: 'stable'\n", "123"},
      {"url: !!str 123\nchannel: latest\n", "123"},
      {"url: ' padded '\nchannel: x\n", " padded "},
      {"url: 123\nchannel: latest\n", std::nullopt},
      {"url: 1.5e3\nchannel: latest\n", std::nullopt},
      {"url: true\nchannel: latest\n", std::nullopt},
      {"url: ~\nchannel: latest\n", std::nullopt},
      {"url:\nchannel: latest\n", std::nullopt},
      {"url: .inf\nchannel: latest\n", std::nullopt},
      {"url: 0x1F\nchannel: latest\n", std::nullopt},
      {"url: https://a\n", std::nullopt},
      {"url: https://a\nchannel: 7\n", std::nullopt},
      {"url: [https://a]\nchannel: latest\n", std::nullopt},
      {"url: https://first\nchannel: a\n---\nurl: https://second\nchannel: b\n", "https://first"},
      {"---\n- url\n", std::nullopt},
      {"", std::nullopt},
      {"url: [unclosed\n", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(channel_address(row.yaml), row.url) << row.yaml;
}

TEST(Channel, ComesOnlyFromAPackagedProgramsFolder) {
  testing::Scratch scratch;
  const auto program = scratch / "corvane";
  std::ofstream(program) << "";
  std::ofstream(scratch / "app-update.yml") << "url: https://dl.example\nchannel: latest\n";
  EXPECT_EQ(installed_beside(program), std::nullopt); // no marker

  std::filesystem::create_directory(scratch / "package-type");
  EXPECT_EQ(installed_beside(program), std::nullopt); // a folder is no marker
  std::filesystem::remove(scratch / "package-type");
  std::ofstream(scratch / "package-type") << "deb";
  EXPECT_EQ(installed_beside(program), "https://dl.example");

  // The byte 0xff occurs in no valid UTF-8 text, so here the file is present but still yields no
  // address.
  std::ofstream(scratch / "app-update.yml") << "url: \xff\nchannel: latest\n";
  EXPECT_EQ(installed_beside(program), std::nullopt);
  std::filesystem::remove(scratch / "app-update.yml");
  EXPECT_EQ(installed_beside(program), std::nullopt);
  // The built program lies in no package.
  EXPECT_EQ(installed(), std::nullopt);
}

TEST(Update, SaysThisBuildHasNoChannelAndFailsOnAVersionThatIsNotOne) {
  for (std::string good : {"1.5767.0", "0.0.1-rc.1+build.5", "10.2.3-alpha"})
    EXPECT_EQ(update::semantic_version_fault(good), std::nullopt) << good;
  for (std::string bad : {"1.2", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", ""})
    EXPECT_EQ(update::semantic_version_fault(bad), bad + " is not a semantic version") << bad;

  // The single quotes keep a path with spaces one shell word, and 2>&1 is needed because popen
  // passes on standard output alone.
  FILE* pipe = ::popen((std::string("'") + CORVANE_BIN + "' update 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[512];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
    said.append(buffer, n);
  // pclose gives a wait status, not the exit code, so the code has to be taken out of it.
  const int status = ::pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(said, "corvane: this build of corvane has no update channel: install a released "
                  "build to receive updates\n");
}

} // namespace
} // namespace corvane::feed
