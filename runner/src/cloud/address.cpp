/*
 * Tells public IP addresses from reserved ones by refusing whatever falls in two tables of ranges;
 * an address that no check catches is public. is_public sends IPv4 straight to public4, and takes
 * IPv6 first through tests for embedded IPv4 and for the top of the address space, then through
 * private6. The tables are constant, so calls share no changing state.
 */
#include "cloud/address.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace corvane::cloud::address {

namespace {

// base must have its host bits zero, since public4 compares it unmasked, and bits must be 1 to 32,
// as a shift by 32 is undefined.
struct Range4 {
  std::uint32_t base;
  int bits;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

constexpr std::array<Range4, 17> private4 = {{
    {v4(0, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},
    {v4(192, 0, 2, 0), 24},
    {v4(192, 31, 196, 0), 24},
    {v4(192, 52, 193, 0), 24},
    {v4(192, 88, 99, 0), 24},
    {v4(192, 168, 0, 0), 16},
    {v4(192, 175, 48, 0), 24},
    {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 3},
}};

bool public4(std::uint32_t address) noexcept {
  for (const auto& range : private4) {
    std::uint32_t mask = ~std::uint32_t(0) << (32 - range.bits);
    if ((address & mask) == range.base)
      return false;
  }
  return true;
}

struct Range6 {
  std::array<std::uint8_t, 16> base;
  int bits;
};

bool within(const std::array<std::uint8_t, 16>& address, const Range6& range) noexcept {
  int bits = range.bits;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    // Whole bytes first, then the remainder: /23 compares two full bytes and masks the third with
    // 0xfe.
    std::uint8_t mask = bits >= 8 ? 0xff : std::uint8_t(0xff << (8 - bits));
    if ((address[i] & mask) != (range.base[i] & mask))
      return false;
  }
  return true;
}

// Bytes left out are zero and still count: 100::/64 needs bytes 2 to 7 to be zero.
const std::array<Range6, 11> private6 = {{
    {{0x00, 0x64, 0xff, 0x9b}, 96},             // 64:ff9b::/96
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48}, // 64:ff9b:1::/48
    {{0x01, 0x00}, 64},                         // 100::/64
    {{0x20, 0x01}, 23},                         // 2001::/23
    {{0x20, 0x01, 0x0d, 0xb8}, 32},             // 2001:db8::/32
    {{0x20, 0x02}, 16},                         // 2002::/16
    {{0x3f, 0xff}, 20},                         // 3fff::/20
    {{0x5f, 0x00}, 16},                         // 5f00::/16
    {{0xfc, 0x00}, 7},                          // fc00::/7
    {{0xfe, 0x80}, 9},                          // fe80::/9, and above it:
    {{0xff, 0x00}, 8},                          // multicast
}};

} // namespace

bool is_public(const boost::asio::ip::address& address) noexcept {
  if (address.is_v4())
    return public4(address.to_v4().to_uint());
  auto bytes = address.to_v6().to_bytes();
  bool zero96 = true, mapped = true;
  for (std::size_t i = 0; i < 12; ++i) {
    zero96 = zero96 && bytes[i] == 0;
    mapped = mapped && bytes[i] == (i < 10 ? 0x00 : 0xff);
  }
  // Covers ::, ::1 and IPv4 written as ::a.b.c.d.
  if (zero96)
    return false;
  if (mapped)
    return public4(v4(bytes[12], bytes[13], bytes[14], bytes[15]));
  std::array<std::uint8_t, 16> raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  if (raw[0] >= 0xfe && !(raw[0] == 0xfe && raw[1] < 0x80))
    return false;
  for (const auto& range : private6)
    if (within(raw, range))
      return false;
  return true;
}

} // namespace corvane::cloud::address
