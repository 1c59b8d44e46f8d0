#include "digest/digest.hpp"

// The low-level digest, deprecated in OpenSSL 3 but still there: EVP reads the OpenSSL
// configuration and loads its providers on first use, about a millisecond for the hook relay,
// which hashes the home path at every start.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>

namespace corvane::digest {

namespace {

constexpr std::string_view digits = "0123456789abcdef";

std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// SHA-256 here cannot fail short of a broken OpenSSL; a wrong digest would name the wrong
// content, so stop instead.
void must(bool ok) noexcept {
  if (!ok) {
    std::abort();
  }
}

} // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

std::string hex(std::string_view bytes) {
  return hex(as_bytes(bytes));
}

std::string hex(std::span<const std::uint8_t> bytes, std::size_t count) {
  return hex(bytes.first(std::min(count, bytes.size())));
}

struct Sha256::State {
  SHA256_CTX context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  must(SHA256_Init(&state_->context) == 1);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  must(SHA256_Update(&state_->context, bytes.data(), bytes.size()) == 1);
}

void Sha256::update(std::string_view bytes) {
  update(as_bytes(bytes));
}

Sha256Bytes Sha256::finish() {
  static_assert(std::tuple_size_v<Sha256Bytes> == SHA256_DIGEST_LENGTH);
  Sha256Bytes out{};
  must(SHA256_Final(out.data(), &state_->context) == 1);
  must(SHA256_Init(&state_->context) == 1);
  return out;
}

Sha256Bytes sha256_bytes(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256(std::string_view bytes) {
  return hex(sha256_bytes(bytes));
}

} // namespace corvane::digest
