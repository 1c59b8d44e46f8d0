#include "ids/ids.hpp"

#include "digest/digest.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <unistd.h>

namespace corvane::ids {

namespace {

constexpr std::string_view base32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view crockford = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::size_t short_letters = 12;
constexpr std::size_t public_length = 30;
constexpr std::size_t native_limit = 128;

bool ascii_word(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

} // namespace

std::array<std::uint8_t, 16> uuid() noexcept {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1 &&
      getentropy(bytes.data(), bytes.size()) != 0) {
    // Ids name asks and files; a guessable one is worse than stopping.
    std::abort();
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return bytes;
}

std::string uuid_text() {
  const auto bytes = uuid();
  const std::string hex = digest::hex(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

std::string short_id(std::string_view prefix) {
  const auto bytes = uuid();
  std::string out;
  out.reserve(prefix.size() + 1 + short_letters);
  out.append(prefix);
  out += '_';
  for (std::size_t i = 0; i < short_letters; ++i) {
    out += base32[bytes[i] & 31];
  }
  return out;
}

bool is_public(std::string_view prefix, std::string_view id) noexcept {
  if (id.size() < 3 || id.substr(0, 3) != prefix) {
    return false;
  }
  if (id.size() <= 3 || id[3] != '_' || id.size() != public_length) {
    return false;
  }
  if (id[4] < '0' || id[4] > '7') {
    return false;
  }
  return id.substr(4).find_first_not_of(crockford) == std::string_view::npos;
}

bool is_native(std::string_view id) noexcept {
  if (id.empty() || id.size() > native_limit || id.front() == '-') {
    return false;
  }
  for (const char c : id) {
    if (!ascii_word(c)) {
      return false;
    }
  }
  return true;
}

} // namespace corvane::ids
