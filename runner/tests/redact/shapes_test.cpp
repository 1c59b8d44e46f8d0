#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "redact/shapes.hpp"

namespace corvane::redact {
namespace {

// The texts of the spans found, in the order found.
std::vector<std::string> found(const std::string& text) {
  std::vector<std::string> out;
  for (auto [s, e] : shapes(text))
    out.push_back(text.substr(s, e - s));
  return out;
}

const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N";

TEST(Shapes, EveryShapeAndItsNearMisses) {
  struct Row {
    std::string text;
    std::vector<std::string> spans;
  };
  const std::vector<Row> rows = {
      // URL passwords.
      {"postgres://app:s3cret-pw@db.internal:5432/main", {"s3cret-pw"}},
      {"see https://alice@example.com/x", {}},
      {"https://:pw@host", {"pw"}},
      {"https://u:@host", {}},
      // Vendor token prefixes, each with a value one short of its least length.
      {"key sk-proj0123456789abcdefXYZ here", {"sk-proj0123456789abcdefXYZ"}},
      {"sk-0123456789abcde", {}},
      {"sk_live_0123456789abcdef", {"sk_live_0123456789abcdef"}},
      {"sk_test_0123456789abcdef", {"sk_test_0123456789abcdef"}},
      {"rk_live_0123456789abcdef", {"rk_live_0123456789abcdef"}},
      {"whsec_0123456789abcdef01234567", {"whsec_0123456789abcdef01234567"}},
      {"whsec_0123456789abcdef0123456", {}},
      {"ghp_0123456789abcdefghij", {"ghp_0123456789abcdefghij"}},
      {"gho_0123456789abcdefghij", {"gho_0123456789abcdefghij"}},
      {"ghu_0123456789abcdefghij", {"ghu_0123456789abcdefghij"}},
      {"ghs_0123456789abcdefghij", {"ghs_0123456789abcdefghij"}},
      {"ghr_0123456789abcdefghij", {"ghr_0123456789abcdefghij"}},
      {"ghr_0123456789abcdefghi", {}},
      {"github_pat_11ABCDEFG0123456789abcdef", {"github_pat_11ABCDEFG0123456789abcdef"}},
      {"glpat-0123456789abcdefghij", {"glpat-0123456789abcdefghij"}},
      {"xoxb-1234-5678-abcdefgh", {"xoxb-1234-5678-abcdefgh"}},
      {"AIzaSyA0123456789abcdefghijklmnopqrstuv", {"AIzaSyA0123456789abcdefghijklmnopqrstuv"}},
      {"AIzaSyA0123456789abcdefghijklmnopqrstu", {}},
      {"xsk-0123456789abcdefghij", {}},
      // Access key ids: exactly 16 characters, then no word character.
      {"id AKIAIOSFODNN7EXAMPLE.", {"AKIAIOSFODNN7EXAMPLE"}},
      {"ASIAIOSFODNN7EXAMPLE", {"ASIAIOSFODNN7EXAMPLE"}},
      {"AKIAIOSFODNN7EXAMPLEX", {}},
      {"AKIAIOSFODNN7EXAMPL", {}},
      // Private key blocks, closed and still open; a public key is no secret.
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\nafter",
       {"-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----"}},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQdGBF\n-----END PGP PRIVATE KEY BLOCK-----",
       {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQdGBF\n-----END PGP PRIVATE KEY BLOCK-----"}},
      {"x\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk",
       {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk"}},
      {"-----BEGIN PUBLIC KEY-----\nMFkwEw\n-----END PUBLIC KEY-----", {}},
      // JSON web tokens need three runs of more than 7 characters.
      {"t=" + jwt, {jwt}},
      {"eyJhbGci.eyJzdWIi.short", {}},
      // Bearer tokens, prose after bearer, and a token with its padding.
      {"Authorization: Bearer abc.def-123==", {"abc.def-123=="}},
      {"the bearer token was missing", {}},
      {"use a bearer in the header", {}},
      {"bearer abcdef123.", {"abcdef123"}},
      {"bearerabc123456", {}},
      // Values after credential names, headers and query keys.
      {"password = 'hunter two 2'", {"hunter two 2"}},
      {"api_key: \"k-123\", next", {"k-123"}},
      {"Cookie: a=1; b=2\nnext", {"a=1; b=2"}},
      {"Proxy-Authorization: Basic dXNlcjpwYXNz", {"dXNlcjpwYXNz"}},
      // A plain value runs on over "&".
      {"https://h/x?sig=abc123&other=1", {"abc123&other=1"}},
      {"https://h/x?code=abc123", {"abc123"}},
      {"code=abc123", {}},
      {"tokens=[1, [2], 3] rest", {"[1, [2], 3]"}},
      {"token={\"a\": 1}", {}},
      {"token=[redacted by Corvane]", {}},
      {"secret=%3D", {"%3D", "%3D"}},
      {"token%3Dabc123def", {"abc123def"}},
      {"maxTokens=4096 pageToken=abc", {}},
      {std::string(129, 'k') + "=value", {}},
      {std::string(120, 'k') + "password=value", {"value"}},
      {"{\"meta\": \"{\\\"token\\\": \\\"a\\\\\\\"b\\\"}\"}", {"a\\\\\\\"b"}},
      // Netrc entries.
      {"machine api.example.com login alice password s3cr3t\n", {"s3cr3t"}},
      {"default login bob account acct-42", {"acct-42"}},
      {"the password is long", {}},
      // Whole credential lines.
      {".example.com\tTRUE\t/\tFALSE\t1700000000\tsid\tcookie-value-1", {"cookie-value-1"}},
      {"#HttpOnly_.example.com\tTRUE\t/\tTRUE\t0\tsid\tv2\r\nnext", {"v2"}},
      {"db.internal:5432:main:app:pg-Pa55", {"pg-Pa55"}},
      {"db.internal:*:main:app:pg-Pa55", {"pg-Pa55"}},
      {"db internal:5432:main:app:pg", {}},
      {"a:b:c:d:e", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(found(row.text), row.spans);
  }
}

TEST(Shapes, LineWithInvalidUtf8IsStillScanned) {
  const std::string cookie = ".ex\xFF.com\tTRUE\t/\tFALSE\t1700000000\tsid\tval\xC3\x28ue";
  EXPECT_EQ(found(cookie), std::vector<std::string>{"val\xC3\x28ue"});
  const std::string pgpass = "h\xFE:5432:db:user:pw\xFF"
                             "x";
  EXPECT_EQ(found(pgpass), std::vector<std::string>{"pw\xFF"
                                                    "x"});
  // Digits and white space of other scripts read as the classes they are.
  const std::string arabic_digits = ".ex.com\tTRUE\t/\tFALSE\t\xD9\xA1\xD9\xA2\tsid\tv";
  EXPECT_EQ(found(arabic_digits), std::vector<std::string>{"v"});
  const std::string nbsp_domain = ".ex\xC2\xA0"
                                  "com\tTRUE\t/\tFALSE\t1\tsid\tv";
  EXPECT_EQ(found(nbsp_domain), std::vector<std::string>{});
  EXPECT_EQ(found("password=\xFF\xFEzz"), std::vector<std::string>{"\xFF\xFEzz"});
}

TEST(Shapes, PairsAndOpenEnds) {
  auto header = scanned("Authorization: Bearer tok123456");
  ASSERT_EQ(header.pairs.size(), 1u);
  EXPECT_EQ(header.pairs[0], Span(0, 31));
  EXPECT_EQ(header.open_from, 0u);

  auto open = scanned("x token=");
  EXPECT_TRUE(open.spans.empty());
  EXPECT_EQ(open.open_from, 2u);

  auto netrc = scanned("machine h login alice password pw1 ");
  ASSERT_EQ(netrc.pairs.size(), 1u);
  EXPECT_EQ(netrc.pairs[0].first, 10u);
  EXPECT_EQ(netrc.open_from, 35u);

  // A value inside JSON inside a JSON string ends at a quote escaped once (m mod 4 = 1).
  const std::string inner = R"(\"token\": \"ab\\\"cd\" \\\\\")";
  auto nested = scanned(inner);
  ASSERT_EQ(nested.spans.size(), 1u);
  EXPECT_EQ(inner.substr(nested.spans[0].first, nested.spans[0].second - nested.spans[0].first),
            R"(ab\\\"cd)");

  EXPECT_EQ(bracketed("[a[b]c]d", 0), 7u);
  EXPECT_EQ(bracketed("[a[b", 0), 4u);
  EXPECT_EQ(scanned("").open_from, 0u);
}

TEST(Shapes, DecodedShapesMapBackToTheEncodedText) {
  const std::string text = "q=secret%3Dhunter2x&z";
  auto spans = decoded_shapes(text);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(text.substr(spans[0].first, spans[0].second - spans[0].first), "hunter2x&z");
  EXPECT_TRUE(decoded_shapes("no escapes here").empty());
  EXPECT_TRUE(carries_a_secret("--token=abcdef"));
  EXPECT_FALSE(carries_a_secret("--verbose"));
}

TEST(Shapes, NetrcStreams) {
  const std::string t = "machine h login alice password";
  auto context = netrc_context(t, t.size() - 8);
  EXPECT_TRUE(context.yes);
  EXPECT_EQ(context.start, 10u);
  EXPECT_FALSE(netrc_context("password", 0).yes);
  EXPECT_EQ(netrc_open_from(t, t.size()), 10u);
  EXPECT_EQ(netrc_open_from("machine h login", 15), 10u);
  EXPECT_EQ(netrc_open_from("machine h", 9), 0u);
  EXPECT_EQ(netrc_open_from("all done", 8), 8u);
  EXPECT_EQ(netrc_open_from("   ", 3), 3u);
  EXPECT_EQ(netrc_open_from("x", 0), 0u);
}

TEST(Shapes, WithoutNamesOnlyUrlPasswordsAndTokens) {
  const std::string text = "https://u:pw1@h password=abc " + jwt + " AKIAIOSFODNN7EXAMPLE";
  auto spans = shapes(text, nullptr);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(text.substr(spans[0].first, spans[0].second - spans[0].first), "pw1");
  EXPECT_EQ(text.substr(spans[1].first, spans[1].second - spans[1].first), jwt);
  EXPECT_EQ(netrc_open_from("machine", 7, nullptr), 0u);
}

} // namespace
} // namespace corvane::redact
