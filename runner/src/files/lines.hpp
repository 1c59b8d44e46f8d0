#pragma once

// The JSON lines between the daemon and a host. A read or a commit carries its bytes as one
// base64 string of up to tens of megabytes; the JSON library takes such a string a character at
// a time, which costs more than all the rest of the call. So a long string that needs no escape
// is written and read as it stands, and the library sees only the small rest of the line. What
// goes over the pipe, and the value read back, are exactly the library's.

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace corvane::files {

// Strings this long or longer are looked at for the short way.
inline constexpr std::size_t bulk_min = 4096;

// The value as compact JSON, as `json::compact` writes it, with a line feed.
[[nodiscard]] std::string line_of(const json::Value& value);

// The line read as `json::parse` reads it (members named twice refused).
[[nodiscard]] json::Result<json::Value> value_of_line(std::string_view line);

// Splits what a stream gives at line feeds. It reads straight into its own storage, which grows
// with a long line and shrinks again once that line is taken, and looks at each byte once. The
// storage is the C library's, grown in place: a long block is remapped, not copied and touched
// again page by page.
class Lines {
public:
  // The least room offered to a read.
  static constexpr std::size_t least_room = 64U << 10;

  Lines();
  ~Lines();
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  // Where the next read may write, `least_room` bytes or more.
  [[nodiscard]] std::span<char> room();
  // `got` bytes were written into the room: hands `each` every whole line, without its line
  // feed, until it answers false; then false.
  template <typename Each> bool took(std::size_t got, Each&& each) {
    filled_ += got;
    std::size_t from = 0;
    while (scanned_ < filled_) {
      const void* feed = std::memchr(data_ + scanned_, '\n', filled_ - scanned_);
      if (!feed) {
        scanned_ = filled_;
        break;
      }
      const auto at = static_cast<std::size_t>(static_cast<const char*>(feed) - data_);
      const bool go_on = each(std::string_view(data_ + from, at - from));
      from = at + 1;
      scanned_ = from;
      if (!go_on)
        return false;
    }
    kept(from);
    return true;
  }
  // The bytes of a line not yet ended.
  [[nodiscard]] std::size_t pending() const noexcept { return filled_; }

private:
  void kept(std::size_t from);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t filled_ = 0;
  std::size_t scanned_ = 0;
};

} // namespace corvane::files
