#include "owner/unix/disk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "owner/unix.hpp"
#include "text/try.hpp"

namespace corvane::owner::unix {
namespace {

constexpr std::size_t link_buffer = 4096;
constexpr std::size_t kernel_path_buffer = 1024;

std::expected<std::string, IoError> plain_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(
        IoError::invalid_input(fmt::format("{}: the name holds a NUL byte", name)));
  return std::string(name);
}

struct CloseListing {
  void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

EntryKind kind_of(mode_t mode) {
  if (S_ISLNK(mode))
    return EntryKind::Link;
  if (S_ISREG(mode))
    return EntryKind::File;
  if (S_ISDIR(mode))
    return EntryKind::Folder;
  return EntryKind::Other;
}

} // namespace

std::expected<std::vector<Entry>, IoError> Folder::entries() const {
  // A duplicate keeps the folder itself open and unconsumed.
  int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return std::unexpected(IoError::last());
  std::unique_ptr<DIR, CloseListing> listing(::fdopendir(copy));
  if (!listing) {
    int error = errno;
    ::close(copy);
    return std::unexpected(IoError::os(error));
  }
  ::rewinddir(listing.get());
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0)
        return std::unexpected(IoError::last());
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..")
      continue;
    std::optional<EntryKind> kind;
    switch (entry->d_type) {
    case DT_DIR:
      kind = EntryKind::Folder;
      break;
    case DT_REG:
      kind = EntryKind::File;
      break;
    case DT_LNK:
      kind = EntryKind::Link;
      break;
    case DT_UNKNOWN:
      break;
    default:
      kind = EntryKind::Other;
    }
    out.push_back(Entry{std::string(name), static_cast<std::uint64_t>(entry->d_ino), kind});
  }
  return out;
}

std::expected<Looked, IoError> Folder::looked(std::string_view name) const {
  CORVANE_TRY(owned, plain_name(name));
  struct stat st {};
  if (::fstatat(fd_.get(), owned.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(IoError::last());
  return Looked{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                kind_of(st.st_mode)};
}

std::expected<std::string, IoError> Folder::link_of(std::string_view name) const {
  CORVANE_TRY(owned, plain_name(name));
  std::array<char, link_buffer> buffer{};
  ssize_t n = ::readlinkat(fd_.get(), owned.c_str(), buffer.data(), buffer.size());
  if (n < 0)
    return std::unexpected(IoError::last());
  if (static_cast<std::size_t>(n) >= buffer.size())
    return std::unexpected(IoError::invalid_data("a link longer than any path this system names"));
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::expected<void, IoError> Folder::linked(std::string_view name, std::string_view target) const {
  CORVANE_TRY(owned, plain_name(name));
  CORVANE_TRY(to, plain_name(target));
  if (::symlinkat(to.c_str(), fd_.get(), owned.c_str()) != 0 && errno != EEXIST)
    return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> Folder::unlinked_links() const {
  CORVANE_TRY(listing, entries());
  for (const auto& entry : listing) {
    EntryKind kind;
    if (entry.kind) {
      kind = *entry.kind;
    } else {
      CORVANE_TRY(found, looked(entry.name));
      kind = found.kind;
    }
    if (kind == EntryKind::Link && ::unlinkat(fd_.get(), entry.name.c_str(), 0) != 0)
      return std::unexpected(IoError::last());
  }
  return {};
}

std::expected<Path, IoError> Folder::kernel_spelling() const {
  std::array<char, kernel_path_buffer> buffer{};
  std::string link = fmt::format("/proc/self/fd/{}", fd_.get());
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0)
    return std::unexpected(IoError::last());
  if (static_cast<std::size_t>(n) >= buffer.size())
    return std::unexpected(IoError::invalid_data(
        fmt::format("the kernel's path of an open folder runs past {} bytes", buffer.size())));
  return Path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

std::optional<std::string> Folder::weakness() const {
  struct statfs stats {};
  if (::fstatfs(fd_.get(), &stats) != 0)
    return "a disk whose kind Corvane cannot read";
  return disk::trust_of(stats).weak;
}

namespace disk {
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
  // NFS file numbers are the server's own and hold. FAT and exFAT are left out on purpose:
  // Linux makes their file numbers up afresh whenever a file's record is read back in.
  constexpr std::string_view sound[] = {"ext4", "xfs", "btrfs", "f2fs", "zfs", "tmpfs", "nfs"};
  for (auto word : sound)
    if (word == name)
      return Trust{};
  if (name == "cifs" || name == "smb" || name == "smb2")
    return Trust{"an SMB share"};
  if (name == "fuse")
    return Trust{"a FUSE disk, such as one sshfs mounts"};
  // An overlay keeps a file's number across its first write only in some set-ups
  // (layers on one disk, or xino), which its statistics do not show.
  if (name == "overlay")
    return Trust{"an overlay disk, whose file numbers can change when a file is first written"};
  return Trust{"a disk of a kind whose file numbers Corvane does not know to hold"};
}

Trust trust_of(const struct statfs& stats) {
  return trust_named(type_name(stats));
}

} // namespace disk
} // namespace corvane::owner::unix
