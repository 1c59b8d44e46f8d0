#include "process/unix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "process/linux.hpp"

namespace corvane::process::unix {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

constexpr auto watch_interval = std::chrono::milliseconds(20);

bool one_process(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}

// Reads exactly `size` bytes; false at end of file or on an error.
bool read_exactly(int fd, void* into, std::size_t size) {
  auto got = owner::read_into(fd, into, size);
  return got && *got == size;
}

// Waits until `pid` has exited, leaving its exit for its owner to collect. Stops early when the
// system cannot tell (for instance once the owner has collected it).
void watch_exit(pid_t pid) {
  // A pidfd wakes the watch as soon as the process exits; the check itself is always waitid.
  Fd wake(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (info.si_pid == pid)
      return;
    if (wake.valid()) {
      pollfd watched{wake.get(), POLLIN, 0};
      ::poll(&watched, 1, static_cast<int>(watch_interval.count()));
    } else {
      std::this_thread::sleep_for(watch_interval);
    }
  }
}

void kill_if_lives(const Life& life, int signal) {
  if (life.lives())
    ::kill(static_cast<pid_t>(life.pid), signal);
}

} // namespace

bool alive(std::uint32_t pid) {
  if (!one_process(pid))
    return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

std::string command_name(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  return std::string(name);
}

std::optional<std::pair<std::string, std::uint32_t>> named(std::optional<linux::ProcStat> read) {
  if (!read)
    return std::nullopt;
  return std::pair{command_name(read->comm), read->parent};
}

// The walk, with `stat(pid, ancestor)` reading each process: the caller's own, then ancestors.
template <class Stat> std::vector<Ancestor> walk(std::uint32_t pid, Stat stat) {
  std::vector<Ancestor> out;
  auto own = stat(pid, false);
  if (!own)
    return out;
  out.reserve(16);
  std::uint32_t next = own->parent;
  while (next >= 2 && out.size() < ancestor_limit && next != pid) {
    if (std::any_of(out.begin(), out.end(), [&](const Ancestor& a) { return a.pid == next; }))
      break;
    auto read = stat(next, true);
    if (!read)
      break;
    const bool gone = read->state == 'Z' || read->state == 'X';
    out.push_back(Ancestor{command_name(read->comm), next,
                           gone ? 0 : linux::ticks_to_micros(read->start_ticks)});
    next = read->parent;
  }
  return out;
}

} // namespace

std::optional<std::pair<std::string, std::uint32_t>> stat(std::uint32_t pid) {
  return named(linux::proc_stat(pid));
}

std::vector<Ancestor> ancestors_of(std::uint32_t pid) {
  return walk(pid, [](std::uint32_t p, bool) { return linux::proc_stat(p); });
}

std::vector<Ancestor> ancestors_of(std::uint32_t pid, linux::StatFiles& files) {
  return walk(pid, [&files](std::uint32_t p, bool ancestor) { return files.read(p, ancestor); });
}

std::expected<ClosingPipe, std::error_code> closing_pipe() {
  // Both ends are made close-on-exec atomically, so a start on another thread cannot inherit
  // them in between.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(last_error());
  return ClosingPipe{Fd(ends[0]), Fd(ends[1])};
}

Aftercare::Aftercare() {
  auto& state = in_flight();
  std::lock_guard hold(state.mutex);
  ++state.count;
}

Aftercare::~Aftercare() {
  auto& state = in_flight();
  {
    std::lock_guard hold(state.mutex);
    if (state.count > 0)
      --state.count;
  }
  state.fell.notify_all();
}

std::expected<void, std::error_code> after_exit(Command& command,
                                                std::function<void(std::uint32_t)> started,
                                                std::function<void()> ended,
                                                std::function<void(const std::string&)> failed) {
  auto pipe = closing_pipe();
  if (!pipe)
    return std::unexpected(pipe.error());
  auto guard = std::make_unique<Aftercare>();

  // The thread starts before the command learns of the pipe, so a failed start leaves the
  // command as it was.
  try {
    std::thread([reading = std::move(pipe->reading), started = std::move(started),
                 ended = std::move(ended), failed = std::move(failed),
                 guard = std::move(guard)]() mutable {
      ::pthread_setname_np(::pthread_self(), "box-aftercare");
      // An action that fails must not stop the box being settled, nor pass unseen.
      auto guarded = [&failed](std::string_view which, auto&& action) {
        std::string what;
        try {
          action();
          return;
        } catch (const std::exception& error) {
          what = error.what();
        } catch (...) {
          what = "an unknown exception";
        }
        if (!failed)
          return;
        try {
          failed(fmt::format("the aftercare's {} action failed: {}", which, what));
        } catch (...) {
          // The report itself failed; the aftercare still ends as it must.
        }
      };
      std::int32_t raw = 0;
      if (read_exactly(reading.get(), &raw, sizeof raw)) {
        std::uint32_t pid =
            raw < 0 ? 0u - static_cast<std::uint32_t>(raw) : static_cast<std::uint32_t>(raw);
        if (started)
          guarded("started", [&] { started(pid); });
        watch_exit(static_cast<pid_t>(pid));
      }
      if (ended)
        guarded("ended", [&] { ended(); });
      guard.reset();
      reading.reset();
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }

  // The writing end closes in the new process when its program starts, and here when the
  // command (and every copy of it) is dropped.
  auto writing = std::make_shared<Fd>(std::move(pipe->writing));
  command.before_exec([writing] {
    std::int32_t self = static_cast<std::int32_t>(::getpid());
    const auto* bytes = reinterpret_cast<const char*>(&self);
    auto put = owner::moved(sizeof self, [&](std::size_t done) {
      return ::write(writing->get(), bytes + done, sizeof self - done);
    });
    if (!put)
      return put.error();
    return *put == sizeof self ? 0 : EIO;
  });
  return {};
}

std::expected<void, std::error_code> holding_signals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = forward;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0)
      return std::unexpected(last_error());
  }
  return {};
}

void forward(int signal) {
  int saved = errno;
  std::int32_t to = forwarded_to.load();
  if (to > 0)
    ::kill(to, signal);
  else
    stopped_by.store(signal);
  errno = saved;
}

void forwarding_to(std::int32_t child) {
  forwarded_to.store(child);
  std::int32_t early = stopped_by.exchange(0);
  if (early > 0 && child > 0)
    ::kill(child, early);
}

std::vector<Life> members(const Life& leader) {
  std::vector<Life> out;
  const auto& id = process::boot();
  if (!id || *id != leader.boot || static_cast<std::int32_t>(leader.pid) <= 0)
    return out;
  struct Seen {
    std::uint32_t pid, parent, group;
    std::uint64_t began;
  };
  std::vector<Seen> seen;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const auto name = it->path().filename().string();
    std::uint32_t pid = 0;
    auto [at, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (failed != std::errc{} || at != name.data() + name.size())
      continue;
    auto stat = linux::proc_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X')
      continue;
    // One started before the leader is of no box it leads.
    auto began = linux::ticks_to_micros(stat->start_ticks);
    if (began >= leader.began)
      seen.push_back({pid, stat->parent, static_cast<std::uint32_t>(stat->group), began});
  }
  // The group whose id is the leader's pid (no new process takes that id while the group has
  // members), the leader while it lives, and every descendant of theirs: the runtime's bwrap
  // starts a session of its own, outside the group. Once another process holds the leader's
  // pid, the group was gone before it came, and a group of that id now is the newcomer's.
  const auto now = linux::proc_stat(leader.pid);
  const bool recycled = now && linux::ticks_to_micros(now->start_ticks) != leader.began;
  std::vector<std::uint32_t> found;
  for (const auto& one : seen)
    if ((one.group == leader.pid && !recycled) ||
        (one.pid == leader.pid && one.began == leader.began))
      found.push_back(one.pid);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& one : seen)
      if (std::find(found.begin(), found.end(), one.pid) == found.end() &&
          std::find(found.begin(), found.end(), one.parent) != found.end()) {
        found.push_back(one.pid);
        grew = true;
      }
  }
  for (const auto& one : seen)
    if (std::find(found.begin(), found.end(), one.pid) != found.end())
      out.push_back(Life{one.pid, one.began, *id});
  // A leader that leads no group of its own is still a member while it lives.
  if (std::find(out.begin(), out.end(), leader) == out.end() && leader.lives())
    out.push_back(leader);
  std::sort(out.begin(), out.end());
  return out;
}

bool told_to_end(const Life& life) {
  if (!life.lives())
    return false;
  kill_if_lives(life, SIGTERM);
  return true;
}

void group_ended(const Life& leader, std::span<const Life> others) {
  auto group = members(leader);
  // While the group has members no other process takes its id, so the group is the box's.
  if (leader.lives())
    ::killpg(static_cast<pid_t>(leader.pid), SIGKILL);
  for (const auto& life : group)
    kill_if_lives(life, SIGKILL);
  for (const auto& life : others)
    kill_if_lives(life, SIGKILL);
}

void terminate(Child& child) {
  if (auto id = child.id(); id && *id >= 0)
    (void)child.kill(SIGTERM);
}

void detached(Command& command) {
  command.before_exec([] { return ::setsid() < 0 ? errno : 0; });
}

} // namespace corvane::process::unix
