#include "cloud/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace corvane;
using namespace corvane::cloud::protocol;
using ::testing::HasSubstr;

json::Value read_text(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

Worktree tree(std::string path) {
  Worktree w;
  w.path = std::move(path);
  w.name = "main";
  return w;
}

// --- outgoing: written texts, byte for byte ----------------------------------------------

TEST(Outgoing, MessagesWriteTheirKeysInOrder) {
  struct Row {
    const char* name;
    Envelope envelope;
    const char* text;
  };
  MachineReport report = MachineReport::of({});
  std::vector<Row> rows = {
      {"no answer awaited: no id key",
       Envelope{std::nullopt, Outgoing{Outgoing::SessionsHeld{{"a", "b"}}}},
       R"({"type":"sessions.held","sessionIds":["a","b"]})"},
      {"a request has its id first", Envelope{"0b6e", Outgoing{Outgoing::RulesSync{}}},
       R"({"id":"0b6e","type":"rules.sync"})"},
      {"tool call without a session",
       Envelope{"r", Outgoing{Outgoing::ToolCall{std::nullopt, "search", json::Value{{"q", 1}}}}},
       R"({"id":"r","type":"tool.call","sessionId":null,"name":"search","input":{"q":1}})"},
      {"heartbeat with no turn running",
       Envelope{std::nullopt, Outgoing{Outgoing::Heartbeat{"2026-12-27T03:00:00.000Z", {}}}},
       R"({"type":"heartbeat","at":"2026-12-27T03:00:00.000Z","running":[]})"},
      {"import refused always says folder",
       Envelope{std::nullopt, Outgoing{Outgoing::ImportRefused{"imp_1"}}},
       R"({"type":"import.refused","importId":"imp_1","reason":"folder"})"},
      {"import found",
       Envelope{std::nullopt,
                Outgoing{Outgoing::ImportFound{"imp_1", {json::Value{{"kind", "unmapped"}}}, 3}}},
       R"({"type":"import.found","importId":"imp_1","found":[{"kind":"unmapped"}],"left":3})"},
      {"harness waiting", Envelope{std::nullopt, Outgoing{Outgoing::HarnessWaiting{{"res_1"}}}},
       R"({"type":"harness.waiting","resourceIds":["res_1"]})"},
      {"worktrees refused",
       Envelope{std::nullopt, Outgoing{Outgoing::WorktreesRefused{"rd", WorktreesRefusal::Late}}},
       R"({"type":"worktrees.refused","readId":"rd","reason":"late"})"},
      {"hello flattens the report", Envelope{std::nullopt, Outgoing{Outgoing::Hello{report}}},
       R"({"type":"hello","protocol":1,"runnerVersion":"1.5767.0","os":"linux","engines":[]})"},
      {"code done, a command that printed nothing",
       Envelope{std::nullopt, Outgoing{Outgoing::CodeDone{
                                  "c1", "agt_1", CodeOutcome::ran(0, "", false, "", false)}}},
       R"({"type":"code.done","codeId":"c1","sessionId":"agt_1","result":{"kind":"ran","exit":0,"output":"","cut":false}})"},
      {"code done, ended by a signal",
       Envelope{std::nullopt,
                Outgoing{Outgoing::CodeDone{
                    "c1", "s", CodeOutcome{CodeOutcome::Ran{std::nullopt, "x", false}}}}},
       R"({"type":"code.done","codeId":"c1","sessionId":"s","result":{"kind":"ran","exit":null,"output":"x","cut":false}})"},
      {"code done, a tree without a branch",
       Envelope{std::nullopt,
                Outgoing{Outgoing::CodeDone{"c1", "s",
                                            CodeOutcome{CodeOutcome::Tree{"/w/t", std::nullopt}}}}},
       R"({"type":"code.done","codeId":"c1","sessionId":"s","result":{"kind":"tree","folder":"/w/t","branch":null}})"},
      {"files done, refused",
       Envelope{std::nullopt,
                Outgoing{Outgoing::FilesDone{
                    "f", "s",
                    FileOutcome::refused("repeated", "a file call with this id is already running",
                                         409)}}},
       R"({"type":"files.done","fileId":"f","sessionId":"s","result":{"kind":"refused","code":"repeated","message":"a file call with this id is already running","statusCode":409}})"},
      {"invalid UTF-8 written as U+FFFD in both forms",
       Envelope{std::nullopt, Outgoing{Outgoing::HarnessWaiting{{"r\xff\x01\"\\"}}}},
       "{\"type\":\"harness.waiting\",\"resourceIds\":[\"r\xEF\xBF\xBD\\u0001\\\"\\\\\"]}"},
      {"a worktree's twelve keys",
       Envelope{std::nullopt, Outgoing{Outgoing::WorktreesFound{"rd", {tree("/r")}}}},
       R"({"type":"worktrees.found","readId":"rd","worktrees":[{"path":"/r","name":"main","branch":null,"head":null,"subject":null,"committedAt":null,"ahead":null,"behind":null,"dirty":0,"dirtyFiles":[],"main":false,"agent":false}]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(compact(row.envelope), row.text);
    EXPECT_EQ(json::compact(row.envelope.to_json()), row.text);
    // The value form holds the same keys and values, sorted, and measures the same.
    json::Value as_value = value(row.envelope);
    EXPECT_EQ(as_value, read_text(row.text));
    EXPECT_EQ(payload_bytes(row.envelope),
              std::string(row.text).size() +
                  std::count_if(row.text, row.text + std::strlen(row.text),
                                [](char c) { return c == '"' || c == '\\'; }));
  }
}

TEST(Outgoing, AnAskCarriesItsToolAndTimeWaited) {
  Outgoing::Ask ask{"ask_x",
                    "agt_1",
                    engine::Engine::Codex,
                    AskedTool{"Bash", engine::ToolKind::Run, json::Value{{"command", "ls"}}},
                    "ab12",
                    "why",
                    Waited{std::chrono::steady_clock::now() - std::chrono::milliseconds(1500)}};
  json::Value v = value(Envelope{"id1", Outgoing{ask}});
  EXPECT_EQ(v["type"], "ask");
  EXPECT_EQ(v["engineId"], "codex");
  EXPECT_EQ(v["tool"],
            (json::Value{{"name", "Bash"}, {"kind", "run"}, {"input", {{"command", "ls"}}}}));
  EXPECT_GE(v["waitedMs"].get<std::uint64_t>(), 1500u);
  EXPECT_LT(v["waitedMs"].get<std::uint64_t>(), 60'000u);
  EXPECT_THAT(compact(Outgoing{ask}),
              HasSubstr(R"("commandSha":"ab12","reason":"why","waitedMs":)"));
}

TEST(Outgoing, AskReasonIsTrimmedAndCutInUtf16) {
  EXPECT_EQ(Outgoing::Ask::reason_of("  \n "), "A Corvane law asks before this tool.");
  EXPECT_EQ(Outgoing::Ask::reason_of("  keep out \t"), "keep out");
  std::string long_ascii(600, 'a');
  EXPECT_EQ(Outgoing::Ask::reason_of(long_ascii).size(), 500u);
  // 499 letters and a character outside the BMP: the pair would make 501 units, so it goes.
  std::string edge = std::string(499, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(Outgoing::Ask::reason_of(edge), std::string(499, 'a'));
  std::string fits = std::string(498, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(Outgoing::Ask::reason_of(fits), fits);
}

TEST(Outgoing, EscapesCostWhatTheMeasureCounts) {
  auto cost = [](std::string s) {
    Outgoing with{Outgoing::WorktreesFound{"rd", {tree("/r" + s)}}};
    Outgoing without{Outgoing::WorktreesFound{"rd", {tree("/r")}}};
    return payload_bytes(with) - payload_bytes(without);
  };
  EXPECT_EQ(cost("\""), 4u);
  EXPECT_EQ(cost("\\"), 4u);
  EXPECT_EQ(cost("\n"), 3u);
  EXPECT_EQ(cost("\x01"), 7u);
  EXPECT_EQ(cost("\x7f"), 1u);
  EXPECT_EQ(cost("\xc3\xa9"), 2u);
  EXPECT_EQ(compact(Outgoing{Outgoing::WorktreesFound{"rd", {tree("/\x1f\x7f\t")}}})
                    .find("/\\u001f\x7f\\t") != std::string::npos,
            true);
}

TEST(Outgoing, WorktreeListingFitsTheFrameLimitInclusively) {
  auto listing = [](std::size_t pad) {
    return std::vector<Worktree>{tree("/a"), tree("/b" + std::string(pad, 'x'))};
  };
  auto base = payload_bytes(Outgoing{Outgoing::WorktreesFound{"rd", listing(0)}});
  std::size_t exact = frame_limit - base;

  auto whole = Outgoing::worktrees_found("rd", listing(exact));
  EXPECT_EQ(payload_bytes(whole), frame_limit);
  EXPECT_EQ(std::get<Outgoing::WorktreesFound>(whole.message).worktrees.size(), 2u);

  auto cut = Outgoing::worktrees_found("rd", listing(exact + 1));
  ASSERT_EQ(std::get<Outgoing::WorktreesFound>(cut.message).worktrees.size(), 1u);
  EXPECT_EQ(std::get<Outgoing::WorktreesFound>(cut.message).worktrees[0].path, "/a");

  // One worktree alone past the limit: an empty listing; an empty one is never measured.
  auto none = Outgoing::worktrees_found("rd", {tree(std::string(frame_limit, 'x'))});
  EXPECT_TRUE(std::get<Outgoing::WorktreesFound>(none.message).worktrees.empty());
  auto long_id = Outgoing::worktrees_found(std::string(frame_limit * 2, 'i'), {});
  EXPECT_EQ(std::get<Outgoing::WorktreesFound>(long_id.message).read_id.size(), frame_limit * 2);
}

TEST(Outgoing, FilesDoneTooLargeForAFrameIsRefused) {
  FileOutcome big{FileOutcome::Answered{json::Value(std::string(frame_limit, 'a'))}};
  auto sent = Outgoing::files_done("f", "s", big);
  auto& refused =
      std::get<FileOutcome::Refused>(std::get<Outgoing::FilesDone>(sent.message).result.outcome);
  EXPECT_EQ(refused.code, "too_large");
  EXPECT_EQ(refused.status_code, 413);
  FileOutcome small{FileOutcome::Answered{json::Value{{"ok", true}}}};
  EXPECT_EQ(std::get<Outgoing::FilesDone>(Outgoing::files_done("f", "s", small).message).result,
            small);
}

TEST(Outcomes, RefusalsAndOutputAreCut) {
  auto r =
      std::get<FileOutcome::Refused>(FileOutcome::refused("", std::string(5000, 'm'), 500).outcome);
  EXPECT_EQ(r.code, "unknown");
  EXPECT_EQ(r.message.size(), 4096u);
  EXPECT_EQ(
      std::get<FileOutcome::Refused>(FileOutcome::refused(std::string(70, 'c'), "m", 1).outcome)
          .code.size(),
      64u);

  auto ran = std::get<CodeOutcome::Ran>(
      CodeOutcome::ran(1, std::string(70'000, 'o'), false, "", false).outcome);
  EXPECT_EQ(ran.output.size(), output_limit);
  EXPECT_TRUE(ran.cut);
  // The cut starts on a character boundary, so the kept text may be shorter.
  std::string wide;
  for (int i = 0; i < 30'000; ++i)
    wide += "\xE2\x82\xAC"; // three bytes each
  auto euros = std::get<CodeOutcome::Ran>(CodeOutcome::ran(0, wide, false, "tail", false).outcome);
  EXPECT_LE(euros.output.size(), output_limit);
  EXPECT_TRUE(euros.output.ends_with("\xE2\x82\xAC"
                                     "tail"));
  EXPECT_EQ(static_cast<unsigned char>(euros.output[0]), 0xE2);
  auto bad = std::get<CodeOutcome::Ran>(CodeOutcome::ran(0, "a\xff", false, "b", true).outcome);
  EXPECT_EQ(bad.output, "a\xEF\xBF\xBD"
                        "b");
  EXPECT_TRUE(bad.cut);
}

// --- answers: read, write, read again ----------------------------------------------------

TEST(Answers, RoundTripAndKeepOnlyWhatTheyName) {
  struct Row {
    const char* text;
    const char* delivered; // the value a waiting request receives
  };
  Row rows[] = {
      {R"({"type":"ask.answer","re":"1","askId":"a","commandSha":"c","decision":"allow"})",
       R"({"type":"ask.answer","re":"1","askId":"a","commandSha":"c","decision":"allow"})"},
      {R"({"type":"ask.answer","re":"1","askId":"a","commandSha":"c","decision":"deny","reason":null})",
       R"({"type":"ask.answer","re":"1","askId":"a","commandSha":"c","decision":"deny"})"},
      {R"({"re":"1","askId":"a","commandSha":"c","decision":{"deny":null},"extra":[1],"type":"ask.answer","reason":"no"})",
       R"({"type":"ask.answer","re":"1","askId":"a","commandSha":"c","decision":"deny","reason":"no"})"},
      {R"({"type":"ask.answer","re":"1","askId":"a","commandSha":"c","decision":{"allow":{}}})",
       R"({"type":"ask.answer","re":"1","askId":"a","commandSha":"c","decision":"allow"})"},
      {R"({"type":"tool.result","re":"2","result":{"content":[{"type":"text","text":"hi"}]}})",
       R"({"type":"tool.result","re":"2","result":{"content":[{"type":"text","text":"hi"}]}})"},
      {R"({"type":"tool.result","re":"2","result":{"content":[],"isError":false}})",
       R"({"type":"tool.result","re":"2","result":{"content":[],"isError":false}})"},
      {R"({"type":"rules","re":"3","rules":[{"a":1},"s",7,null]})",
       R"({"type":"rules","re":"3","rules":[{"a":1},"s",7,null]})"},
      {R"({"type":"sessions.gone","re":"4","sessionIds":["x"]})",
       R"({"type":"sessions.gone","re":"4","sessionIds":["x"]})"},
      {R"(["sessions.gone","4",["x"]])", R"({"type":"sessions.gone","re":"4","sessionIds":["x"]})"},
      {R"({"type":"rules","re":"a","re":"b","rules":[]})",
       R"({"type":"rules","re":"b","rules":[]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto answer = Answer::from_json(read_text(row.text));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->to_value(), read_text(row.delivered));
    auto again = Answer::from_json(answer->to_value());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *answer);
  }
}

TEST(Answers, UnreadableOnesNameWhy) {
  struct Row {
    const char* text;
    const char* error;
  };
  Row rows[] = {
      {R"({"type":"ask.answer","re":"1","askId":"a","commandSha":"c","decision":"maybe"})",
       "unknown variant `maybe`"},
      {R"({"type":"ask.answer","re":"1","askId":"a","commandSha":"c","decision":{"allow":null,"deny":null}})",
       "invalid type"},
      {R"({"type":"tool.result","re":"2","result":{"content":[{"type":"image","data":""}]}})",
       "unknown variant `image`"},
      {R"({"type":"tool.result","re":"2"})", "missing field `result`"},
      {R"({"type":"answer","re":"2"})", "unknown variant `answer`, expected one of `ask.answer`, "
                                        "`tool.result`, `rules` or `sessions.gone`"},
      {R"({"re":"2"})", "missing field `type`"},
      {R"({"type":"sessions.gone","re":"4","sessionIds":[1]})", "invalid type"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto answer = Answer::from_json(read_text(row.text));
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().message(), HasSubstr(row.error));
  }
}

// --- incoming commands -------------------------------------------------------------------

TEST(Incoming, CommandsRead) {
  struct Row {
    const char* text;
    std::size_t variant;
  };
  Row rows[] = {
      {R"({"type":"harness","revision":"9999999999999999999"})", 0},
      {R"({"type":"stop","sessionId":"s"})", 4},
      {R"({"type":"stop","sessionId":"s","re":7})", 4},
      {R"({"type":"session.forget","sessionId":"s"})", 5},
      {R"({"type":"account.forget","anything":[1]})", 6},
      {R"({"type":"rules.changed","sessionId":"s"})", 7},
      {R"({"type":"import","importId":"i","folder":"relative/here"})", 8},
      {R"({"type":"files.abort","fileId":"f","sessionId":"s"})", 11},
      {R"({"type":"worktrees","readId":"r"})", 12},
      {R"({"type":"machine.check","profiles":[]})", 13},
      {R"(["stop","s"])", 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto command = Incoming::from_json(read_text(row.text));
    ASSERT_TRUE(command) << command.error().message();
    EXPECT_EQ(command->command.index(), row.variant);
  }
  auto h = Incoming::from_json(read_text(R"({"type":"harness","revision":"9999999999999999999"})"));
  EXPECT_EQ(std::get<Incoming::Harness>(h->command).revision.number, 9'999'999'999'999'999'999ull);
}

TEST(Incoming, RefusalsNameWhatWentWrong) {
  struct Row {
    const char* text;
    const char* error;
  };
  Row rows[] = {
      {R"({"type":"Stop","sessionId":"s"})", "unknown variant `Stop`, expected one of `harness`, "
                                             "`run`, `rewind`, `stop`, `session.forget`, "
                                             "`account.forget`, `rules.changed`, `import`, `code`, "
                                             "`files`, `files.abort`, `worktrees` or "
                                             "`machine.check`"},
      {R"({"type":"linked"})", "unknown variant `linked`"},
      {R"({"type":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":null})", "invalid type: null"},
      {R"({"sessionId":"s"})", "missing field `type`"},
      {R"(7)", "invalid type"},
      {R"("stop")", "invalid type"},
      {R"({"type":"harness","revision":"0"})",
       "a harness revision is a positive whole number in decimal"},
      {R"({"type":"harness","revision":"007"})",
       "a harness revision is a positive whole number in decimal"},
      {R"({"type":"harness","revision":"12a"})",
       "a harness revision is a positive whole number in decimal"},
      {R"({"type":"harness","revision":""})",
       "a harness revision is a positive whole number in decimal"},
      {R"({"type":"harness","revision":"12345678901234567890"})",
       "a harness revision is a positive whole number in decimal"},
      {R"({"type":"harness","revision":12})", "invalid type"},
      {R"({"type":"files.abort","sessionId":"s"})", "missing field `fileId`"},
      {R"({"type":"files.abort"})", "missing field `fileId`"},
      {R"({"type":"machine.check"})", "missing field `profiles`"},
      {R"({"type":"machine.check","profiles":null})", "invalid type: null"},
      {R"({"type":"machine.check","profiles":{}})", "invalid type: map"},
      {R"({"type":"stop","sessionId":1})", "invalid type"},
      {R"({"type":"import","importId":"i"})", "missing field `folder`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto command = Incoming::from_json(read_text(row.text));
    ASSERT_FALSE(command);
    EXPECT_THAT(command.error().message(), HasSubstr(row.error));
  }
}

TEST(Incoming, RunOrdersReadTheirShapeOnly) {
  const std::string base =
      R"("type":"run","sessionId":"agt_1","engineId":"claude-code","folder":"/w","prompt":"hi",)"
      R"("mode":"start","permissionMode":"ask")";
  auto run = [&](std::string extra) {
    return Incoming::from_json(read_text("{" + base + extra + "}"));
  };
  auto plain = run("");
  ASSERT_TRUE(plain) << plain.error().message();
  const auto& order = std::get<Incoming::Run>(plain->command).order;
  EXPECT_TRUE(order.images.empty());
  EXPECT_TRUE(order.tools.empty());
  EXPECT_FALSE(order.model);

  struct Row {
    std::string extra;
    const char* error; // empty: reads
  };
  std::vector<Row> rows = {
      {R"(,"model":null)", ""},
      {R"(,"model":"")", ""},
      {R"(,"mode":{"resume":null})", ""},
      {R"(,"mode":{"resume":{}})", ""},
      {R"(,"mode":{"resume":1})", "invalid type"},
      {R"(,"mode":{"resume":null,"fork":null})", "invalid type"},
      {R"(,"permissionMode":"acceptEdits")",
       "unknown variant `acceptEdits`, expected one of `plan`, `ask`, `accept-edits`, `auto`, "
       "`dont-ask` or `bypass`"},
      {R"(,"permissionMode":"Plan")", "unknown variant `Plan`"},
      {R"(,"engineId":"claude")", "unknown variant `claude`"},
      {R"(,"engineId":"corvane")", ""},
      {R"(,"images":null)", "invalid type: null"},
      {R"(,"images":[{"url":"u","mediaType":"image/png","byteSize":0}])", ""},
      {R"(,"images":[{"url":"u","mediaType":"image/png","byteSize":-1}])", "invalid type"},
      {R"(,"images":[{"url":"u","mediaType":"image/png","byteSize":1.5}])", "invalid type"},
      {R"(,"images":[{"url":"u","mediaType":"image/png","byteSize":"3"}])", "invalid type"},
      {R"(,"images":[{"url":"u","mediaType":"image/png","byteSize":18446744073709551615}])", ""},
      {R"(,"tools":[{"name":"Bash"}])", "missing field `permission`"},
      {R"(,"tools":[{"name":"Bash","permission":"maybe"}])", "unknown variant `maybe`"},
      {R"(,"tools":[{"name":"Bash","permission":"off","x":{}}],"unknown":[null])", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.extra);
    auto got = run(row.extra);
    if (!*row.error) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(row.error));
    }
  }
  auto neither = Incoming::from_json(read_text(
      R"({"type":"run","engineId":"codex","folder":"/w","mode":"start","permissionMode":"ask"})"));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "missing field `sessionId`");

  auto copied = run(
      R"(,"images":[{"url":"a","mediaType":"m","byteSize":1},{"url":"b","mediaType":"m","byteSize":2}],)"
      R"("tools":[{"name":"x","permission":"on"},{"name":"y","permission":"ask"},{"name":"z","permission":"off"}])");
  ASSERT_TRUE(copied);
  RunOrder copy = std::get<Incoming::Run>(copied->command).order;
  EXPECT_EQ(copy, std::get<Incoming::Run>(copied->command).order);
  EXPECT_EQ(copy.images.size(), 2u);
  EXPECT_EQ(copy.tools[2].permission, harness::Permission::Off);
}

TEST(Incoming, CodeFileRewindOrders) {
  struct Row {
    const char* text;
    const char* error;
  };
  Row rows[] = {
      {R"({"type":"code","codeId":"c","sessionId":"s","folder":"/w","act":{"kind":"tree"}})", ""},
      {R"({"type":"code","codeId":"c","sessionId":"s","folder":"/w","act":{"kind":"request","remote":"origin","base":null}})",
       ""},
      {R"({"type":"code","codeId":"c","sessionId":"s","folder":"/w"})", "missing field `act`"},
      {R"({"type":"code","codeId":"c","sessionId":"s","folder":"/w","act":"tree"})",
       "invalid type"},
      {R"({"type":"code","codeId":"c","sessionId":"s","folder":"/w","act":{"kind":"merge"}})",
       "unknown variant `merge`, expected one of `tree`, `commit`, `request` or `terminal`"},
      {R"({"type":"code","codeId":"c","sessionId":"s","folder":"/w","act":{"kind":"commit"}})",
       "missing field `message`"},
      {R"({"type":"files","fileId":"f","sessionId":"s","engineId":"corvane","folder":"/w","call":{"op":"read","input":{}},"who":1})",
       ""},
      {R"({"type":"files","fileId":"f","sessionId":"s","engineId":"corvane","folder":"/w","call":{"op":{"read":null},"input":{}}})",
       ""},
      {R"({"type":"files","fileId":"f","sessionId":"s","engineId":"corvane","folder":"/w","call":{"op":{"read":1},"input":{}}})",
       "invalid type"},
      {R"({"type":"files","fileId":"f","sessionId":"s","engineId":"corvane","folder":"/w","call":{"op":"read","input":null}})",
       "invalid type: null"},
      {R"({"type":"files","fileId":"f","sessionId":"s","engineId":"corvane","folder":"/w","call":{"op":"read","input":[]}})",
       "invalid type"},
      {R"({"type":"files","fileId":"f","sessionId":"s","engineId":"corvane","folder":"/w","call":{"op":"write","input":{}}})",
       "unknown variant `write`, expected one of `locate`, `read`, `commit`, `run`, `start`, "
       "`task` or `stop`"},
      {R"({"type":"files","sessionId":"s","engineId":"corvane","folder":"/w","call":{"op":"read","input":{}}})",
       "missing field `fileId`"},
      {R"({"type":"rewind","sessionId":"s","turn":3,"restore":"both"})", ""},
      {R"({"type":"rewind","sessionId":"s","turn":3,"restore":{"both":null}})", ""},
      {R"({"type":"rewind","sessionId":"s","turn":3.0,"restore":"both"})", "invalid type"},
      {R"({"type":"rewind","sessionId":"s","turn":"3","restore":"both"})", "invalid type"},
      {R"({"type":"rewind","sessionId":"s","turn":-1,"restore":"both"})", "invalid type"},
      {R"({"type":"rewind","sessionId":"s","turn":3,"restore":"all"})",
       "unknown variant `all`, expected one of `code`, `conversation`, `both` or `summarise`"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = Incoming::from_json(read_text(row.text));
    if (!*row.error) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(row.error));
    }
  }
  auto files = Incoming::from_json(read_text(
      R"({"type":"files","fileId":"f","sessionId":"s","engineId":"corvane","folder":"/w","call":{"op":"read","input":{"op":"x","id":"y","path":"a"}}})"));
  ASSERT_TRUE(files);
  auto line = std::get<Incoming::Files>(files->command).request.order.call.line(5);
  EXPECT_EQ(line, (json::Value{{"op", "read"}, {"id", 5}, {"path", "a"}}));
}

// --- the downlink ------------------------------------------------------------------------

TEST(Downlink, OneMalformedItemIsDroppedAlone) {
  json::Value frame = read_text(
      R"({"event":[{"type":"stop","sessionId":"a"},{"type":"files.abort","sessionId":"x"},)"
      R"("{\"type\":\"worktrees\",\"readId\":\"r\"}",null,"not json",)"
      R"({"type":"rules","re":"q1","rules":[]},{"type":"ask.answer","re":"q2"}]})");
  auto got = frame_items(frame);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::get<Incoming>(got[0]).command.index(), 4u);
  EXPECT_EQ(std::get<Unread>(got[1]).log_line(),
            "link: ignored a command (missing field `fileId`)");
  EXPECT_EQ(std::get<Incoming>(got[2]).command.index(), 12u);
  EXPECT_EQ(std::get<Answer>(got[3]).re(), "q1");
  EXPECT_EQ(std::get<Unread>(got[4]).re, "q2");
  EXPECT_EQ(std::get<Unread>(got[4]).log_line(),
            "link: refused an answer the contract does not name (missing field `askId`)");

  EXPECT_TRUE(frame_items(read_text(R"({"other":1})")).empty());
  EXPECT_EQ(frame_items(read_text(R"({"event":{"type":"rules.changed"}})")).size(), 1u);
}

// --- the machine report ------------------------------------------------------------------

TEST(MachineReport, BuiltFromDetectionWithItsLimits) {
  detect::EngineInfo blank;
  blank.version = " \t ";
  blank.signed_in = true;
  std::string long_version;
  for (int i = 0; i < 150; ++i)
    long_version += "\xC3\xA9"; // 150 two-byte characters
  long_version += std::string(150, 'v');
  detect::EngineInfo wordy;
  wordy.engine = engine::Engine::Codex;
  wordy.version = "  " + long_version + "\n";
  wordy.account = detect::Account{};
  wordy.account->models =
      std::vector<detect::EngineModel>{{"m1", "Model", true}, {"m2", "Other", std::nullopt}};
  wordy.account->default_model = "m1";
  detect::EngineInfo engines[] = {blank, wordy};
  MachineReport report = MachineReport::of(engines);
  EXPECT_EQ(
      json::compact(report.to_json()),
      R"({"runnerVersion":"1.5767.0","os":"linux","engines":[{"engineId":"claude-code","version":null,)"
      R"("signedIn":true,"hooksTrusted":null,"imageInput":true},{"engineId":"codex","version":")" +
          long_version.substr(0, 300 + 50) +
          R"(","signedIn":false,"hooksTrusted":null,"models":[{"modelId":"m1","name":"Model","imageInput":true},)"
          R"({"modelId":"m2","name":"Other","imageInput":false}],)"
          R"("defaultModel":"m1","imageInput":true}]})");

  std::pair<engine::Engine, ProfileReport> profiles[] = {
      {engine::Engine::Codex, ProfileReport{"/p", std::nullopt, std::nullopt, std::nullopt, {}}}};
  std::vector<std::filesystem::path> none;
  auto full = MachineReport::of(engines).with_roots(none).with_profiles(profiles);
  json::Value v = json::Value(full.to_json());
  EXPECT_EQ(v["roots"], json::Value::array());
  EXPECT_EQ(v["engines"][0]["profiles"], json::Value::array());
  EXPECT_EQ(
      v["engines"][1]["profiles"][0],
      read_text(
          R"({"folder":"/p","signedIn":null,"email":null,"plan":null,"windows":{"fiveHour":null,"weekly":null}})"));
}

TEST(MachineReport, WhichFoldersAreReported) {
  struct Row {
    std::string folder;
    bool reported;
  };
  std::vector<Row> rows = {
      {"/", true},
      {"C:\\", true},
      {"z:\\work", true},
      {"C:", false},
      {"1:\\", false},
      {"relative/path", false},
      {"", false},
      {"/" + std::string(1023, 'a'), true},
      {"/" + std::string(1024, 'a'), false},
      {"/tab\there", false},
      {"/next\xC2\x85line", false},
      {"/sep\xE2\x80\xA8", false},
      {"/del\x7f", false},
      {"/caf\xC3\xA9", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder.substr(0, 40));
    EXPECT_EQ(reportable_folder(row.folder), row.reported);
  }
  // 1024 characters of two bytes each are still 1024 characters.
  std::string wide = "/";
  for (int i = 0; i < 1023; ++i)
    wide += "\xC3\xA9";
  EXPECT_TRUE(reportable_folder(wide));

  std::vector<std::filesystem::path> folders;
  folders.push_back("/same");
  folders.push_back("/same");
  folders.push_back("relative");
  folders.push_back("/bad\xff");
  for (int i = 0; i < 20; ++i)
    folders.push_back("/r" + std::to_string(i));
  auto roots = reportable_roots(folders);
  ASSERT_EQ(roots.size(), 16u);
  EXPECT_EQ(roots[0], "/same");
  EXPECT_EQ(roots[1], "/r0");
  EXPECT_EQ(roots[15], "/r14");
}

TEST(MachineReport, DrivenProfilesLookAtSixteenEntries) {
  json::Value list = json::Value::array();
  list.push_back(7);
  for (int i = 0; i < 19; ++i)
    list.push_back({{"engineId", "codex"}, {"folder", "/p" + std::to_string(i)}, {"x", 1}});
  auto read = driven_profiles(list);
  ASSERT_EQ(read.size(), 15u);
  EXPECT_EQ(read.back().folder, "/p14");

  json::Value mixed = read_text(
      R"([["claude-code","/a"],["codex"],{"engineId":{"codex":{}},"folder":"/b"},{"folder":"/c"}])");
  auto two = driven_profiles(mixed);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], (ProfileFolder{engine::Engine::Codex, "/b"}));
}

TEST(Parse, ARepeatedKeyCountsWithItsLastValue) {
  EXPECT_EQ(read_text(R"({"a":1,"a":2})"), (json::Value{{"a", 2}}));
  // The strict reader elsewhere still refuses it.
  EXPECT_FALSE(json::parse(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse("[" + std::string(200, '[') + std::string(201, ']')));
}

} // namespace
