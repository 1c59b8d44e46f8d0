#include "digest/digest.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace digest = corvane::digest;

namespace {

TEST(Digest, WritesHex) {
  EXPECT_EQ(digest::hex(std::string_view{}), "");
  EXPECT_EQ(digest::hex(std::string_view("\x00\xff", 2)), "00ff");
  const std::array<std::uint8_t, 4> bytes{0x01, 0xab, 0x7f, 0x80};
  EXPECT_EQ(digest::hex(bytes), "01ab7f80");
  EXPECT_EQ(digest::hex(bytes, 2), "01ab");
  EXPECT_EQ(digest::hex(bytes, 9), "01ab7f80");
  EXPECT_EQ(digest::hex(bytes, 0), "");
}

TEST(Digest, HashesSha256) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 8));
    EXPECT_EQ(digest::sha256(c.input), c.digest);
    EXPECT_EQ(digest::hex(digest::sha256_bytes(c.input)), c.digest);
  }

  // Fed in pieces, and used again after finishing.
  digest::Sha256 hasher;
  hasher.update("a");
  hasher.update(std::string_view("bc"));
  EXPECT_EQ(digest::hex(hasher.finish()), cases[1].digest);
  EXPECT_EQ(digest::hex(hasher.finish()), cases[0].digest);
}

} // namespace
