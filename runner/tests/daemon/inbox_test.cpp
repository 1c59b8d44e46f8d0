// Inbox asks: what the Inbox can show, the call's digest, the reason lines, the size of one ask
// and the reading of the answer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/inbox.hpp"
#include "digest/digest.hpp"
#include "fake_cloud.hpp"

namespace corvane::daemon::inbox {
namespace {

using engine::ToolKind;

// Wraps the number 1 in the given count of arrays, so nested(2) is [[1]]. The rows below put the
// result under the key "a", so the input object itself stands above the levels counted here.
json::Value nested(int levels) {
  json::Value v = 1;
  for (int i = 0; i < levels; ++i)
    v = json::Value::array({v});
  return v;
}

// Each limit is tried on both sides of its edge where it is a count: a tool name of 200 UTF-16
// units, 256 array elements, 128 object keys, eight levels and a nested key of 128 units pass, and
// one more of each is refused. The input has to be an object, so an array, a string and null are
// all refused.
TEST(Inbox, WhatTheInboxCanShow) {
  const json::Value plain = {{"command", "ls"}};
  struct Case {
    const char* name;
    std::string tool;
    json::Value input;
    bool shown;
  };
  const std::string astral = "\xF0\x9F\x98\x80"; // two UTF-16 units
  // The astral rows tell UTF-16 units from code points and bytes. 198 letters and the astral come
  // to 200 units and pass; 199 letters and the astral come to 201 and fail, though they are only
  // 200 code points.
  const Case cases[] = {
      {"200 units", std::string(200, 'a'), plain, true},
      {"201 units", std::string(201, 'a'), plain, false},
      {"199 units and one astral", std::string(198, 'a') + astral, plain, true},
      {"199 units and one astral too many", std::string(199, 'a') + astral, plain, false},
      {"empty name", "", plain, false},
      {"a blank", "Ba sh", plain, false},
      {"a tab", "Ba\tsh", plain, false},
      {"no-break space", "Ba\xC2\xA0sh", plain, false},
      {"byte order mark", "Ba\xEF\xBB\xBFsh", plain, false},
      {"zero width", "Ba\xE2\x80\x8Bsh", plain, false},
      {"an array input", "Bash", json::Value::array({1}), false},
      {"a string input", "Bash", "ls", false},
      {"a null input", "Bash", nullptr, false},
      {"256 elements", "Bash", {{"a", json::Value(std::vector<int>(256, 0))}}, true},
      {"257 elements", "Bash", {{"a", json::Value(std::vector<int>(257, 0))}}, false},
      {"eight levels", "Bash", {{"a", nested(8)}}, true},
      {"nine levels", "Bash", {{"a", nested(9)}}, false},
      {"a top key of any length", "Bash", {{std::string(500, 'k'), 1}}, true},
      {"a nested key of 128 units", "Bash", {{"a", {{std::string(128, 'k'), 1}}}}, true},
      {"a nested key of 129 units", "Bash", {{"a", {{std::string(129, 'k'), 1}}}}, false},
  };
  for (const auto& c : cases) {
    // The trace names the failing row, and EXPECT lets the remaining rows run after it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(showable(c.tool, c.input), c.shown);
  }
  // The keys "0" to "127" fill a nested object to its limit of 128. Adding "x" makes 129, and the
  // same call is refused.
  json::Value wide = json::Value::object();
  for (int i = 0; i < 128; ++i)
    wide[std::to_string(i)] = i;
  EXPECT_TRUE(showable("Bash", {{"a", wide}}));
  wide["x"] = 0;
  EXPECT_FALSE(showable("Bash", {{"a", wide}}));
}

TEST(Inbox, TheDigestIsTheShaOfTheSortedCompactCall) {
  // The expected hash is taken over literal text, so it pins the exact bytes: "input" before
  // "tool" and no blanks. A change of key order or spacing would change each digest.
  EXPECT_EQ(call_digest("Bash", {{"command", "ls"}}),
            digest::sha256(R"({"input":{"command":"ls"},"tool":"Bash"})"));
  // Both inputs hash as {"a":2,"b":1} inside the call, so the order in which an agent writes its
  // arguments does not matter.
  EXPECT_EQ(call_digest("Bash", {{"b", 1}, {"a", 2}}), call_digest("Bash", {{"a", 2}, {"b", 1}}));
}

// A reason that is blank after trimming gives way to the stock line. A longer one is cut at 500
// UTF-16 units, and a character of two units is kept or dropped whole.
TEST(Inbox, ReasonLines) {
  const std::string astral = "\xF0\x9F\x98\x80";
  struct Case {
    std::string in, out;
  };
  // In the last two rows 499 + 2 = 501 units would pass the limit, so the astral goes and 499
  // letters stay, while 498 + 2 = 500 fits exactly and only the "y" is cut.
  const Case cases[] = {
      {"   ", "A Corvane law asks before this tool."},
      {"", "A Corvane law asks before this tool."},
      {"  ask me \n", "ask me"},
      {std::string(600, 'x'), std::string(500, 'x')},
      {std::string(499, 'x') + astral + "y", std::string(499, 'x')},
      {std::string(498, 'x') + astral + "y", std::string(498, 'x') + astral},
  };
  for (const auto& c : cases) {
    // Only the first 20 bytes are traced, as some rows are hundreds of letters long.
    SCOPED_TRACE(c.in.substr(0, 20));
    EXPECT_EQ(ask_line(c.in), c.out);
  }
  // The zero width space inside the word is removed, not replaced by a blank.
  EXPECT_EQ(denial_line("no\xE2\x80\x8Bpe"), "nope");
}

// An allow counts only when it carries both the ask's id and the call's digest, here "ask_1" and
// "d". The deny rows carry neither and are still denials, so a missing field cannot turn a refusal
// into something else.
TEST(Inbox, AnswersAreReadForThisAskAndCallOnly) {
  using Result = std::expected<json::Value, cloud::LinkError>;
  struct Case {
    const char* name;
    Result result;
    std::string reason;
  };
  // The decision is compared by case, so "Allow" reads as a denial. A denial's own reason is
  // trimmed and stripped of hidden characters first, and is added only if something is left.
  const Case cases[] = {
      {"allow", json::Value{{"decision", "allow"}, {"askId", "ask_1"}, {"commandSha", "d"}},
       "Approved by you in Corvane."},
      {"allow for another digest",
       json::Value{{"decision", "allow"}, {"askId", "ask_1"}, {"commandSha", "e"}},
       "The Inbox answer was for another call, so the tool is denied."},
      {"allow without ask id", json::Value{{"decision", "allow"}, {"commandSha", "d"}},
       "The Inbox answer was for another call, so the tool is denied."},
      {"Allow in another case",
       json::Value{{"decision", "Allow"}, {"askId", "ask_1"}, {"commandSha", "d"}},
       "Denied by you in Corvane."},
      {"deny with blanks", json::Value{{"decision", "deny"}, {"reason", "  "}},
       "Denied by you in Corvane."},
      {"deny with hidden only", json::Value{{"decision", "deny"}, {"reason", "\xE2\x80\x8B"}},
       "Denied by you in Corvane."},
      {"deny with a reason", json::Value{{"decision", "deny"}, {"reason", " not now "}},
       "Denied by you in Corvane. not now"},
      {"time-out", std::unexpected(cloud::LinkError(cloud::LinkError::Kind::NoAnswer)),
       "No answer came from the Corvane Inbox within 2 hours, so the tool is denied."},
      {"link down", std::unexpected(cloud::LinkError(cloud::LinkError::Kind::Dropped)),
       "The Corvane Inbox could not be reached, so the tool is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InboxAnswer::of(c.result, "ask_1", "d").reason(), c.reason);
  }
  EXPECT_EQ((InboxAnswer{Unshowable{}}.reason()),
            "Corvane cannot show this tool call in the Inbox, so the tool is denied.");
  struct Size {
    std::uint64_t bytes;
    ToolKind kind;
    std::string reason;
  };
  // Sizes are shown in KB of 1024 bytes, rounded up: 196,609 is 192 × 1024 + 1 and reads 193 KB,
  // 197,632 is exactly 193 × 1024 and still reads 193, and one byte more reads 194. The tool kind
  // picks the closing advice.
  const Size sizes[] = {
      {196'609, ToolKind::Run,
       "This call is 193 KB, past the 192 KB one Corvane Inbox ask can show whole, so the tool "
       "is denied. Have the agent split it into smaller commands."},
      {197'633, ToolKind::Write,
       "This call is 194 KB, past the 192 KB one Corvane Inbox ask can show whole, so the tool "
       "is denied. For a change this large, run the session in Accept edits."},
      {197'632, ToolKind::Read,
       "This call is 193 KB, past the 192 KB one Corvane Inbox ask can show whole, so the tool "
       "is denied. Have the agent send it in smaller calls."},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.bytes);
    EXPECT_EQ((InboxAnswer{TooLarge{s.bytes, s.kind}}.reason()), s.reason);
  }
}

// Runs the ask coroutine against a fake cloud on the test's own thread and keeps what it logs in
// lines_. No second thread is involved, so the fields can be read without a lock once ask() has
// returned.
class Asked : public ::testing::Test {
protected:
  InboxAnswer ask(json::Value input, std::string tool = "Bash", std::string reason = "why") {
    auto future = boost::asio::co_spawn(
        io_,
        asked(
            cloud_, [this](const std::string& line) { lines_.push_back(line); }, std::move(input),
            "agt_1", std::move(tool), std::move(reason), ToolKind::Run, engine::Engine::ClaudeCode),
        boost::asio::use_future);
    // A context whose run() has ended stays stopped. Without the restart a second ask would not
    // run at all, and the get() below would wait for good.
    io_.restart();
    io_.run();
    // The coroutine has finished by now, so this does not block; an exception thrown in it comes
    // out here.
    return future.get();
  }
  boost::asio::io_context io_;
  fakes::FakeCloud cloud_;
  std::vector<std::string> lines_;
};

TEST_F(Asked, OneAskCarriesTheCallAndItsAnswerDecides) {
  cloud_.approve = true;
  // The blank reason is given on purpose: the frame must carry the stock line checked below, not
  // three blanks.
  EXPECT_TRUE(ask({{"command", "ls"}}, "Bash", "   ").approved());
  ASSERT_EQ(cloud_.requests.size(), 1U);
  const auto& message = cloud_.requests[0];
  // The id and the waiting time are checked by type alone, since their values are not fixed by the
  // test.
  EXPECT_TRUE(message["id"].is_string());
  EXPECT_TRUE(message["waitedMs"].is_number_unsigned());
  EXPECT_EQ(message["type"], "ask");
  EXPECT_TRUE(message["askId"].get<std::string>().starts_with("ask_"));
  EXPECT_EQ(message["sessionId"], "agt_1");
  EXPECT_EQ(message["engineId"], "claude-code");
  EXPECT_EQ(message["tool"],
            (json::Value{{"name", "Bash"}, {"kind", "run"}, {"input", {{"command", "ls"}}}}));
  EXPECT_EQ(message["commandSha"], call_digest("Bash", {{"command", "ls"}}));
  EXPECT_EQ(message["reason"], "A Corvane law asks before this tool.");

  cloud_.approve = false;
  cloud_.answer = std::unexpected(cloud::LinkError(cloud::LinkError::Kind::NoAnswer));
  // A time-out is kept apart from a denial: the answer holds Unanswered, and the log says that the
  // cloud was too late.
  EXPECT_TRUE(std::holds_alternative<Unanswered>(ask({{"command", "ls"}}).value));
  EXPECT_EQ(lines_.back(), "ask unanswered: the cloud did not answer in time");
}

TEST_F(Asked, AnAskPastOneFrameOrUnshowableIsNeverSent) {
  // The envelope with an empty command, measured, then a command that fills it to the byte.
  cloud_.approve = true;
  ASSERT_TRUE(ask({{"command", ""}}).approved());
  // Each 'x' is one byte in JSON, as it needs no escape, so the bytes left over equal the letters
  // that still fit. This holds as long as the rest of the envelope has the same length in both
  // asks.
  const std::uint64_t room = frame_max - cloud_.sizes.back();
  // A frame of exactly frame_max bytes is still sent, so the limit is inclusive.
  EXPECT_TRUE(ask({{"command", std::string(room, 'x')}}).approved());
  EXPECT_EQ(cloud_.sizes.back(), frame_max);

  auto over = ask({{"command", std::string(room + 1, 'x')}});
  ASSERT_TRUE(std::holds_alternative<TooLarge>(over.value));
  // The size reported is that of the whole frame, not of the command: frame_max + 1 is the 196609
  // in the log line.
  EXPECT_EQ(std::get<TooLarge>(over.value).bytes, frame_max + 1);
  EXPECT_EQ(lines_.back(),
            "ask refused: the call is 196609 bytes, past what one Inbox ask carries");
  // The two requests are the approved asks above; the oversized one added none.
  EXPECT_EQ(cloud_.requests.size(), 2U);

  EXPECT_TRUE(std::holds_alternative<Unshowable>(ask(json::Value::array()).value));
  EXPECT_EQ(lines_.back(), "ask refused: the call does not fit the Inbox");
  EXPECT_EQ(cloud_.requests.size(), 2U);
}

} // namespace
} // namespace corvane::daemon::inbox
