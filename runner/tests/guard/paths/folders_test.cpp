// Working folders: moves, the start folder of a tool call, and the walk of a script's moves.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "guard/paths/folders.hpp"
#include "guard/shell/shell.hpp"
#include "json/json.hpp"

namespace paths = corvane::guard::paths;
namespace json = corvane::json;
using paths::Frame;

namespace {

using Texts = std::vector<std::string>;

using corvane::guard::shell::Script;
static_assert(paths::ReadScript<Script>);

Script cds(const Texts& targets) {
  Script script;
  for (const auto& target : targets) {
    corvane::guard::shell::Simple cd;
    cd.program = "cd";
    cd.words = {target};
    cd.folders = {target};
    script.simples.push_back(std::move(cd));
  }
  return script;
}

std::vector<Frame> walked(const Frame& start, const Script& script) {
  return paths::walked(start, &script);
}

Frame at(std::optional<std::string> folder, bool drives = false) {
  return Frame{"/home/me", folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt,
               false, false, drives};
}

const Frame lost{"/home/me", std::nullopt, true, false, false};

void expect_frames(const std::vector<Frame>& got, const std::vector<Frame>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i].same(want[i])) << (got[i].folder ? got[i].folder->string() : "(none)")
                                      << " lost " << got[i].lost << " linked " << got[i].linked;
  }
}

TEST(WorkingFolders, MovedTo) {
  const Frame w = at("/w");
  const Frame on_c = at("C:/w", true);
  struct Case {
    Frame from;
    std::string target;
    Frame to;
  } cases[] = {
      {w, "-", w.lost_frame()},
      {w, "+", w.lost_frame()},
      {w, "-1", w.lost_frame()},
      {w, "+2", w.lost_frame()},
      {w, "-0", w.lost_frame()},
      {w, "-x", at("/w/-x")},
      {w, "~", at("/home/me")},
      {w, "~/src", at("/home/me/src")},
      {w, "~other", w.lost_frame()},
      {w, "a*", w.lost_frame()},
      {w, "$X", w.lost_frame()},
      {w, "a/`pwd`", w.lost_frame()},
      {w, "[ab]/c", w.lost_frame()},
      {w, "../x", at("/w/../x")},
      {w, "/abs", at("/abs")},
      {lost, "rel", lost},
      {lost, "/abs", at("/abs")},
      {Frame{"/home/me", "/w", false, true, false}, "a", at("/w/a")},
      {on_c, "\\cygdrive\\d\\x", at("D:/x", true)},
      {on_c, "sub\\dir", at("C:/w/sub/dir", true)},
      {Frame{"/home/me", std::nullopt, true, false, true}, "C:\\x", at("C:/x", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    expect_frames({c.from.moved_to(c.target)}, {c.to});
  }
}

TEST(WorkingFolders, Started) {
  const Frame base = at("/w");
  const Frame bare = at(std::nullopt);
  struct Case {
    std::string input;
    Frame base;
    Frame start;
  } cases[] = {
      {R"({})", base, base},
      {R"({"workdir":null})", base, base},
      {R"({"workdir":"sub"})", base, at("/w/sub")},
      {R"({"workdir":"/abs"})", base, at("/abs")},
      {R"({"action":{"working_directory":"/x"}})", base, at("/x")},
      {R"({"action":{"working_directory":null}})", base, base},
      {R"({"action":["/x"]})", base, base},
      {R"({"workdir":3})", base, base.lost_frame()},
      {R"({"workdir":"/a","action":{"working_directory":"/b"}})", base, base.lost_frame()},
      {R"({"workdir":"sub"})", bare, bare.lost_frame()},
      {R"({"workdir":"-"})", base, base.lost_frame()},
      {R"("text")", base, base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto input = json::parse(c.input);
    ASSERT_TRUE(input.has_value());
    expect_frames({Frame::started(c.base, *input)}, {c.start});
  }
}

TEST(WorkingFolders, WalksEveryMoveOverEveryFrame) {
  const Frame w = at("/w");
  expect_frames(Frame::walked(w, nullptr), {w});
  expect_frames(walked(w, Script{}), {w});
  // `cd a && cd b`: each move applies to every frame known so far.
  expect_frames(walked(w, cds({"a", "b"})), {w, at("/w/a"), at("/w/b"), at("/w/a/b")});
  // A moved frame the same by components as one known is not added again.
  expect_frames(walked(w, cds({"/w//a", "/w/a/", "/w/./a", "a"})),
                {w, at("/w//a"), at("/w//a/a")});
  // A bare `cd` reads as `~`.
  expect_frames(walked(w, cds({"~"})), {w, at("/home/me")});
  expect_frames(walked(w, cds({"-"})), {w, w.lost_frame()});
  // A relative move from the lost frame stays lost; an absolute one is followed.
  expect_frames(walked(w, cds({"$X", "b", "/abs"})), {w, w.lost_frame(), at("/w/b"), at("/abs")});
  // Folder options of any program count as moves (`git -C dir`).
  const auto git = corvane::guard::shell::parse("git -C repo status");
  ASSERT_TRUE(git);
  expect_frames(walked(w, *git), {w, at("/w/repo")});
  // A line the reading cannot follow keeps its moves and adds the lost frame.
  const auto opaque = corvane::guard::shell::parse("cd a && mytool; cd b");
  ASSERT_TRUE(opaque);
  expect_frames(walked(w, *opaque), {w, at("/w/a"), at("/w/b"), at("/w/a/b"), w.lost_frame()});
}

TEST(WorkingFolders, CapsTheFrames) {
  Texts targets;
  for (int i = 0; i < 40; ++i)
    targets.push_back("d" + std::to_string(i));
  const Frame w = at("/w");
  const auto frames = walked(w, cds(targets));
  ASSERT_EQ(frames.size(), 33U);
  EXPECT_TRUE(frames.front().same(w));
  EXPECT_TRUE(frames.back().same(w.lost_frame()));
  for (std::size_t i = 0; i < 32; ++i)
    EXPECT_FALSE(frames[i].lost) << i;
}

TEST(WorkingFolders, OpaqueAndLinkedScripts) {
  const Frame w = at("/w");
  Script opaque = cds({"a"});
  opaque.opaque = true;
  // The moves before and after what cannot be followed still count.
  expect_frames(walked(w, opaque), {w, at("/w/a"), w.lost_frame()});
  opaque.links = true;
  const Frame linked{"/home/me", std::nullopt, true, true, false};
  expect_frames(walked(w, opaque), {w, linked, at("/w/a"), w.lost_frame()});
  // The linked lost frame takes part in later moves; an absolute move clears its mark.
  Script links = cds({"/abs"});
  links.links = true;
  expect_frames(walked(w, links), {w, linked, at("/abs")});
}

TEST(WorkingFolders, SearchPathMakesRelativeMovesUnknown) {
  const Frame w = at("/w");
  struct Case {
    std::string target;
    Frame moved;
  } cases[] = {
      {"src", w.lost_frame()},    {"./src", at("/w/./src")}, {"../x", at("/w/../x")},
      {".\\src", at("/w/./src")}, {"/abs", at("/abs")},      {"~/src", at("/home/me/src")},
      {"$X", w.lost_frame()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Script script = cds({c.target});
    script.simples.front().assignments = {"CDPATH=/x"};
    expect_frames(walked(w, script), {w, c.moved});
  }
  // Every place a script can name the variable counts, in any ASCII case.
  const auto searched = [](auto edit) {
    Script script = cds({"src"});
    edit(script);
    return paths::names_a_search_path(script);
  };
  EXPECT_FALSE(searched([](Script&) {}));
  EXPECT_TRUE(searched([](Script& s) { s.simples.front().program = "cdpath"; }));
  EXPECT_TRUE(searched([](Script& s) { s.simples.front().words.push_back("$CdPath"); }));
  EXPECT_TRUE(searched([](Script& s) { s.simples.front().wrapper_words = {"CDPATH=/x"}; }));
  EXPECT_TRUE(searched([](Script& s) { s.written = {"cdpath.txt"}; }));
  EXPECT_TRUE(searched([](Script& s) { s.declared = {"export CDPATH=/x"}; }));
  EXPECT_TRUE(searched([](Script& s) { s.fed = {"CDPATH=x"}; }));
  EXPECT_FALSE(searched([](Script& s) { s.fed = {"CD PATH"}; }));
}

} // namespace
