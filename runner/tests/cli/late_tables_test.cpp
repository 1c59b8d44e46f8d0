// The program's own start leaves the tables only the daemon's work uses unrelocated and
// unreadable until they are needed. Whatever touches them first, they hold relocated pointers
// by the time they are read, and they stay read-only after.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "process/command.hpp"

namespace {

struct Case {
  const char* mode;
  const char* printed; // standard output, whole
  int signal;          // 0: exits with 0
};

TEST(LateTables, HoldRelocatedPointersWhenReadAndStayReadOnly) {
  const Case cases[] = {
      // The first read faults, the fault relocates, the read finds the word.
      {"touch", "1 ---p beta r--p\n", 0},
      // Completed before the read, as every command but the relay does.
      {"eager", "1 ---p beta r--p\n", 0},
      // A fault elsewhere still ends the program as a fault, and so does a SIGSEGV sent to it.
      {"crash", "", SIGSEGV},
      {"sent", "", SIGSEGV},
      // Relocated tables cannot be written.
      {"write", "1 ---p beta r--p\n", SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto output = corvane::process::Command(LATE_TABLES_PROBE).arg(c.mode).output();
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->out, c.printed);
    if (c.signal == 0) {
      EXPECT_EQ(output->status.code(), 0) << output->err;
    } else {
      EXPECT_EQ(output->status.signal(), c.signal);
    }
  }
}

} // namespace
