/*
 * Parses each literal address and compares the verdict of is_public with the expected one; no name
 * is resolved and nothing is connected to.
 */
#include "cloud/address.hpp"

#include <gtest/gtest.h>

namespace corvane::cloud::address {
namespace {

// One rule serves HTTP hooks and the prompt-image fetcher.
TEST(PublicAddresses, OnlyTheInternet) {
  struct Row {
    const char* address;
    bool is;
  };
  const Row rows[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"10.1.2.3", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"169.254.169.254", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"192.168.1.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"203.0.113.7", false},
      {"224.0.0.1", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::8.8.8.8", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"fd00::1", false},
      {"fc00::1", false},
      {"fe80::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::1", false},
      {"2002:7f00:1::", false},
      {"2002:808:808::", false},
      {"2001:db8::1", false},
      {"2001::1", false},
      {"2001:200::1", true},
      {"100::1", false},
      {"3fff::1", false},
      {"5f00::1", false},
      {"2606:4700:4700::1111", true},
      {"2a00:1450:4001::1", true},
      {"192.0.0.9", false},
      {"2001:4:112::1", false},
      {"2400::1", true},
      {"::ffff:100.128.0.1", true},
      {"192.31.196.1", false},
      {"192.52.193.1", false},
      {"192.175.48.1", false},
      {"223.255.255.255", true},
      {"fdff:ffff::1", false},
      {"fe00::1", true},
      {"febf::1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    // make_address throws on a malformed literal, so a mistyped row fails the test instead of
    // passing for a refusal.
    EXPECT_EQ(is_public(boost::asio::ip::make_address(row.address)), row.is);
  }
}

} // namespace
} // namespace corvane::cloud::address
