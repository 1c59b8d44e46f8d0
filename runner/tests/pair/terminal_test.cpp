/*
 * Drives typed() over a real pseudo-terminal, since echo and terminal settings cannot be checked
 * on a plain stream. A second thread plays the user on the main side while the test thread reads
 * the key on the replica. The tests compare the line, what was shown, and the settings before and
 * after; the last one uses a pipe to show that a non-terminal is turned away.
 */
#include "pair/key/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::pair::key::terminal {
namespace {

// A pseudo-terminal: the key is typed on the main side once the prompt shows there.
class Typing : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&main_, &replica_, nullptr, nullptr, nullptr), 0);
    name_ = ::ttyname(replica_);
  }
  void TearDown() override {
    ::close(main_);
    ::close(replica_);
  }

  // Error output is captured as well, so the text holds whatever stty said. It is compared as a
  // whole before and after a read.
  std::string settings() {
    std::string out;
    if (FILE* pipe = ::popen(("stty -a -F " + name_ + " 2>&1").c_str(), "r")) {
      char buffer[1024];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
      ::pclose(pipe);
    }
    return out;
  }

  // Types `bytes` after the prompt shows; the line read, and what the terminal showed.
  std::pair<std::expected<std::string, IoError>, std::string> typed_as(const std::string& bytes) {
    std::string shown;
    std::thread typist([&] {
      // Nothing is typed before the prompt shows, because bytes sent while echo is still on would
      // appear on the screen. Five seconds without output end the wait.
      while (shown.find("Enrollment key: ") == std::string::npos) {
        pollfd one{main_, POLLIN, 0};
        if (::poll(&one, 1, 5000) <= 0)
          return;
        char buffer[256];
        ssize_t n = ::read(main_, buffer, sizeof buffer);
        if (n <= 0)
          return;
        shown.append(buffer, static_cast<std::size_t>(n));
      }
      (void)!::write(main_, bytes.data(), bytes.size());
    });
    Standard terminal(replica_, replica_);
    auto line = typed(terminal, "Enrollment key: ", 258);
    // Both threads append to the shown text without a lock, so the typist must be done before it
    // is touched here.
    typist.join();
    // What was shown after the prompt: the line feed, and no echo of the key.
    pollfd one{main_, POLLIN, 0};
    // Reads until the terminal has been quiet for 100 ms, so a late echo would still be caught.
    while (::poll(&one, 1, 100) > 0) {
      char buffer[1024];
      ssize_t n = ::read(main_, buffer, sizeof buffer);
      if (n <= 0)
        break;
      shown.append(buffer, static_cast<std::size_t>(n));
    }
    return {std::move(line), shown};
  }

  int main_ = -1;
  int replica_ = -1;
  std::string name_;
};

TEST_F(Typing, ReadsALineWithoutEchoAndRestoresTheTerminal) {
  const std::string before = settings();
  // The \x7f erases the x before it, and the carriage return ends the line without becoming part
  // of the key.
  auto [line, shown] = typed_as("ek_abcx\x7f\r");
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "ek_abc");
  EXPECT_EQ(shown.find("ek_"), std::string::npos) << shown;
  EXPECT_EQ(settings(), before);
}

TEST_F(Typing, EndsOnInterruptOrAnOverlongLine) {
  struct Row {
    std::string bytes;
    std::string error;
  };
  // The limit of 258 counts bytes typed, not characters kept: 200 letters and 58 erases leave only
  // 142 letters but use it up.
  for (const auto& row : std::vector<Row>{
           {"ek_ab\x03", std::string(interrupted)},
           {std::string(258, 'k'), std::string(too_long)},
           // An erase uses the budget too.
           {std::string(200, 'k') + std::string(58, '\x7f'), std::string(too_long)},
       }) {
    SCOPED_TRACE(row.error);
    const std::string before = settings();
    auto [line, shown] = typed_as(row.bytes);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message(), row.error);
    EXPECT_EQ(settings(), before);
  }
  // With its line end, a key of 257 bytes just fits.
  auto [longest, shown] = typed_as(std::string(257, 'k') + "\n");
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 257u);
}

TEST(Terminal, ANonTerminalIsRefusedBeforeAnythingIsWritten) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  Standard terminal(pipe_ends[0], pipe_ends[1]);
  auto line = typed(terminal, "Enrollment key: ", 258);
  ::close(pipe_ends[1]);
  char c;
  // The write end is already closed, so an empty pipe gives end of file; left open, this read
  // would block.
  EXPECT_EQ(::read(pipe_ends[0], &c, 1), 0); // nothing was written
  ::close(pipe_ends[0]);
  ASSERT_FALSE(line);
}

} // namespace
} // namespace corvane::pair::key::terminal
