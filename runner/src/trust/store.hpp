#pragma once

// The grant store: grants.json in the runner's home, every record sealed by a presence key.
// A record holds only while its seal verifies and its serial passes the file's checks, so a
// record added by hand, copied from elsewhere or brought back from an older file grants nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "home/home.hpp"
#include "trust/error.hpp"
#include "trust/grants.hpp"
#include "trust/presence.hpp"
#include "json/json.hpp"

namespace corvane::trust::store {

using Path = std::filesystem::path;
using grants::Grant;
using grants::Grants;

// One state of a file for change detection, from the path's own metadata.
struct Stamp {
  std::uint64_t length = 0;
  std::uint64_t inode = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> modified; // seconds, nanoseconds

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// None when the path's own metadata cannot be read (a missing file included).
[[nodiscard]] std::optional<Stamp> stamp_of(const Path& path);

class Store {
public:
  virtual ~Store() = default;

  [[nodiscard]] virtual std::expected<Grants, TrustError> load() = 0;
  [[nodiscard]] virtual std::optional<Stamp> stamp() const = 0;
  // Seals the grant under the owner's presence, asked with the reason on the terminal.
  [[nodiscard]] virtual std::expected<void, TrustError>
  grant(const Grant& grant, std::string_view reason,
        const std::optional<presence::Terminal>& terminal) = 0;
  [[nodiscard]] virtual std::expected<void, TrustError> revoke(const Grant& grant) = 0;
};

struct SealedRecord {
  Grant grant;
  std::uint64_t serial = 0;
  std::string key;
  std::string seal; // lower-case hex

  [[nodiscard]] static json::Result<SealedRecord> from_json(const json::Value& v);
  [[nodiscard]] json::Result<json::Ordered> to_json() const;
};

struct SealedFile {
  std::uint64_t epoch = 0;
  std::set<std::uint64_t> revoked;
  std::vector<SealedRecord> records;

  [[nodiscard]] static json::Result<SealedFile> from_json(const json::Value& v);
  // Pretty, two blanks a level, no line feed at the end. Fails for a grant that cannot be
  // written (a folder that is not UTF-8).
  [[nodiscard]] json::Result<std::string> text() const;
};

// The highest epoch and every revoked serial this store object has read or written: a file
// gone back to an older epoch is refused, and a serial once revoked stays revoked.
class Seen {
public:
  // Checks the file read against what was seen and merges both ways.
  [[nodiscard]] std::expected<void, TrustError> merged(SealedFile& file, const Path& path);
  // After a write.
  void raised(const SealedFile& file);
  // What a missing file starts from: the epoch and serials seen, no records.
  [[nodiscard]] SealedFile missing() const;

private:
  mutable std::mutex lock_;
  std::uint64_t epoch_ = 0;
  std::set<std::uint64_t> revoked_;
};

// The bytes a record's seal signs: the grant's payload, NUL, the serial, NUL, the key label.
[[nodiscard]] json::Result<std::string> sealed_payload(const Grant& grant, std::uint64_t serial,
                                                       std::string_view label);
// A seal's bytes from hex (either case); none for an odd length or a non-hex pair.
[[nodiscard]] std::optional<std::string> unhex(std::string_view text);
// A fresh label: "Corvane grant " and the 32 hex digits of a random version 4 UUID.
[[nodiscard]] std::string key_label();

// The store failure around an inner text.
[[nodiscard]] TrustError stored(std::string inner);

// The file's bytes, bounded at 4 MiB; none when it does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, TrustError> read_store(const Path& path);
// The file parsed; a missing one starts from what `seen` holds.
[[nodiscard]] std::expected<SealedFile, TrustError> read_file(const Path& path, Seen& seen);

// The largest grants.json read.
inline constexpr std::size_t store_file_max = 4 * 1024 * 1024;

} // namespace corvane::trust::store
