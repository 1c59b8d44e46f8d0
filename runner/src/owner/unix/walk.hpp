#pragma once

// A folder whose paths are resolved only beneath it. The folder is opened once and every path
// is resolved by the kernel relative to that descriptor, so no spelling, `..`, link or magic
// link of /proc leads out of it, and a folder swapped for a link while a path is walked stops
// the walk instead of carrying it elsewhere.

#include <fcntl.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "owner/owner.hpp"

namespace corvane::owner::unix {

// Whether the kernel resolves paths beneath a descriptor (openat2); the reason when not.
[[nodiscard]] std::expected<void, IoError> beneath_probe();

// A parent folder opened for changes at one of its names.
struct Parent {
  Fd folder;
  std::string name;
};

class Root {
public:
  // Opens the folder itself (never a link at its name) and learns its real spelling.
  [[nodiscard]] static std::expected<Root, IoError> opened(const std::filesystem::path& path);

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] const std::filesystem::path& real() const noexcept { return real_; }

  // The entry at `relative` opened with `flags` for reading: links that stay inside the root
  // are followed on the way, a final link only with `follow_last`, and nothing blocks on a pipe
  // or takes a terminal. A link leading out fails with ELOOP or EXDEV.
  [[nodiscard]] std::expected<Fd, IoError> read(std::string_view relative, int flags = O_RDONLY,
                                                bool follow_last = false) const;

  // The folder holding `relative`'s last name, opened without following any link at all. With
  // `made`, missing folders are made (mode 0755) and noted there, nearest the root first.
  [[nodiscard]] std::expected<Parent, IoError>
  parent(std::string_view relative, std::vector<std::string>* made = nullptr) const;

  // The path of an open descriptor relative to the root ("." for the root), as the kernel
  // spells it; fails when the descriptor lies outside the root's spelling.
  [[nodiscard]] std::expected<std::string, IoError> relative_of(int fd) const;

private:
  Root(Fd fd, std::filesystem::path real) : fd_(std::move(fd)), real_(std::move(real)) {}
  Fd fd_;
  std::filesystem::path real_;
};

} // namespace corvane::owner::unix
