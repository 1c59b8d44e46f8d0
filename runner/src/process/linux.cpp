/*
 * Turns text the kernel offers under /proc into checked values: a process's stat record, the boot
 * id as two 64-bit halves, and the program a process runs with its possible script. Reading is
 * kept apart from parsing, so the parsers work on plain text and hold no state. Absence, a failed
 * read and malformed text all come back as an empty optional, with no reason given. The one shared
 * state is a set of open stat files, guarded by a lock that is released while a file is read.
 */
#include "process/linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "text/text.hpp"

namespace corvane::process::linux {

namespace {

constexpr std::size_t path_limit = 4096;

// An id above 2147483647 would turn negative as a signed 32-bit pid, so callers refuse it before
// building a path.
bool negative_as_i32(std::uint32_t pid) {
  return pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}

// Reads a whole small file of /proc (their sizes read as 0, so no stat first); none on error or
// when it holds more than `limit` bytes.
std::optional<std::string> read_file(const char* path, std::size_t limit) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  // Takes ownership at once, so the descriptor is closed on every return below.
  Fd owned(fd);
  auto out = owner::read_whole(fd, limit);
  if (!out || out->size() > limit)
    return std::nullopt;
  return std::move(*out);
}

// Reads a whole record file of /proc, such as /proc/<pid>/stat, from its start into `buffer`;
// none on error or when it does not fit. Such a file gives its one record to a single read, so
// a short read that ends the line ends the file, and the read that would find its end is spared.
template <std::size_t N>
std::optional<std::string_view> read_record(int fd, std::array<char, N>& buffer) {
  std::size_t have = 0;
  for (;;) {
    // Reading at an explicit offset leaves the file position alone, so a descriptor kept from an
    // earlier call yields the record from its start again.
    ssize_t got = ::pread(fd, buffer.data() + have, buffer.size() - have, static_cast<off_t>(have));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (got == 0)
      return std::string_view(buffer.data(), have);
    have += static_cast<std::size_t>(got);
    if (buffer[have - 1] == '\n')
      return std::string_view(buffer.data(), have);
    // A full buffer must stop here: the next read would ask for zero bytes, get 0 and pass a cut
    // record off as complete.
    if (have == buffer.size())
      return std::nullopt;
  }
}

using StatBuffer = std::array<char, 8192>;

// /proc/<pid>/stat opened afresh; an invalid Fd when it cannot be opened.
Fd stat_file(std::uint32_t pid) {
  // Ample for the longest id: "/proc/4294967295/stat" is 21 characters. The formatter adds no
  // terminator, so one byte is held back for it.
  char path[48];
  *fmt::format_to_n(path, sizeof path - 1, "/proc/{}/stat", pid).out = '\0';
  return Fd(::open(path, O_RDONLY | O_CLOEXEC));
}

std::optional<ProcStat> stat_in(const Fd& file) {
  StatBuffer buffer;
  auto text = read_record(file.get(), buffer);
  if (!text)
    return std::nullopt;
  return parse_stat(*text);
}

// The whole word must be the number: "12x" fails because parsing stops before the end, and "-1"
// fails for an unsigned type.
template <class N> std::optional<N> number(std::string_view word) {
  N value{};
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc{} || end != word.data() + word.size() || word.empty())
    return std::nullopt;
  return value;
}

} // namespace

// Resolves symlinks and dot segments; a path that does not exist gives none, without throwing.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto out = std::filesystem::canonical(path, error);
  if (error)
    return std::nullopt;
  return out;
}

// For "7 (a) b) S 1 7 ..." the name is "a) b", the state 'S' and the parent 1. Fields without a
// use here are skipped unparsed, and nothing after the start time is looked at.
std::optional<ProcStat> parse_stat(std::string_view text) {
  // "<pid> (<comm>) <state> <ppid> …": the name may hold spaces and parentheses, so it ends at
  // the last ')'.
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcStat out;
  out.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  // Fields after the name, counted from the state (0); the start time is field 22 of the line.
  constexpr std::size_t parent_field = 1, group_field = 2, terminal_field = 4, foreground_field = 5,
                        start_field = 19;
  std::size_t field = 0;
  bool have_parent = false, have_start = false;
  while (!rest.empty() && !have_start) {
    auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos)
      break;
    rest.remove_prefix(begin);
    // The newline is not skipped as a space is, so a line that ends early yields empty words from
    // there on, until a numeric field rejects one; the start time does so at the latest.
    auto end = rest.find_first_of(" \n");
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (field == 0) {
      if (word.size() != 1)
        return std::nullopt;
      out.state = word[0];
    } else if (field == parent_field) {
      auto parent = number<std::uint32_t>(word);
      if (!parent)
        return std::nullopt;
      out.parent = *parent;
      have_parent = true;
    } else if (field == group_field || field == terminal_field || field == foreground_field) {
      // Signed, because the kernel writes -1 as the foreground group of a process without a
      // terminal.
      auto value = number<std::int32_t>(word);
      if (!value)
        return std::nullopt;
      (field == group_field      ? out.group
       : field == terminal_field ? out.terminal
                                 : out.foreground) = *value;
    } else if (field == start_field) {
      auto start = number<std::uint64_t>(word);
      if (!start)
        return std::nullopt;
      out.start_ticks = *start;
      have_start = true;
    }
    ++field;
  }
  if (!have_parent || !have_start)
    return std::nullopt;
  return out;
}

std::optional<ProcStat> proc_stat(std::uint32_t pid) {
  if (negative_as_i32(pid))
    return std::nullopt;
  Fd file = stat_file(pid);
  if (!file)
    return std::nullopt;
  return stat_in(file);
}

// Takes the kept file out of the set, reads it unlocked, then puts it back at the end. A second
// thread asking for the same id meanwhile finds none and opens its own. With `keep` false, a file
// that was kept is closed on return.
std::optional<ProcStat> StatFiles::read(std::uint32_t pid, bool keep) {
  if (negative_as_i32(pid))
    return std::nullopt;
  Fd file;
  {
    std::lock_guard hold(lock_);
    auto at =
        std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k.first == pid; });
    if (at != kept_.end()) {
      file = std::move(at->second);
      kept_.erase(at);
    }
  }
  std::optional<ProcStat> read;
  if (file)
    read = stat_in(file);
  // A kept file that no longer reads stood for a process that is gone; the id may name another.
  if (!read) {
    file = stat_file(pid);
    if (!file)
      return std::nullopt;
    read = stat_in(file);
  }
  if (read && keep) {
    std::lock_guard hold(lock_);
    // Another thread may have put back a file for this id during the read; ours is then dropped,
    // so an id appears once.
    const bool already =
        std::any_of(kept_.begin(), kept_.end(), [&](const auto& k) { return k.first == pid; });
    if (!already) {
      // Files go back at the end after use, so the front is the one unused for longest.
      if (kept_.size() >= stat_files_kept)
        kept_.erase(kept_.begin());
      kept_.emplace_back(pid, std::move(file));
    }
  }
  return read;
}

std::uint64_t ticks_to_micros(std::uint64_t ticks) {
  static const std::uint64_t hz = [] {
    long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<std::uint64_t>(value) : 100;
  }();
  // Whole seconds and the remainder are scaled apart, so a large tick count does not overflow in
  // the multiplication. At 100 ticks a second, 250 ticks give 2000000 + 50 * 1000000 / 100 =
  // 2500000.
  return ticks / hz * 1'000'000 + ticks % hz * 1'000'000 / hz;
}

// Accepts 32 bare hex digits or the 36-character dashed form, optionally in braces or after the
// prefix. Both end up as exactly 32 digits.
std::optional<BootId> parse_uuid(std::string_view text) {
  text = corvane::text::trimmed(text);
  if (text.size() > 9 && text.substr(0, 9) == "urn:uuid:")
    text.remove_prefix(9);
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, text.size() - 2);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-'))
        return std::nullopt;
      if (!dash_place)
        digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  BootId out{0, 0};
  for (std::size_t i = 0; i < 32; ++i) {
    int digit = text::hex_value(digits[i]);
    if (digit < 0)
      return std::nullopt;
    // Digits 0 to 15 fill the first half and 16 to 31 the second, most significant first.
    out[i / 16] = out[i / 16] << 4 | static_cast<std::uint64_t>(digit);
  }
  return out;
}

std::optional<BootId> read_boot() {
  auto text = read_file("/proc/sys/kernel/random/boot_id", 64);
  if (!text)
    return std::nullopt;
  return parse_uuid(*text);
}

std::optional<std::vector<std::string>> cmdline_words(std::string_view block) {
  if (block.empty())
    return std::nullopt;
  // The last argument is terminated too; without this, "a\0b\0" would give a third, empty word.
  // Only one terminator goes, so a real empty last argument survives.
  if (block.back() == '\0')
    block.remove_suffix(1);
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    auto end = block.find('\0', start);
    words.emplace_back(block.substr(start, end - start));
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  return words;
}

std::optional<Running> running(std::uint32_t pid) {
  if (negative_as_i32(pid))
    return std::nullopt;
  char path[48];
  *fmt::format_to_n(path, sizeof path - 1, "/proc/{}/exe", pid).out = '\0';
  char target[path_limit];
  ssize_t length = ::readlink(path, target, sizeof target);
  // A target that fills the buffer may have been cut, so it is refused. The call adds no
  // terminator, hence the explicit length below.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
    return std::nullopt;
  auto executable = resolved(std::string(target, static_cast<std::size_t>(length)));
  if (!executable)
    return std::nullopt;

  long arg_max = ::sysconf(_SC_ARG_MAX);
  if (arg_max < 0)
    return std::nullopt;
  *fmt::format_to_n(path, sizeof path - 1, "/proc/{}/cmdline", pid).out = '\0';
  auto block = read_file(path, static_cast<std::size_t>(arg_max));
  if (!block)
    return std::nullopt;
  auto words = cmdline_words(*block);
  if (!words)
    return std::nullopt;

  Running out{std::move(*executable), std::nullopt};
  if (words->size() >= 2) {
    std::filesystem::path first((*words)[1]);
    // A relative argument would be resolved against this process's folder, not the other's, so it
    // is left out. A script that does not resolve leaves the field empty without failing the
    // answer.
    if (first.is_absolute())
      out.script = resolved(first);
  }
  return out;
}

} // namespace corvane::process::linux
