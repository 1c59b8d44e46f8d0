// A churn of placings and liftings killed at seeded moments: after each kill the record still
// loads, every file less the block its record names is the user's text byte for byte, a
// created file is whole or absent, and a place and then a lift succeed. CI runs 20 moments;
// CORVANE_KILL_MOMENTS=200 runs the full count by hand.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "memory/memory.hpp"
#include "scratch.hpp"

namespace corvane::memory {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the test asks fs::exists first where
// absent and empty must be told apart. Binary mode keeps the CRLF bytes as they are.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller goes on.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct UserFile {
  std::string name;
  std::optional<std::string> text; // none: the runner creates the file
};

// Each name is also the folder the file stands in. The texts cover a missing final line break,
// CRLF, multi-byte characters and no file at all.
const std::vector<UserFile> user_files = {
    {"plain", "abc"},
    {"crlf", "first\r\nsecond\r\n"},
    {"accents", "été ☃ \xF0\x9F\x98\x80\n"},
    {"none", std::nullopt},
};

std::size_t moments() {
  if (const char* given = std::getenv("CORVANE_KILL_MOMENTS"))
    return std::strtoul(given, nullptr, 10);
  return 20;
}

// The address is no usable one, so the Recall works without a cloud client. It keeps using writes,
// which must outlive it.
std::unique_ptr<Recall> recall_in(const home::Home& home, package::Writes& writes) {
  auto credentials =
      std::make_shared<cloud::machine::Credentials>(home::Credential{"mch_x", "c", "not a cloud"});
  return std::make_unique<Recall>(home, credentials, writes, Redacting{});
}

// Places and lifts changing memories in every file until killed.
[[noreturn]] void churn(const home::Home& home, const fs::path& root) {
  package::Writes writes;
  auto recall = recall_in(home, writes);
  // Rounds go place, place, lift: i = 0 and 1 place, i = 2 lifts. The text differs in each placing
  // round, in number and in length (i = 3 gives "fact 3 xxx"), so a placing has something to
  // rewrite.
  for (std::size_t i = 0;; ++i) {
    for (const auto& user : user_files) {
      const auto file = root / user.name / "CLAUDE.md";
      if (i % 3 == 2)
        (void)recall->lift(file);
      else
        (void)recall->place(file, {{"m", fmt::format("fact {} {}", i, std::string(i % 7, 'x'))}});
    }
  }
}

// The file less the block its entry names: the text of the entry, or "was" while it stands.
std::string without_block(const std::string& text, const std::optional<sync::Placed>& entry) {
  if (!entry)
    return text;
  // The new text is tried before the old one. A kill after the record was stored but before the
  // rename leaves the file with the old block, which only "was" matches. An empty candidate is
  // skipped because find would match it at 0.
  for (const auto* candidate : {&entry->text, entry->was ? &*entry->was : nullptr}) {
    if (!candidate || candidate->empty())
      continue;
    const auto at = text.find(*candidate);
    if (at != std::string::npos &&
        text.find(*candidate, at + candidate->size()) == std::string::npos)
      return text.substr(0, at) + text.substr(at + candidate->size());
  }
  // An empty "was" stands for a file that held no block, so finding neither text is right then:
  // the kill came before a first block went in, or after a lift took it out.
  EXPECT_TRUE(entry->was && entry->was->empty()) << "the file holds neither text its entry names:\n"
                                                 << text;
  return text;
}

TEST(KilledChurn, LeavesEveryFileAndTheRecordWhole) {
  const std::size_t count = moments();
  for (std::size_t moment = 0; moment < count; ++moment) {
    SCOPED_TRACE(fmt::format("moment {}", moment));
    testing::Scratch scratch;
    fs::create_directory(scratch / "rh");
    fs::permissions(scratch / "rh", fs::perms::owner_all);
    const auto home = home::Home::resolve(scratch / "rh");
    ASSERT_TRUE(home);
    for (const auto& user : user_files) {
      fs::create_directories(scratch / user.name);
      if (user.text)
        write(scratch / user.name / "CLAUDE.md", *user.text);
    }

    // The seed is the moment's number, so a moment draws the same delay, 0.2 to 40 ms, on each run
    // with the same standard library. Where the kill lands still depends on scheduling.
    std::mt19937 seeded(static_cast<std::uint32_t>(moment));
    const auto delay =
        std::chrono::microseconds(std::uniform_int_distribution<int>(200, 40'000)(seeded));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // churn does not return, so the child never runs on into the checks below or the destructors
    // of this scope.
    if (child == 0)
      churn(*home, scratch.path());
    std::this_thread::sleep_for(delay);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // kill also succeeds on a child that has exited but was not yet waited for; this rules out a
    // churn that ended by itself.
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto record = scratch / "rh/memory-synced.json";
    // Parsed here on its own because Synced::load turns an unreadable record into an empty one,
    // which would hide a torn write. No record at all is fine: the kill may come before the first
    // store.
    if (fs::exists(record)) {
      ASSERT_TRUE(json::parse(read(record))) << read(record);
    }
    const auto synced = sync::Synced::load(record);
    for (const auto& user : user_files) {
      SCOPED_TRACE(user.name);
      const auto file = scratch / user.name / "CLAUDE.md";
      const auto found = synced.files.find(file);
      const std::optional<sync::Placed> entry =
          found == synced.files.end() ? std::nullopt : std::optional(found->second);
      if (!fs::exists(file)) {
        EXPECT_FALSE(user.text);
        continue;
      }
      // For the file the runner creates the rest must be empty, so a half-written block fails
      // here.
      EXPECT_EQ(without_block(read(file), entry), user.text.value_or(""));
    }

    package::Writes writes;
    auto recall = recall_in(*home, writes);
    for (const auto& user : user_files) {
      SCOPED_TRACE(user.name);
      const auto file = scratch / user.name / "CLAUDE.md";
      auto placed = recall->place(file, {{"m", "after the kill"}});
      ASSERT_TRUE(placed) << placed.error().message();
      // LeftAlone would mean that the block in the file is no longer recognised from the record
      // the kill left.
      EXPECT_TRUE(*placed == Kept::Written || *placed == Kept::Unchanged);
      auto lifted = recall->lift(file);
      ASSERT_TRUE(lifted) << lifted.error().message();
      EXPECT_EQ(*lifted, Kept::Lifted);
      if (user.text) {
        EXPECT_EQ(read(file), *user.text);
      } else {
        // The file may date from before the kill, so the lift can remove it only if the record
        // still says the runner created it.
        EXPECT_FALSE(fs::exists(file));
      }
    }
  }
}

} // namespace
} // namespace corvane::memory
