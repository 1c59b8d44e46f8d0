#pragma once

// The vetted place of a saved enrolment key: every folder on the way opened without following a
// link and judged on its descriptor, the missing ones made privately, and the file written
// through a temporary sibling and a rename.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "owner/owner.hpp"
#include "pair/pair.hpp"

namespace corvane::pair::key::save {

inline constexpr std::string_view not_plain =
    "it is not a full path of plain names: name the file from the root, without `..`";

// An open folder on the way to the key file.
struct Folder {
  Path path;
  owner::Fd fd;

  // None when the folder is the user's or root's, not writable by group or others, and not
  // shared by its access list; else the reason.
  [[nodiscard]] std::expected<void, std::string> vetted(uid_t uid) const;
};

struct Target {
  Folder folder;
  std::string name;

  [[nodiscard]] Path path() const { return folder.path / name; }
  // The temporary sibling: ".<name>.saving".
  [[nodiscard]] std::string temporary() const { return "." + name + ".saving"; }
  // Writes the key and a line feed through the temporary sibling.
  [[nodiscard]] std::expected<void, std::string> saved(std::string_view key, uid_t uid) const;
};

[[nodiscard]] std::expected<Target, std::string> target(const Path& path, const Path& home,
                                                        uid_t uid);
[[nodiscard]] std::expected<std::string, std::string> c_name(std::string_view name);

} // namespace corvane::pair::key::save
