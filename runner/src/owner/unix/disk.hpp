#pragma once

// Whether a disk can be trusted to keep file numbers: the write-safety survey tells places
// apart by device and inode, which only local disk file systems keep steady.

#include <sys/vfs.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::owner::unix::disk {

// A disk's trust: sound, or weak with the reason.
struct Trust {
  std::optional<std::string> weak; // absent when sound
  [[nodiscard]] bool sound() const noexcept { return !weak.has_value(); }
  bool operator==(const Trust&) const = default;
};

// The file-system type name of a disk's statistics ("ext4", "nfs", "fuse"…); "unknown" for a
// type this build does not name.
[[nodiscard]] std::string_view type_name(const struct statfs& stats) noexcept;

// The trust of a file-system type name, compared exactly.
[[nodiscard]] Trust trust_named(std::string_view type_name);

// The trust of a disk from its statistics.
[[nodiscard]] Trust trust_of(const struct statfs& stats);

} // namespace corvane::owner::unix::disk
