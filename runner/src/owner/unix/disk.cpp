#include "owner/unix/disk.hpp"

#include <cstdint>

namespace corvane::owner::unix::disk {
namespace {

struct Known {
  std::uint64_t magic;
  std::string_view name;
};

// Magic numbers of <linux/magic.h>; ext2, ext3 and ext4 share one.
constexpr Known known_types[] = {
    {0xEF53, "ext4"},     {0x58465342, "xfs"},   {0x9123683E, "btrfs"}, {0xF2F52010, "f2fs"},
    {0x2FC12FC1, "zfs"},  {0x01021994, "tmpfs"}, {0x6969, "nfs"},       {0xFF534D42, "cifs"},
    {0xFE534D42, "smb2"}, {0x517B, "smb"},       {0x65735546, "fuse"},  {0x794C7630, "overlay"},
};

} // namespace

std::string_view type_name(const struct statfs& stats) noexcept {
  // f_type is signed on some ABIs; the magic numbers are 32-bit.
  auto magic = static_cast<std::uint64_t>(static_cast<std::uint32_t>(stats.f_type));
  for (const auto& known : known_types)
    if (known.magic == magic)
      return known.name;
  return "unknown";
}

Trust trust_named(std::string_view name) {
  // NFS file numbers are the server's own and hold. An overlay keeps Unix owners and modes, and
  // a container whose root is one would otherwise refuse every box. FAT and exFAT are left out
  // on purpose: Linux makes their file numbers up afresh whenever a file's record is read back.
  constexpr std::string_view sound[] = {"ext4", "xfs",   "btrfs", "f2fs",
                                        "zfs",  "tmpfs", "nfs",   "overlay"};
  for (auto word : sound)
    if (word == name)
      return Trust{};
  if (name == "cifs" || name == "smb" || name == "smb2")
    return Trust{"an SMB share"};
  if (name == "fuse")
    return Trust{"a FUSE disk, such as one sshfs mounts"};
  return Trust{"a disk of a kind whose file numbers Corvane does not know to hold"};
}

Trust trust_of(const struct statfs& stats) {
  return trust_named(type_name(stats));
}

} // namespace corvane::owner::unix::disk
