#pragma once

// The file hosts' building blocks: the box every host command runs through, a host's private
// scratch folder, and the small path helpers whose failures are the hosts' own.

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/error.hpp"
#include "json/json.hpp"

namespace corvane::places {
struct Places;
}
namespace corvane::sandbox {
class Srt;
}

namespace corvane::files {

using Path = std::filesystem::path;

// The box program a host runs each command through: the runner's own `box` command, sealed.
struct FileBox {
  Path program;
  std::vector<std::string> args;
  std::map<std::string, std::string> environment;

  [[nodiscard]] static std::expected<FileBox, FilesError> corvane(const Path& program,
                                                                  const Path& home,
                                                                  const places::Places& places,
                                                                  const sandbox::Srt& srt);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const FileBox&) const = default;
};

// A host's private folder under the system's temporary folder, removed with everything in it
// when dropped.
class Scratch {
public:
  [[nodiscard]] static std::expected<Scratch, FilesError> made();
  Scratch(Scratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();

  [[nodiscard]] const Path& path() const noexcept { return path_; }

private:
  explicit Scratch(Path path) : path_(std::move(path)) {}
  Path path_;
};

// The daemon's PATH split at colons, empty and non-UTF-8 entries left out; none when unset.
[[nodiscard]] std::vector<std::string> search_path();
// The path as UTF-8 text, or `Prepare` (path: "the path is no UTF-8").
[[nodiscard]] std::expected<std::string, FilesError> spelled(const Path& path);
// A private folder (mode 0700, this user's, no link), its error as `Prepare` (path: error).
[[nodiscard]] std::expected<void, FilesError> folder(const Path& path);
// The base joined with each part in turn.
[[nodiscard]] Path joined(const Path& base, std::initializer_list<std::string_view> parts);

// The bytes at the path, written privately and whole unless it holds them already; a failure
// is `Prepare` (path: error).
[[nodiscard]] std::expected<void, FilesError> written(const Path& path, std::string_view bytes);

// Lays the host's package under `<home>/packages/files`: the manifest and both scripts, and
// the native packages found beside the sandbox runtime, held as it is, at the carried
// versions. Only what differs is rewritten. The package folder, or why it cannot be laid.
[[nodiscard]] std::expected<Path, FilesError> made(const Path& home, const sandbox::Srt& srt);

} // namespace corvane::files
