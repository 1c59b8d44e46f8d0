#pragma once

// Lower-case hex texts and SHA-256 digests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvane::digest {

// Two characters per byte, high nibble first, from "0123456789abcdef".
[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hex(std::string_view bytes);

// The hex text of only the first `count` bytes (all of them when fewer).
[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes, std::size_t count);

using Sha256Bytes = std::array<std::uint8_t, 32>;

// A SHA-256 digest fed in pieces, for inputs too large to hold at once.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  // Ends the digest; the hasher starts afresh afterwards.
  [[nodiscard]] Sha256Bytes finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] Sha256Bytes sha256_bytes(std::string_view bytes);

// The hex text of the SHA-256 digest of the bytes: 64 characters.
[[nodiscard]] std::string sha256(std::string_view bytes);

} // namespace corvane::digest
