/*
 * Runs the pairing flow against canned cloud answers and compares exact results, from reading an
 * email or cloud address, through the start answer and the claim loop, to the prompt that is
 * shown. No test needs a live cloud: answered() builds replies, and loop() feeds them to claimed()
 * on a clock that moves only when the code under test sleeps. Coroutines are driven to their end
 * by run_on_context(), so every test body stays synchronous. Most tests are tables whose rows each
 * bend one detail, with SCOPED_TRACE naming the row that failed. The host tests at the end use the
 * real loopback and, where possible, a separate network namespace.
 */
#include "pair/pair.hpp"
#include "pair/unpair.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/protocol.hpp"
#include "pair/host.hpp"
#include "qr_scan.hpp"
#include "scratch.hpp"
#include "text/text.hpp"

namespace corvane::pair {
namespace {

namespace asio = boost::asio;
using json::Value;
using ::testing::ElementsAre;

// The text goes through cloud::body_of, so a body that is no JSON still gives a value: "down" ends
// up as a JSON string, which is why a later row expects it in quotes.
cloud::Reply answered(std::uint16_t status, std::string_view body) {
  return {status, cloud::body_of(body)};
}

// The context is run on the calling thread until no work is left, so the future is ready by the
// time get() is reached. Calling get() before run() would block forever, since nothing else drives
// the context. An exception thrown in the coroutine comes out of get() here.
template <class T> T run_on_context(asio::awaitable<T> work) {
  asio::io_context context;
  auto done = asio::co_spawn(context, std::move(work), asio::use_future);
  context.run();
  return done.get();
}

TEST(PairError, EveryVariantReadsAsItsSentence) {
  const std::string cloud = "https://api.example";
  struct Row {
    PairError error;
    std::string text;
  };
  std::vector<Row> rows{
      {PairError(PairError::Kind::NoCloud),
       "no Corvane cloud is named: pass --cloud or set CORVANE_CLOUD"},
      {PairError::not_api(cloud, "a web page"),
       "https://api.example is not the Corvane api: it answered a web page where the api starts a "
       "pairing. A released runner already knows its api, so leave out --cloud and "
       "CORVANE_CLOUD; otherwise name the address of the Corvane api, never the app your browser "
       "opens"},
      {PairError::blocked(cloud, "no\u202Ethanks"),
       "https://api.example stopped the pairing at its security filter before it reached the "
       "api: no\\u{202e}thanks"},
      {PairError::cloud(cloud::CloudError::http_status(500)), "the cloud answered HTTP 500"},
      {PairError(PairError::Kind::NoCode), "the cloud gave no pairing code"},
      {PairError(PairError::Kind::NoPage),
       "the cloud named no page this runner can show to approve the code on"},
      {PairError::qr("too long"), "cannot draw the approval link as a QR code: too long"},
      {PairError::key_unread("-", "it holds no enrollment key"),
       "cannot read the enrollment key from -: it holds no enrollment key"},
      {PairError::key_unsaved("/k", "why"), "cannot save the enrollment key to /k: why"},
      {PairError(PairError::Kind::KeyRefused),
       "the enrollment key enrolls no machine: it is used, expired, revoked or unknown; make a new "
       "one in Settings › Machines › Server"},
      {PairError(PairError::Kind::NoCredential),
       "the cloud approved the code but sent no credential"},
      {PairError(PairError::Kind::NoAccount),
       "the cloud approved the code but named no account this runner can show"},
      {PairError::failed(201, Value("plain")), "pairing failed (HTTP 201): \"plain\""},
      {PairError::failed(500, Value()), "pairing failed (HTTP 500): null"},
      {PairError::failed(500, Value::parse(R"({"m":"a\u200Bb"})")),
       "pairing failed (HTTP 500): {\"m\":\"a\\u{200b}b\"}"},
      {PairError(PairError::Kind::Expired), "the pairing code expired before it was approved"},
      {PairError(PairError::Kind::PollsSpent),
       "this pairing asked for its credential as often as it may: run `corvane pair` again"},
      {PairError(PairError::Kind::Denied), "the pairing code was refused in the Corvane app"},
      {PairError(PairError::Kind::UnknownClaim),
       "the cloud answered the claim with something this runner does not know"},
      {PairError(PairError::Kind::NoTerminal),
       "without a terminal to ask for the account, pass --expect-account <email>"},
      {PairError(PairError::Kind::NotEmail), "the Corvane account is named by its email address"},
      {PairError::wrong_account("o***@example.com"),
       "the code was approved by o***@example.com, not by the account you named: nothing is "
       "kept"},
      {PairError::nothing_kept(PairError(PairError::Kind::NoAccount), true),
       "the cloud approved the code but named no account this runner can show: nothing is kept, "
       "and the cloud dropped this machine"},
      {PairError::nothing_kept(PairError(PairError::Kind::NoAccount), false),
       "the cloud approved the code but named no account this runner can show: nothing is kept, "
       "decline this machine in Settings › Machines"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.error.message(), row.text);
  }
}

TEST(EmailOf, TrimsLowersAndRefusesWhatIsNoAddress) {
  EXPECT_EQ(email_of("  Demo@Example.COM \n"), "demo@example.com");
  // "@e.io" has 5 characters, so the local part gets 315 and the whole address is exactly 320, the
  // longest accepted. The last refused entry puts one more letter in front, which makes 321.
  const std::string local(320 - std::string("@e.io").size(), 'a');
  EXPECT_TRUE(email_of(local + "@e.io"));
  // Each entry breaks one rule: an empty local part, a domain without a dot or with one at its
  // edge, a second @, white space inside, nothing left after trimming, an invisible character, or
  // one character too many.
  for (const std::string& refused : std::vector<std::string>{
           "@example.com", "demo@example", "demo@.example.com", "demo@example.com.",
           "demo@x@example.com", "de mo@example.com", "de\tmo@example.com", "", "   ",
           "a\u200B@example.com", "a" + local + "@e.io"}) {
    SCOPED_TRACE(refused);
    auto got = email_of(refused);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), PairError::Kind::NotEmail);
  }
}

TEST(CloudOf, TakesTheFirstCandidateLeftAfterTrimming) {
  // A candidate of blanks counts as not given, so the second one is taken, and all three of its
  // trailing slashes go.
  EXPECT_EQ(cloud_of("  ", "https://env.example///", std::nullopt), "https://env.example");
  // The order is fixed: the first argument wins over the second, and the third is used only when
  // neither of the others holds anything.
  EXPECT_EQ(cloud_of("https://given/", "https://env", "https://built"), "https://given");
  EXPECT_EQ(cloud_of(std::nullopt, std::nullopt, "https://built"), "https://built");
  auto none = cloud_of(std::nullopt, std::nullopt, built_in_cloud());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), PairError::Kind::NoCloud);
  EXPECT_EQ(built_in_cloud(), "");
}

TEST(UserCode, FollowsTheEmbeddedRule) {
  ASSERT_TRUE(user_code_rule());
  EXPECT_EQ(user_code_rule()->alphabet, "BCDFGHJKLMNPQRSTVWXZ");
  // The length counts letters without the hyphen: BCDF-GHJK is 8 letters in 9 characters.
  EXPECT_EQ(user_code_rule()->length, 8u);
  EXPECT_TRUE(is_issued_user_code("BCDF-GHJK"));
  // Case is not folded, A and Y are outside the alphabet, and the one hyphen must stand after the
  // fourth letter; leaving it out or adding a second is refused too.
  for (std::string_view refused :
       {"bcdf-ghjk", "BCDA-GHJK", "BC-DF-GHJK", "BCD-FGHJK", "BCDFGHJK", "BCDF-GHJY", "", "-"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(is_issued_user_code(refused));
  }
}

TEST(LinkOf, ServesOnlyShowableWebAddresses) {
  // The link comes back normalized, not as it was sent: scheme and host are lowered and an empty
  // path becomes a slash. The next case shows that port, path and query are kept as they are.
  EXPECT_EQ(link_of(Value{{"u", "HTTPS://Cloud.Example"}}, "u"), "https://cloud.example/");
  EXPECT_EQ(link_of(Value{{"u", "http://127.0.0.1:8/a?code=X"}}, "u"),
            "http://127.0.0.1:8/a?code=X");
  // All of these give the same NoPage: another scheme, an invisible character in the host, an
  // empty or non-string member, a missing member, and an address without scheme and host.
  for (const Value& refused :
       {Value{{"u", "ftp://cloud.example/"}}, Value{{"u", "https://cloud\u200B.example/"}},
        Value{{"u", ""}}, Value{{"u", 5}}, Value{{"v", "https://a/"}}, Value{{"u", "/relative"}},
        Value{{"u", "javascript:alert(1)"}}}) {
    SCOPED_TRACE(refused.dump());
    auto got = link_of(refused, "u");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), PairError::Kind::NoPage);
  }
}

TEST(StartReply, SortsRefusalsFromAnswers) {
  const std::string cloud = "https://c";
  struct Row {
    cloud::Reply reply;
    std::optional<std::string> error; // none: the object comes back
  };
  // A 403 is ambiguous, so its body decides: with request_blocked it is the security filter, whose
  // message is preferred to the bare error word; without it the address is taken for something
  // other than the api, as with a 404. A 200 must hold a JSON object, so even the valid array [1]
  // counts as a web page. A 500 stays a plain HTTP error.
  std::vector<Row> rows{
      {answered(403, R"({"error":"request_blocked"})"),
       "https://c stopped the pairing at its security filter before it reached the api: "
       "request_blocked"},
      {answered(403, R"({"error":"request_blocked","message":"blocked by WAF"})"),
       "https://c stopped the pairing at its security filter before it reached the api: blocked "
       "by WAF"},
      {answered(403, "{}"), PairError::not_api(cloud, "HTTP 403").message()},
      {answered(404, ""), PairError::not_api(cloud, "HTTP 404").message()},
      {answered(200, "<html>app</html>"), PairError::not_api(cloud, "a web page").message()},
      {answered(200, "[1]"), PairError::not_api(cloud, "a web page").message()},
      {answered(500, "{}"), "the cloud answered HTTP 500"},
      {answered(201, R"({"a":1})"), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply.body.dump());
    auto got = start_reply(cloud, row.reply);
    if (row.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), *row.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, row.reply.body);
    }
  }
}

// A valid answer, built anew on each call, so a test can damage one member without touching the
// next case.
Value good_start() {
  return Value{{"deviceCode", "dc"},
               {"userCode", "BCDF-GHJK"},
               {"verificationUri", "https://app.example/pair"},
               {"verificationUriComplete", "https://app.example/pair?code=BCDF-GHJK"},
               {"interval", 7}};
}

TEST(Started, ReadsTheAnswerAndItsInterval) {
  auto got = started(good_start());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->device_code, "dc");
  EXPECT_EQ(got->verification_uri_complete, "https://app.example/pair?code=BCDF-GHJK");
  EXPECT_EQ(got->interval, Seconds{7});
  // An interval that is not a positive integer never fails the start; it falls back to one second.
  // 1e3 is refused although its value is whole, because it is held as a floating-point number.
  for (const Value& interval : {Value(), Value(0), Value(-3), Value(2.5), Value(1e3), Value("9")}) {
    SCOPED_TRACE(interval.dump());
    auto answer = good_start();
    // Null in the list stands for a missing member, so the member is erased instead of being set
    // to null.
    if (interval.is_null())
      answer.erase("interval");
    else
      answer["interval"] = interval;
    ASSERT_TRUE(started(answer));
    EXPECT_EQ(started(answer)->interval, Seconds{1});
  }
  struct Row {
    std::string member;
    Value value;
    PairError::Kind kind;
  };
  // Each row replaces one member of a good answer. BCDE-GHJK has the right shape and fails only on
  // its E, which is not in the alphabet; the last link fails only on an invisible character in its
  // path.
  for (const auto& row : std::vector<Row>{
           {"deviceCode", "", PairError::Kind::NoCode},
           {"userCode", "bcdf-ghjk", PairError::Kind::NoCode},
           {"userCode", "BCDE-GHJK", PairError::Kind::NoCode},
           {"verificationUri", "ftp://app.example/", PairError::Kind::NoPage},
           {"verificationUriComplete", "https://app.example/\u200B", PairError::Kind::NoPage},
       }) {
    SCOPED_TRACE(row.member);
    auto answer = good_start();
    answer[row.member] = row.value;
    auto refused = started(answer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), row.kind);
  }
}

TEST(ClaimOf, ReadsEveryStatus) {
  const std::string cloud = "https://c";
  EXPECT_EQ(claim_of(cloud, Value{{"status", "pending"}}), Claim(Pending{}));
  // Without an interval of its own, slow-down carries one second; the next case shows a given 30
  // passed through.
  EXPECT_EQ(claim_of(cloud, Value{{"status", "slow-down"}}), Claim(SlowDown{Seconds{1}}));
  EXPECT_EQ(claim_of(cloud, Value{{"status", "slow-down"}, {"interval", 30}}),
            Claim(SlowDown{Seconds{30}}));
  EXPECT_EQ(claim_of(cloud, Value{{"status", "denied"}}), Claim(Refused{}));
  EXPECT_EQ(claim_of(cloud, Value{{"status", "expired"}}), Claim(Expired{}));
  // The account is optional in a mismatch: a general wording takes the place of the masked email,
  // so the sentence built from it still reads well.
  EXPECT_EQ(claim_of(cloud, Value{{"status", "account-mismatch"}}),
            Claim(Mismatch{"another account"}));
  EXPECT_EQ(claim_of(cloud, Value{{"status", "account-mismatch"},
                                  {"account", {{"maskedEmail", "o***@x.io"}}}}),
            Claim(Mismatch{"o***@x.io"}));
  const Value paired = Value::parse(
      R"({"status":"paired","account":{"maskedEmail":"d***@x.io"},"issued":{"machine":{"machineId":"mch_1"},"credential":"cmc_1.s"}})");
  // The credential also records the cloud address it was asked from, which is not part of the
  // answer.
  EXPECT_EQ(claim_of(cloud, paired),
            Claim(Issued{home::Credential{"mch_1", "cmc_1.s", cloud}, "d***@x.io"}));
  // A masked email with a direction override in it is dropped, but the claim still counts as
  // issued. The credential must survive here, because the machine is already enrolled on the
  // cloud's side.
  auto hidden = paired;
  hidden["account"]["maskedEmail"] = "d\u202E***@x.io";
  EXPECT_EQ(claim_of(cloud, hidden),
            Claim(Issued{home::Credential{"mch_1", "cmc_1.s", cloud}, std::nullopt}));
  // A paired status without a credential is an error of its own, distinct from an unknown status.
  auto no_credential = paired;
  no_credential["issued"].erase("credential");
  EXPECT_EQ(claim_of(cloud, no_credential).error().kind(), PairError::Kind::NoCredential);
  // A status of the wrong type, an object without one and a body that is no object all end as
  // UnknownClaim. The bare string "pending" is not read as a status.
  for (const Value& unknown :
       {Value{{"status", "done"}}, Value{{"status", 1}}, Value::object(), Value("pending")}) {
    SCOPED_TRACE(unknown.dump());
    EXPECT_EQ(claim_of(cloud, unknown).error().kind(), PairError::Kind::UnknownClaim);
  }
}

// The claim loop on a fake clock: the sleeps it asked for, and how it ended.
struct Looped {
  std::vector<int> waits;
  // Starts out as an error, so an outcome that was never assigned cannot pass for a successful
  // pairing.
  Result<Issued> outcome = std::unexpected(PairError(PairError::Kind::UnknownClaim));
  std::size_t claims = 0;
};

// Gives the replies in order and then answers pending without end, so an empty list runs until the
// pairing window closes. The lambdas hold references to locals of this function, which stay valid
// because run_on_context() returns only after the coroutine has finished.
Looped loop(int interval, std::vector<cloud::Reply> replies) {
  Looped looped;
  std::chrono::steady_clock::time_point now{};
  std::size_t next = 0;
  Clock clock = [&] { return now; };
  Sleep sleep = [&](Seconds s) -> asio::awaitable<void> {
    looped.waits.push_back(static_cast<int>(s.count()));
    // The only place where time moves: the clock advances by exactly the wait asked for, so ten
    // minutes of polling take no real time.
    now += s;
    co_return;
  };
  Call call = [&](Value) -> asio::awaitable<std::expected<cloud::Reply, cloud::CloudError>> {
    // Counted before the reply is chosen, so the claim that ends the loop is included.
    ++looped.claims;
    if (next < replies.size())
      co_return replies[next++];
    co_return answered(200, R"({"status":"pending"})");
  };
  looped.outcome =
      run_on_context(claimed("https://c", Seconds{interval}, Value::object(), call, clock, sleep));
  return looped;
}

TEST(Claimed, WaitsAsTheAnswersSay) {
  const auto pending = answered(200, R"({"status":"pending"})");
  const auto busy = answered(429, R"({"error":"slow"})");
  const auto paired = answered(
      200,
      R"({"status":"paired","account":{"maskedEmail":"d***@x.io"},"issued":{"machine":{"machineId":"m"},"credential":"c"}})");
  {
    // The first wait comes before the first claim. Each 429 doubles the wait up to 60 s: 5, 10,
    // 20, 40, then 60 instead of 80, and 60 again. The pending answer ends the backoff, so the
    // last wait is back at 5.
    auto got = loop(5, {busy, busy, busy, busy, busy, pending, paired});
    EXPECT_THAT(got.waits, ElementsAre(5, 10, 20, 40, 60, 60, 5));
    ASSERT_TRUE(got.outcome);
    EXPECT_EQ(got.outcome->credential.machine_id, "m");
  }
  {
    // The 60 s ceiling must not shorten an interval that was longer from the start: after a 429
    // the wait stays at 90.
    auto got = loop(90, {busy, paired});
    EXPECT_THAT(got.waits, ElementsAre(90, 90));
  }
  {
    // A slow-down changes the interval itself, unlike a 429. Without a number 5 becomes 10, with
    // one it becomes 30, and the pending answer after it leaves the wait at 30.
    auto got = loop(5, {answered(200, R"({"status":"slow-down"})"),
                        answered(200, R"({"status":"slow-down","interval":30})"), pending, paired});
    EXPECT_THAT(got.waits, ElementsAre(5, 10, 30, 30));
  }
  {
    auto got = loop(7, {pending, paired});
    EXPECT_THAT(got.waits, ElementsAre(7, 7));
  }
}

TEST(Claimed, EndsAsTheAnswersSay) {
  struct Row {
    int interval;
    std::vector<cloud::Reply> replies;
    std::string text;
    std::size_t claims;
  };
  // In the second row the first wait of 600 s already fills the window, so no claim is made at
  // all. The rows with one claim show that a final answer stops the loop, since loop() would go on
  // answering pending. A 429 naming machine_pairing_polls_spent is final, while the 429 of the
  // test above only slows the loop down. Any other status fails with its body shown, even a 201.
  std::vector<Row> rows{
      // Pending until the window closes: 599 s of 1 s waits, then no claim that would reach it.
      {1, {}, "the pairing code expired before it was approved", 599},
      {600, {}, "the pairing code expired before it was approved", 0},
      {5,
       {answered(429, R"({"error":"machine_pairing_polls_spent"})")},
       "this pairing asked for its credential as often as it may: run `corvane pair` again",
       1},
      {5,
       {answered(200, R"({"status":"denied"})")},
       "the pairing code was refused in the Corvane app",
       1},
      {5,
       {answered(200, R"({"status":"expired"})")},
       "the pairing code expired before it was approved",
       1},
      {5,
       {answered(200, R"({"status":"account-mismatch"})")},
       "the code was approved by another account, not by the account you named: nothing is kept",
       1},
      {5, {answered(201, "{}")}, "pairing failed (HTTP 201): {}", 1},
      {5, {answered(500, "down")}, "pairing failed (HTTP 500): \"down\"", 1},
      {5,
       {answered(200, R"({"status":"what"})")},
       "the cloud answered the claim with something this runner does not know",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = loop(row.interval, row.replies);
    ASSERT_FALSE(got.outcome);
    EXPECT_EQ(got.outcome.error().message(), row.text);
    EXPECT_EQ(got.claims, row.claims);
  }
}

TEST(StartBody, WritesItsMembersInByteOrder) {
  host::Host facts;
  facts.hostname = "studio";
  facts.address = boost::asio::ip::make_address("127.0.0.1");
  // Compared as text, not as a JSON value, because the order of the members is part of what is
  // checked.
  EXPECT_EQ(json::compact(start_body("box", "device", facts)),
            fmt::format(R"({{"address":"127.0.0.1","arch":"x86_64","hostname":"studio",)"
                        R"("kind":"device","name":"box","os":"{}","runnerVersion":"{}"}})",
                        cloud::protocol::operating_system, CORVANE_VERSION));
  host::Host bare;
  bare.hostname.reset();
  // The claim names only the device code and the expected account; the user code, the links and
  // the interval stay out of it.
  EXPECT_EQ(json::compact(claim_body(Started{"dc", "BCDF-GHJK", "u", "v", Seconds{1}}, "a@b.c")),
            R"({"deviceCode":"dc","expectedAccount":"a@b.c"})");
  // An unknown address leaves its member out altogether instead of sending null.
  EXPECT_FALSE(start_body("n", "server", bare).contains("address"));
}

TEST(ApprovalPrompt, DrawsALinkAQrScannerReads) {
  corvane::testing::Scratch scratch;
  Started begun{"dc", "BCDF-GHJK", "https://app.example/pair",
                "https://app.example/pair?code=BCDF-GHJK", Seconds{5}};
  auto prompt = approval_prompt(begun, "demo@example.com");
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(
      prompt->starts_with("Approve this machine as demo@example.com within ten minutes: "
                          "open\n\n  https://app.example/pair?code=BCDF-GHJK\n\nor scan\n\n"));
  EXPECT_TRUE(prompt->ends_with("\n\nor enter the code BCDF-GHJK at https://app.example/pair"));
  // The drawing is made a second time and looked up in the prompt, so what is scanned below is the
  // very text a user sees. Reading it back must give the complete link, with the code already
  // filled in.
  auto drawing = qr_drawing(begun.verification_uri_complete);
  ASSERT_TRUE(drawing);
  EXPECT_NE(prompt->find(*drawing), std::string::npos);
  EXPECT_EQ(corvane::testing::scanned(*drawing, scratch.path()), begun.verification_uri_complete);
}

TEST(ApprovalPrompt, FallsBackToALineWhenNoCodeHoldsTheLink) {
  // The link is 30 + 2332 = 2362 characters long, too many for the drawing. Only the complete link
  // is oversized; the plain one stays short, so the fallback can still show it.
  Started begun{"dc", "BCDF-GHJK", "https://app.example/pair",
                "https://app.example/pair?code=" + std::string(2332, 'x'), Seconds{5}};
  auto prompt = approval_prompt(begun, "demo@example.com");
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().kind(), PairError::Kind::Qr);
  // The fallback never fails: it turns the error into a single line with the code, the short link
  // and, in parentheses, the reason for the missing drawing.
  EXPECT_EQ(shown_prompt(begun, "demo@example.com"),
            "Pairing code BCDF-GHJK: approve it at https://app.example/pair as demo@example.com "
            "within ten minutes (cannot draw the approval link as a QR code: the link is longer "
            "than the largest QR code holds).");
}

TEST(MachineName, CleansWhatTheSourcesGive) {
  EXPECT_EQ(machine_name(std::string("")), "this machine");
  EXPECT_EQ(machine_name(std::string("  studio\n")), "studio");
  EXPECT_EQ(machine_name(std::string("a\tb")), "ab");
  // Trimming comes before control characters are dropped. The \x01 shields the space from the trim
  // and is then removed itself, so the name keeps a leading space.
  EXPECT_EQ(machine_name(std::string("\x01 x")), " x");
  std::string accented;
  for (int i = 0; i < 100; ++i)
    accented += "\u00e9";
  // The limit counts characters, not bytes: 100 two-byte letters are cut to 64 of them, and none
  // is split.
  EXPECT_EQ(text::char_count(machine_name(accented)), 64u);
}

TEST(Host, ReportsOnlyValidHostNames) {
  EXPECT_EQ(host::reportable_hostname("  Box-1.local \n"), "Box-1.local");
  const std::string label(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253, the longest
  // name accepted.
  const std::string long_name = label + "." + label + "." + label + "." + std::string(61, 'a');
  ASSERT_EQ(long_name.size(), 253u);
  EXPECT_EQ(host::reportable_hostname(long_name), long_name);
  // The 64-letter name breaks the limit for one label. The long name with one more letter has a
  // last label of only 62, so it fails on its total of 254 alone.
  for (const std::string& refused :
       {std::string("box.lan."), std::string("-box"), std::string("bo_x"), std::string(64, 'a'),
        long_name + "a", std::string(""), std::string("a..b")}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(host::reportable_hostname(refused));
  }
}

TEST(Host, FindsTheAddressTowardTheCloud) {
  // The brackets of an IPv6 host are taken off and the port is kept; the next case has no port and
  // gets 80 from its scheme.
  EXPECT_EQ(host::target_of("https://[::1]:8443"),
            (std::pair<std::string, std::uint16_t>{"::1", 8443}));
  EXPECT_EQ(host::target_of("http://127.0.0.1"),
            (std::pair<std::string, std::uint16_t>{"127.0.0.1", 80}));
  EXPECT_FALSE(host::target_of("not a url"));
  asio::thread_pool pool(1);
  auto v4 = run_on_context(host::address_toward(pool.get_executor(), "http://127.0.0.1:9"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->to_string(), "127.0.0.1");
  auto v6 = run_on_context(host::address_toward(pool.get_executor(), "https://[::1]:8443"));
  // A machine without IPv6 loopback is skipped, not failed; the IPv4 checks above have run by
  // then.
  if (!v6)
    GTEST_SKIP() << "this machine has no IPv6 loopback";
  EXPECT_EQ(v6->to_string(), "::1");
}

// Run again below in a network namespace of its own, where no route leads anywhere.
TEST(Host, NoRouteGivesNoAddress) {
  // The test has two roles. Without the variable it starts this same program again inside a new
  // namespace, limited to this one test; with it, the checks at the end run.
  if (std::getenv("CORVANE_NO_NETWORK") == nullptr) {
    // The process id is written out because /proc/self/exe would be resolved by unshare and so
    // name unshare instead of this test program.
    std::string command = "CORVANE_NO_NETWORK=1 unshare -n /proc/" + std::to_string(::getpid()) +
                          "/exe --gtest_filter=Host.NoRouteGivesNoAddress >/dev/null 2>&1";
    // Tries the namespace alone first, so a system that forbids it leads to a skip and not to a
    // failure of the real run.
    if (std::system("unshare -n true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "cannot make a network namespace here";
    // The inner output is discarded; a failed check in there shows only as a nonzero exit status.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return;
  }
  host::Endpoint target(asio::ip::make_address("203.0.113.7"), 443);
  EXPECT_FALSE(host::local_address_toward(target));
  // Even loopback has no route here, because the loopback interface of a new namespace starts out
  // down.
  EXPECT_FALSE(host::local_address_toward(host::Endpoint(asio::ip::make_address("::1"), 443)));
  asio::thread_pool pool(1);
  EXPECT_FALSE(run_on_context(host::address_toward(pool.get_executor(), "http://127.0.0.1:9")));
}

TEST(StillEnabling, FindsThePluginEvenWhenOff) {
  corvane::testing::Scratch scratch;
  places::Places places;
  places.claude = scratch.path();
  EXPECT_FALSE(still_enabling(places));
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read on the next line.
  std::ofstream(scratch / "settings.json") << R"({"enabledPlugins":{"corvane@corvane":false}})";
  // Any entry for the plugin counts, even one set to false, and the result is the file that holds
  // it. Once the entry is gone from the rewritten file, nothing is reported.
  EXPECT_EQ(still_enabling(places), scratch / "settings.json");
  std::ofstream(scratch / "settings.json") << R"({"enabledPlugins":{}})";
  EXPECT_FALSE(still_enabling(places));
}

} // namespace
} // namespace corvane::pair
