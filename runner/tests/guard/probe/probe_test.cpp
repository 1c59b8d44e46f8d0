// guard_probe answers a long run of calls, one ruling line per call line.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = corvane::json;

TEST(GuardProbe, AnswersAThousandCalls) {
  corvane::testing::Scratch scratch;
  fs::create_directories(scratch / "me/.codex");
  fs::create_directories(scratch / "me/project");
  const std::vector<std::string> calls{
      R"({"engine":"claude-code","tool":"Read","input":{"file_path":"~/.codex/auth.json"},"cwd":"/tmp","read_only":false})",
      R"({"engine":"claude-code","tool":"Bash","input":{"command":"corvane pair"},"cwd":"/tmp","read_only":false})",
      R"({"engine":"codex","tool":"apply_patch","input":{"input":"*** Update File: .git/config"},"cwd":"/tmp","read_only":false})",
      R"({"engine":"claude-code","tool":"Edit","input":{"file_path":"a.txt"},"cwd":"/tmp","read_only":true})",
      R"({"engine":"claude-code","tool":"Bash","input":{"command":"git status && npm test"},"cwd":"/tmp","read_only":false})",
      R"({"engine":"nobody","tool":"Bash"})",
      R"(not json)",
  };
  const std::vector<std::string> want{
      R"({"decision":"deny","law":"corvane_cli_places")",
      R"({"decision":"deny","law":"corvane_trust")",
      R"({"decision":"deny","law":"corvane_guard_files")",
      R"({"decision":"deny","law":"corvane_read_only")",
      R"({"decision":"none","law":"","message":""})",
      R"({"error":)",
      R"({"error":"the line is not a JSON object"})",
  };
  {
    std::ofstream in(scratch / "calls.jsonl");
    for (int i = 0; i < 1001; ++i)
      in << calls[static_cast<std::size_t>(i) % calls.size()] << '\n';
  }
  const std::string command = "env -u CLAUDE_CONFIG_DIR -u CODEX_HOME -u CORVANE_HOME HOME='" +
                              (scratch / "me").string() + "' '" CORVANE_GUARD_PROBE
                              "' --program '" CORVANE_BIN "' < '" +
                              (scratch / "calls.jsonl").string() + "' > '" +
                              (scratch / "rulings.jsonl").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(scratch / "rulings.jsonl");
  std::string line;
  std::size_t n = 0;
  while (std::getline(out, line)) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(line.starts_with(want[n % want.size()]));
    EXPECT_TRUE(json::parse(line));
    ++n;
  }
  EXPECT_EQ(n, 1001U);
}

} // namespace
