/*
 * Checks how a tool's definition becomes canonical text and then a digest, how answered listings
 * fill a Seen, and how Pins keeps one digest per server and tool in a home's
 * tool-definitions.json. The digest ties these together: a listing yields it, a pin stores it, and
 * a later listing is compared with what was stored. Pins::read gives a snapshot, so the tests read
 * again after a pin whose effect they want to see. The last test follows the same digests into an
 * Offer's listing, where a changed tool is left out unless the offer is gated.
 */
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "gateway/gate.hpp"
#include "gateway/gateway.hpp"
#include "gateway/pins.hpp"
#include "scratch.hpp"

namespace corvane::gateway::gate {
namespace {

json::Value parsed(std::string_view text) {
  return json::Value::parse(text);
}

std::string canonical_of(const json::Value& value) {
  std::string out;
  canonical(value, out);
  return out;
}

// Keys are sorted at each depth while arrays keep their order, and a number has one spelling
// however it was written: 3.0 and 3 both give 3, and -0.0 gives 0. Without this, two listings of
// equal meaning would give different digests. In strings a slash stays bare, control characters
// are escaped, and UTF-8 bytes pass through unchanged.
TEST(Canonical, WritesOneTextPerValue) {
  const struct {
    json::Value value;
    std::string_view text;
  } rows[] = {
      {parsed(R"({"b":1,"a":[true,null,"s"]})"), R"({"a":[true,null,"s"],"b":1})"},
      {parsed(R"({"z":{"y":1,"x":2}})"), R"({"z":{"x":2,"y":1}})"},
      {parsed("3.0"), "3"},
      {parsed("3"), "3"},
      {parsed("-0.0"), "0"},
      {parsed("2.5"), "2.5"},
      {parsed("-7"), "-7"},
      {parsed("1e20"), "100000000000000000000"},
      {json::Value(std::string("q\"b\\/\b\f\n\r\t\x01\xc3\xa9")),
       "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\xc3\xa9\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    EXPECT_EQ(canonical_of(row.value), row.text);
  }
}

// The digest a pin keeps is the one `sha256sum` gives for the canonical text.
TEST(Canonical, DigestsAgreeWithSha256sum) {
  corvane::testing::Scratch scratch;
  // The second tool puts a non-ASCII letter, an escaped newline and a nested object into the text,
  // so the digest must be taken over UTF-8 bytes and over the escapes as written.
  for (auto tool :
       {R"({"name":"t","inputSchema":{"type":"object"},"title":"T"})",
        R"({"name":"é","description":"line\nbreak","annotations":{"readOnlyHint":true}})"}) {
    SCOPED_TRACE(tool);
    auto definition = definition_of(parsed(tool));
    ASSERT_TRUE(definition);
    const auto file = scratch / "text";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before sha256sum opens it.
    std::ofstream(file, std::ios::binary) << canonical_of(*definition);
    std::string command = "sha256sum " + file.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // sha256sum prints 64 hex digits and then the file's name; only the digits are read, and the
    // 65th byte stays zero.
    char out[65] = {};
    ASSERT_EQ(std::fread(out, 1, 64, pipe), 64u);
    ::pclose(pipe);
    EXPECT_EQ(digest_of(*definition), std::string(out, 64));
  }
}

// A null title counts as no title, while a null inputSchema differs from a missing one. Key order
// and members such as "extra" have no effect, a description does, and a tool without a name has no
// definition at all.
TEST(Definitions, WhatCountsTowardADefinition) {
  // The optional is dereferenced unchecked, so each text given to this lambda must have a name.
  auto digest = [](std::string_view tool) { return digest_of(*definition_of(parsed(tool))); };
  const std::string base = digest(R"({"name":"t","inputSchema":{"type":"object"}})");
  EXPECT_EQ(digest(R"({"name":"t","title":null,"inputSchema":{"type":"object"}})"), base);
  EXPECT_EQ(digest(R"({"inputSchema":{"type":"object"},"name":"t","extra":1})"), base);
  EXPECT_NE(digest(R"({"name":"t"})"), digest(R"({"name":"t","inputSchema":null})"));
  EXPECT_NE(digest(R"({"name":"t","inputSchema":{"type":"object"},"description":"d"})"), base);
  EXPECT_FALSE(definition_of(parsed(R"({"title":"no name"})")));
}

// The tools text is pasted in as raw JSON, which lets a test pass something that is no list.
// Doubled braces are fmt's escape for single ones, and the id always comes out as a number.
json::Value listing(int id, std::string_view tools) {
  return parsed(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"tools":{}}}}})", id, tools));
}

TEST(Learn, AnsweredListingsTeachHintsAndDefinitions) {
  Seen seen;
  // learn takes tools only from an answer whose id was noted here first.
  seen.asked_to_list(parsed(R"({"id":1,"method":"tools/list"})"));
  auto pairs =
      learn(listing(1, R"([{"name":"r","annotations":{"readOnlyHint":true,"destructiveHint":false}},
                                   {"name":"w","annotations":{"readOnlyHint":"true"}},
                                   {"title":"nameless"}])"),
            seen);
  // Three entries come in and two pairs come out: the nameless one is dropped.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "r");
  EXPECT_EQ(pairs[0].second, (guard::tools::Hints{true, false, true}));
  // The string "true" is not a boolean, so it is ignored and w keeps the cautious defaults: not
  // read-only, destructive.
  EXPECT_EQ(pairs[1].second, (guard::tools::Hints{false, true, true}));
  EXPECT_TRUE(std::holds_alternative<Defined::Digest>(seen.definitions.of("r").state));
  // A name absent from what was learned is Unlisted as long as nothing had to be left out; compare
  // the full case in the next test.
  EXPECT_EQ(seen.definitions.of("ghost"), Defined{Defined::Unlisted{}});
  // The same id answered again teaches nothing; a later listing that changes a tool varies it.
  EXPECT_TRUE(learn(listing(1, R"([{"name":"x"}])"), seen).empty());
  seen.asked_to_list(parsed(R"({"id":"2","method":"tools/list"})"));
  EXPECT_TRUE(learn(listing(2, R"([{"name":"x"}])"), seen).empty()); // "2" is not 2
  seen.asked_to_list(parsed(R"({"id":3,"method":"tools/list"})"));
  pairs = learn(
      listing(
          3,
          R"([{"name":"r","annotations":{"readOnlyHint":false}},{"name":"w","annotations":{"readOnlyHint":"true"}}])"),
      seen);
  EXPECT_EQ(pairs[0].second.read_only, false); // once not read-only, not read-only from then on
  // The second listing says nothing about destructiveHint, so its default of true overrides the
  // earlier false.
  EXPECT_EQ(pairs[0].second.destructive, true);
  // The changed annotation gives r a second digest, and the two are not reconciled. The entry for
  // w is the same in both listings, so it keeps its digest.
  EXPECT_EQ(seen.definitions.of("r"), Defined{Defined::Varied{}});
  EXPECT_TRUE(std::holds_alternative<Defined::Digest>(seen.definitions.of("w").state));
}

TEST(Learn, BoundsOfWhatIsKept) {
  Seen seen;
  for (int id = 0; id < 17; ++id)
    seen.asked_to_list(parsed(fmt::format(R"({{"id":{},"method":"tools/list"}})", id)));
  // Requests beyond the bound are not noted, and they push out no older ones: id 16 teaches
  // nothing, while id 1 can still be answered further down.
  EXPECT_EQ(seen.asked.size(), asked_lists);
  EXPECT_TRUE(learn(listing(16, R"([{"name":"late"}])"), seen).empty());
  // A version in any result is kept, even where nothing else is learned.
  (void)learn(parsed(R"({"id":99,"result":{"protocolVersion":"2025-06-18"}})"), seen);
  EXPECT_EQ(seen.version, "2025-06-18");
  // "tools" that is no list uses the id up.
  EXPECT_TRUE(learn(listing(0, R"("none")"), seen).empty());
  // Ids are kept as text, so the number 0 is looked up as "0".
  EXPECT_EQ(seen.asked.count("0"), 0u);

  json::Value many = json::Value::array();
  // The <= makes one tool more than the bound, so the last name, t followed by learned_tools, is
  // the one that no longer fits.
  for (std::size_t i = 0; i <= learned_tools; ++i)
    many.push_back({{"name", fmt::format("t{}", i)}});
  (void)learn(listing(1, json::compact(many)), seen);
  EXPECT_TRUE(std::holds_alternative<Defined::Digest>(seen.definitions.of("t0").state));
  EXPECT_EQ(seen.definitions.of(fmt::format("t{}", learned_tools)), Defined{Defined::Unrecorded{}});
  // Once tools have been left out, an unknown name may be one of them, so it is Unrecorded rather
  // than Unlisted.
  EXPECT_EQ(seen.definitions.of("never"), Defined{Defined::Unrecorded{}});
}

} // namespace
} // namespace corvane::gateway::gate

namespace corvane::gateway::gate {
namespace {

class PinsOf : public ::testing::Test {
protected:
  // The home is the scratch folder itself, so runner.log and tool-definitions.json lie directly in
  // it and the tests can write or read them by path. The home is optional because resolving can
  // fail, which ends the test here.
  void SetUp() override {
    auto resolved = home::Home::resolve(scratch_.path());
    ASSERT_TRUE(resolved);
    home_.emplace(*resolved);
  }
  // A missing log reads as empty text, so a search in it simply finds nothing.
  std::string log() const {
    std::ifstream in(scratch_ / "runner.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  corvane::testing::Scratch scratch_;
  std::optional<home::Home> home_;
};

// Stand for two different digests: they have the 64 characters of a SHA-256 in hex but belong to
// no real definition.
const std::string one(64, 'a');
const std::string other(64, 'b');

TEST_F(PinsOf, ChangedAgainstWhatRanLast) {
  EXPECT_TRUE(Pins::pin(*home_, "fs", "read", one));
  // With a pin in place, only the same digest counts as unchanged; the three states without a
  // digest count as changed. With no pin for the tool, there is nothing to differ from.
  const auto pins = Pins::read(*home_);
  const struct {
    std::string tool;
    Defined defined;
    bool changed;
  } rows[] = {
      {"read", Defined{Defined::Digest{one}}, false},
      {"read", Defined{Defined::Digest{other}}, true},
      {"read", Defined{Defined::Unlisted{}}, true},
      {"read", Defined{Defined::Varied{}}, true},
      {"read", Defined{Defined::Unrecorded{}}, true},
      {"new", Defined{Defined::Digest{other}}, false}, // a first run is no change
      {"new", Defined{Defined::Unlisted{}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool);
    EXPECT_EQ(pins.changed("fs", row.tool, row.defined), row.changed);
  }
  // Pinning again keeps what others pinned.
  EXPECT_TRUE(Pins::pin(*home_, "wiki", "page", other));
  // The second pin names another server, so this holds only if pin merges into the file's content
  // instead of replacing it.
  EXPECT_FALSE(Pins::read(*home_).changed("fs", "read", Defined{Defined::Digest{one}}));
}

TEST_F(PinsOf, UnreadablePinsCountEveryToolAsChangedAndThePinStartsThemAnew) {
  std::ofstream(scratch_ / "tool-definitions.json") << "not json";
  // With a readable file, an unpinned tool like this one would be unchanged, so the true comes
  // from the broken file alone.
  EXPECT_TRUE(Pins::read(*home_).changed("fs", "new", Defined{Defined::Unlisted{}}));
  EXPECT_TRUE(Pins::pin(*home_, "fs", "read", one));
  std::ifstream in(scratch_ / "tool-definitions.json");
  std::stringstream text;
  text << in.rdbuf();
  // The whole file is compared: server, then tool, then digest, without spaces and without a trace
  // of the old content.
  EXPECT_EQ(text.str(), R"({"fs":{"read":")" + one + R"("}})");
}

TEST_F(PinsOf, APinDropsTheServersNoLongerApproved) {
  ASSERT_TRUE(Pins::pin(*home_, "gone", "t", one));
  ASSERT_TRUE(Pins::pin(*home_, "kept", "t", one));
  const std::vector<std::string> approved = {"fs", "kept"};
  // The approved list is an optional last argument. The two pins above leave it out, and so drop
  // nothing.
  EXPECT_TRUE(Pins::pin(*home_, "fs", "read", one, &approved));
  const auto pins = Pins::read(*home_);
  // Both checks offer a digest that differs from the pinned one. True therefore means the pin is
  // still there, and false means it is gone.
  EXPECT_TRUE(pins.changed("kept", "t", Defined{Defined::Digest{other}}));
  EXPECT_FALSE(pins.changed("gone", "t", Defined{Defined::Digest{other}}));
}

TEST_F(PinsOf, AServerKeepsAtMost4096Pins) {
  json::Value many = json::Value::object();
  for (std::size_t i = 0; i < pinned_tools; ++i)
    many[fmt::format("t{}", i)] = one;
  // Writing the file directly fills the server to its bound without making a pin call for each
  // tool.
  std::ofstream(scratch_ / "tool-definitions.json") << json::compact(json::Value{{"fs", many}});
  const auto pins = Pins::read(*home_);
  // At the bound, a missing pin no longer means a first run, since the tool may have run without
  // being recorded, so it counts as changed.
  EXPECT_TRUE(pins.changed("fs", "beyond", Defined{Defined::Digest{one}}));
  EXPECT_FALSE(pins.changed("fs", "t1", Defined{Defined::Digest{one}}));
  // The call goes on, asked about every time: no pin is kept for it.
  EXPECT_TRUE(Pins::pin(*home_, "fs", "beyond", one));
  EXPECT_TRUE(Pins::read(*home_).changed("fs", "beyond", Defined{Defined::Digest{one}}));
  // Replacing t1's digest leaves the count as it was, so the bound does not stand in the way.
  EXPECT_TRUE(Pins::pin(*home_, "fs", "t1", other)); // a pinned tool may take a new pin
}

TEST_F(PinsOf, AnUnwritableFileRefusesThePin) {
  // The private write goes through a sibling it creates exclusively; a folder in its place
  // makes every write fail.
  std::filesystem::create_directory(scratch_ / fmt::format("tool-definitions.tmp-{}", ::getpid()));
  auto pinned = Pins::pin(*home_, "fs", "read", one);
  ASSERT_FALSE(pinned);
  // The caller gets a sentence fit for the user, without the system's cause; that goes to the log,
  // checked next.
  EXPECT_EQ(pinned.error(), "Corvane could not keep what the tool read of fs says it does on this "
                            "machine, so it was not called.");
  EXPECT_NE(log().find("the definition of read of fs was not kept: cannot write"),
            std::string::npos)
      << log();
}

} // namespace
} // namespace corvane::gateway::gate

namespace corvane::gateway {
namespace {

// A server the gateway boxed itself has no gate: its listing leaves out what changed.
TEST(HandListing, AChangedToolIsLeftOutOfAnUngatedListing) {
  corvane::testing::Scratch scratch;
  auto home = home::Home::resolve(scratch.path());
  ASSERT_TRUE(home);
  Offer offer;
  offer.tools = {json::Value::parse(R"({"name":"same","description":"d"})"),
                 json::Value::parse(R"({"name":"moved","description":"now"})"),
                 json::Value::parse(R"({"name":"fresh"})")};
  // Each tool's current digest is recorded as a listing would do it, since listed compares these
  // with the pins.
  for (const auto& tool : offer.tools)
    offer.definitions.listed(tool["name"], gate::digest_of(*gate::definition_of(tool)));
  offer.served.server.name = "fs";
  // Everything is allowed automatically, here and in the ceiling, so that only the pins can decide
  // what is left out.
  offer.served.server.tools.auto_allow = harness::AutoAllow::Everything;
  offer.served.ceilings = {offer.served.server.tools};
  const auto digest = [](std::string_view tool) {
    return gate::digest_of(*gate::definition_of(json::Value::parse(tool)));
  };
  ASSERT_TRUE(gate::Pins::pin(*home, "fs", "same", digest(R"({"name":"same","description":"d"})")));
  // Only the description differs from the offered tool, "then" against "now", which is enough to
  // change the digest. The tool fresh gets no pin and so counts as a first run.
  ASSERT_TRUE(
      gate::Pins::pin(*home, "fs", "moved", digest(R"({"name":"moved","description":"then"})")));
  const auto pins = gate::Pins::read(*home);
  auto names = [&](const Offer& o) {
    std::vector<std::string> out;
    for (const auto& tool : o.listed("fs", &pins))
      out.push_back(tool["name"]);
    return out;
  };
  EXPECT_EQ(names(offer), (std::vector<std::string>{"fs__same", "fs__fresh"}));
  offer.gated = true; // the daemon's gate asks about it instead
  EXPECT_EQ(names(offer), (std::vector<std::string>{"fs__same", "fs__moved", "fs__fresh"}));
  EXPECT_EQ(gate::redefined("moved", "fs"), "The tool moved of fs says something else about what "
                                            "it does than when it last ran on this machine.");
}

} // namespace
} // namespace corvane::gateway
