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

// An answer sealed under the key and nonce opens as the same line, proven; any change to the
// line, the nonce or the key, and any line without the members, is not proven.
TEST(Proof, ASealedAnswerOpensOnlyAsSealed) {
  const Key key = key_of(1);
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const std::string answer = R"({"decision":"deny","reason":"no"})"
                             "\n";
  const std::string sealed = proof::sealed(answer, key, nonce);
  auto opened = proof::opened(sealed, nonce, &key);
  EXPECT_TRUE(opened.proven);
  EXPECT_EQ(opened.line, answer);
  EXPECT_EQ(opened.build, build::mark());
  // A relay in a box reads only the build.
  auto boxed = proof::opened(sealed, nonce, nullptr);
  EXPECT_FALSE(boxed.proven);
  EXPECT_EQ(boxed.build, build::mark());
  EXPECT_EQ(boxed.line, answer);

  std::string altered = sealed;
  altered.replace(altered.find("deny"), 4, "allo");
  const Key other = key_of(2);
  struct Row {
    std::string name, line, nonce;
    const Key* key;
  };
  const std::vector<Row> rows = {
      {"altered", altered, nonce, &key},
      {"another nonce", sealed, "00112233445566778899aabbccddeefe", &key},
      {"another key", sealed, nonce, &other},
      {"unsealed", answer, nonce, &key},
      {"cut short", sealed.substr(0, sealed.size() - 3) + "}\n", nonce, &key},
      {"a refusal", R"({"error":"x"})", nonce, &key},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(proof::opened(row.line, row.nonce, row.key).proven);
  }
  // Lines that are no object with members are left as they are.
  for (const std::string_view line : {"", "{}\n", "nope\n"}) {
    EXPECT_EQ(proof::sealed(line, key, nonce), line);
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
