/*
 * Loads and saves the file of sealed grants and decides which of its records hold. A read goes
 * from size-bounded bytes through JSON to a SealedFile, which is then measured against the epoch
 * and revoked serials that a Seen object remembers. The records read_file returns are still
 * unverified; checked must run on them before a grant is honoured. A write puts down the whole
 * text first and raises Seen last.
 */
#include "trust/store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "ids/ids.hpp"
#include "owner/owner.hpp"
#include "text/text.hpp"
#include "trust/shown.hpp"
#include "trust/store/sealed.hpp"

namespace corvane::trust::store {

std::optional<Stamp> stamp_of(const Path& path) {
  struct stat meta {};
  // lstat describes a link itself and not its target, so the stamp of a path that became a link is
  // the link's own.
  if (::lstat(path.c_str(), &meta) != 0)
    return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(meta.st_size), static_cast<std::uint64_t>(meta.st_ino),
               std::pair<std::int64_t, std::int64_t>{meta.st_mtim.tv_sec, meta.st_mtim.tv_nsec}};
}

json::Result<SealedRecord> SealedRecord::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct SealedRecord"));
  CORVANE_TRY(grant, fields.required<Grant>("grant"));
  CORVANE_TRY(serial, fields.required<std::uint64_t>("serial"));
  CORVANE_TRY(key, fields.required<std::string>("key"));
  CORVANE_TRY(seal, fields.required<std::string>("seal"));
  return SealedRecord{std::move(grant), serial, std::move(key), std::move(seal)};
}

json::Result<json::Ordered> SealedRecord::to_json() const {
  CORVANE_TRY(form, grant.to_json());
  json::Ordered out = json::Ordered::object();
  out["grant"] = std::move(form);
  out["serial"] = serial;
  out["key"] = key;
  out["seal"] = seal;
  return out;
}

json::Result<SealedFile> SealedFile::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct SealedFile"));
  // A field left out takes its default, so an empty object reads as epoch 0 with nothing revoked
  // and no records. SealedRecord, by contrast, requires each of its fields.
  CORVANE_TRY(epoch, fields.or_default<std::uint64_t>("epoch", 0));
  CORVANE_TRY(revoked, fields.or_default<std::vector<std::uint64_t>>("revoked", {}));
  CORVANE_TRY(records, fields.or_default<std::vector<SealedRecord>>("records", {}));
  // The set folds repeated serials together, and text() later writes them in ascending order.
  return SealedFile{epoch, std::set<std::uint64_t>(revoked.begin(), revoked.end()),
                    std::move(records)};
}

json::Result<std::string> SealedFile::text() const {
  json::Ordered records_form = json::Ordered::array();
  for (const auto& record : records) {
    CORVANE_TRY(form, record.to_json());
    records_form.push_back(std::move(form));
  }
  json::Ordered out = json::Ordered::object();
  out["epoch"] = epoch;
  out["revoked"] = json::Ordered::array();
  for (auto serial : revoked)
    out["revoked"].push_back(serial);
  out["records"] = std::move(records_form);
  return json::pretty(out, 2);
}

std::expected<void, TrustError> Seen::merged(SealedFile& file, const Path& path) {
  std::lock_guard hold(lock_);
  // With epoch 7 seen, a file at 6 is refused while one at 7 or 9 passes. The check comes before
  // any change, so a refused file leaves the remembered state as it was.
  if (file.epoch < epoch_)
    return std::unexpected(stored(fmt::format(
        "{} went back to an older state, so its grants are refused", shown_path(path))));
  epoch_ = file.epoch;
  revoked_.insert(file.revoked.begin(), file.revoked.end());
  // Runs after the insert above, so both sides end with the union: 2 seen and 3 in the file leaves
  // 2 and 3 in each. A revocation erased from the file thus returns to it with the next write.
  file.revoked.insert(revoked_.begin(), revoked_.end());
  return {};
}

void Seen::raised(const SealedFile& file) {
  std::lock_guard hold(lock_);
  // The maximum keeps the epoch from ever moving down, whatever file is passed.
  epoch_ = std::max(epoch_, file.epoch);
  revoked_.insert(file.revoked.begin(), file.revoked.end());
}

SealedFile Seen::missing() const {
  std::lock_guard hold(lock_);
  // Keeping the epoch matters for the next serial: after epoch 7 a deleted file restarts at 7, and
  // the next grant gets 8.
  return SealedFile{epoch_, revoked_, {}};
}

json::Result<std::string> sealed_payload(const Grant& grant, std::uint64_t serial,
                                         std::string_view label) {
  CORVANE_TRY(payload, grant.payload());
  // Serial and label are signed along with the grant, so changing either in the file breaks the
  // seal. A 64-bit serial has at most 20 digits, which with the two NULs fits the 24 extra bytes.
  payload.reserve(payload.size() + label.size() + 24);
  payload += '\0';
  payload += std::to_string(serial);
  payload += '\0';
  payload += label;
  return payload;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0)
    return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = text::hex_value(text[i]);
    int low = text::hex_value(text[i + 1]);
    if (high < 0 || low < 0)
      return std::nullopt;
    // The first digit is the high half: "4a" gives 4 and 10, hence 4 * 16 + 10 = 74. An empty text
    // yields an empty string, not none.
    out += static_cast<char>((high << 4) | low);
  }
  return out;
}

std::string key_label() {
  return std::string(presence::label_lead) + digest::hex(ids::uuid());
}

TrustError stored(std::string inner) {
  return TrustError::store(std::move(inner));
}

std::expected<std::optional<std::string>, TrustError> read_store(const Path& path) {
  struct stat meta {};
  if (::lstat(path.c_str(), &meta) != 0) {
    if (errno == ENOENT)
      return std::nullopt;
    return std::unexpected(
        stored(fmt::format("{}: {}", shown_path(path), owner::IoError::last().message())));
  }
  if (!S_ISREG(meta.st_mode))
    return std::unexpected(stored(fmt::format("{} is not a plain file", shown_path(path))));
  auto bytes = grants::read_bounded(path, store_file_max);
  if (!bytes) {
    // A link put in its place since: the open refuses to follow it.
    if (bytes.error().code() == ELOOP)
      return std::unexpected(stored(fmt::format("{} is not a plain file", shown_path(path))));
    return std::unexpected(
        stored(fmt::format("{}: {}", shown_path(path), bytes.error().message())));
  }
  // A file of exactly the limit still passes. An empty inner optional skips this test and is
  // returned as no file.
  if (*bytes && (*bytes)->size() > store_file_max)
    return std::unexpected(stored(fmt::format("{} is too large", shown_path(path))));
  return std::move(*bytes);
}

std::expected<SealedFile, TrustError> read_file(const Path& path, Seen& seen) {
  CORVANE_TRY(bytes, read_store(path));
  // A deleted file starts over from what this process saw, so a grant written now is not
  // refused at the next load as having gone back.
  if (!bytes)
    return seen.missing();
  auto doc = json::parse(*bytes);
  if (!doc)
    return std::unexpected(stored(doc.error().message()));
  auto file = SealedFile::from_json(*doc);
  if (!file)
    return std::unexpected(stored(file.error().message()));
  // Merging waits until the whole file has parsed, so malformed text cannot alter what was seen.
  if (auto fresh = seen.merged(*file, path); !fresh)
    return std::unexpected(std::move(fresh.error()));
  return std::move(*file);
}

namespace sealed {

void checked(
    SealedFile& file,
    const std::function<bool(std::string_view, std::string_view, std::string_view)>& verify) {
  std::set<std::uint64_t> claimed;
  std::vector<SealedRecord> held;
  for (auto& record : file.records) {
    // Serials are handed out as epoch + 1 and the epoch is raised to match, so a genuine one lies
    // between 1 and the file's epoch.
    if (record.serial == 0 || record.serial > file.epoch)
      continue;
    if (file.revoked.contains(record.serial))
      continue;
    // Of several records with one serial, only the first to get this far can hold.
    if (!claimed.insert(record.serial).second)
      continue;
    auto signature = unhex(record.seal);
    if (!signature)
      continue;
    // The payload is rebuilt from the record's own fields, so the seal must match exactly what the
    // file now says. A failing record is dropped alone and the others are still tried.
    auto payload = sealed_payload(record.grant, record.serial, record.key);
    if (!payload || !verify(record.key, *payload, *signature))
      continue;
    held.push_back(std::move(record));
  }
  file.records = std::move(held);
}

std::expected<void, TrustError> written(const home::Home& home, const Path& path,
                                        const SealedFile& file, Seen& seen) {
  if (auto ready = home.ensure(); !ready)
    return std::unexpected(stored(ready.error().message()));
  auto bytes = file.text();
  if (!bytes)
    return std::unexpected(stored(bytes.error().message()));
  if (auto put = home::write_private(path, *bytes); !put)
    return std::unexpected(stored(put.error().message()));
  // Raised only once the write succeeded. If a write of epoch 6 failed after raising, the file
  // still at 5 would be refused at the next read.
  seen.raised(file);
  return {};
}

} // namespace sealed

} // namespace corvane::trust::store
