/*
 * Decides whether a key file's access list opens it to users its mode does not show. unshared()
 * reads the raw list through the open descriptor, so the verdict concerns the file that was opened
 * even if the path now leads elsewhere; the path serves only the message. No result means no
 * objection, and a text says why the key is refused. A list that cannot be read or understood is
 * an objection too.
 */
#include "pair/key/acl.hpp"

#include <sys/vfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "owner/owner.hpp"
#include "trust/shown.hpp"

namespace corvane::pair::key::acl {

namespace {

constexpr const char* access_attribute = "system.posix_acl_access";
constexpr std::string_view advice = "save the key on a local disk, or use --key-file -";

// The attribute's layout: a 4-byte version, then entries of a 2-byte tag, a 2-byte permission
// set and a 4-byte id, little-endian.
constexpr std::uint32_t acl_version = 2;
constexpr std::size_t header_size = 4;
constexpr std::size_t entry_size = 8;
constexpr std::uint16_t named_user = 0x02;
constexpr std::uint16_t named_group = 0x08;

// Filesystems whose access lists live on another machine.
constexpr long nfs_magic = 0x6969;
constexpr long smb_magic = 0x517B;
// The top bit is set here and in the next value, so both turn negative where long has 32 bits.
constexpr long smb2_magic = static_cast<long>(0xFE534D42);
constexpr long cifs_magic = static_cast<long>(0xFF534D42);
constexpr long fuse_magic = 0x65735546;

std::string unreadable(int code) {
  return fmt::format("cannot read its access list (ACL): {}: {}",
                     owner::IoError::os(code).message(), advice);
}

// Both sides are cut to 32 bits, so a type that arrives sign-extended still matches its constant.
bool is_shared(long type) {
  const auto t = static_cast<std::uint32_t>(type);
  return t == static_cast<std::uint32_t>(nfs_magic) || t == static_cast<std::uint32_t>(smb_magic) ||
         t == static_cast<std::uint32_t>(smb2_magic) ||
         t == static_cast<std::uint32_t>(cifs_magic) || t == static_cast<std::uint32_t>(fuse_magic);
}

// The first byte is the lowest: 02 00 00 00 reads as 2. The value has room for at most 4 bytes,
// and the caller must have checked that they exist.
std::uint32_t little(const unsigned char* at, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}

} // namespace

std::string stripping(const std::string& path) {
#if defined(__APPLE__)
  return fmt::format("chmod -N {}", path);
#else
  return fmt::format("setfacl -b {}", path);
#endif
}

std::optional<std::string> unshared(int fd, const std::string& path) {
  std::vector<unsigned char> list;
  for (;;) {
    // A call with size 0 only asks for the length; the second call fetches the bytes.
    ssize_t size = ::fgetxattr(fd, access_attribute, nullptr, 0);
    if (size >= 0) {
      list.resize(static_cast<std::size_t>(size));
      // An empty list skips the second call, which with size 0 would only ask for the length
      // again.
      size = size == 0 ? 0 : ::fgetxattr(fd, access_attribute, list.data(), list.size());
    }
    if (size >= 0) {
      // The list may have shrunk between the calls, so the length is set to what was really read.
      list.resize(static_cast<std::size_t>(size));
      break;
    }
    const int code = errno;
    if (code == ERANGE)
      continue; // the list grew between the two calls
    // There is no list on the file, so its mode alone decides.
    if (code == ENODATA)
      return std::nullopt;
    // Without support for the attribute, a local filesystem has no such list to worry about. A
    // shared one may enforce a list on its server that cannot be seen from here, so it is refused.
    if (code == ENOTSUP) {
      struct statfs fs {};
      if (::fstatfs(fd, &fs) != 0)
        return unreadable(errno);
      if (!is_shared(static_cast<long>(fs.f_type)))
        return std::nullopt;
      return fmt::format(
          "it sits on a shared filesystem, and its access list (ACL) there cannot be "
          "read: {}",
          advice);
    }
    return unreadable(code);
  }
  if (list.empty())
    return std::nullopt;
  // The length must be the header plus whole entries: 44 bytes hold 5 entries, 45 are malformed.
  // This also keeps the reads in the loop below inside the buffer.
  if (list.size() < header_size || (list.size() - header_size) % entry_size != 0 ||
      little(list.data(), 4) != acl_version)
    return unreadable(EINVAL);
  for (std::size_t at = header_size; at < list.size(); at += entry_size) {
    auto tag = static_cast<std::uint16_t>(little(list.data() + at, 2));
    // One entry naming a user or group is enough, whatever its permission set says. Entries with
    // other tags are passed over.
    if (tag == named_user || tag == named_group)
      return fmt::format("an access list (ACL) on it lets other users reach it past its mode: run "
                         "`{}` and try again",
                         stripping(trust::shown(path)));
  }
  return std::nullopt;
}

} // namespace corvane::pair::key::acl
