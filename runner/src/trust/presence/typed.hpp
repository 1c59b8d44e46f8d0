#pragma once

// The presence of a Linux machine: the owner types a short code shown on their own terminal,
// which the daemon has checked lies outside every box and engine. Each seal signs with a fresh
// P-256 key made in memory; only its public half is kept, in "<home>/presence/<label's hex>",
// so a record verifies only under a key this home made and still holds.
//
// What it proves: that an approval passed a terminal outside every box and engine tree, not
// that a person typed it.

#include <chrono>
#include <filesystem>

#include "trust/presence.hpp"

namespace corvane::trust::presence::typed {

using Path = std::filesystem::path;

// How long the dialogue waits for the owner's line.
inline constexpr std::chrono::milliseconds typed_wait{90'000};

// The length of a kept public key: the SubjectPublicKeyInfo of one uncompressed P-256 point.
inline constexpr std::size_t public_key_size = 91;

class Typed {
public:
  explicit Typed(Path home, std::chrono::milliseconds wait = typed_wait)
      : home_(std::move(home)), wait_(wait) {}

  // Without a terminal: TypeToConfirm. Else asks the owner to type a code: the code signs;
  // an empty line, end of input, the wait running out or a hang-up of either descriptor is
  // Declined; other text NotConfirmed; a failed read or write PresenceFailed.
  [[nodiscard]] std::expected<std::string, TrustError>
  seal(std::string_view label, std::string_view reason, std::string_view payload,
       const std::optional<Terminal>& terminal) const;
  // False for a label of another form, a missing or malformed key, or a wrong signature.
  [[nodiscard]] bool verify(std::string_view label, std::string_view payload,
                            std::string_view signature) const;
  // A key already gone, or a label of another form, is no failure.
  [[nodiscard]] std::expected<void, TrustError> forget(std::string_view label) const;

  // "<home>/presence".
  [[nodiscard]] Path folder() const { return home_ / "presence"; }

private:
  Path home_;
  std::chrono::milliseconds wait_;
};

static_assert(Presence<Typed>);

// The owner's answer at the terminal: the code typed, or why not.
[[nodiscard]] std::expected<void, TrustError>
confirmed(const Terminal& terminal, std::string_view reason, std::chrono::milliseconds wait);

} // namespace corvane::trust::presence::typed
