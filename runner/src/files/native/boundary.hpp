#pragma once

// The file boundary's work on one working root: locating, reading and committing files by
// paths the cloud names, each resolved beneath the root's descriptor. Versions are SHA-256
// digests of whole files; secret files and protected places are refused; a commit publishes
// every file by renaming a finished sibling into place, so a kill at any moment leaves each
// target holding its old bytes or its new ones.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "owner/unix/walk.hpp"

namespace corvane::files::native {

// Why a path was not served; the words are the boundary's own.
enum class Refusal {
  Changed,
  Exists,
  Linked,
  Missing,
  NotFile,
  Outside,
  Protected,
  Secret,
  TooLarge
};

[[nodiscard]] std::string_view word(Refusal refusal);

struct Refused {
  std::string path;
  Refusal refusal = Refusal::Outside;
  bool operator==(const Refused&) const = default;
};

// A failure that is no refusal: its text goes back as the request's failure.
struct Fault {
  std::string text;
};

struct Settings {
  std::filesystem::path root;
  std::vector<std::string> protected_paths;
  bool secrets_allowed = false;
  std::string secret_name = ".env";
  std::vector<std::string> secret_exact{".netrc", ".npmrc"};
  std::string secret_kept = ".env.example";
  std::uint64_t versioned_max_bytes = 268'435'456;
  std::uint64_t message_max_bytes = 67'108'864;
};

struct Located {
  std::string entry; // "directory", "file" or "missing"
  bool linked = false;
  std::string path;
};

struct Read {
  std::string bytes;
  std::string path;
  std::uint64_t total_bytes = 0;
  std::string version;
};

struct Change {
  std::string path;
  std::optional<std::string> bytes;            // none deletes
  std::optional<std::string> expected_version; // none expects the file absent
};

struct Committed {
  struct Written {
    std::string path;
    std::optional<std::string> version;
  };
  std::vector<Written> changes;
};

template <class T> using Answer = std::expected<std::variant<T, Refused>, Fault>;

class Boundary {
public:
  [[nodiscard]] static std::expected<Boundary, Fault> opened(Settings settings);

  [[nodiscard]] Answer<Located> locate(std::string_view path) const;
  [[nodiscard]] Answer<Read> read(std::string_view path, std::uint64_t offset,
                                  std::uint64_t length) const;
  // Callers run one commit at a time.
  [[nodiscard]] Answer<Committed> commit(const std::vector<Change>& changes) const;

  // The path relative to the root as spelled ("." for the root), or none when outside.
  [[nodiscard]] std::optional<std::string> relative_form(std::string_view path) const;
  [[nodiscard]] bool is_protected(std::string_view relative) const;
  [[nodiscard]] bool is_secret_name(std::string_view name) const;

private:
  Boundary(Settings settings, owner::unix::Root root, unsigned created_mode)
      : settings_(std::move(settings)), root_(std::move(root)), created_mode_(created_mode) {}
  Settings settings_;
  owner::unix::Root root_;
  unsigned created_mode_; // a new file's permission bits
};

} // namespace corvane::files::native
