/*
 * Pins down the gateway's decisions as results of their input alone: which cloud tools an engine
 * gets, where a tool name leads, what counts as a tool result, whether an offered tool is listed
 * or refused, when two server settings start the same program, and how errors read. The larger
 * tests walk a table, and SCOPED_TRACE names the row that failed. The Offer tests build on
 * permissions() and offer(), which set up the same three tools and vary the settings, ceilings and
 * gate flag around them. names() reduces definitions to their names so that a whole list, order
 * included, is compared at once.
 */
#include "gateway/gateway.hpp"

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "local/protocol.hpp"

namespace corvane::gateway {
namespace {

using engine::Engine;
using harness::AutoAllow;
using harness::Permission;
using harness::ToolPermissions;

std::vector<std::string> names(const std::vector<json::Value>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools)
    out.push_back(tool["name"].get<std::string>());
  return out;
}

// The comparison is of whole vectors, so adding, dropping or reordering a cloud tool fails here
// for both engines.
TEST(CloudTools, BothEnginesSeeTheFourAndCorvaneNone) {
  const std::vector<std::string> four = {"remember", "recall", "knowledge_search",
                                         "open_extension"};
  EXPECT_EQ(names(cloud_tools(Engine::ClaudeCode)), four);
  EXPECT_EQ(names(cloud_tools(Engine::Codex)), four);
  EXPECT_TRUE(cloud_tools(Engine::Corvane).empty()); // it reaches them natively
}

TEST(CloudTools, DefinitionsCarryTheirSchemasAndHints) {
  for (const auto& [concept_, tool] : cloud_catalog()) {
    SCOPED_TRACE(tool["name"].get<std::string>());
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_TRUE(tool["inputSchema"]["required"].is_array());
    // The two tools that only read are the ones with annotations, and readOnlyHint is all these
    // may hold. The other two must have no annotations member at all, not an empty one.
    const bool reads = tool["name"] == "recall" || tool["name"] == "knowledge_search";
    EXPECT_EQ(tool.contains("annotations"), reads);
    if (reads) {
      EXPECT_EQ(tool["annotations"], (json::Value{{"readOnlyHint", true}}));
    }
  }
  // Relies on open_extension being the last entry of the catalog; a tool added after it would be
  // checked in its place.
  const auto extension = cloud_catalog().back().second;
  EXPECT_EQ(extension["inputSchema"]["required"], (json::Value::array({"extension"})));
  EXPECT_EQ(extension["inputSchema"]["additionalProperties"], false);
}

// A full match with a cloud tool is tried on the whole name; otherwise the name splits at its
// first double underscore. So "remember__x" goes to a server called remember, "a__b__c" gives a
// and "b__c", and "a___t" gives a and "_t". Both halves must be non-empty, and the server half
// must itself be a valid name: a space or "con" sends the call nowhere.
TEST(Route, NamesGoToTheCloudARelayOrNowhere) {
  using R = Route;
  // One character over the longest server name: 65 lead nowhere, while the row with 64 is relayed.
  const std::string long_server(65, 's');
  const struct {
    std::string name;
    Route route;
  } rows[] = {
      {"remember", R{R::Cloud{"remember"}}},
      {"open_extension", R{R::Cloud{"open_extension"}}},
      {"remember__x", R{R::Relayed{"remember", "x"}}},
      {"a__b__c", R{R::Relayed{"a", "b__c"}}},
      {"wiki__page__search", R{R::Relayed{"wiki", "page__search"}}},
      {"a___t", R{R::Relayed{"a", "_t"}}},
      {"__x", R{R::Nowhere{}}},
      {"a__", R{R::Nowhere{}}},
      {long_server + "__t", R{R::Nowhere{}}},
      {std::string(64, 's') + "__t", R{R::Relayed{std::string(64, 's'), "t"}}},
      {"con__t", R{R::Nowhere{}}},
      {"bad name__t", R{R::Nowhere{}}},
      {"nothing", R{R::Nowhere{}}},
      {"", R{R::Nowhere{}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(route(row.name, Engine::ClaudeCode), row.route);
  }
  // A cloud tool the engine does not reach through Corvane is no cloud tool of its gateway.
  EXPECT_EQ(route("remember", Engine::Corvane), (R{R::Nowhere{}}));
}

TEST(AsksFirst, TheEmbeddedTableAsksForNone) {
  for (auto name : {"remember", "recall", "knowledge_search", "open_extension", "other", ""})
    EXPECT_FALSE(asks_first(name)) << name;
}

// The result is rebuilt from known members: "extra" is dropped while _meta stays, and
// structuredContent without content gets an empty content list. An empty object has neither, so it
// is refused, as are a content item without a type and an isError that is not a boolean.
TEST(AsResult, KeepsToolResultsAndSaysWhenThereIsNone) {
  const json::Value said = local::protocol::tool_error(not_a_tool_result);
  const struct {
    std::string_view given;
    std::string_view kept; // empty: refused
  } rows[] = {
      {R"({"content":[{"type":"text","text":"hi"}]})",
       R"({"content":[{"type":"text","text":"hi"}]})"},
      {R"({"content":[],"isError":true})", R"({"content":[],"isError":true})"},
      {R"({"structuredContent":{"a":1}})", R"({"content":[],"structuredContent":{"a":1}})"},
      {R"({"content":[{"type":"text","text":"x"}],"extra":1,"_meta":{"m":2}})",
       R"({"content":[{"type":"text","text":"x"}],"_meta":{"m":2}})"},
      {R"("text")", ""},
      {R"(null)", ""},
      {R"({})", ""},
      {R"({"content":"no list"})", ""},
      {R"({"content":[{"text":"no type"}]})", ""},
      {R"({"content":[],"isError":"yes"})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.given));
    auto out = as_result(json::Value::parse(row.given));
    // An empty kept cannot be parsed as JSON, so refused rows are compared with the ready-made
    // error instead.
    if (row.kept.empty()) {
      EXPECT_EQ(out, said);
    } else {
      EXPECT_EQ(out, json::Value::parse(row.kept));
    }
  }
  EXPECT_EQ(failure("why"), local::protocol::tool_error("why"));
}

// Tools named in the second argument get their own permission; the level decides for the rest.
ToolPermissions permissions(AutoAllow level, std::vector<harness::ToolSetting> tools = {}) {
  return ToolPermissions{level, std::move(tools)};
}

// The three tools differ in their hints: read declares itself read-only, calm declares itself
// neither destructive nor open-world, and wild declares nothing. The server is called fs, the name
// the refusal texts below spell out. Tests depend on the order of the tools.
Offer offer(ToolPermissions own, std::vector<ToolPermissions> ceilings, bool gated) {
  Offer out;
  out.tools = {
      json::Value::parse(R"({"name":"read","annotations":{"readOnlyHint":true},"title":"R"})"),
      json::Value::parse(
          R"({"name":"calm","annotations":{"destructiveHint":false,"openWorldHint":false}})"),
      json::Value::parse(R"({"name":"wild","description":"no hints"})"),
  };
  out.served.server.name = "fs";
  out.served.server.tools = std::move(own);
  out.served.ceilings = std::move(ceilings);
  out.gated = gated;
  return out;
}

// A missing hint takes the cautious value: not read-only, destructive and open-world. So read,
// which sets one hint, still has the other two true, and a tool the server never listed is judged
// like wild, which has no annotations.
TEST(Offer, HintsReadAnnotationsWithTheirDefaults) {
  const auto o = offer(permissions(AutoAllow::Nothing), {}, false);
  EXPECT_EQ(o.hints("read"), (guard::tools::Hints{true, true, true}));
  EXPECT_EQ(o.hints("calm"), (guard::tools::Hints{false, false, false}));
  EXPECT_EQ(o.hints("wild"), (guard::tools::Hints{false, true, true}));
  EXPECT_EQ(o.hints("unlisted"), (guard::tools::Hints{false, true, true}));
}

// Two answers are checked for each row, because they can differ: a tool that asks stays in the
// listing even when a call by hand is refused, while one that is Off or beyond its approval
// disappears from it.
TEST(Offer, RefusalAndListingOverSettingsCeilingsHintsAndGate) {
  const std::string asks =
      "The tool {} of fs asks first, and only a run Corvane drives can ask in the Inbox. Set it "
      "to On in Corvane to use it in a session started by hand.";
  const std::string off = "The tool {} of fs is Off in Corvane, so it was not called.";
  // This text covers both an empty list of ceilings and a ceiling stricter than the server's own
  // setting. When the tool is Off in the server's own setting, the plain Off text is given
  // instead.
  const std::string changed = "The tool {} was not called: fs changed since it was approved on "
                              "this machine, and waits to be approved again.";
  // Serves as own setting and as ceiling; as a ceiling it lowers nothing, so such rows show the
  // effect of the own setting alone.
  const auto everything = permissions(AutoAllow::Everything);
  const struct {
    std::string_view what;
    ToolPermissions own;
    std::vector<ToolPermissions> ceilings;
    // With the gate in place a tool that asks passes this check: the two "reads: others" rows
    // differ in this flag and in the refusal, and in nothing else.
    bool gated;
    std::string_view tool;
    std::string refusal; // "" passes; {} is the tool's name
    // False for ghost although it is refused with the same text as a listed tool: the listing is
    // made from the offer's tools, and ghost is not among them.
    bool listed;
  } rows[] = {
      {"on everywhere", everything, {everything}, false, "wild", "", true},
      {"no approval", everything, {}, false, "read", changed, false},
      {"approval stricter",
       everything,
       {permissions(AutoAllow::Everything, {{"wild", Permission::Off}})},
       false,
       "wild",
       changed,
       false},
      {"own off",
       permissions(AutoAllow::Everything, {{"wild", Permission::Off}}),
       {everything},
       false,
       "wild",
       off,
       false},
      {"reads: read-only on",
       permissions(AutoAllow::Reads),
       {permissions(AutoAllow::Reads)},
       false,
       "read",
       "",
       true},
      {"reads: others ask by hand",
       permissions(AutoAllow::Reads),
       {permissions(AutoAllow::Reads)},
       false,
       "wild",
       asks,
       true},
      {"reads: others pass gated",
       permissions(AutoAllow::Reads),
       {permissions(AutoAllow::Reads)},
       true,
       "wild",
       "",
       true},
      {"low-risk: calm on", permissions(AutoAllow::LowRisk), {everything}, false, "calm", "", true},
      {"low-risk: wild asks",
       permissions(AutoAllow::LowRisk),
       {everything},
       false,
       "wild",
       asks,
       true},
      {"nothing: ask still listed",
       permissions(AutoAllow::Nothing),
       {everything},
       false,
       "read",
       asks,
       true},
      {"unlisted tool asks",
       permissions(AutoAllow::Reads),
       {permissions(AutoAllow::Reads)},
       false,
       "ghost",
       asks,
       false},
      {"own ask named",
       permissions(AutoAllow::Everything, {{"read", Permission::Ask}}),
       {everything},
       true,
       "read",
       "",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto o = offer(row.own, row.ceilings, row.gated);
    auto refused = o.refusal(row.tool);
    if (row.refusal.empty()) {
      EXPECT_EQ(refused, std::nullopt);
    } else {
      // The template is chosen at run time, so fmt needs fmt::runtime to skip its compile-time
      // check. The row's tool fills the single placeholder.
      EXPECT_EQ(refused, fmt::format(fmt::runtime(row.refusal), row.tool));
    }
    const auto shown = names(o.listed("fs"));
    const bool listed =
        std::find(shown.begin(), shown.end(), fmt::format("fs__{}", row.tool)) != shown.end();
    EXPECT_EQ(listed, row.listed);
  }
}

// The prefix is the name passed to listed(), here wiki, and not the server's own name fs.
TEST(Offer, ListingRenamesOnlyAndKeepsTheServersOrder) {
  const auto o =
      offer(permissions(AutoAllow::Everything), {permissions(AutoAllow::Everything)}, false);
  const auto shown = o.listed("wiki");
  ASSERT_EQ(names(shown), (std::vector<std::string>{"wiki__read", "wiki__calm", "wiki__wild"}));
  // Putting the old name back must give the first tool again, so title and annotations are proven
  // untouched by one comparison.
  auto back = shown.front();
  back["name"] = "read";
  EXPECT_EQ(back, o.tools.front());
}

// Each row changes one member. Tool settings are the one change that leaves the answer true;
// swapping the arguments a and b is enough to make it false, as is one extra environment variable
// or an emptied connects list.
TEST(RunsTheSame, ComparesHowTheProgramRunsNotItsSettings) {
  harness::Mcp base;
  base.name = "fs";
  base.command = "node";
  base.args = {"a", "b"};
  base.env = {{"K", "v"}};
  base.reads = {"/r"};
  base.connects = {"/c"};
  const struct {
    std::string_view what;
    // A lambda without captures converts to this plain function pointer, so the rows can stay a
    // simple aggregate.
    void (*change)(harness::Mcp&);
    bool same;
  } rows[] = {
      {"unchanged", [](harness::Mcp&) {}, true},
      {"tool settings", [](harness::Mcp& m) { m.tools.auto_allow = AutoAllow::Everything; }, true},
      {"name", [](harness::Mcp& m) { m.name = "fs2"; }, false},
      {"transport", [](harness::Mcp& m) { m.transport = harness::Transport::Remote; }, false},
      {"command", [](harness::Mcp& m) { m.command = "nodejs"; }, false},
      {"args order",
       [](harness::Mcp& m) {
         m.args = {"b", "a"};
       },
       false},
      {"env value", [](harness::Mcp& m) { m.env["K"] = "w"; }, false},
      {"env more", [](harness::Mcp& m) { m.env["L"] = "v"; }, false},
      {"reads", [](harness::Mcp& m) { m.reads.push_back("/s"); }, false},
      {"connects", [](harness::Mcp& m) { m.connects.clear(); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh copy for each row keeps one row's change from leaking into the next.
    auto other = base;
    row.change(other);
    EXPECT_EQ(runs_the_same(base, other), row.same);
  }
}

// The detail d normally follows a fixed text. Sandbox shows the detail alone, and ListTimeout
// leaves it out.
TEST(GatewayError, TextsOfEachVariant) {
  using K = GatewayError::Kind;
  const struct {
    K kind;
    std::string_view text;
  } rows[] = {
      {K::Runtime, "cannot start the gateway's runtime: d"},
      {K::Stdio, "the gateway could not speak MCP on its stdio: d"},
      {K::Stopped, "the gateway stopped unexpectedly: d"},
      {K::NotRunning, "Corvane is not running on this machine: d"},
      {K::Lost, "the question to the runner was lost: d"},
      {K::Start, "it could not be started: d"},
      {K::Sandbox, "d"},
      {K::Handshake, "it did not answer the MCP handshake: d"},
      {K::ListTimeout, "it did not list its tools in time"},
      {K::List, "it could not list its tools: d"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(GatewayError(row.kind, "d").message(), row.text);
}

} // namespace
} // namespace corvane::gateway
