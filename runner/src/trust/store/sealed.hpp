/*
 * Implements the grant store over any presence that can seal, verify and forget keys. Every
 * operation starts from file(), which reads the file and drops the records that do not hold; grant
 * and revoke then change that copy, raise its epoch and write it back whole. Records dropped by
 * the checks therefore also leave the disk with the next write. The Seen member links these calls,
 * carrying epochs and revocations from one to the next.
 */
#pragma once

// The one grant store, over a presence that seals and verifies its records.

#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "trust/shown.hpp"
#include "trust/store.hpp"

namespace corvane::trust::store::sealed {

// Keeps, in order, the records that pass the serial checks and whose seal `verify` accepts.
void checked(SealedFile& file,
             const std::function<bool(std::string_view label, std::string_view payload,
                                      std::string_view signature)>& verify);

// Writes the file whole (making the home where missing) and raises what was seen.
[[nodiscard]] std::expected<void, TrustError> written(const home::Home& home, const Path& path,
                                                      const SealedFile& file, Seen& seen);

template <presence::Presence P> class Sealed final : public Store {
public:
  // The path is taken from home_, since the parameter has already been moved from; this relies on
  // home_ being declared before path_.
  Sealed(home::Home home, P presence)
      : home_(std::move(home)), path_(home_.path() / "grants.json"),
        presence_(std::move(presence)) {}

  [[nodiscard]] const Path& path() const noexcept { return path_; }
  [[nodiscard]] const P& presence() const noexcept { return presence_; }

  // The file read and checked, with only the records that hold.
  [[nodiscard]] std::expected<SealedFile, TrustError> file() {
    CORVANE_TRY(file, read_file(path_, seen_));
    checked(file,
            [this](std::string_view label, std::string_view payload, std::string_view signature) {
              return presence_.verify(label, payload, signature);
            });
    return file;
  }

  std::expected<Grants, TrustError> load() override {
    CORVANE_TRY(held, file());
    std::vector<Grant> grants;
    grants.reserve(held.records.size());
    for (auto& record : held.records)
      grants.push_back(std::move(record.grant));
    return Grants::of(grants);
  }

  std::optional<Stamp> stamp() const override { return stamp_of(path_); }

  std::expected<void, TrustError>
  grant(const Grant& grant, std::string_view reason,
        const std::optional<presence::Terminal>& terminal) override {
    CORVANE_TRY(held, file());
    // One more would wrap to 0, a serial the checks refuse and an epoch below those already seen.
    if (held.epoch == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(past_the_last_epoch());
    std::string label = key_label();
    // The serial is the epoch this write will have: at epoch 5 the new record gets 6 and the file
    // is saved at 6.
    std::uint64_t serial = held.epoch + 1;
    auto payload = sealed_payload(grant, serial, label);
    if (!payload)
      return std::unexpected(stored(payload.error().message()));
    // Sealing comes before the old record is revoked, so a failed or declined request leaves the
    // existing grants and their keys untouched.
    CORVANE_TRY(signature, presence_.seal(label, reason, *payload, terminal));
    // An equal grant already held is replaced: its serial becomes revoked and the new record takes
    // over.
    if (auto revoked = revoking(held, grant); !revoked)
      return std::unexpected(std::move(revoked.error()));
    held.epoch = serial;
    held.records.push_back(
        {grant, serial, std::move(label), digest::hex(std::string_view(signature))});
    return written(home_, path_, held, seen_);
  }

  std::expected<void, TrustError> revoke(const Grant& grant) override {
    CORVANE_TRY(held, file());
    if (held.epoch == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(past_the_last_epoch());
    if (auto revoked = revoking(held, grant); !revoked)
      return std::unexpected(std::move(revoked.error()));
    // Raised even when no record matched. The step also lets this object refuse the earlier file:
    // after going from 5 to 6, a copy at 5 is too old.
    held.epoch += 1;
    return written(home_, path_, held, seen_);
  }

private:
  // Moves matching records out of the file and forgets their keys, changing only the copy in
  // memory. Both callers write afterwards, and a key that cannot be forgotten stops them before
  // that.
  std::expected<void, TrustError> revoking(SealedFile& file, const Grant& grant) {
    std::vector<SealedRecord> kept;
    std::vector<std::string> keys;
    for (auto& record : file.records) {
      if (record.grant == grant) {
        // The record is removed and its serial is listed too, so the same record put back into the
        // file later is still dropped.
        file.revoked.insert(record.serial);
        keys.push_back(std::move(record.key));
      } else {
        kept.push_back(std::move(record));
      }
    }
    file.records = std::move(kept);
    for (const auto& key : keys)
      if (auto gone = presence_.forget(key); !gone)
        return std::unexpected(std::move(gone.error()));
    return {};
  }

  [[nodiscard]] TrustError past_the_last_epoch() const {
    return stored(fmt::format("{} has reached its last epoch", shown_path(path_)));
  }

  home::Home home_;
  Path path_;
  P presence_;
  Seen seen_;
};

} // namespace corvane::trust::store::sealed
