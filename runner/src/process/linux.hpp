#pragma once

// The kernel's process information on Linux, read from /proc.
//
// Reading /proc costs microseconds where a `ps` run costs milliseconds, and every hook call
// crosses the ancestry walk, so nothing here starts a program.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "owner/owner.hpp"
#include "process/process.hpp"

namespace corvane::process::linux {

// The fields of /proc/<pid>/stat the runner uses.
struct ProcStat {
  std::string comm; // the kernel's command name (at most 15 bytes)
  char state = '?'; // 'Z' zombie, 'X' dead, …
  std::uint32_t parent = 0;
  std::uint32_t group = 0;       // the process group's id
  std::uint64_t start_ticks = 0; // clock ticks from boot to the start
};

// /proc/<pid>/stat of a pid that is not negative as a signed 32-bit number; none when it cannot
// be read in full.
[[nodiscard]] std::optional<ProcStat> proc_stat(std::uint32_t pid);
// Open /proc/<pid>/stat files kept from one ancestry walk to the next, so a long-lived ancestor
// is read again without opening it again. A kept file stands for the process it was opened for,
// never for a later one given its id: once that process is reaped its reads fail and the id is
// opened afresh. Every read asks the kernel anew. Safe from any thread.
class StatFiles {
public:
  // `proc_stat` of the pid; with `keep`, its file stays open for the next read.
  [[nodiscard]] std::optional<ProcStat> read(std::uint32_t pid, bool keep);

private:
  std::mutex lock_;
  std::vector<std::pair<std::uint32_t, owner::Fd>> kept_; // the oldest first
};
// At most this many files are kept; the oldest is closed for a new one.
inline constexpr std::size_t stat_files_kept = 64;

// Reads the text of /proc/<pid>/stat.
[[nodiscard]] std::optional<ProcStat> parse_stat(std::string_view text);
// Clock ticks from boot as microseconds.
[[nodiscard]] std::uint64_t ticks_to_micros(std::uint64_t ticks);

// Reads /proc/sys/kernel/random/boot_id; none when it cannot be read.
[[nodiscard]] std::optional<BootId> read_boot();
// A UUID in one of its usual text forms (hyphenated, plain hex, braced, urn:uuid:) as a
// `BootId`; surrounding white space is ignored.
[[nodiscard]] std::optional<BootId> parse_uuid(std::string_view text);

// The canonical form of `path` (links resolved); none when it does not resolve.
[[nodiscard]] std::optional<std::filesystem::path> resolved(const std::filesystem::path& path);

// What process `pid` executes, from /proc/<pid>/exe and /proc/<pid>/cmdline.
[[nodiscard]] std::optional<Running> running(std::uint32_t pid);
// The argument words of a /proc/<pid>/cmdline block, the first being the program's own name;
// none for an empty block.
[[nodiscard]] std::optional<std::vector<std::string>> cmdline_words(std::string_view block);

} // namespace corvane::process::linux
