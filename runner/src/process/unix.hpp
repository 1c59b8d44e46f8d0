#pragma once

// Process control on unix: liveness by id, the ancestry walk, process groups, forwarded
// signals and the aftercare of started commands.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "process/command.hpp"
#include "process/linux.hpp"
#include "process/process.hpp"

namespace corvane::process::unix {

// Whether some process with this id exists now, whatever it is. Ids that do not name one
// process (0, and ids negative as signed 32-bit numbers, which would name a group) give false.
[[nodiscard]] bool alive(std::uint32_t pid);

// The command name and parent pid of a process; none when it cannot be read.
[[nodiscard]] std::optional<std::pair<std::string, std::uint32_t>> stat(std::uint32_t pid);
// The ancestry of `pid`, nearest first, at most `ancestor_limit` long; never holds 0 or 1.
[[nodiscard]] std::vector<Ancestor> ancestors_of(std::uint32_t pid);
// The same, reading the ancestors through files kept open in `files` (the caller's own is not
// kept: a caller is mostly new at each call).
[[nodiscard]] std::vector<Ancestor> ancestors_of(std::uint32_t pid, linux::StatFiles& files);

// A pipe whose two ends are close-on-exec.
struct ClosingPipe {
  Fd reading, writing;
};
[[nodiscard]] std::expected<ClosingPipe, std::error_code> closing_pipe();

// Accounts for one aftercare in the process-wide count; dropping it counts it down and wakes
// every waiter of `settled_within`.
class Aftercare {
public:
  // Counts one more aftercare.
  Aftercare();
  ~Aftercare();
  Aftercare(const Aftercare&) = delete;
  Aftercare& operator=(const Aftercare&) = delete;
};

// Prepares `command` so that, once started, a thread named "box-aftercare" runs `started` with
// its process id, watches for its exit every 20 ms without collecting it (the owner still waits
// for it), then runs `ended`. `ended` runs exactly once, also when the command never starts.
// Start the command afterwards and drop it once started. An action that throws is told to
// `failed` (the caller's way to the runner log) as "the aftercare's <started|ended> action
// failed: <what>", and the aftercare goes on.
[[nodiscard]] std::expected<void, std::error_code>
after_exit(Command& command, std::function<void(std::uint32_t)> started,
           std::function<void()> ended, std::function<void(const std::string&)> failed = {});

// The process id signals are forwarded to (0 or less: no child yet), and the last signal that
// arrived while there was no child (0: none).
inline std::atomic<std::int32_t> forwarded_to{0};
inline std::atomic<std::int32_t> stopped_by{0};

// Installs `forward` for SIGTERM, SIGINT and SIGHUP; the first failure is returned and the later
// signals are left as they were.
[[nodiscard]] std::expected<void, std::error_code> holding_signals();
// The forwarding handler.
void forward(int signal);
// Publishes the started child as the target of forwarded signals, and delivers to it a signal
// that arrived before it existed.
void forwarding_to(std::int32_t child);

// The live processes of the group whose id is the leader's pid, the leader while it lives, and
// their descendants, read from /proc: a box is found even after its leader died, and so are
// the sessions its processes started.
[[nodiscard]] std::vector<Life> members(const Life& leader);
// Sends SIGTERM to the process while it is still that process; tells whether it was alive.
bool told_to_end(const Life& life);
// SIGKILLs the leader's process group and each of the members and `others`, each only while it
// is still that process.
void group_ended(const Life& leader, std::span<const Life> others);
// Sends SIGTERM to a child that has not been collected.
void terminate(Child& child);
// Makes the command start in a new session (and so a new process group) of its own.
void detached(Command& command);

} // namespace corvane::process::unix
