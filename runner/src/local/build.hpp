#pragma once

// Which build of the program a process runs. Every program that links the runner's library
// carries the build's mark, a digest of the sources it was built from, in an ELF note; a
// listener on a local socket is the runner when the file its process runs is this process's
// own file or carries a mark of any build: after an update the relays run the new build while
// the daemon that started before it still runs the old one.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>

namespace corvane::local::build {

using Mark = std::array<unsigned char, 32>;

// The mark of the build this process runs.
[[nodiscard]] const Mark& mark() noexcept;

// The mark an ELF program file open at `fd` carries; none for a file that is no ELF program
// of this machine's kind or carries no mark. Reads its headers and at most 64 KiB of notes.
[[nodiscard]] std::optional<Mark> mark_of(int fd);

// Whether the process `pid` runs a build of this program: this process's own file, or a file
// carrying a build's mark. A process that cannot be looked at does not.
[[nodiscard]] bool runs_this_program(pid_t pid);

} // namespace corvane::local::build
