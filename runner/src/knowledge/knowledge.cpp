/*
 * Fetches a list of folders from the cloud and posts the files of a folder back to it. listed
 * turns the reply into Folder records; deliver scrubs the files, hashes them, and posts only when
 * the hash differs from the one last accepted for that folder's id. Those hashes live in
 * delivered_, guarded by delivered_lock_, and failures of either call come back as text.
 */
#include "knowledge/knowledge.hpp"

#include <utility>

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "text/try.hpp"

namespace corvane::knowledge {

namespace {

constexpr std::string_view unusable = "the cloud address is not usable";

// Puts an eight-byte length, lowest byte first, ahead of the bytes, so that neighbouring fields
// cannot run together: path "ab" with mime "c" hashes differently from path "a" with mime "bc". A
// length of 300 goes in as 2c 01 and six zero bytes.
void length_then(digest::Sha256& hash, std::string_view bytes) {
  std::array<std::uint8_t, 8> length{};
  auto n = static_cast<std::uint64_t>(bytes.size());
  for (auto& byte : length) {
    byte = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  hash.update(std::span<const std::uint8_t>(length));
  hash.update(bytes);
}

// The resourceId as one path segment: the cloud's id must not turn the delivery into a call on
// another path ("/", "..", "?" or "#" in it), so everything but letters, digits, "-", "_" and
// "~" is percent-encoded; a plain id goes unchanged.
std::string segment_of(std::string_view id) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : id) {
    // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15 and not negative ones; a
    // slash, 0x2F, becomes %2F.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~') {
      out += c;
      continue;
    }
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0xf];
  }
  return out;
}

} // namespace

json::Result<Folder> Folder::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Folder"));
  CORVANE_TRY(resource_id, fields.required<std::string>("resourceId"));
  CORVANE_TRY(folder, fields.required<std::string>("folder"));
  CORVANE_TRY(globs, fields.required<std::vector<std::string>>("globs"));
  CORVANE_TRY(ignore, fields.required<std::vector<std::string>>("ignore"));
  CORVANE_TRY(file_types, fields.required<std::vector<std::string>>("fileTypes"));
  // Filled by position: globs, ignore and file_types share one type, so a swapped order would
  // still compile.
  return Folder{std::move(resource_id), std::move(folder), std::move(globs), std::move(ignore),
                std::move(file_types)};
}

json::Result<Listed> Listed::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Listed"));
  // One unreadable folder fails the whole list.
  CORVANE_TRY(folders, fields.required<std::vector<Folder>>("folders"));
  return Listed{std::move(folders)};
}

json::Ordered File::to_json() const {
  return json::Writer().field("path", path).field("mime", mime).field("text", text).done();
}

// Order counts: the same files in another order give another digest and are sent again.
Digest digest_of(const std::vector<File>& files) {
  digest::Sha256 hash;
  for (const auto& file : files) {
    length_then(hash, file.path);
    length_then(hash, file.mime);
    length_then(hash, file.text);
  }
  return hash.finish();
}

// client_ must be declared before credentials_, since initialisers run in declaration order and
// the move empties the parameter. The address is taken once here, while each call reads the
// current credential.
Folders::Folders(std::shared_ptr<cloud::machine::Credentials> credentials, Redacting redacting)
    : client_(credentials->current().cloud), credentials_(std::move(credentials)),
      redacting_(std::move(redacting)) {}

boost::asio::awaitable<std::expected<std::vector<Folder>, std::string>> Folders::listed() {
  const auto& client = client_.get();
  if (!client)
    co_return std::unexpected(std::string(unusable));
  auto reply = co_await client->call(cloud::Method::Get, std::string(folders_path),
                                     credentials_->current().credential, std::nullopt);
  if (!reply)
    co_return std::unexpected(reply.error().message());
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(cloud::CloudError::http_status(reply->status).message());
  auto listing = Listed::from_json(reply->body);
  if (!listing)
    co_return std::unexpected(
        fmt::format("the folder list is unreadable: {}", listing.error().message()));
  co_return std::move(listing->folders);
}

// folder is read again after the request resumes, so the caller must keep it alive until the
// result is in; files belongs to the coroutine, which rewrites its texts.
boost::asio::awaitable<std::expected<void, std::string>> Folders::deliver(const Folder& folder,
                                                                          std::vector<File> files) {
  // Scrubbed before the digest: a secret learned since the last delivery sends the folder again.
  if (auto redactor = redacting_ ? redacting_() : nullptr)
    for (auto& file : files) {
      json::Value text = std::move(file.text);
      redactor->value(text);
      file.text = text.get<std::string>();
    }
  const Digest digest = digest_of(files);
  {
    // Released before the request is awaited: a mutex held over a suspension could block others
    // for the whole call or be unlocked on another thread.
    std::lock_guard hold(delivered_lock_);
    auto at = delivered_.find(folder.resource_id);
    if (at != delivered_.end() && at->second == digest)
      co_return std::expected<void, std::string>{};
  }
  // An empty id, or one of the dot segments, which URL parsers read as the folder above even
  // percent-encoded, names no reading of its own.
  if (folder.resource_id.empty() || folder.resource_id == "." || folder.resource_id == "..")
    co_return std::unexpected(
        fmt::format("the folder's id \"{}\" names no reading of its own", folder.resource_id));
  const auto& client = client_.get();
  if (!client)
    co_return std::unexpected(std::string(unusable));
  // Value sorts members by key, so each file goes out as mime, path, text, whatever order to_json
  // wrote.
  json::Value listed = json::Value::array();
  for (const auto& file : files)
    listed.push_back(json::Value(file.to_json()));
  json::Value body = json::Value::object();
  body["files"] = std::move(listed);
  auto reply = co_await client->call(
      cloud::Method::Post,
      fmt::format("{}/{}/reading", folders_path, segment_of(folder.resource_id)),
      credentials_->current().credential, std::move(body));
  if (!reply)
    co_return std::unexpected(reply.error().message());
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(cloud::CloudError::http_status(reply->status).message());
  // Recorded only after a 2xx reply, so a failed delivery does not count as sent and the next call
  // tries again.
  std::lock_guard hold(delivered_lock_);
  delivered_.insert_or_assign(folder.resource_id, digest);
  co_return std::expected<void, std::string>{};
}

} // namespace corvane::knowledge
