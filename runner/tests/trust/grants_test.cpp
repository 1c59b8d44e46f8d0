/*
 * Checks the records that approvals are stored as and the Grants built from them, which decide
 * what may run. Records are read from JSON, written back and compared, then gathered into admitted
 * pins, server approvals and root folders. The later tests put resources against such Grants and
 * ask what is served, what still waits for approval and which tightened settings need to be kept.
 * A server's pin does not cover its tool settings, so its approval carries them as a ceiling, and
 * further ceilings called narrowings are stored under the key of that approval. An empty Grants,
 * or one whose narrowings could not be read, serves no server.
 */
#include "trust/grants.hpp"

#include <gtest/gtest.h>

#include "scratch.hpp"
#include "support.hpp"

namespace corvane::trust::grants {
namespace {

using namespace trust::testing;
using harness::AutoAllow;
using harness::Permission;
using K = TrustError::Kind;

ToolPermissions perms(AutoAllow level, std::vector<harness::ToolSetting> tools = {}) {
  return {level, std::move(tools)};
}

// Takes the server by value, so the shared approved_server is left as it is. With new tool
// settings its pin stays the same, and an earlier approval still finds it.
harness::Mcp with_tools(harness::Mcp server, ToolPermissions tools) {
  server.tools = std::move(tools);
  return server;
}

// The baseline for most tests below: reads run without asking, push asks. Rows that count as
// stricter or looser are measured against these two settings.
const harness::Mcp approved_server = server(
    R"({"name":"gh","command":"npx","args":["srv"],"autoAllow":"reads",
        "tools":[{"name":"push","permission":"ask"}]})");

// The grants of one approval of `approved_server` as it stands.
Grants approving(std::string approval = "0123456789abcdef0123456789abcdef") {
  // The default id has 32 hex digits, like those Grant::of makes, but is fixed so that tests can
  // spell out the key, pin + ":" + id.
  return Grants::of({Grant(Grant::Server{Executable(approved_server).pin(), approved_server.tools,
                                         std::move(approval)})});
}

TEST(GrantRecords, ReadAndWritten) {
  const struct {
    // What is written has a fixed order with kind first, whatever order was read, and an unknown
    // member such as "extra" is dropped. When in is refused, out holds "error: " and the message
    // instead.
    std::string in, out;
  } rows[] = {
      {R"({"pin":"ab","kind":"admit","extra":1})", R"({"kind":"admit","pin":"ab"})"},
      {R"({"approval":"9f","permissions":{"tools":[{"permission":"off","name":"t"}],
          "autoAllow":"reads"},"pin":"ab","kind":"server"})",
       R"({"kind":"server","pin":"ab","permissions":{"autoAllow":"reads","tools":[{"name":"t","permission":"off"}]},"approval":"9f"})"},
      // Written before approvals had ids: still read, and written without one.
      {R"({"kind":"server","pin":"ab","permissions":{"autoAllow":"nothing","tools":[]}})",
       R"({"kind":"server","pin":"ab","permissions":{"autoAllow":"nothing","tools":[]}})"},
      {R"({"folder":"/w/\"q\"\t/\u00e9","kind":"root"})",
       "{\"kind\":\"root\",\"folder\":\"/w/\\\"q\\\"\\t/\u00e9\"}"},
      {R"({"digest":"d","folder":"/w/.codex","kind":"layer"})",
       R"({"kind":"layer","folder":"/w/.codex","digest":"d"})"},
      {R"({"kind":"grant","pin":"ab"})",
       "error: unknown variant `grant`, expected one of `admit`, `server`, `root` or `layer`"},
      {R"({"pin":"ab"})", "error: missing field `kind`"},
      {R"({"kind":"admit"})", "error: missing field `pin`"},
      {R"({"kind":"server","pin":"ab"})", "error: missing field `permissions`"},
      {R"({"kind":"root"})", "error: missing field `folder`"},
      {R"({"kind":"layer","folder":"/w/.codex"})", "error: missing field `digest`"},
      {R"({"kind":"admit","pin":"ab","pin":"cd"})", "error: duplicate field `pin`"},
      {R"({"kind":"server","pin":"ab","permissions":{},"approval":7})",
       "error: invalid type: integer `7`, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto doc = json::parse(row.in);
    // A duplicate field and a missing one are reported through the same variable, so a row does
    // not depend on which of the two steps refused it.
    auto grant = doc ? Grant::from_json(*doc) : std::unexpected(doc.error());
    if (!grant) {
      EXPECT_EQ("error: " + grant.error().message(), row.out);
      // Nothing was read, so there is nothing to write back. A bad record that was wrongly
      // accepted goes on and fails below, since no payload equals a text that begins with "error:
      // ".
      continue;
    }
    auto payload = grant->payload();
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, row.out);
    // Read back, it is the same grant.
    auto again = Grant::from_json(*json::parse(*payload));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *grant);
  }
  // A folder that is not UTF-8 cannot be written, so no such grant is ever stored.
  EXPECT_FALSE(Grant(Grant::Root{"/w/\xff"}).payload());
  // A layer names a folder as well, so the same refusal applies to it, even when the bad byte is
  // in the middle of the path.
  EXPECT_FALSE(Grant(Grant::Layer{"/w/\xff/.codex", "d"}).payload());
}

TEST(GrantRecords, OfAnExecutable) {
  // A hook has no tool settings to limit, so its grant is a plain Admit with the pin. A server's
  // grant below also records the settings as they were when approved.
  auto hook_grant =
      Grant::of(Executable(hook(R"({"kind":"hook","moment":"prompt","command":"x"})")));
  ASSERT_TRUE(std::holds_alternative<Grant::Admit>(hook_grant.held()));
  auto first = Grant::of(Executable(approved_server));
  auto second = Grant::of(Executable(approved_server));
  const auto& server_grant = std::get<Grant::Server>(first.held());
  EXPECT_EQ(server_grant.pin, Executable(approved_server).pin());
  EXPECT_EQ(server_grant.permissions, approved_server.tools);
  // Each approval gets an id of 32 lower-case hex digits. It becomes part of the key for
  // narrowings, which is why its form is fixed here.
  EXPECT_EQ(server_grant.approval.size(), 32U);
  EXPECT_EQ(server_grant.approval.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two approvals of one pin are told apart by their ids.
  EXPECT_NE(first, second);
  // Tool lists compare in order.
  auto a = perms(AutoAllow::Nothing, {{"x", Permission::On}, {"y", Permission::Off}});
  // The same two settings as above in the other order. The pin and the empty approval id are equal
  // below, so the order alone makes the grants differ.
  auto b = perms(AutoAllow::Nothing, {{"y", Permission::Off}, {"x", Permission::On}});
  EXPECT_NE(Grant(Grant::Server{"p", a, ""}), Grant(Grant::Server{"p", b, ""}));
}

TEST(ServedRecords, FlattenedWithCeilings) {
  // The first ceiling is what was approved and the second is a stricter one. They are kept side by
  // side in a list and not merged into one.
  Served served{approved_server, {approved_server.tools, perms(AutoAllow::Nothing)}};
  auto written = json::compact(served.to_json());
  // The server's own members and "ceilings" share one object, so a reader of plain server records
  // finds the usual names at the top level. Settings that were left out, such as transport and
  // env, are written with their defaults.
  EXPECT_EQ(
      written,
      R"({"name":"gh","transport":"stdio","command":"npx","args":["srv"],"env":{},"reads":[],"connects":[],"autoAllow":"reads","tools":[{"name":"push","permission":"ask"}],"ceilings":[{"autoAllow":"reads","tools":[{"name":"push","permission":"ask"}]},{"autoAllow":"nothing","tools":[]}]})");
  auto again = Served::from_json(*json::parse(written));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, served);
  // A record without ceilings is refused and not read as a server with no limits, which would let
  // it run more than was approved.
  auto missing = Served::from_json(parsed(R"({"name":"gh","command":"x"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `ceilings`");
}

TEST(GrantsInForce, BuiltFromTheRecordsInOrder) {
  // A layer's record stores its folder and digest but no pin, so the expected pin is computed from
  // those two here.
  auto layer_pin = Executable(Layer{"/w/.codex", "dd"}).pin();
  auto grants = Grants::of({
      Grant(Grant::Admit{"p1"}),
      Grant(Grant::Root{"/w/b"}),
      Grant(Grant::Server{"p2", perms(AutoAllow::Reads), "a1"}),
      Grant(Grant::Layer{"/w/.codex", "dd"}),
      Grant(Grant::Root{"/w/a"}),
      Grant(Grant::Server{"p2", perms(AutoAllow::Nothing), ""}),
  });
  // The pin p2 was approved twice and appears once. Roots add no pin, because they are matched by
  // folder.
  EXPECT_EQ(grants.admitted, (std::set<std::string>{"p1", "p2", layer_pin}));
  // Both approvals of p2 stay, in the order of the records. ceilings() depends on that order to
  // find the latest.
  ASSERT_EQ(grants.approvals.size(), 2U);
  EXPECT_EQ(grants.approvals[0].key(), "p2:a1");
  EXPECT_EQ(grants.approvals[1].key(), "p2:"); // no approval id: the key ends in the colon
  // The folders come out sorted although /w/b was recorded first.
  EXPECT_EQ(std::vector<Path>(grants.roots.begin(), grants.roots.end()),
            (std::vector<Path>{"/w/a", "/w/b"}));
  EXPECT_TRUE(grants.narrowings.empty());
  EXPECT_FALSE(grants.narrowings_unreadable);
  EXPECT_TRUE(grants.admits(Executable(Layer{"/w/.codex", "dd"})));
  // One changed letter in the digest makes another pin, so a layer whose contents changed has to
  // be approved again.
  EXPECT_FALSE(grants.admits(Executable(Layer{"/w/.codex", "de"})));
}

// A server whose settings changed after its approval can be in three states at once: served,
// waiting for a new approval, and due to have a tighter setting kept.
TEST(GrantsInForce, ServerApprovalsAsSettingsTightenAndLoosen) {
  const auto push = [](Permission p) { return harness::ToolSetting{"push", p}; };
  const auto fetch = [](Permission p) { return harness::ToolSetting{"fetch", p}; };
  auto unreadable = approving();
  // The approval itself is intact here, but limits added since then may be lost. Serving the
  // server without them could allow what the owner had forbidden, so it counts as unapproved.
  unreadable.narrowings_unreadable = true;
  const struct {
    std::string name;
    Grants grants;
    harness::Mcp now;
    // served means that it runs under the approved ceilings, waits that its present settings ask
    // for more than those, and narrows that some setting is now stricter. With push going from ask
    // to off and fetch newly on, all three hold. A changed command, argument or reach gives
    // another pin, so the server is not served and no narrowing is due.
    bool served, waits, narrows;
  } rows[] = {
      {"as approved", approving(), approved_server, true, false, false},
      {"a tool set stricter", approving(),
       with_tools(approved_server, perms(AutoAllow::Reads, {push(Permission::Off)})), true, false,
       true},
      {"a stricter level", approving(),
       with_tools(approved_server, perms(AutoAllow::Nothing, {push(Permission::Ask)})), true, false,
       true},
      // Looser: still served under the old ceilings, and waiting for a new approval.
      {"a tool set looser", approving(),
       with_tools(approved_server, perms(AutoAllow::Reads, {push(Permission::On)})), true, true,
       false},
      {"a looser level", approving(),
       with_tools(approved_server, perms(AutoAllow::LowRisk, {push(Permission::Ask)})), true, true,
       false},
      {"stricter here, looser there", approving(),
       with_tools(approved_server,
                  perms(AutoAllow::Reads, {push(Permission::Off), fetch(Permission::On)})),
       true, true, true},
      {"another command", approving(),
       server(R"({"name":"gh","command":"node","args":["srv"],"autoAllow":"reads",
                  "tools":[{"name":"push","permission":"ask"}]})"),
       false, true, false},
      {"other arguments", approving(),
       server(R"({"name":"gh","command":"npx","args":["srv","--all"],"autoAllow":"reads",
                  "tools":[{"name":"push","permission":"ask"}]})"),
       false, true, false},
      {"another reach", approving(),
       server(R"({"name":"gh","command":"npx","args":["srv"],"connects":["/s.sock"],
                  "autoAllow":"reads","tools":[{"name":"push","permission":"ask"}]})"),
       false, true, false},
      {"narrowings unreadable", unreadable, approved_server, false, true, false},
      {"the store refused", Grants{}, approved_server, false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto served = row.grants.servers({row.now});
    EXPECT_EQ(served.size(), row.served ? 1U : 0U);
    if (row.served) {
      // The server is passed on with its present settings and the ceilings stay as approved. For a
      // looser tool both values are there, push on in the settings and push ask in the ceiling.
      EXPECT_EQ(served[0].server, row.now);
      EXPECT_EQ(served[0].ceilings, std::vector<ToolPermissions>{approved_server.tools});
    }
    EXPECT_EQ(row.grants.pending({Executable(row.now)}).size(), row.waits ? 1U : 0U);
    auto narrowing = row.grants.narrowing({row.now});
    // The count is asserted because the lines below index the first entry.
    ASSERT_EQ(narrowing.size(), row.narrows ? 1U : 0U);
    if (row.narrows) {
      EXPECT_EQ(narrowing[0].first,
                Executable(approved_server).pin() + ":0123456789abcdef0123456789abcdef");
      // The settings are kept whole and not just the stricter part. In the mixed row the fetch
      // tool that was turned on is in there too, beside the approved ceiling.
      EXPECT_EQ(narrowing[0].second, row.now.tools);
    }
  }
}

TEST(GrantsInForce, TheLatestApprovalOfAPinHoldsWithItsOwnNarrowings) {
  auto pin = Executable(approved_server).pin();
  auto grants = Grants::of({
      Grant(Grant::Server{pin, approved_server.tools, "old"}),
      Grant(Grant::Server{pin, approved_server.tools, "new"}),
  });
  // This narrowing belongs to the old approval. If it were looked up by pin alone, approving the
  // server again could not lift it.
  grants.narrowings = Narrowings(Narrowings::Map{{pin + ":old", {perms(AutoAllow::Nothing)}}});
  auto bound = grants.ceilings(approved_server);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->first, pin + ":new");
  // One ceiling and not two: the new approval starts from its own settings, and the stricter one
  // under ":old" has no effect.
  EXPECT_EQ(bound->second, std::vector<ToolPermissions>{approved_server.tools});
}

// A server may have at most 32 narrowings. Past that it goes back to waiting, since cutting the
// list short would drop limits.
TEST(GrantsInForce, ThirtyThreeNarrowingsLeaveTheServerUnapproved) {
  auto key = Executable(approved_server).pin() + ":0123456789abcdef0123456789abcdef";
  // The last count that is accepted and the first that is not. The copies are equal, so the number
  // of entries matters and not how many differ.
  for (std::size_t count : {std::size_t{32}, std::size_t{33}}) {
    SCOPED_TRACE(count);
    auto grants = approving();
    grants.narrowings = Narrowings(
        Narrowings::Map{{key, std::vector<ToolPermissions>(count, approved_server.tools)}});
    auto bound = grants.ceilings(approved_server);
    EXPECT_EQ(bound.has_value(), count == 32);
    if (bound) {
      EXPECT_EQ(bound->second.size(), 33U); // the approval's own, then the 32 kept
    }
    // With 33 the server is pending again, so the owner can approve it afresh under a new key with
    // no narrowings.
    EXPECT_EQ(grants.pending({Executable(approved_server)}).size(), count == 32 ? 0U : 1U);
  }
}

// Digits typed by hand are trimmed and lowered first, then checked for length and alphabet, and
// then matched. A short pin is looked up among those last shown, while a full one can name a
// pending resource that was not shown.
TEST(GrantsInForce, TypedPins) {
  auto a = Executable(hook(R"({"kind":"hook","moment":"prompt","command":"a"})"));
  auto b = Executable(hook(R"({"kind":"hook","moment":"prompt","command":"b"})"));
  auto done = Executable(hook(R"({"kind":"hook","moment":"prompt","command":"done"})"));
  auto grants = Grants::of({Grant(Grant::Admit{done.pin()})});
  const std::vector<Executable> listed{a, b, done};
  auto upper = [](std::string text) {
    // toupper is undefined for a negative char, hence the step through unsigned char.
    for (char& c : text)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // A pin that was shown, and another that starts as it does.
  const std::string twin = a.pin().substr(0, 20) + std::string(44, '0');
  // b is left out so that it counts as never shown. The twin is not a listed resource, yet it
  // makes a prefix ambiguous, because short pins are matched against this set.
  const std::set<std::string> last{a.pin(), done.pin(), twin};
  const auto a16 = a.pin().substr(0, 16);
  // An empty chosen means that the error is expected. In rows with a choice the error is a filler
  // and is not read. The errors carry the cleaned pin: the ambiguous row was typed in capitals
  // with blanks and reports a16. For "done" the 16 digits are reported as the full pin.
  const struct {
    std::string name, typed;
    std::optional<Executable> chosen;
    TrustError error;
  } rows[] = {
      {"15 digits", a.pin().substr(0, 15), {}, TrustError(K::PinLength)},
      {"65 digits", a.pin() + "0", {}, TrustError(K::PinLength)},
      {"a letter after f", "g" + a.pin().substr(1, 15), {}, TrustError(K::PinLength)},
      {"blank inside", a16.substr(0, 8) + " " + a16.substr(8), {}, TrustError(K::PinLength)},
      {"upper case with blanks", " \t" + upper(a.pin().substr(0, 21)) + " \n", a,
       TrustError(K::PinLength)},
      {"ambiguous prefix", "  " + upper(a16) + " ", {}, TrustError(K::Ambiguous, a16)},
      {"a full pin never shown", upper(b.pin()), b, TrustError(K::PinLength)},
      {"a prefix of a pin never shown",
       b.pin().substr(0, 30),
       {},
       TrustError(K::NotListed, b.pin().substr(0, 30))},
      {"shown but approved since",
       done.pin().substr(0, 16),
       {},
       TrustError(K::NoPending, done.pin())},
      {"a full pin nothing has",
       std::string(64, 'e'),
       {},
       TrustError(K::NoPending, std::string(64, 'e'))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto chosen = grants.chosen(listed, row.typed, last);
    if (row.chosen) {
      ASSERT_TRUE(chosen) << chosen.error().message();
      // The pins are compared because the pin is what identifies a resource here.
      EXPECT_EQ(chosen->pin(), row.chosen->pin());
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), row.error);
    }
  }
}

TEST(GrantsInForce, RootedFoldersAreCanonicalAndWhole) {
  corvane::testing::Scratch scratch;
  std::filesystem::create_directories(scratch / "root/app/src");
  std::filesystem::create_directories(scratch / "rootless");
  // The link lies outside the root and points into it, so "link/src" is accepted after it is
  // resolved, although its spelling does not begin with the root.
  std::filesystem::create_directory_symlink(scratch / "root/app", scratch / "link");
  auto grants = Grants::of({Grant(Grant::Root{scratch / "root"})});
  // rooted holds the resolved path that is expected, or nothing when the folder is under no root.
  // A missing folder gives nothing even below the root. The name "rootless" begins with "root", so
  // a comparison by characters would let it in, and whole path steps have to be compared.
  const struct {
    std::string name;
    Path folder;
    std::optional<Path> rooted;
  } rows[] = {
      {"inside", scratch / "root/app/src", scratch / "root/app/src"},
      {"the root itself", scratch / "root", scratch / "root"},
      {"through a link", scratch / "link/src", scratch / "root/app/src"},
      {"dot steps", scratch / "root/app/../app", scratch / "root/app"},
      {"missing", scratch / "root/nothing", std::nullopt},
      {"a sibling that begins with the root's name", scratch / "rootless", std::nullopt},
      {"above", scratch.path(), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(grants.rooted(row.folder), row.rooted);
  }
  // With no roots granted no folder qualifies, not even one that exists.
  EXPECT_EQ(Grants{}.rooted(scratch / "root"), std::nullopt);
}

TEST(GrantsInForce, OnlyAdmittedHooksRunAndARefusedStoreAdmitsNothing) {
  auto kept = hook(R"({"kind":"hook","id":"x","moment":"prompt","command":"a"})");
  // Same moment and command as kept under another id and name, so the two have one pin and the
  // single grant admits both.
  auto renamed = hook(R"({"kind":"hook","id":"y","name":"other","moment":"prompt","command":"a"})");
  auto other = hook(R"({"kind":"hook","moment":"prompt","command":"b"})");
  auto grants = Grants::of({Grant::of(Executable(kept))});
  // The hooks that may run keep the order they were given in, and the unapproved one is dropped
  // without an error.
  EXPECT_EQ(grants.hooks({other, kept, renamed}), (std::vector<harness::HookGate>{kept, renamed}));

  const std::vector<Executable> all{
      Executable(kept),
      Executable(agent(R"({"name":"a","permissionMode":"auto"})")),
      Executable(rule(R"({"ruleId":"r","tool":{"name":"Read","kind":"read","input":{}}})")),
      Executable(Layer{"/w/.codex", "d"}),
      Executable(approved_server),
  };
  // A default Grants is what remains when the store gives nothing, and it has to mean that nothing
  // is approved.
  const Grants refused;
  // The five kinds of resource come back in the order they were listed, so each one waits and none
  // passes unasked.
  EXPECT_EQ(refused.pending(all), all);
  EXPECT_TRUE(refused.hooks({kept}).empty());
  EXPECT_TRUE(refused.servers({approved_server}).empty());
}

} // namespace
} // namespace corvane::trust::grants
