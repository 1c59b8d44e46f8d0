#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "chains.hpp"
#include "process/async.hpp"
#include "process/command.hpp"
#include "process/owned.hpp"
#include "process/process.hpp"

namespace corvane::process {
namespace {

using testing::Scratch;
using namespace std::chrono_literals;

// The processes whose parent is this one, zombies included.
std::size_t children() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    auto stat = linux::proc_stat(static_cast<std::uint32_t>(std::stoul(name)));
    count += stat && stat->parent == static_cast<std::uint32_t>(::getpid());
  }
  return count;
}

TEST(Command, StartFailuresAreErrorsNotExitCodes) {
  Scratch scratch;
  auto plain = scratch.write("not-executable", "echo hi\n", 0644);
  struct Case {
    Command command;
    std::errc want;
  };
  std::vector<Case> cases;
  auto before = children();
  cases.push_back({Command(scratch.path() / "missing"), std::errc::no_such_file_or_directory});
  cases.push_back({command("corvane-no-such-program"), std::errc::no_such_file_or_directory});
  cases.push_back({Command(plain.string()), std::errc::permission_denied});
  cases.push_back({Command("/bin/true").current_dir(scratch.path() / "gone"),
                   std::errc::no_such_file_or_directory});
  cases.push_back(
      {Command("/bin/true").before_exec([] { return EDOM; }), std::errc::argument_out_of_domain});
  for (auto& c : cases) {
    SCOPED_TRACE(c.command.program());
    auto child = c.command.spawn();
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.want) << child.error().message();
  }
  // Each failed start was collected: no child is left behind.
  EXPECT_EQ(children(), before);
}

TEST(Command, RunsWithArgumentsFolderAndStreams) {
  Scratch scratch;
  auto output =
      command("sh")
          .args({"-c", "printf '%s|' \"$@\"; pwd; echo oops >&2; exit 4", "sh", "a b", "", "c'd"})
          .current_dir(scratch.path())
          .output();
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->out, "a b||c'd|" + scratch.path().string() + "\n");
  EXPECT_EQ(output->err, "oops\n");
  EXPECT_EQ(output->status.code(), 4);
  EXPECT_FALSE(output->status.success());

  auto cat = Command("/bin/cat").stdin_from(Stdio::piped()).stdout_to(Stdio::piped()).spawn();
  ASSERT_TRUE(cat);
  ASSERT_EQ(::write(cat->stdin_pipe().get(), "piped", 5), 5);
  cat->stdin_pipe().reset();
  std::string echoed;
  ASSERT_TRUE(read_all(cat->stdout_pipe().get(), echoed));
  EXPECT_EQ(echoed, "piped");
  EXPECT_TRUE(cat->wait()->success());
}

TEST(Command, ChildIsCollectedOnlyWhenAsked) {
  auto child = Command("/bin/sleep").arg("30").spawn();
  ASSERT_TRUE(child);
  auto pid = *child->id();
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  EXPECT_EQ(status->code(), std::nullopt);
  // Collected: no id, and no signal can reach whatever process gets the id next.
  EXPECT_EQ(child->id(), std::nullopt);
  EXPECT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait()->signal(), SIGTERM);
  EXPECT_NE(pid, 0);
}

// Whether `pid` names a zombie or no process at all: its exit was, or can be, collected.
char state_of(pid_t pid) {
  // One read of the record: a process collected between two reads would fail the second.
  std::string text;
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in)
      return '-';
    try {
      text.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
      return '-'; // gone while it was read
    }
  }
  if (text.empty())
    return '-';
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Waits up to `limit` for `pid` to be gone altogether (exited and collected).
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms))
    if (state_of(pid) == '-')
      return true;
  return false;
}

TEST(Owned, AChildDroppedUncollectedIsKilledAndCollected) {
  boost::asio::io_context io;
  auto made = async_command("/bin/sleep");
  made.command().arg("30");
  auto child = made.spawn(io.get_executor());
  ASSERT_TRUE(child) << child.error().message();
  const pid_t pid = *child->id();
  {
    Owned owned(std::move(*child));
    Owned moved = std::move(owned); // the moved-from owner holds no process to kill
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_TRUE(gone_within(pid, 5s)) << "state " << state_of(pid);
}

// Descriptors a careless library leaves open across exec: no close-on-exec flag on any.
struct Leaky {
  Fd listener, connected, peer, file, handed;
  Leaky(const std::filesystem::path& folder) {
    listener = Fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::string path = (folder / "listening").string();
    std::memcpy(at.sun_path, path.c_str(), path.size());
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    connected = Fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(connected.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    peer = Fd(::accept(listener.get(), nullptr, nullptr));
    file = Fd(::open((folder / "open-file").c_str(), O_RDWR | O_CREAT, 0600));
    handed = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (const Fd* fd : {&listener, &connected, &peer, &file, &handed})
      EXPECT_GE(fd->get(), 3);
  }
};

// The descriptor numbers the shell holds, as it lists them.
constexpr const char* list_descriptors =
    "n=0; while [ $n -lt 1024 ]; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; n=$((n+1)); done";

TEST(Command, StartedCommandHoldsOnlyItsStreamsAndWhatItWasHanded) {
  Scratch scratch;
  Leaky leaky(scratch.path());
  const int handed = leaky.handed.get();
  auto listed = Command("/bin/sh")
                    .args({"-c", list_descriptors})
                    .before_exec([handed] {
                      // Handing on: the flag comes off just for this one.
                      return ::fcntl(handed, F_SETFD, 0) == 0 ? 0 : errno;
                    })
                    .output();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->out, "0 1 2 " + std::to_string(handed) + " ");

  // The runner's own descriptors are untouched by the start.
  for (const Fd* fd : {&leaky.listener, &leaky.connected, &leaky.file})
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD), 0);

  // The same for a start on the asynchronous runtime.
  boost::asio::io_context io;
  std::optional<int> code;
  std::string out;
  auto made = async_command("/bin/sh");
  made.command().args({"-c", list_descriptors}).stdout_to(Stdio::descriptor(leaky.file.get()));
  auto child = made.spawn(io.get_executor());
  ASSERT_TRUE(child) << child.error().message();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto status = co_await child->wait();
        if (status)
          code = status->code();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(code, 0);
  std::ifstream in(scratch.path() / "open-file");
  std::getline(in, out);
  EXPECT_EQ(out, "0 1 2 ");
}

TEST(Command, DroppedChildLivesOnAndIsCollectedWhenItEnds) {
  auto before = children();
  pid_t pid = 0;
  {
    auto child = Command("/bin/sleep").arg("0.3").spawn();
    ASSERT_TRUE(child);
    pid = *child->id();
    Child moved = std::move(*child); // a moved-from handle lets nothing go
    EXPECT_EQ(child->id(), std::nullopt);
  }
  // Not killed: still running after its handle is gone.
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(state_of(pid), 'Z');
  EXPECT_NE(state_of(pid), '-');
  // Not left a zombie once it ends.
  EXPECT_TRUE(gone_within(pid, 5s)) << "state " << state_of(pid);

  // A cancelled asynchronous wait, then the handle dropped.
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  pid_t async_pid = 0;
  std::optional<std::error_code> cancelled;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto made = async_command("/bin/sleep");
        made.command().arg("0.2");
        auto started = made.spawn(io.get_executor());
        if (!started)
          co_return;
        async_pid = *started->id();
        boost::asio::steady_timer timer(io, 20ms);
        auto first = co_await (started->wait() ||
                               timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        if (first.index() == 0 && !std::get<0>(first))
          cancelled = std::get<0>(first).error();
        if (first.index() == 1)
          cancelled = std::error_code();
      },
      boost::asio::detached);
  io.run();
  ASSERT_NE(async_pid, 0);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(gone_within(async_pid, 5s)) << "state " << state_of(async_pid);
  EXPECT_EQ(children(), before);
}

std::size_t threads() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// However many children are dropped, one thread collects them all, each once it ends, none
// killed; and it serves drops that come after it went idle.
TEST(Command, DroppedChildrenShareOneCollector) {
  auto before = children();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto threads_before = threads();
    std::vector<pid_t> dropped;
    for (int i = 0; i < 100; ++i) {
      auto child = Command("/bin/sleep").arg("3").spawn();
      ASSERT_TRUE(child);
      dropped.push_back(*child->id());
    }
    EXPECT_LE(threads(), threads_before + 1) << "one collector, not a thread per child";
    for (pid_t pid : dropped) {
      EXPECT_NE(state_of(pid), 'Z') << "still running after its handle is gone";
      EXPECT_NE(state_of(pid), '-');
    }
    for (pid_t pid : dropped)
      EXPECT_TRUE(gone_within(pid, 15s)) << "state " << state_of(pid);
    EXPECT_EQ(children(), before);
  }
}

TEST(Command, AFailingExitWaitEndsWithItsError) {
  // The exit watch fails at once (its descriptor is closed); the wait must end, not spin.
  boost::asio::io_context io;
  auto started = Command("/bin/sleep").arg("5").spawn();
  ASSERT_TRUE(started);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[1]);
  AsyncChild::Stream broken(io, ends[0]);
  broken.close();
  AsyncChild child(std::move(*started), std::move(broken), std::nullopt, std::nullopt,
                   std::nullopt);
  std::optional<std::expected<ExitStatus, std::error_code>> waited;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { waited = co_await child.wait(); },
      boost::asio::detached);
  io.run_for(2s);
  ASSERT_TRUE(waited) << "the wait did not end";
  EXPECT_FALSE(*waited);
  EXPECT_TRUE(child.kill(SIGKILL));
}

TEST(Command, OutputCutShortByAReadErrorFails) {
  // A folder reads as an error at once, where a pipe would have given output.
  Scratch scratch;
  Fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  Fd reading(pipe_ends[0]), writing(pipe_ends[1]);
  ASSERT_EQ(::write(writing.get(), "partial", 7), 7);
  writing.reset();
  std::string out, err;
  auto read = drained(reading.get(), folder.get(), out, err);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::errc::is_a_directory);

  std::string whole_out, whole_err;
  int again[2];
  ASSERT_EQ(::pipe2(again, O_CLOEXEC), 0);
  Fd a(again[0]), b(again[1]);
  ASSERT_EQ(::write(b.get(), "all", 3), 3);
  b.reset();
  int none[2];
  ASSERT_EQ(::pipe2(none, O_CLOEXEC), 0);
  Fd c(none[0]), d(none[1]);
  d.reset();
  ASSERT_TRUE(drained(a.get(), c.get(), whole_out, whole_err));
  EXPECT_EQ(whole_out, "all");
  EXPECT_EQ(whole_err, "");
}

} // namespace
} // namespace corvane::process
