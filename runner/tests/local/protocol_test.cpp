/*
 * Pins down the JSON lines spoken on the runner and grant sockets: which texts are accepted, the
 * exact bytes written back and the exact error messages. Most tests are tables run through
 * check_all, which sends each text from JSON to record and back through trip. The hook records
 * also have a direct reader and writer that bypass the general JSON path; check_line and the
 * line_written checks hold these to the general path's results. The last tests fix the texts meant
 * for people, the debug form of grant answers and the list of pending approvals.
 */
#include "local/protocol.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "local/line.hpp"

namespace corvane::local::protocol {
namespace {

// Reads `text` as T and writes it again, or gives "error: " and the reader's message.
template <class T> std::string trip(std::string_view text) {
  // The two stages share one error prefix, so a table row states the message but not whether
  // parsing or building the record failed.
  auto value = json::parse(text);
  if (!value)
    return "error: " + value.error().message();
  auto record = T::from_json(*value);
  if (!record)
    return "error: " + record.error().message();
  // The order of members comes from to_json and not from the input, which is why many rows expect
  // another order than they give.
  return json::compact(record->to_json());
}

// Both members are views. Rows may point into strings built inside the check_all call, since those
// temporaries live until the call ends; a row must not be kept any longer.
struct Case {
  std::string_view in;
  std::string_view out; // the canonical form, or "error: …"
};

// A row passes when its input gives the expected text and that text, read again, gives itself. The
// second pass catches an output that still changes when it is read and rewritten, such as a
// default filled in late. Error rows skip it, as their text is no JSON.
template <class T> void check_all(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trip<T>(c.in), c.out);
    // The written form reads back to itself.
    if (!c.out.starts_with("error: ")) {
      EXPECT_EQ(trip<T>(c.out), c.out);
    }
  }
}

// Reads the line directly and through the line layer: both give the general reader's record,
// or the line layer gives its error.
template <class T> void check_line(std::string_view line, bool direct) {
  // The general reader sets the standard here: its record, or the error of whichever stage failed
  // first, is what the other two ways are compared with.
  auto value = json::parse(line);
  json::Result<T> general =
      value ? T::from_json(*value) : json::Result<T>(std::unexpected(value.error()));
  // An empty result means that the direct reader declines the line, not that the line is wrong.
  // The caller says through `direct` which is expected, so a line that silently drops to the
  // slower way fails the test too.
  auto quick = read_line<T>(line);
  EXPECT_EQ(quick.has_value(), direct);
  if (quick) {
    ASSERT_TRUE(general) << general.error().message();
    EXPECT_EQ(*quick, *general);
  }
  // The line layer has to hide which way was taken: it accepts exactly what the general reader
  // accepts. On failure it gives the general reader's error wrapped by not_contract, so the
  // messages are compared after the same wrapping.
  auto parsed = line::parsed<T>(line);
  // A failed ASSERT leaves this function but not the test that called it, so the remaining rows
  // still run.
  ASSERT_EQ(parsed.has_value(), general.has_value());
  if (parsed)
    EXPECT_EQ(*parsed, *general);
  else
    EXPECT_EQ(parsed.error().message(),
              LocalError::not_contract(std::move(general.error())).message());
}

// The tag `op` may stand anywhere in the object and is written first. Unknown members are dropped,
// but a repeated `op` is an error. Objects inside a payload or input come back with sorted keys,
// so {"b":1,"a":2} turns into {"a":2,"b":1}. An engine may also come as {"codex":null} and is
// written as the plain string. A hook without a payload gets null, while a tool call without an
// input is refused.
TEST(RunnerSocketRecords, RequestsRoundTrip) {
  check_all<Request>({
      {R"({"op":"hook","moment":"before-tool","engine":"claude-code","payload":{"b":1,"a":2}})",
       R"({"op":"hook","moment":"before-tool","engine":"claude-code","payload":{"a":2,"b":1}})"},
      {R"({"engine":"codex","moment":"session-end","op":"hook"})",
       R"({"op":"hook","moment":"session-end","engine":"codex","payload":null})"},
      {R"({"op":"hook","moment":"prompt","engine":{"codex":null},"payload":[1,"x"]})",
       R"({"op":"hook","moment":"prompt","engine":"codex","payload":[1,"x"]})"},
      {R"({"op":"tool.call","name":"recall","input":{"q":"x","a":null}})",
       R"({"op":"tool.call","name":"recall","input":{"a":null,"q":"x"}})"},
      {R"({"op":"servers","extra":1})", R"({"op":"servers"})"},
      {R"({"server":"github","op":"serve"})", R"({"op":"serve","server":"github"})"},
      {R"({"op":"nope"})",
       "error: unknown variant `nope`, expected one of `hook`, `tool.call`, `servers` or `serve`"},
      {R"({"server":"x"})", "error: missing field `op`"},
      {R"({"op":1})", "error: invalid type: integer `1`, expected a string"},
      {R"({"op":"hook","moment":"before-tool"})", "error: missing field `engine`"},
      {R"({"op":"hook","moment":"Before-Tool","engine":"codex"})",
       "error: unknown variant `Before-Tool`, expected one of `session-start`, `prompt`, "
       "`before-tool`, `after-tool`, `permission`, `turn-end`, `agent`, `compact`, "
       "`session-end`, `notify` or `other`"},
      {R"({"op":"tool.call","name":"x"})", "error: missing field `input`"},
      {R"({"op":"serve"})", "error: missing field `server`"},
      {R"({"op":"servers","op":"servers"})", "error: duplicate field `op`"},
      {R"([])", "error: invalid type: sequence, expected internally tagged enum Request"},
  });
}

TEST(RunnerSocketRecords, AnswersRoundTrip) {
  // An optional member given as null counts as absent and is left out when written. A refusal
  // line, which has just `error`, fails here for want of `decision`, so it can't pass for an
  // answer.
  check_all<HookAnswer>({
      {R"({"decision":"deny","reason":null})", R"({"decision":"deny"})"},
      {R"({"context":"c","decision":"allow","reason":"ok"})",
       R"({"decision":"allow","reason":"ok","context":"c"})"},
      {R"({"decision":"none","other":[1]})", R"({"decision":"none"})"},
      {R"({"decision":"maybe"})",
       "error: unknown variant `maybe`, expected one of `allow`, `deny` or `none`"},
      {R"({"reason":"r"})", "error: missing field `decision`"},
      {R"({"error":"the runner refused"})", "error: missing field `decision`"},
  });
  // A null result is a result: the member has to be there, whatever it holds.
  check_all<ToolAnswer>({
      {R"({"result":{"isError":true,"content":[]}})",
       R"({"result":{"content":[],"isError":true}})"},
      {R"({"result":null})", R"({"result":null})"},
      {R"({})", "error: missing field `result`"},
  });
  // A server given by name and command comes back with its defaults spelled out, such as the stdio
  // transport and empty lists. Unlike a hook answer's reason, a missing runtime is written as
  // null. `ceilings` and `boxed` have no default, and leaving either out is an error.
  check_all<ServersAnswer>({
      {R"({"servers":[{"name":"gh","command":"x","ceilings":[{"autoAllow":"reads"}]}],"boxed":false})",
       R"({"servers":[{"name":"gh","transport":"stdio","command":"x","args":[],"env":{},"reads":[],"connects":[],"autoAllow":"nothing","tools":[],"ceilings":[{"autoAllow":"reads","tools":[]}]}],"runtime":null,"boxed":false})"},
      {R"({"servers":[],"runtime":"/opt/srt","boxed":true})",
       R"({"servers":[],"runtime":"/opt/srt","boxed":true})"},
      {R"({"servers":[{"name":"gh","command":"x"}],"runtime":null,"boxed":true})",
       "error: missing field `ceilings`"},
      {R"({"servers":[],"runtime":null})", "error: missing field `boxed`"},
  });
  check_all<ServedAnswer>({
      {R"({"served":"gh","x":1})", R"({"served":"gh"})"},
      {R"({"served":null})", "error: invalid type: null, expected a string"},
  });
  check_all<RefusedAnswer>({
      {R"({"error":"a local caller sent no request in time"})",
       R"({"error":"a local caller sent no request in time"})"},
      {R"({})", "error: missing field `error`"},
  });
}

TEST(RunnerSocketRecords, Builders) {
  // This is a plain JSON value and not a record, so its keys come out sorted: content before
  // isError, text before type.
  EXPECT_EQ(json::compact(tool_error("abc")),
            R"({"content":[{"text":"abc","type":"text"}],"isError":true})");
  EXPECT_EQ(json::compact(HookAnswer::allow("fine").to_json()),
            R"({"decision":"allow","reason":"fine"})");
  // Records built in code write their members in declared order, the tag first.
  Request hook{HookRequest{moment::Moment::Permission, engine::Engine::Codex, json::Value()}};
  EXPECT_EQ(json::compact(hook.to_json()),
            R"({"op":"hook","moment":"permission","engine":"codex","payload":null})");
  Served served{*harness::Mcp::from_json(json::Value::parse(R"({"name":"gh","command":"x"})")),
                {harness::ToolPermissions{harness::AutoAllow::Reads, {}}}};
  // The ceilings stand in the same object as the server's own members, after them, and not in an
  // object around it.
  EXPECT_EQ(
      json::compact(ServersAnswer{{served}, std::nullopt, true}.to_json()),
      R"({"servers":[{"name":"gh","transport":"stdio","command":"x","args":[],"env":{},"reads":[],"connects":[],"autoAllow":"nothing","tools":[],"ceilings":[{"autoAllow":"reads","tools":[]}]}],"runtime":null,"boxed":true})");
}

// The hook records' lines, read and written directly: the same bytes as the general writer,
// and the same record or error as the general reader, whatever the line holds.
TEST(RunnerSocketRecords, HookLinesGoAsTheGeneralWayWouldHaveThem) {
  // The payload sits inside the request's own object, which counts as a level. 127 arrays
  // therefore make 128 levels, which the direct reader takes, and 128 arrays make 129, which it
  // declines.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // The values reach for the edges of the writer: the largest unsigned and the smallest signed
  // 64-bit integer, each kind of escape, text beyond ASCII, fractions and the deepest nesting.
  // Fractions are written directly, although the direct reader below leaves 1.5 to the general
  // one. The last view points into `deep`, which has to outlive this array.
  const std::string_view payloads[] = {
      "null",
      "{}",
      R"({"z":[1,-2,18446744073709551615,-9223372036854775808,true,false,null],"a":{"y":{},"x":[]}})",
      R"({"tool_input":{"command":"echo \"hi\" \\ \/ \b\f\n\r\t \u0001 \u001f \u007f é 😀"}})",
      R"({"f":1.5,"e":1e100,"g":0.1})",
      R"("a string alone")",
      deep,
  };
  std::vector<Request> requests;
  for (std::string_view payload : payloads)
    requests.push_back(Request{HookRequest{moment::Moment::BeforeTool, engine::Engine::ClaudeCode,
                                           json::Value::parse(payload)}});
  // The payload is left at its default, which is written as null.
  requests.push_back(Request{HookRequest{moment::Moment::Other, engine::Engine::Codex, {}}});
  for (const auto& request : requests) {
    // Cut to 80 characters so that the deeply nested payload does not flood a failure message.
    SCOPED_TRACE(json::compact(request.to_json()).substr(0, 80));
    std::string line;
    ASSERT_TRUE(line_written(request, line));
    // The general writer followed by line::encoded is the reference; a difference of one byte, the
    // line's ending included, fails.
    EXPECT_EQ(line, line::encoded(json::write(request)).value());
  }
  // Between them the answers cover both texts, either one alone and neither, with a quote, a line
  // feed, a control character and a letter beyond ASCII to be written correctly.
  const HookAnswer answers[] = {
      HookAnswer::allow("within the laws"),
      HookAnswer{HookDecision::Deny, "no \"rm\" here\n\u0007", "context é"},
      HookAnswer{HookDecision::None, std::nullopt, "only context"},
      HookAnswer{},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(json::compact(answer.to_json()));
    std::string line;
    ASSERT_TRUE(line_written(answer, line));
    EXPECT_EQ(line, line::encoded(json::write(answer)).value());
  }
  // Text that is not UTF-8, and the other requests, are left to the general writer.
  std::string declined;
  // The byte 0xff can't occur in UTF-8, so this payload has no valid JSON form.
  const Request broken{HookRequest{moment::Moment::Prompt, engine::Engine::Codex,
                                   json::Value(std::string("a\xff"))}};
  EXPECT_FALSE(line_written(broken, declined));
  // encoded_record must fall back to the general writer after the direct one declines, and so fail
  // with the same message.
  EXPECT_EQ(line::encoded_record(broken).error().message(),
            line::encoded(json::write(broken)).error().message());
  // 0xc3 opens a two-byte sequence whose second byte is missing, so text cut in the middle of a
  // character is declined as well.
  EXPECT_FALSE(
      line_written(HookAnswer{HookDecision::Deny, std::string("\xc3"), std::nullopt}, declined));
  EXPECT_FALSE(line_written(Request{ServeRequest{"gh"}}, declined));

  struct Row {
    // An owned string, since many rows are joined at run time and some hold a NUL byte, which a
    // string made from a plain literal would stop at.
    std::string line;
    bool direct; // read without the general reader
  };
  const Row request_rows[] = {
      {R"({"op":"hook","moment":"before-tool","engine":"claude-code","payload":{"b":1,"a":2}})"
       "\n",
       true},
      {R"( { "payload" : [1,"x"] , "engine":"codex","moment" :"prompt", "op":"hook" } )", true},
      {R"({"\u006fp":"ho\u006fk","moment":"prompt","engine":"codex","payload":"\ud83d\ude00"})",
       true},
      {R"({"op":"hook","moment":"prompt","engine":"codex","payload":)" + deep + "}", true},
      {R"({"op":"hook","moment":"prompt","engine":"codex","payload":)" + too_deep + "}", false},
      {R"({"op":"hook","moment":"prompt","engine":"codex"})", false},
      {R"({"op":"hook","moment":"prompt","engine":"codex","payload":1.5})", false},
      {R"({"op":"hook","moment":"prompt","engine":{"codex":null},"payload":1})", false},
      {R"({"op":"hook","moment":"prompt","engine":"codex","payload":1,"extra":2})", false},
      {R"({"op":"hook","op":"hook","moment":"prompt","engine":"codex","payload":1})", false},
      {R"({"op":"hook","moment":"prompt","moment":"prompt","engine":"codex","payload":1})", false},
      {R"({"op":"hook","moment":"prompt","engine":"codex","payload":1,"payload":1})", false},
      {R"({"op":"hook","moment":"prompt","engine":"codex","payload":{"a":1,"a":1}})", false},
      {R"({"op":"hook","moment":"Prompt","engine":"codex","payload":1})", false},
      {R"({"op":"serve","server":"gh"})", false},
      {R"({"op":"hook","moment":"prompt","engine":"codex","payload":1}{})", false},
      {R"({"op":"hook","moment":"prompt","engine":"codex","payload":1,})", false},
      {R"({"op":"hook","moment":"prompt","engine":"codex","payload":"a)" + std::string(1, '\0') +
           R"(b"})",
       false},
      {R"({"op":"hook","moment":"prompt","engine":"codex","payload":1})" + std::string(1, '\0'),
       false},
      {"\xEF\xBB\xBF"
       R"({"op":"hook","moment":"prompt","engine":"codex","payload":1})",
       false},
      {R"({"op":"hook","moment":"prompt","engine":"codex","payload":tru})", false},
      {"{}", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& row : request_rows) {
    SCOPED_TRACE(row.line.substr(0, 100));
    check_line<Request>(row.line, row.direct);
  }
  // A null reason or context is read directly as absent. One unknown member is enough to decline
  // the line, even though the general reader would just drop it.
  const Row answer_rows[] = {
      {R"({"decision":"allow","reason":"within the laws"})"
       "\n",
       true},
      {R"({"context":"c","reason":null,"decision":"deny"})", true},
      {R"({"decision":"none","context":null})", true},
      {R"({"decision":"allow","reason":1})", false},
      {R"({"decision":"allow","other":[1]})", false},
      {R"({"decision":"allow","decision":"deny"})", false},
      {R"({"decision":"allow","reason":"a","reason":"b"})", false},
      {R"({"decision":"maybe"})", false},
      {R"({"reason":"r"})", false},
      {R"({"error":"the runner refused"})", false},
  };
  for (const auto& row : answer_rows) {
    SCOPED_TRACE(row.line);
    check_line<HookAnswer>(row.line, row.direct);
  }
}

// Reading checks the shape and not the meaning: "ab" passes as a pin, and a pin's capitals are
// kept as sent. Operation names must match in case, so "Stop" is refused.
TEST(GrantSocketRecords, RequestsRoundTrip) {
  check_all<GrantRequest>({
      {R"({"op":"pending"})", R"({"op":"pending"})"},
      {R"({"pin":"ABCDEF0123456789","op":"approve"})",
       R"({"op":"approve","pin":"ABCDEF0123456789"})"},
      {R"({"op":"decline","pin":"ab"})", R"({"op":"decline","pin":"ab"})"},
      {R"({"op":"addRoot","folder":"/w/p"})", R"({"op":"addRoot","folder":"/w/p"})"},
      {R"({"op":"removeRoot","folder":"/w/p","more":{}})",
       R"({"op":"removeRoot","folder":"/w/p"})"},
      {R"({"op":"roots"})", R"({"op":"roots"})"},
      {R"({"op":"trees"})", R"({"op":"trees"})"},
      {R"({"op":"approveLayer","folder":"/w/ü"})", R"({"op":"approveLayer","folder":"/w/ü"})"},
      {R"({"extra":1,"op":"stop"})", R"({"op":"stop"})"},
      {R"({"op":"stopWhenIdle"})", R"({"op":"stopWhenIdle"})"},
      {R"({"op":"status"})", R"({"op":"status"})"},
      {R"({"op":"approve"})", "error: missing field `pin`"},
      {R"({"op":"addRoot","folder":7})", "error: invalid type: integer `7`, expected a string"},
      {R"({"op":"Stop"})",
       "error: unknown variant `Stop`, expected one of `pending`, `approve`, `decline`, "
       "`addRoot`, `removeRoot`, `roots`, `trees`, `approveLayer`, `stop`, `stopWhenIdle` or "
       "`status`"},
      {R"("stop")",
       "error: invalid type: string \"stop\", expected internally tagged enum GrantRequest"},
  });
}

// Already in canonical form, with the members in written order, no spaces and the empty age as
// null. It therefore serves both as expected output and as input to the status reader.
constexpr std::string_view status_json =
    R"({"machine":"mch_1","version":"1.5767.0","connected":false,"lastHeardAge":null,"running":0,"sessions":[],"approvals":2,"roots":1,"draining":false})";

TEST(GrantSocketRecords, AnswersRoundTrip) {
  // A std::string, because the expected row below is joined with + and a string_view can't be
  // added to a literal.
  const std::string status(status_json);
  // Members left out of the input, here a tree's branch and the status's lastHeardAge, come back
  // as null. The count in `busy` is unsigned, so -1 is an error and does not wrap to a huge
  // number. A refusal line has no `outcome` and so can't be read as a grant answer.
  check_all<GrantAnswer>({
      {R"({"outcome":"pending","items":[]})", R"({"outcome":"pending","items":[]})"},
      {R"({"items":[{"text":"server gh","pin":"ab"}],"outcome":"pending"})",
       R"({"outcome":"pending","items":[{"pin":"ab","text":"server gh"}]})"},
      {R"({"outcome":"granted","text":"Let Corvane run sessions under /w"})",
       R"({"outcome":"granted","text":"Let Corvane run sessions under /w"})"},
      {R"({"outcome":"declined","text":"t"})", R"({"outcome":"declined","text":"t"})"},
      {R"({"outcome":"removed","removed":false})", R"({"outcome":"removed","removed":false})"},
      {R"({"outcome":"roots","roots":["/a","/b"]})", R"({"outcome":"roots","roots":["/a","/b"]})"},
      {R"({"outcome":"trees","machine":"m","trees":[{"path":"/r","name":"r","main":true,"made":false}]})",
       R"({"outcome":"trees","machine":"m","trees":[{"path":"/r","name":"r","branch":null,"main":true,"made":false}]})"},
      {R"({"outcome":"needsRoot","command":"sudo corvane roots add /w","text":"t"})",
       R"({"outcome":"needsRoot","text":"t","command":"sudo corvane roots add /w"})"},
      {R"({"outcome":"refused","reason":"a pin is 16 to 64 hex characters"})",
       R"({"outcome":"refused","reason":"a pin is 16 to 64 hex characters"})"},
      {R"({"outcome":"stopping"})", R"({"outcome":"stopping"})"},
      {R"({"outcome":"busy","running":2})", R"({"outcome":"busy","running":2})"},
      {R"({"outcome":"status","status":{"draining":false,"roots":1,"approvals":2,"sessions":[],"running":0,"connected":false,"version":"1.5767.0","machine":"mch_1"}})",
       R"({"outcome":"status","status":)" + status + "}"},
      {R"({"outcome":"needsRoot","text":"t"})", "error: missing field `command`"},
      {R"({"outcome":"busy","running":-1})", "error: invalid type: integer `-1`, expected u64"},
      {R"({"outcome":"status","status":[]})",
       "error: invalid type: sequence, expected struct RunnerStatus"},
      {R"({"outcome":"trees","machine":"m","trees":[1]})",
       "error: invalid type: integer `1`, expected struct Tree"},
      {R"({"error":"a local message is not the contract's JSON: x"})",
       "error: missing field `outcome`"},
  });
  auto read = RunnerStatus::from_json(*json::parse(status_json));
  ASSERT_TRUE(read);
  // The null written for the age reads back as no value and not as 0, which would mean that
  // something was heard just now.
  EXPECT_EQ(read->last_heard_age, std::nullopt);
}

TEST(GrantSocketRecords, DiagnosticForms) {
  // Set by position: true is `connected`, 3 the age, 1 the running count, the two zeros approvals
  // and roots. The last row below shows each under its name, so swapped members would be noticed.
  RunnerStatus status{"m", "1.5767.0", true, 3, 1, {"agt_1"}, 0, 0, false};
  struct Row {
    GrantAnswer answer;
    std::string_view debug;
  };
  const Row rows[] = {
      {{GrantAnswer::Stopping{}}, "Stopping"},
      {{GrantAnswer::Busy{2}}, "Busy { running: 2 }"},
      {{GrantAnswer::Refused{"say \"no\"\n"}}, R"(Refused { reason: "say \"no\"\n" })"},
      // Nothing in an answer can clear, hide or reorder what the owner's terminal shows.
      {{GrantAnswer::Refused{std::string("a\0b\x1b[2J\u202etxt.exe\u200b\xc2\x9b é\t", 26)}},
       R"(Refused { reason: "a\0b\u{1b}[2J\u{202e}txt.exe\u{200b}\u{9b} é\t" })"},
      {{GrantAnswer::Roots{{"/a/\xff"}}}, R"(Roots { roots: ["/a/\xFF"] })"},
      {{GrantAnswer::Pending{{{"ab", "t"}}}},
       R"(Pending { items: [Shown { pin: "ab", text: "t" }] })"},
      {{GrantAnswer::Roots{{"/a"}}}, R"(Roots { roots: ["/a"] })"},
      {{GrantAnswer::Trees{"m", {{"/r", "r", std::nullopt, true, false}}}},
       R"(Trees { machine: "m", trees: [Tree { path: "/r", name: "r", branch: None, main: true, made: false }] })"},
      {{GrantAnswer::Status{status}},
       R"(Status { status: RunnerStatus { machine: "m", version: "1.5767.0", connected: true, last_heard_age: Some(3), running: 1, sessions: ["agt_1"], approvals: 0, roots: 0, draining: false } })"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(row.answer.debug(), row.debug);
  }
}

TEST(GrantSocketRecords, PendingText) {
  // An empty list gives this sentence alone, without the closing note about pins.
  EXPECT_EQ(pending_text({}), "Nothing waits for approval on this machine.");
  const std::string closing =
      "The pin covers the command line shown above only: the files and programs it loads are not "
      "pinned and can change after you approve.";
  // Fixes the length of the wording itself, so an edit to the sentence has to be made knowingly
  // here too.
  EXPECT_EQ(closing.size(), 130u);
  // Each entry is its pin, two spaces, its text and a line feed, in the order given. The note
  // follows once, after the last entry, with no line feed at its end.
  EXPECT_EQ(pending_text({{"aa", "one"}, {"bb", "two"}}), "aa  one\nbb  two\n" + closing);
}

} // namespace
} // namespace corvane::local::protocol
