// Bytes through a descriptor: every byte written though the pipe takes them a part at a time and
// signals cut the calls short, a bounded read stops one byte past its bound, and a file written
// whole leaves the old one whole when the writing fails.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "owner/owner.hpp"
#include "owner/unix.hpp"
#include "scratch.hpp"

namespace corvane::owner {
namespace {

namespace fs = std::filesystem;

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Pipe {
  Fd reading, writing;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    reading.reset(ends[0]);
    writing.reset(ends[1]);
    // The smallest pipe the system makes, so a large write goes a part at a time.
    (void)::fcntl(writing.get(), F_SETPIPE_SZ, 4096);
  }
};

std::atomic<int> rung{0};
void ring(int) {
  rung.fetch_add(1);
}

// Rings a thread with a signal that does not restart the call it cuts short, until stopped.
class Ringer {
public:
  explicit Ringer(pthread_t target) {
    struct sigaction action {};
    action.sa_handler = ring;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked read or write returns early
    ::sigaction(SIGUSR1, &action, &old_);
    thread_ = std::thread([this, target] {
      while (!stop_.load()) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~Ringer() {
    stop_.store(true);
    thread_.join();
    ::sigaction(SIGUSR1, &old_, nullptr);
  }

private:
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WriteAll, EveryByteArrivesThroughShortAndInterruptedWrites) {
  const std::string sent = pattern(2 * 1024 * 1024);
  Pipe pipe;
  rung = 0;
  std::expected<void, IoError> wrote;
  std::thread writer([&] {
    wrote = write_all(pipe.writing.get(), sent);
    pipe.writing.reset();
  });
  std::string got;
  {
    Ringer ringer(writer.native_handle());
    char buffer[1000];
    for (;;) {
      ssize_t n = ::read(pipe.reading.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
  }
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_GT(rung.load(), 0) << "the writer was never interrupted";
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes arrived out of order or altered";
}

TEST(ReadWhole, GathersAPipesPiecesThroughInterruptedReads) {
  const std::string sent = pattern(300'000);
  Pipe pipe;
  rung = 0;
  std::expected<std::string, IoError> got;
  std::thread reader([&] { got = read_whole(pipe.reading.get(), unbounded); });
  {
    Ringer ringer(reader.native_handle());
    for (std::size_t at = 0; at < sent.size(); at += 777) {
      ASSERT_TRUE(write_all(pipe.writing.get(), std::string_view(sent).substr(at, 777)));
      if (at % (777 * 64) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pipe.writing.reset();
    reader.join();
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_GT(rung.load(), 0);
  EXPECT_TRUE(*got == sent);
}

TEST(ReadWhole, StopsOneBytePastItsBound) {
  testing::Scratch scratch;
  constexpr std::size_t bound = 10'000;
  struct Case {
    std::size_t size;
    std::size_t expected; // the size a stat gave
    std::size_t read;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 0, 1},
      {bound - 1, 0, bound - 1},
      {bound, 0, bound},
      {bound + 1, 0, bound + 1},
      {bound * 30, 0, bound + 1},
      {bound * 30, bound * 30, bound + 1},
      {bound, 5, bound}, // a file grown past what the stat said
      {5, bound, 5},     // or shrunk below it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, {} expected", c.size, c.expected));
    const std::string text = pattern(c.size);
    write_file(scratch / "file", text);
    Fd fd(::open((scratch / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto got = read_whole(fd.get(), bound, c.expected);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), c.read);
    EXPECT_TRUE(*got == text.substr(0, c.read));
  }
  // No bound: a large file whole.
  const std::string large = pattern(3 * 1024 * 1024 + 17);
  write_file(scratch / "large", large);
  Fd fd(::open((scratch / "large").c_str(), O_RDONLY | O_CLOEXEC));
  auto got = read_whole(fd.get(), unbounded);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == large);
}

TEST(Transfers, AFailedCallGivesItsErrorAndAnEndGivesTheCount) {
  testing::Scratch scratch;
  write_file(scratch / "short", "four");
  Fd readable(::open((scratch / "short").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readable);

  auto written = write_all(readable.get(), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), EBADF);
  EXPECT_FALSE(write_all_at(readable.get(), "x", 3));

  char buffer[16];
  auto got = read_into(readable.get(), buffer, sizeof buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "four");
  auto at = read_into_at(readable.get(), buffer, 2, 1);
  ASSERT_TRUE(at);
  EXPECT_EQ(std::string(buffer, *at), "ou");

  Fd writable(::open((scratch / "short").c_str(), O_WRONLY | O_CLOEXEC));
  auto unread = read_whole(writable.get(), unbounded);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().code(), EBADF);
  ASSERT_TRUE(write_all_at(writable.get(), "OU", 1));
  EXPECT_EQ(read_file(scratch / "short"), "fOUr");
}

TEST(Copied, CarriesEverythingFromOneDescriptorToAnother) {
  testing::Scratch scratch;
  const std::string text = pattern(200'003);
  write_file(scratch / "from", text);
  Fd from(::open((scratch / "from").c_str(), O_RDONLY | O_CLOEXEC));
  Fd to(::open((scratch / "to").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(copied(from.get(), to.get()));
  to.reset();
  EXPECT_TRUE(read_file(scratch / "to") == text);
  // A target that takes nothing fails the copy.
  Fd again(::open((scratch / "from").c_str(), O_RDONLY | O_CLOEXEC));
  Fd closed_to(::open((scratch / "to").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(copied(again.get(), closed_to.get()));
}

TEST(WriteWhole, AFailedWriteLeavesTheOldFileWholeAndNoTemporary) {
  testing::Scratch scratch;
  const fs::path target = scratch / "state.json";
  write_file(target, "old and whole");
  struct Case {
    const char* name;
    // Makes the temporary file the writing goes through, or fails as the caller would.
    std::function<std::expected<unix::Temporary, IoError>()> temporary;
  };
  const fs::path beside = scratch / "state.tmp";
  const Case cases[] = {
      {"the temporary file takes no bytes",
       [&]() -> std::expected<unix::Temporary, IoError> {
         auto made = unix::temporary_at(beside);
         if (!made)
           return made;
         // Its descriptor swapped for one open only for reading: every write fails.
         made->fd = Fd(::open(beside.c_str(), O_RDONLY | O_CLOEXEC));
         return made;
       }},
      {"the folder of the temporary file is gone",
       [&] { return unix::temporary_at(scratch / "gone" / "state.tmp"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto temporary = c.temporary();
    if (temporary) {
      auto wrote =
          unix::write_whole(std::move(*temporary), target, "new", 0600, unix::Placing::Replace);
      ASSERT_FALSE(wrote);
      EXPECT_EQ(wrote.error().code(), EBADF);
    }
    EXPECT_EQ(read_file(target), "old and whole");
    EXPECT_FALSE(fs::exists(beside));
  }
  // A folder standing at the name refuses the rename: it stays, the temporary goes.
  fs::create_directories(scratch / "folder" / "inside");
  auto temporary = unix::temporary_at(beside);
  ASSERT_TRUE(temporary);
  auto wrote = unix::write_whole(std::move(*temporary), scratch / "folder", "new", 0600,
                                 unix::Placing::Replace);
  EXPECT_FALSE(wrote);
  EXPECT_TRUE(fs::is_directory(scratch / "folder" / "inside"));
  EXPECT_FALSE(fs::exists(beside));
}

} // namespace
} // namespace corvane::owner
