// The keep-alive ticker on its own: what a waiting connection hears and when, a caller that
// left, and a connection outliving its ticker.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "local/alive.hpp"
#include "local/protocol.hpp"
#include "local_fixture.hpp"

namespace corvane::local {
namespace {

using namespace testing;

struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
  // What the far end holds now, without waiting.
  std::string heard() const {
    std::string out;
    char buffer[1024];
    for (ssize_t n; (n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  int fds[2] = {-1, -1};
};

std::size_t lines_in(std::string_view heard) {
  std::size_t n = 0;
  while (heard.starts_with(protocol::alive_line)) {
    heard.remove_prefix(protocol::alive_line.size());
    ++n;
  }
  return heard.empty() ? n : 0;
}

TEST(KeepAlive, AWaitingConnectionHearsTheLineFromItsSecondTickOn) {
  Runtime runtime;
  alive::Ticker ticker(runtime.context().get_executor(), 100ms);
  Pair waiting, quick;
  {
    alive::Kept briefly(ticker, quick.fds[0]);
    // Gone before a second tick can pass.
    EXPECT_TRUE(briefly.ended().empty());
  }
  alive::Kept kept(ticker, waiting.fds[0]);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(waiting.heard(), "");
  std::this_thread::sleep_for(1s);
  const std::string heard = waiting.heard();
  // About nine lines in a second past the first tick; a loaded machine may tick late.
  EXPECT_GE(lines_in(heard), 3U) << heard;
  EXPECT_LE(lines_in(heard), 11U) << heard;
  EXPECT_TRUE(kept.ended().empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waiting.heard(), "");
  EXPECT_EQ(quick.heard(), "");
}

TEST(KeepAlive, ACallerThatLeftIsWrittenNoMore) {
  Runtime runtime;
  alive::Ticker ticker(runtime.context().get_executor(), 50ms);
  Pair left, stays;
  alive::Kept gone(ticker, left.fds[0]);
  alive::Kept kept(ticker, stays.fds[0]);
  ::close(std::exchange(left.fds[1], -1));
  // A write to the closed peer fails without a signal that ends the process.
  std::this_thread::sleep_for(400ms);
  EXPECT_GE(lines_in(stays.heard()), 2U);
  EXPECT_TRUE(gone.ended().empty());
}

TEST(KeepAlive, AConnectionMayOutliveItsTicker) {
  Runtime runtime;
  Pair waiting;
  std::optional<alive::Kept> kept;
  {
    alive::Ticker ticker(runtime.context().get_executor(), 50ms);
    kept.emplace(ticker, waiting.fds[0]);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(waiting.heard(), "");
  EXPECT_TRUE(kept->ended().empty());
  kept.reset();
}

} // namespace
} // namespace corvane::local
