#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "local/proof.hpp"
#include "local_fixture.hpp"

namespace corvane::local {
namespace {

using proof::Key;

Key key_of(unsigned char seed) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<unsigned char>(seed + 7 * i);
  return key;
}

// The keyed digest is HMAC-SHA-256 as OpenSSL's own HMAC computes it, the pieces joined.
TEST(Proof, TheKeyedDigestIsHmacSha256) {
  for (const auto& [first, second, third] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "", ""},
           {"abc", "\n", "{\"decision\":\"allow\"}"},
           {std::string(200, 'x'), "", "y"}}) {
    SCOPED_TRACE(first + second + third);
    const Key key = key_of(3);
    const std::string whole = first + second + third;
    unsigned char expected[32];
    unsigned int size = 0;
    ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), expected,
                   &size),
              nullptr);
    const auto got = proof::keyed(key, first, second, third);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(expected, expected + size));
  }
}

// An answer sealed under the key for a request opens as the same line, proven; any change to
// the line, the request (its nonce or anything else) or the key, and any line without the
// members, is not proven.
TEST(Proof, ASealedAnswerOpensOnlyAsSealed) {
  const Key key = key_of(1);
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const auto request =
      proof::asked(R"({"op":"hook","moment":"before-tool","engine":"codex","payload":{"x":1}})"
                   "\n",
                   nonce);
  ASSERT_TRUE(request);
  const std::string answer = R"({"decision":"deny","reason":"no"})"
                             "\n";
  const std::string sealed = proof::sealed(answer, key, *request);
  auto opened = proof::opened(sealed, *request, &key);
  EXPECT_TRUE(opened.proven);
  EXPECT_EQ(opened.line, answer);
  EXPECT_EQ(opened.build, build::mark());
  // The daemon holds the request without its line feed, the relay with it.
  EXPECT_TRUE(proof::opened(sealed, request->substr(0, request->size() - 1), &key).proven);
  // A relay in a box reads only the build.
  auto boxed = proof::opened(sealed, *request, nullptr);
  EXPECT_FALSE(boxed.proven);
  EXPECT_EQ(boxed.build, build::mark());
  EXPECT_EQ(boxed.line, answer);

  std::string altered = sealed;
  altered.replace(altered.find("deny"), 4, "allo");
  std::string other_nonce = *request;
  other_nonce.replace(other_nonce.find(nonce), 2, "ff");
  // An answer the runner gave to another request carrying the same nonce.
  std::string other_request = *request;
  other_request.replace(other_request.find("\"x\":1"), 5, "\"x\":2");
  const Key other = key_of(2);
  struct Row {
    std::string name, line, request;
    const Key* key;
  };
  const std::vector<Row> rows = {
      {"altered", altered, *request, &key},
      {"another nonce", sealed, other_nonce, &key},
      {"another request", sealed, other_request, &key},
      {"another key", sealed, *request, &other},
      {"unsealed", answer, *request, &key},
      {"cut short", sealed.substr(0, sealed.size() - 3) + "}\n", *request, &key},
      {"a refusal", R"({"error":"x"})", *request, &key},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(proof::opened(row.line, row.request, row.key).proven);
  }
  // Lines that are no object with members are left as they are.
  for (const std::string_view line : {"", "{}\n", "nope\n"}) {
    EXPECT_EQ(proof::sealed(line, key, *request), line);
    EXPECT_EQ(proof::asked(line, nonce), std::nullopt);
  }
  EXPECT_EQ(proof::asked("{\"op\":\"servers\"}\n", "n"), "{\"op\":\"servers\",\"nonce\":\"n\"}\n");
  const auto a = proof::nonce();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(a, proof::nonce());
}

class ProofKey : public testing::TempHome {};

// Each start writes a fresh key, private to the user; it is read back only as written.
TEST_F(ProofKey, AFreshKeyEachStartReadOnlyWhole) {
  auto first = proof::fresh(home());
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(proof::key_path(home()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(proof::read(home()), *first);
  auto second = proof::fresh(home());
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(proof::read(home()), *second);
  std::ofstream(proof::key_path(home()), std::ios::app) << "x";
  EXPECT_EQ(proof::read(home()), std::nullopt);
  std::filesystem::remove(proof::key_path(home()));
  EXPECT_EQ(proof::read(home()), std::nullopt);
  std::filesystem::create_symlink("/etc/hostname", proof::key_path(home()));
  EXPECT_EQ(proof::read(home()), std::nullopt);
}

} // namespace
} // namespace corvane::local
