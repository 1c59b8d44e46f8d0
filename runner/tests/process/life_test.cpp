#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "root.hpp"

#include "process/linux.hpp"
#include "process/process.hpp"
#include "process/unix.hpp"

namespace corvane::process {
namespace {

std::uint32_t self() {
  return static_cast<std::uint32_t>(::getpid());
}

Child sleeper() {
  auto child = Command("/bin/sleep").arg("30").spawn();
  if (!child)
    throw std::system_error(child.error(), "starting sleep");
  return std::move(*child);
}

// Waits until `pid`, a child of this process, has exited, without collecting it.
void until_exited(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(Life, NamesTheProcessOnlyWhileItRuns) {
  ASSERT_TRUE(boot());
  auto own = Life::of(self());
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->lives());
  EXPECT_EQ(own->boot, *boot());
  EXPECT_EQ(Life::of(self()), own);

  // Another start time, or another boot session, is another process under the same pid.
  for (auto changed :
       {Life{own->pid, own->began + 1, own->boot}, Life{own->pid, own->began - 1, own->boot},
        Life{own->pid, own->began, {own->boot[0] ^ 1, own->boot[1]}}}) {
    SCOPED_TRACE(json::compact(changed.to_json()));
    EXPECT_FALSE(changed.lives());
  }

  auto child = sleeper();
  auto pid = static_cast<std::uint32_t>(*child.id());
  auto life = Life::of(pid);
  ASSERT_TRUE(life);
  EXPECT_TRUE(life->lives());
  EXPECT_NE(life, own);
  ASSERT_TRUE(child.kill(SIGKILL));
  until_exited(static_cast<pid_t>(pid));
  // Exited but not collected: a zombie is not alive, and gives no Life.
  ASSERT_EQ(linux::proc_stat(pid)->state, 'Z');
  EXPECT_FALSE(life->lives());
  EXPECT_EQ(Life::of(pid), std::nullopt);
  ASSERT_TRUE(child.wait());
  EXPECT_FALSE(life->lives());
  EXPECT_EQ(Life::of(pid), std::nullopt);
}

TEST(Life, StartTimeIsBootRelative) {
  auto own = Life::of(self());
  ASSERT_TRUE(own);
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  // This process started after boot and before now.
  EXPECT_LE(own->began, static_cast<std::uint64_t>(uptime * 1e6) + 20'000);
  EXPECT_EQ(linux::ticks_to_micros(250), 2'500'000u);
}

TEST(Life, IdsOutsideTheSigned32BitRangeNeverLive) {
  for (std::uint32_t pid : {0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(Life::of(pid), std::nullopt);
    EXPECT_FALSE((Life{pid, 0, *boot()}).lives());
    EXPECT_FALSE(unix::alive(pid));
  }
}

TEST(Life, JsonForms) {
  const Life want{4, 3, {1, 2}};
  EXPECT_EQ(json::compact(want.to_json()), R"({"pid":4,"began":3,"boot":[1,2]})");
  for (const char* text : {R"({"boot":[1,2],"began":3,"pid":4,"extra":true})", "[4,3,[1,2]]",
                           R"({"pid":4,"began":3,"boot":[1,2]})"}) {
    SCOPED_TRACE(text);
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    auto life = Life::from_json(*value);
    ASSERT_TRUE(life) << life.error().message();
    EXPECT_EQ(*life, want);
  }
  struct Refused {
    const char* text;
    const char* message;
  };
  for (auto [text, message] : std::initializer_list<Refused>{
           {R"({"pid":4,"began":3})", "missing field `boot`"},
           {R"({"began":3,"boot":[1,2]})", "missing field `pid`"},
           {"[4,3]", "invalid length 2, expected struct Life"},
           {"[4,3,[1,2],5]", "invalid length 4"},
           {R"({"pid":-4,"began":3,"boot":[1,2]})", "expected u32"},
           {R"({"pid":4,"began":3,"boot":[1]})", "invalid length 1"},
           {R"("life")", "expected struct Life"},
       }) {
    SCOPED_TRACE(text);
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    auto life = Life::from_json(*value);
    ASSERT_FALSE(life);
    EXPECT_NE(life.error().message().find(message), std::string::npos) << life.error().message();
  }
  auto twice = json::parse(R"({"pid":4,"pid":5,"began":3,"boot":[1,2]})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("duplicate field"), std::string::npos);
}

TEST(Life, OrderedByPidThenBeganThenBoot) {
  std::set<Life> lives{{2, 1, {0, 0}}, {1, 5, {0, 0}}, {1, 5, {0, 1}}, {1, 2, {9, 9}}};
  std::vector<Life> want{{1, 2, {9, 9}}, {1, 5, {0, 0}}, {1, 5, {0, 1}}, {2, 1, {0, 0}}};
  EXPECT_EQ(std::vector<Life>(lives.begin(), lives.end()), want);
}

TEST(Life, ReadsTheKernelsRecords) {
  auto stat = linux::parse_stat("42 (a (b) c) S 7 42 42 0 -1 4194304 1 0 0 0 0 0 0 0 20 0 1 0 9876 "
                                "1000 10 18446744073709551615");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->comm, "a (b) c");
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->parent, 7u);
  EXPECT_EQ(stat->start_ticks, 9876u);
  EXPECT_EQ(stat->group, 42);
  EXPECT_EQ(stat->terminal, 0);
  EXPECT_EQ(stat->foreground, -1);
  auto on_terminal =
      linux::parse_stat("9 (sh) S 1 9 9 34817 9 4194304 1 0 0 0 0 0 0 0 20 0 1 0 5 1000 10 1");
  ASSERT_TRUE(on_terminal);
  EXPECT_EQ(on_terminal->terminal, 34817);
  EXPECT_EQ(on_terminal->foreground, 9);
  EXPECT_EQ(linux::parse_stat("42 (x) S 7 42"), std::nullopt);
  EXPECT_EQ(linux::parse_stat("42 x S 7"), std::nullopt);

  const BootId id{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  for (const char* text :
       {"01234567-89ab-cdef-fedc-ba9876543210\n", "0123456789ABCDEFFEDCBA9876543210",
        "{01234567-89ab-cdef-fedc-ba9876543210}",
        "urn:uuid:01234567-89ab-cdef-fedc-ba9876543210"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(linux::parse_uuid(text), id);
  }
  for (const char* text :
       {"", "01234567-89ab-cdef-fedc-ba987654321", "0123456789abcdefXedcba9876543210",
        "0123456-789ab-cdef-fedc-ba9876543210"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(linux::parse_uuid(text), std::nullopt);
  }
}

TEST(Alive, AnyProcessWithTheIdWhateverItIs) {
  EXPECT_TRUE(unix::alive(self()));
  EXPECT_FALSE(unix::alive(0));
  unsigned pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  ASSERT_GT(pid_max, 0u);
  EXPECT_FALSE(unix::alive(pid_max)); // ids stay below pid_max
}

using AliveAsRoot = corvane::testing::RootOnly<>;

TEST_F(AliveAsRoot, AnotherUsersProcessThoughTheSignalIsRefused) {
  unsigned pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  ASSERT_GT(pid_max, 0u);
  EXPECT_EQ(
      corvane::testing::as_nobody([&] { return unix::alive(1) && !unix::alive(pid_max) ? 0 : 1; }),
      0);
}

} // namespace
} // namespace corvane::process
