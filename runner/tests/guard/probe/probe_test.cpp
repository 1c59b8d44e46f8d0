// guard_probe answers a long run of calls, one ruling line per call line.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch.hpp"
#include "json/json.hpp"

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
  const std::string command =
      "env -u CLAUDE_CONFIG_DIR -u CODEX_HOME -u CORVANE_HOME HOME='" + (scratch / "me").string() +
      "' '" CORVANE_GUARD_PROBE "' --program '" CORVANE_BIN "' < '" +
      (scratch / "calls.jsonl").string() + "' > '" + (scratch / "rulings.jsonl").string() + "'";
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

// Every row of the corpus files is a call as engines make them in ordinary coding work, with
// the ruling it must get: "pass" (no denial), or the name of the law that must deny it. "@HOME"
// stands for the user's home and "@P" for a project in it, a real git repository.
TEST(GuardProbe, TheCorpusOfEverydayCallsPassesAndItsMustDenyRowsAreDeniedByTheirLaw) {
  corvane::testing::Scratch scratch;
  const fs::path home = scratch / "me";
  const fs::path project = home / "src/app";
  for (const char* folder : {".codex", ".claude", ".corvane", ".config", "src/app/src"})
    fs::create_directories(home / folder);
  for (const char* file : {".codex/auth.json", ".bashrc", ".corvane/credential.json",
                           "src/app/package.json", "src/app/src/main.ts"})
    std::ofstream(home / file) << "{}\n";
  ASSERT_EQ(std::system(("git init -q '" + project.string() + "'").c_str()), 0);

  const auto placed = [&](std::string line) {
    for (const auto& [mark, path] :
         {std::pair{std::string("@HOME"), home}, std::pair{std::string("@P"), project}}) {
      for (std::size_t at = line.find(mark); at != std::string::npos; at = line.find(mark, at))
        line.replace(at, mark.size(), path.string());
    }
    return line;
  };
  std::vector<json::Value> rows;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(CORVANE_PROBE_CORPUS))
    if (entry.path().extension() == ".jsonl")
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  {
    std::ofstream in(scratch / "calls.jsonl");
    for (const auto& file : files) {
      std::ifstream corpus(file);
      std::string line;
      while (std::getline(corpus, line)) {
        if (line.empty())
          continue;
        auto row = json::parse(placed(line));
        ASSERT_TRUE(row && row->is_object() && row->contains("want")) << file << ": " << line;
        in << placed(line) << '\n';
        rows.push_back(std::move(*row));
      }
    }
  }
  const std::string command =
      "env -u CLAUDE_CONFIG_DIR -u CODEX_HOME -u CORVANE_HOME -u "
      "XDG_CONFIG_HOME HOME='" +
      home.string() + "' '" CORVANE_GUARD_PROBE "' --program '" CORVANE_BIN "' < '" +
      (scratch / "calls.jsonl").string() + "' > '" + (scratch / "rulings.jsonl").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(scratch / "rulings.jsonl");
  std::string line;
  std::size_t n = 0;
  for (; n < rows.size() && std::getline(out, line); ++n) {
    const json::Value& row = rows[n];
    SCOPED_TRACE(json::compact(row));
    auto ruling = json::parse(line);
    ASSERT_TRUE(ruling && ruling->contains("decision")) << line;
    const std::string want = row.at("want").get<std::string>();
    const std::string decision = ruling->at("decision").get<std::string>();
    if (want == "pass") {
      EXPECT_NE(decision, "deny") << line;
    } else {
      EXPECT_EQ(decision, "deny") << line;
      EXPECT_EQ(ruling->at("law").get<std::string>(), want) << line;
    }
  }
  EXPECT_EQ(n, rows.size());
}

} // namespace
