#include "process/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::process {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Search path of the C library when none is set.
constexpr std::string_view default_search_path = "/bin:/usr/bin";

// Moves `fd` to a number of 3 or more (close-on-exec), so that putting the standard streams in
// place in the new process never overwrites a descriptor still to be used.
std::expected<Fd, std::error_code> above_stdio(Fd fd) {
  if (fd.get() >= 3)
    return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0)
    return std::unexpected(last_error());
  return Fd(moved);
}

struct Pipe {
  Fd reading, writing;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected(last_error());
  Fd reading(ends[0]), writing(ends[1]);
  auto r = above_stdio(std::move(reading));
  if (!r)
    return std::unexpected(r.error());
  auto w = above_stdio(std::move(writing));
  if (!w)
    return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// One standard stream: the end the new process gets and the end the runner keeps.
struct Ends {
  Fd child, parent;
};

std::expected<Ends, std::error_code> prepare(const Stdio& stdio, bool is_input) {
  switch (stdio.kind()) {
  case Stdio::Kind::Inherit:
    return Ends{};
  case Stdio::Kind::Null: {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
      return std::unexpected(last_error());
    auto moved = above_stdio(Fd(fd));
    if (!moved)
      return std::unexpected(moved.error());
    return Ends{std::move(*moved), Fd()};
  }
  case Stdio::Kind::Piped: {
    auto pipe = make_pipe();
    if (!pipe)
      return std::unexpected(pipe.error());
    if (is_input)
      return Ends{std::move(pipe->reading), std::move(pipe->writing)};
    return Ends{std::move(pipe->writing), std::move(pipe->reading)};
  }
  case Stdio::Kind::Descriptor: {
    int fd = ::fcntl(stdio.fd(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
      return std::unexpected(last_error());
    return Ends{Fd(fd), Fd()};
  }
  }
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

// The paths `execve` tries, in order: the program itself when it names a path, else each
// folder of the search path in the command's own environment.
std::vector<std::string> candidates(const std::string& program,
                                    const std::vector<std::pair<std::string, std::string>>& env) {
  if (program.find('/') != std::string::npos)
    return {program};
  std::string_view search = default_search_path;
  for (const auto& [name, value] : env)
    if (name == "PATH")
      search = value;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos)
      end = search.size();
    std::string_view folder = search.substr(start, end - start);
    out.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
    start = end + 1;
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& word : words)
    out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

// In the new process: report `error` to the runner and end without running any exit handler.
[[noreturn]] void fail_in_child(int report, int error) noexcept {
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

} // namespace

std::optional<int> ExitStatus::code() const noexcept {
  if (WIFEXITED(raw_))
    return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
  if (WIFSIGNALED(raw_))
    return WTERMSIG(raw_);
  return std::nullopt;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), in_(std::move(other.in_)),
      out_(std::move(other.out_)), err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    let_go();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() {
  let_go();
}

namespace {

// How often a dropped child the kernel gives no pidfd for is asked after.
constexpr int asked_every_ms = 250;

// One thread collects the exits of every dropped child, however many there are: each is
// watched through a pidfd (or, without one, asked after now and then) and collected once it has
// ended. Nothing here kills a child; each is asked about by its own pid, never as "any child".
class Reaper {
public:
  static void adopt(pid_t pid) noexcept {
    static const std::shared_ptr<Reaper> one = std::make_shared<Reaper>();
    one->taken(one, pid);
  }

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

private:
  struct Dropped {
    pid_t pid;
    Fd pidfd; // invalid: asked after
  };

  void taken(const std::shared_ptr<Reaper>& self, pid_t pid) noexcept {
    // A pidfd is close-on-exec from the start.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    try {
      std::lock_guard hold(mutex_);
      adopted_.push_back({pid, std::move(pidfd)});
      if (!running_) {
        // The thread owns a share of the reaper, so it outlives every static.
        std::thread([self] { self->watched(); }).detach();
        running_ = true;
      }
    } catch (const std::exception&) {
      // Without a thread (or the room to note the child) the exit waits for a later drop, or
      // for whoever ends this process.
    }
    if (wake_.valid()) {
      std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
  }

  void watched() {
    pthread_setname_np(pthread_self(), "child-reaper");
    std::vector<Dropped> watching;
    std::vector<pollfd> polled;
    for (;;) {
      {
        std::lock_guard hold(mutex_);
        for (auto& dropped : adopted_)
          watching.push_back(std::move(dropped));
        adopted_.clear();
      }
      std::erase_if(watching, [](const Dropped& dropped) {
        int raw = 0;
        pid_t got;
        while ((got = ::waitpid(dropped.pid, &raw, WNOHANG)) < 0 && errno == EINTR) {
        }
        return got != 0; // collected, or not ours to collect any more
      });
      polled.assign(1, pollfd{wake_.get(), POLLIN, 0});
      bool asking = !wake_.valid();
      for (const auto& dropped : watching) {
        if (dropped.pidfd.valid())
          polled.push_back({dropped.pidfd.get(), POLLIN, 0});
        else
          asking = true;
      }
      (void)::poll(polled.data(), polled.size(), asking ? asked_every_ms : -1);
      if (wake_.valid() && (polled.front().revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
    }
  }

  Fd wake_;
  std::mutex mutex_;
  std::vector<Dropped> adopted_;
  bool running_ = false;
};

} // namespace

void Child::let_go() noexcept {
  if (pid_ <= 0 || status_)
    return;
  // Collected for no one, off the caller's thread (an asynchronous worker, perhaps). The
  // process keeps running as long as it likes; only its exit status is taken.
  Reaper::adopt(std::exchange(pid_, -1));
}

std::optional<pid_t> Child::id() const noexcept {
  if (status_ || pid_ <= 0)
    return std::nullopt;
  return pid_;
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  if (status_)
    return *status_;
  if (pid_ <= 0)
    return std::unexpected(std::error_code(ECHILD, std::system_category()));
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0)
    if (errno != EINTR)
      return std::unexpected(last_error());
  status_ = ExitStatus(raw);
  return *status_;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  if (status_)
    return status_;
  if (pid_ <= 0)
    return std::unexpected(std::error_code(ECHILD, std::system_category()));
  int raw = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &raw, WNOHANG)) < 0)
    if (errno != EINTR)
      return std::unexpected(last_error());
  if (got == 0)
    return std::optional<ExitStatus>{};
  status_ = ExitStatus(raw);
  return status_;
}

std::expected<void, std::error_code> Child::kill(int signal) {
  // Once collected, the id may name another process: never signal it.
  if (status_ || pid_ <= 0)
    return {};
  if (::kill(pid_, signal) != 0)
    return std::unexpected(last_error());
  return {};
}

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string word) {
  args_.push_back(std::move(word));
  return *this;
}

Command& Command::args(const std::vector<std::string>& words) {
  args_.insert(args_.end(), words.begin(), words.end());
  return *this;
}

Command& Command::env_clear() {
  env_.clear();
  return *this;
}

Command& Command::env(std::string_view name, std::string_view value) {
  for (auto& [n, v] : env_)
    if (n == name) {
      v = value;
      return *this;
    }
  env_.emplace_back(name, value);
  return *this;
}

Command& Command::env_remove(std::string_view name) {
  std::erase_if(env_, [&](const auto& pair) { return pair.first == name; });
  return *this;
}

Command& Command::current_dir(std::filesystem::path folder) {
  folder_ = std::move(folder);
  return *this;
}

Command& Command::stdin_from(Stdio stdio) {
  in_ = stdio;
  in_set_ = true;
  return *this;
}

Command& Command::stdout_to(Stdio stdio) {
  out_ = stdio;
  return *this;
}

Command& Command::stderr_to(Stdio stdio) {
  err_ = stdio;
  return *this;
}

Command& Command::before_exec(Step step) {
  steps_.push_back(std::move(step));
  return *this;
}

std::expected<Child, std::error_code> Command::spawn() {
  if (program_.empty())
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));

  // Everything the new process touches is made here, before fork.
  std::vector<std::string> argv_words;
  argv_words.reserve(args_.size() + 1);
  argv_words.push_back(program_);
  argv_words.insert(argv_words.end(), args_.begin(), args_.end());
  std::vector<std::string> env_words;
  env_words.reserve(env_.size());
  for (const auto& [name, value] : env_)
    env_words.push_back(name + "=" + value);
  std::vector<std::string> paths = candidates(program_, env_);
  // A program that is nowhere fails here, before any process exists: a step that reports the
  // new process (the aftercare's pid) then never tells of a command that could not have run.
  if (std::none_of(paths.begin(), paths.end(),
                   [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }))
    return std::unexpected(std::error_code(ENOENT, std::system_category()));
  std::vector<char*> argv = pointers(argv_words);
  std::vector<char*> envp = pointers(env_words);
  std::string folder = folder_ ? folder_->string() : std::string();
  // For kernels without close_range: the highest descriptor number the process may hold.
  rlimit files{};
  const int open_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                             ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                             : 1 << 16;

  auto in = prepare(in_, true);
  if (!in)
    return std::unexpected(in.error());
  auto out = prepare(out_, false);
  if (!out)
    return std::unexpected(out.error());
  auto err = prepare(err_, false);
  if (!err)
    return std::unexpected(err.error());
  std::array<int, 3> streams{in->child.get(), out->child.get(), err->child.get()};
  auto report = make_pipe();
  if (!report)
    return std::unexpected(report.error());

  pid_t pid = ::fork();
  if (pid < 0)
    return std::unexpected(last_error());
  if (pid == 0) {
    // The new process: async-signal-safe calls only, from here to execve.
    int writing = report->writing.get();
    // The runner's handlers would otherwise run in this copy of it until execve; SIGPIPE,
    // which the runner may ignore, starts at its default as every program expects.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction now {};
      if (::sigaction(signal, nullptr, &now) != 0)
        continue;
      if (signal == SIGPIPE || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN))
        ::sigaction(signal, &plain, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int target = 0; target < 3; ++target)
      if (streams[target] >= 0 && ::dup2(streams[target], target) < 0)
        fail_in_child(writing, errno);
    // Whatever this process inherited from the runner (listeners, connections, files another
    // thread opened without the flag) ends at exec; the steps below still use their pipes and
    // hand on what the program is meant to have.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (int fd = 3; fd < open_limit; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0)
      fail_in_child(writing, errno);
    for (auto& step : steps_)
      if (int error = step(); error != 0)
        fail_in_child(writing, error);
    int error = ENOENT;
    bool denied = false;
    for (auto& path : paths) {
      ::execve(path.c_str(), argv.data(), envp.data());
      error = errno;
      if (error == EACCES)
        denied = true;
      else if (error != ENOENT && error != ENOTDIR)
        break;
    }
    fail_in_child(writing, denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error);
  }

  report->writing.reset();
  in->child.reset();
  out->child.reset();
  err->child.reset();
  int error = 0;
  ssize_t got;
  while ((got = ::read(report->reading.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got == 0)
    return Child(pid, std::move(in->parent), std::move(out->parent), std::move(err->parent));
  // The new process failed before its program ran: collect it and report why.
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof error || error == 0)
    error = EIO;
  return std::unexpected(std::error_code(error, std::system_category()));
}

std::expected<void, std::error_code> read_all(int fd, std::string& into) {
  auto got = owner::read_whole(fd, owner::unbounded);
  if (!got)
    return std::unexpected(std::error_code(got.error().code(), std::system_category()));
  into += *got;
  return {};
}

std::expected<void, std::error_code> drained(int out, int err, std::string& out_into,
                                             std::string& err_into) {
  std::array<pollfd, 2> watched{pollfd{out, POLLIN, 0}, pollfd{err, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out_into, &err_into};
  while (watched[0].fd >= 0 || watched[1].fd >= 0) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_error());
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0)
        continue;
      char buffer[16384];
      ssize_t got = ::read(watched[i].fd, buffer, sizeof buffer);
      if (got > 0)
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      else if (got == 0)
        watched[i].fd = -1;
      else if (errno != EINTR && errno != EAGAIN)
        return std::unexpected(last_error());
    }
  }
  return {};
}

std::expected<Output, std::error_code> Command::output() {
  Command copy = *this;
  if (!in_set_)
    copy.stdin_from(Stdio::null());
  copy.stdout_to(Stdio::piped()).stderr_to(Stdio::piped());
  auto child = copy.spawn();
  if (!child)
    return std::unexpected(child.error());

  Output result{ExitStatus(0), {}, {}};
  auto read =
      drained(child->stdout_pipe().get(), child->stderr_pipe().get(), result.out, result.err);
  child->stdout_pipe().reset();
  child->stderr_pipe().reset();
  auto status = child->wait();
  if (!status)
    return std::unexpected(status.error());
  // Output cut short by a read error is no output: it fails rather than pass as complete.
  if (!read)
    return std::unexpected(read.error());
  result.status = *status;
  return result;
}

} // namespace corvane::process
