#include "command/unix.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "command/command.hpp"
#include "text/text.hpp"

namespace corvane::command::unix {

std::optional<std::string> mark(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
    return std::nullopt;
  std::string buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
  while (true) {
    ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (got < 0)
      return std::nullopt;
    if (static_cast<std::size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(got));
      return text::lossy_utf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool reaches(const std::filesystem::path& link, const std::filesystem::path& target) {
  auto text = mark(link);
  return text && same_path(std::filesystem::path(*text), target);
}

} // namespace corvane::command::unix
