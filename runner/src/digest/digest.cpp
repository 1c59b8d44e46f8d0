#include "digest/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace corvane::digest {

namespace {

constexpr std::string_view digits = "0123456789abcdef";

std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// SHA-256 with the default provider cannot fail short of a broken OpenSSL;
// a wrong digest would name the wrong content, so stop instead.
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

void Sha256::Free::operator()(evp_md_ctx_st* context) const noexcept {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  must(context_ != nullptr && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  must(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1);
}

void Sha256::update(std::string_view bytes) {
  update(as_bytes(bytes));
}

Sha256Bytes Sha256::finish() {
  Sha256Bytes out{};
  unsigned int length = 0;
  must(EVP_DigestFinal_ex(context_.get(), out.data(), &length) == 1 && length == out.size());
  must(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1);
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
