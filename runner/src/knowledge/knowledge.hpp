#pragma once

// The knowledge folders the cloud searches: which folders this machine serves, their text files
// read within fixed limits, and each folder delivered only when what it sends has changed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/cloud.hpp"
#include "cloud/machine.hpp"
#include "json/json.hpp"
#include "redact/redactor.hpp"

namespace corvane::knowledge {

using Path = std::filesystem::path;

inline constexpr std::string_view folders_path = "/machine/knowledge/folders";

// The limits of one folder's reading.
constexpr std::size_t files_limit = 1'000;
constexpr std::size_t chars_limit = 200'000;
constexpr std::uint64_t bytes_limit = 3'932'160;
// Four bytes at most per character: a file that fills this holds more than `chars_limit`.
constexpr std::size_t file_bytes_limit = 4 * chars_limit;

// One knowledge folder as the cloud lists it.
struct Folder {
  std::string resource_id;
  std::string folder; // absolute, or beginning with "~/"
  std::vector<std::string> globs;
  std::vector<std::string> ignore;
  std::vector<std::string> file_types;

  static json::Result<Folder> from_json(const json::Value& v);
  bool operator==(const Folder&) const = default;
};

struct Listed {
  std::vector<Folder> folders;
  static json::Result<Listed> from_json(const json::Value& v);
};

// One file read from a folder: its path relative to the folder joined by "/".
struct File {
  std::string path;
  std::string mime;
  std::string text;

  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const File&) const = default;
};

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 over each file's path, media type and text, each preceded by its byte length as a
// little-endian 64-bit number.
[[nodiscard]] Digest digest_of(const std::vector<File>& files);

// The folder's text files of the listed types, in walk order; it only reads the file system
// and may take long. Fails only on a pattern that cannot be read.
[[nodiscard]] std::expected<std::vector<File>, std::string> read(const Path& path,
                                                                 const Folder& folder);

// Where the texts that leave for the cloud are scrubbed: the session mirror's kept redactor.
using Redacting = std::function<std::shared_ptr<const redact::Redactor>()>;

class Folders {
public:
  // Builds the client for the credential's cloud address; none when it cannot be built.
  Folders(std::shared_ptr<cloud::machine::Credentials> credentials, Redacting redacting);
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;

  // The client for the folders' calls, built on first use; none when the cloud address is not
  // usable.
  [[nodiscard]] const std::optional<cloud::Cloud>& client() const { return client_.get(); }

  // The folders this machine serves, in the cloud's order.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<Folder>, std::string>> listed();

  // Sends the folder's files, scrubbed, unless the same were delivered last; a refused
  // delivery is sent again next time.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>>
  deliver(const Folder& folder, std::vector<File> files);

private:
  cloud::Later client_;
  std::shared_ptr<cloud::machine::Credentials> credentials_;
  Redacting redacting_;
  std::mutex delivered_lock_;
  std::map<std::string, Digest> delivered_;
};

} // namespace corvane::knowledge
