/*
 * Checks how a server setting stricter than the approved one is remembered and goes on limiting
 * that server. The first tests cover `Narrowings` alone: which settings survive `keep`, how two
 * maps join, and how the file is read and stored. The `Ratchet` tests then run the whole path:
 * `ratchet` records stricter settings in the file and in `kept`, `refreshed` loads them into the
 * grants, and `servers` hands them out as ceilings. Keys join a server's pin to its approval id,
 * so a new approval leaves older narrowings behind.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "scratch.hpp"
#include "support.hpp"
#include "trust/grants.hpp"
#include "trust/shown.hpp"

namespace corvane::trust::grants {
namespace {

using namespace trust::testing;
using harness::AutoAllow;
using harness::Permission;

ToolPermissions perms(AutoAllow level, std::vector<harness::ToolSetting> tools = {}) {
  return {level, std::move(tools)};
}

const harness::ToolSetting a_on{"a", Permission::On};
const harness::ToolSetting a_ask{"a", Permission::Ask};
const harness::ToolSetting a_off{"a", Permission::Off};
const harness::ToolSetting b_on{"b", Permission::On};
const harness::ToolSetting b_off{"b", Permission::Off};

// Creates the file but not its folder, so the home must exist first; the tests that write into it
// call `home.ensure()` before this.
void write_file(const Path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Narrowings, KeptOnlyWhenStricterSomewhere) {
  const auto loose = perms(AutoAllow::Reads, {a_ask, b_on});
  // `after` is the full list expected under the key, in order: survivors keep their place and a
  // new setting goes last.
  const struct {
    std::string name;
    std::vector<ToolPermissions> kept;
    ToolPermissions fresh;
    std::vector<ToolPermissions> after;
  } rows[] = {
      {"into an empty list", {}, loose, {loose}},
      {"equal to one kept", {loose}, loose, {loose}},
      {"stricter replaces",
       {loose},
       perms(AutoAllow::Reads, {a_off, b_on}),
       {perms(AutoAllow::Reads, {a_off, b_on})}},
      {"looser is dropped", {loose}, perms(AutoAllow::Reads, {a_on, b_on}), {loose}},
      {"stricter for a, looser for b: both stay",
       {loose},
       perms(AutoAllow::Everything, {a_off, b_on}), // every unnamed tool looser
       {loose, perms(AutoAllow::Everything, {a_off, b_on})}},
      {"stricter than two at once",
       {perms(AutoAllow::Reads, {a_off, b_on}), perms(AutoAllow::Reads, {a_on, b_off})},
       perms(AutoAllow::Nothing, {a_off, b_off}),
       {perms(AutoAllow::Nothing, {a_off, b_off})}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Narrowings map(Narrowings::Map{{"k", row.kept}});
    // Starts with the key absent rather than present with an empty list, so `keep` has to create
    // it.
    if (row.kept.empty())
      map = Narrowings{};
    // A new setting is dropped when one already kept is at least as strict throughout, and it
    // pushes out those it is at least as strict as. In the last row, nothing allowed with `a` and
    // `b` off covers both kept settings, so two become one.
    map.keep("k", row.fresh);
    EXPECT_EQ(map.map(), (Narrowings::Map{{"k", row.after}}));
  }
}

TEST(Narrowings, JoinedAndKeptForTheApprovalsInForce) {
  Narrowings mine(Narrowings::Map{{"p:1", {perms(AutoAllow::Reads)}}});
  Narrowings theirs(Narrowings::Map{{"p:1", {perms(AutoAllow::Nothing)}},
                                    {"q:1", {perms(AutoAllow::Everything)}}});
  // Joining applies the same rule within a key: under `p:1`, `Nothing` is stricter than `Reads`,
  // so only `Nothing` remains. `mine` is moved from and not used again.
  auto joined = std::move(mine).joined(theirs);
  EXPECT_EQ(joined.map(), (Narrowings::Map{{"p:1", {perms(AutoAllow::Nothing)}},
                                           {"q:1", {perms(AutoAllow::Everything)}}}));
  // p approved again (a new id): its old key leaves; of two approvals of q the later holds.
  std::vector<Approval> approvals{{"p", {}, "2"}, {"q", {}, "0"}, {"q", {}, "1"}};
  // The approvals in force give the keys `p:2` and `q:1`. So `p:1` is dropped, `q:1` carries over
  // from the joined map, and the fresh setting enters under `p:2`.
  auto with = Narrowings::with(joined, approvals, {{"p:2", perms(AutoAllow::Reads)}});
  EXPECT_EQ(with.map(), (Narrowings::Map{{"p:2", {perms(AutoAllow::Reads)}},
                                         {"q:1", {perms(AutoAllow::Everything)}}}));
}

TEST(NarrowedFile, ReadWithinItsBound) {
  corvane::testing::Scratch scratch;
  const Path file = scratch / "narrowed.json";
  const std::string body = R"({"p:1":[{"autoAllow":"reads","tools":[]}]})";
  // Trailing spaces are legal JSON whitespace, so padding changes the size and nothing else.
  // `size` must be at least `body.size()`, or the unsigned subtraction wraps.
  const auto padded = [&](std::size_t size) { return body + std::string(size - body.size(), ' '); };
  const auto shown_file = shown_path(file);
  const struct {
    std::string name;
    std::optional<std::string> bytes; // none: no file
    std::string error;                // empty: reads as `read`
    Narrowings::Map read;
  } rows[] = {
      {"missing", std::nullopt, "", {}},
      {"empty object", "{}", "", {}},
      {"one key", body, "", {{"p:1", {perms(AutoAllow::Reads)}}}},
      {"a key given twice keeps its last value",
       R"({"p:1":[],"p:1":[{"autoAllow":"nothing","tools":[]}]})",
       "",
       {{"p:1", {perms(AutoAllow::Nothing)}}}},
      {"exactly 4 MiB", padded(narrowed_file_max), "", {{"p:1", {perms(AutoAllow::Reads)}}}},
      {"one byte more", padded(narrowed_file_max + 1), shown_file + ": too large", {}},
      {"not JSON",
       "{",
       shown_file + ": parse error at line 1, column 2: syntax error while parsing object key - "
                    "unexpected end of input; expected string literal",
       {}},
      {"something after the object",
       "{} {}",
       shown_file + ": parse error at line 1, column 4: syntax error while parsing value - "
                    "unexpected '{'; expected end of input",
       {}},
      {"not an object", "[]", shown_file + ": invalid type: sequence, expected a map", {}},
      {"a bad level",
       R"({"k":[{"autoAllow":"most"}]})",
       shown_file + ": unknown variant `most`, expected one of `nothing`, `reads`, `low-risk` or "
                    "`everything`",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row wrote, so a row without bytes really finds no file whatever the
    // order; removing a missing file is not an error.
    std::filesystem::remove(file);
    if (row.bytes)
      write_file(file, *row.bytes);
    auto read = Narrowings::read(file);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->map(), row.read);
    } else {
      ASSERT_FALSE(read);
      // `TrustError::store` adds the common prefix, so the rows spell out only the part that
      // differs.
      EXPECT_EQ(read.error().message(), TrustError::store(row.error).message());
    }
  }
  // A folder in the file's place is unreadable, not missing.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto folder = Narrowings::read(file);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "the grants on this machine cannot be read or written: " +
                                          shown_file + ": Is a directory (os error 21)");
  // Nor is a link in its place followed.
  std::filesystem::remove(file);
  // The target holds a valid empty map, so following the link would succeed and the test would
  // notice. The expected text is the system's for ELOOP, which Linux also gives when an open
  // refuses to follow a link.
  write_file(scratch / "elsewhere.json", "{}");
  std::filesystem::create_symlink(scratch / "elsewhere.json", file);
  auto linked = Narrowings::read(file);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "the grants on this machine cannot be read or written: " + shown_file +
                ": Too many levels of symbolic links (os error 40)");
}

TEST(NarrowedFile, StoredCompactInKeyOrder) {
  corvane::testing::Scratch scratch;
  Narrowings map(Narrowings::Map{{"b:2", {perms(AutoAllow::Reads, {a_off})}},
                                 {"a:1", {perms(AutoAllow::Nothing), perms(AutoAllow::Reads)}}});
  ASSERT_TRUE(map.store(scratch / "narrowed.json"));
  // Keys come out sorted although `b:2` was given first, while the settings under one key keep
  // their order. An empty `tools` list is still written.
  EXPECT_EQ(
      file_bytes(scratch / "narrowed.json"),
      R"({"a:1":[{"autoAllow":"nothing","tools":[]},{"autoAllow":"reads","tools":[]}],"b:2":[{"autoAllow":"reads","tools":[{"name":"a","permission":"off"}]}]})");
  EXPECT_EQ(std::filesystem::status(scratch / "narrowed.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // `store` does not create the folder, so a missing parent is reported as a store error.
  auto failed = map.store(scratch / "missing" / "narrowed.json");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TrustError::Kind::Store);
}

// `scratch` is declared before `home` because members are built in that order and the home's path
// lies inside it. `kept` lives as long as one test and stands for what the running process
// remembers, apart from the file.
struct Ratchet : ::testing::Test {
  corvane::testing::Scratch scratch;
  home::Home home = home::Home::resolve(scratch / "home").value();
  harness::Mcp approved = server(R"({"name":"gh","command":"npx","autoAllow":"reads",
                                     "tools":[{"name":"a","permission":"on"}]})");
  Kept kept;

  // One server approval whose ceiling is the approved setting. The argument is the approval id,
  // the second half of the narrowing's key, so another id means approved anew.
  Grants grants(std::string approval) {
    return Grants::of(
        {Grant(Grant::Server{Executable(approved).pin(), approved.tools, std::move(approval)})});
  }
  // Changes only the tools and keeps the command, so the result has the same pin and falls under
  // the same approval.
  harness::Mcp set(ToolPermissions tools) {
    harness::Mcp out = approved;
    out.tools = std::move(tools);
    return out;
  }
  std::string log() { return file_bytes(home.path() / "runner.log"); }
};

TEST_F(Ratchet, NothingKeptNothingWritten) {
  auto narrowed = kept.narrowed_to(narrowed_file(home), {}, {});
  ASSERT_TRUE(narrowed);
  EXPECT_TRUE(narrowed->empty());
  // Looking for narrowings must not create the home folder when there is nothing to keep.
  EXPECT_FALSE(std::filesystem::exists(home.path()));
  // Looser settings add no narrowing.
  EXPECT_FALSE(ratchet(home, grants("1"), {set(perms(AutoAllow::Everything))}, kept, false));
  EXPECT_FALSE(std::filesystem::exists(narrowed_file(home)));
}

TEST_F(Ratchet, StricterSettingsBoundTheServerUntilApprovedAgain) {
  auto first = grants("1");
  auto stricter = set(perms(AutoAllow::Reads, {a_off}));
  ASSERT_TRUE(ratchet(home, first, {stricter}, kept, false));
  // Matched as a substring, because the log line starts with text that the test does not fix.
  EXPECT_NE(log().find(" 1 servers set stricter than approved: the stricter setting bounds them "
                       "until approved again\n"),
            std::string::npos);
  const auto key = Executable(approved).pin() + ":1";
  EXPECT_EQ(file_bytes(narrowed_file(home)),
            "{\"" + key +
                R"(":[{"autoAllow":"reads","tools":[{"name":"a","permission":"off"}]}]})");

  // Reloaded, the grants carry the narrowing, and the cloud's looser settings stay capped.
  refreshed(home, first, kept);
  auto served = first.servers({approved});
  ASSERT_EQ(served.size(), 1U);
  // The narrowing is added beside the approved ceiling and does not replace it, so both limit the
  // server.
  EXPECT_EQ(served[0].ceilings, (std::vector<ToolPermissions>{approved.tools, stricter.tools}));
  // The server is served and still listed as pending, which leaves room for the new approval that
  // would lift the bound.
  EXPECT_EQ(first.pending({Executable(approved)}).size(), 1U);

  // The narrowing holds in this process even when the file is lost.
  std::filesystem::remove(narrowed_file(home));
  auto again = grants("1");
  // `again` is built without narrowings and the file is gone, so they can only come from `kept`.
  refreshed(home, again, kept);
  EXPECT_EQ(again.narrowings, first.narrowings);

  // A new approval starts clean, and the next write leaves the old key out.
  auto second = grants("2");
  auto stricter_still = set(perms(AutoAllow::Nothing, {a_off}));
  // `kept` still holds the setting under id 1, but only keys of approvals in force are written, so
  // the file ends with `:2` alone.
  ASSERT_TRUE(ratchet(home, second, {stricter_still}, kept, false));
  auto on_disk = Narrowings::read(narrowed_file(home));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->map(),
            (Narrowings::Map{{Executable(approved).pin() + ":2", {stricter_still.tools}}}));
}

TEST_F(Ratchet, ACorruptFileStopsEveryApprovalAndEveryWrite) {
  ASSERT_TRUE(home.ensure());
  write_file(narrowed_file(home), "{not json");
  auto in_force = grants("1");
  refreshed(home, in_force, kept);
  // With the file unreadable, a stricter bound could exist without being known. The approval is
  // therefore withheld: nothing is served and the server goes back to pending.
  EXPECT_TRUE(in_force.narrowings_unreadable);
  EXPECT_TRUE(in_force.servers({approved}).empty());
  EXPECT_EQ(in_force.pending({Executable(approved)}).size(), 1U);
  EXPECT_NE(log().find(" no server approval holds, the stricter settings kept are unreadable: the "
                       "grants on this machine cannot be read or written: " +
                       shown_path(narrowed_file(home)) + ": "),
            std::string::npos);

  // Fresh grants do not carry the unreadable flag, so `ratchet` has to meet the broken file
  // itself.
  auto held = grants("1");
  EXPECT_FALSE(ratchet(home, held, {set(perms(AutoAllow::Nothing))}, kept, false));
  EXPECT_NE(log().find(" a stricter server setting is not kept: the grants on this machine "
                       "cannot be read or written: "),
            std::string::npos);
  // The bytes stay as they were; writing a new map over them would discard whatever narrowings the
  // file had held.
  EXPECT_EQ(file_bytes(narrowed_file(home)), "{not json");
}

TEST_F(Ratchet, NothingKeptWhileTheRunnerStops) {
  ASSERT_TRUE(home.ensure());
  // The same stricter setting would be stored if the last argument were false; true means the
  // runner is stopping, so it is logged and not written.
  EXPECT_FALSE(ratchet(home, grants("1"), {set(perms(AutoAllow::Nothing))}, kept, true));
  EXPECT_NE(log().find(" a stricter server setting is not kept: the runner is stopping\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(narrowed_file(home)));
}

} // namespace
} // namespace corvane::trust::grants
