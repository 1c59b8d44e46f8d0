// The memory block in a user's instruction file: placed, replaced and lifted byte for byte,
// left alone when it is not the block recorded, and the record kept true when a write fails or
// the user writes the file meanwhile.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "memory/index.hpp"
#include "memory/sync.hpp"
#include "scratch.hpp"

namespace corvane::memory::sync {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string block(std::string_view text) {
  return block_of(index::context_of({{"m", std::string(text)}}));
}

// A record kept beside the file, stored at every moment the placing asks.
struct Fixture {
  testing::Scratch scratch;
  fs::path file = scratch / "CLAUDE.md";
  fs::path record = scratch / "memory-synced.json";
  Synced synced;
  int stores = 0;
  Synced::Store store = [this](const Synced& s) -> std::expected<void, owner::IoError> {
    ++stores;
    if (auto kept = s.store(record); !kept)
      return std::unexpected(owner::IoError::invalid_data(kept.error().message()));
    return {};
  };

  Kept place(std::string_view text) {
    auto kept = synced.place(file, block(text), store);
    EXPECT_TRUE(kept) << kept.error().message();
    return kept.value_or(Kept::Untouched);
  }
  Kept lift() {
    auto kept = synced.lift(file, store);
    EXPECT_TRUE(kept) << kept.error().message();
    return kept.value_or(Kept::Untouched);
  }
};

TEST(Block, IsTheMarkersAroundTheContext) {
  EXPECT_EQ(start_marker.size(), 90u);
  EXPECT_EQ(end_marker.size(), 27u);
  EXPECT_EQ(block("likes tabs"),
            "<!-- corvane:memory:start \xC2\xB7 Corvane keeps this block in step with your account "
            "memory -->\nWhat Corvane remembers about the user:\n- likes tabs\n"
            "<!-- corvane:memory:end -->\n");
}

TEST(Synced, PlacesAndLiftsByteForByte) {
  const std::string b = block("likes tabs");
  struct Row {
    std::string name;
    std::optional<std::string> before; // none: no file
    std::string placed;                // the file after placing
  };
  const std::vector<Row> rows = {
      {"no file", std::nullopt, b},
      {"no final line break", "abc", "abc\n\n" + b},
      {"one line break", "abc\n", "abc\n\n" + b},
      {"CRLF", "abc\r\n", "abc\r\n\n" + b},
      {"an empty file", "", b},
      {"non-ASCII", "été ☃ \xF0\x9F\x98\x80", "été ☃ \xF0\x9F\x98\x80\n\n" + b},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    if (row.before)
      write(f.file, *row.before);
    EXPECT_EQ(f.place("likes tabs"), Kept::Written);
    EXPECT_EQ(read(f.file), row.placed);
    ASSERT_TRUE(f.synced.files.contains(f.file));
    EXPECT_EQ(f.synced.files.at(f.file).created, !row.before);
    EXPECT_FALSE(f.synced.files.at(f.file).was);
    EXPECT_EQ(f.place("likes tabs"), Kept::Unchanged);
    EXPECT_EQ(f.lift(), Kept::Lifted);
    EXPECT_FALSE(f.synced.files.contains(f.file));
    if (row.before) {
      EXPECT_EQ(read(f.file), *row.before);
    } else {
      EXPECT_FALSE(fs::exists(f.file));
    }
    EXPECT_EQ(f.lift(), Kept::Untouched);
  }
}

TEST(Synced, ReplacesAKnownBlockWhereverItStands) {
  Fixture f;
  write(f.file, "mine\n");
  ASSERT_EQ(f.place("old"), Kept::Written);
  write(f.file, read(f.file) + "added after\n");
  ASSERT_EQ(f.place("new"), Kept::Written);
  EXPECT_EQ(read(f.file), "mine\nadded after\n\n" + block("new"));
  ASSERT_EQ(f.lift(), Kept::Lifted);
  EXPECT_EQ(read(f.file), "mine\nadded after\n");
}

TEST(Synced, LeavesAloneWhatIsNotItsBlock) {
  struct Row {
    std::string name;
    std::function<void(Fixture&)> change; // after a first placement into "mine"
    Kept place;
    Kept lift;
    std::function<std::string(const std::string&)> kept; // the file after both, from before
  };
  const auto same = [](const std::string& text) { return text; };
  const std::vector<Row> rows = {
      {"an edited line inside the block",
       [](Fixture& f) {
         auto text = read(f.file);
         text.replace(text.find("likes tabs"), 10, "likes TABS");
         write(f.file, text);
       },
       Kept::LeftAlone, Kept::LeftAlone, same},
      {"the block twice", [](Fixture& f) { write(f.file, read(f.file) + read(f.file)); },
       Kept::LeftAlone, Kept::LeftAlone, same},
      {"markers without an entry", [](Fixture& f) { f.synced.files.clear(); }, Kept::LeftAlone,
       Kept::Untouched, same},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    write(f.file, "mine");
    ASSERT_EQ(f.place("likes tabs"), Kept::Written);
    row.change(f);
    const auto before = read(f.file);
    EXPECT_EQ(f.place("likes tabs"), row.place);
    EXPECT_EQ(f.lift(), row.lift);
    EXPECT_EQ(read(f.file), row.kept(before));
  }
}

TEST(Synced, ADeletedBlockGetsAFreshOneAndLiftingLeavesItsEntry) {
  Fixture f;
  write(f.file, "mine");
  ASSERT_EQ(f.place("likes tabs"), Kept::Written);
  write(f.file, "mine");
  EXPECT_EQ(f.lift(), Kept::LeftAlone);
  EXPECT_TRUE(f.synced.files.contains(f.file));
  EXPECT_EQ(f.place("likes tabs"), Kept::Written);
  EXPECT_EQ(read(f.file), "mine\n\n" + block("likes tabs"));
}

TEST(Synced, KeepsUserTextInAFileItCreated) {
  Fixture f;
  ASSERT_EQ(f.place("likes tabs"), Kept::Written);
  write(f.file, "my own\n" + read(f.file));
  EXPECT_EQ(f.lift(), Kept::Lifted);
  EXPECT_EQ(read(f.file), "my own\n");
}

TEST(Synced, LeavesAnEmptiedFileItDidNotCreate) {
  Fixture f;
  write(f.file, "mine");
  ASSERT_EQ(f.place("likes tabs"), Kept::Written);
  const auto text = read(f.file);
  write(f.file, text.substr(text.find("<!--") - 2));
  EXPECT_EQ(f.lift(), Kept::Lifted);
  ASSERT_TRUE(fs::exists(f.file));
  EXPECT_EQ(read(f.file), "");
}

TEST(Synced, LeavesAloneWhatItCannotReadAsPlainText) {
  struct Row {
    std::string name;
    std::function<void(Fixture&)> make;
  };
  const std::vector<Row> rows = {
      {"a link",
       [](Fixture& f) {
         write(f.scratch / "other.md", "other");
         fs::create_symlink(f.scratch / "other.md", f.file);
       }},
      {"a folder", [](Fixture& f) { fs::create_directory(f.file); }},
      {"a pipe", [](Fixture& f) { ASSERT_EQ(::mkfifo(f.file.c_str(), 0600), 0); }},
      {"not UTF-8", [](Fixture& f) { write(f.file, "a\xFF"); }},
      {"over 1 MiB", [](Fixture& f) { write(f.file, std::string(read_limit + 1, 'a')); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.make(f);
    EXPECT_EQ(f.place("likes tabs"), Kept::LeftAlone);
    EXPECT_TRUE(f.synced.files.empty());
    if (fs::is_symlink(f.file)) {
      EXPECT_EQ(read(f.scratch / "other.md"), "other");
    }
  }
  Fixture f;
  write(f.file, std::string(read_limit, 'a'));
  EXPECT_EQ(f.place("likes tabs"), Kept::Written);
}

// A placed block's file that can no longer be read as plain text may still hold the block:
// lifting it fails and keeps its entry, so that nothing forgets the block while it stays.
TEST(Synced, LiftingAFileItCannotReadFailsAndKeepsItsEntry) {
  struct Row {
    std::string name;
    std::function<void(Fixture&)> make;
  };
  const std::vector<Row> rows = {
      {"moved behind a link",
       [](Fixture& f) {
         fs::rename(f.file, f.scratch / "moved.md");
         fs::create_symlink(f.scratch / "moved.md", f.file);
       }},
      {"not UTF-8 any more", [](Fixture& f) { write(f.file, read(f.file) + "\xFF"); }},
      {"over 1 MiB",
       [](Fixture& f) { write(f.file, read(f.file) + std::string(read_limit, 'a')); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    write(f.file, "mine");
    ASSERT_EQ(f.place("likes tabs"), Kept::Written);
    row.make(f);
    const auto lifted = f.synced.lift(f.file, f.store);
    EXPECT_FALSE(lifted.has_value());
    EXPECT_TRUE(f.synced.files.contains(f.file));
  }
}

TEST(Synced, GivesNoNewFileABlockWhile500AreRecorded) {
  Fixture f;
  for (std::size_t i = 0; i < file_limit; ++i)
    f.synced.files.emplace(f.scratch / fmt::format("d{}/CLAUDE.md", i), Placed{"x", false, {}});
  write(f.file, "mine");
  EXPECT_EQ(f.place("likes tabs"), Kept::LeftAlone);
  EXPECT_EQ(read(f.file), "mine");
  f.synced.files.erase(f.synced.files.begin());
  EXPECT_EQ(f.place("likes tabs"), Kept::Written);
  EXPECT_EQ(f.place("now more"), Kept::Written);
}

TEST(Synced, KeysComparePathsByComponents) {
  Fixture f;
  write(f.file, "mine");
  ASSERT_EQ(f.place("likes tabs"), Kept::Written);
  auto doubled = Path(f.scratch.path().native() + "//CLAUDE.md");
  auto kept = f.synced.lift(doubled, f.store);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, Kept::Lifted);
  EXPECT_EQ(read(f.file), "mine");
}

TEST(Synced, RecordStoresAndLoadsInPathOrder) {
  Synced synced;
  synced.files.emplace("/a/b", Placed{"\n\nx", true, {}});
  synced.files.emplace("/a-b", Placed{"y", false, std::string()});
  testing::Scratch scratch;
  ASSERT_TRUE(synced.store(scratch / "memory-synced.json"));
  EXPECT_EQ(
      read(scratch / "memory-synced.json"),
      R"({"files":{"/a/b":{"text":"\n\nx","created":true},"/a-b":{"text":"y","created":false,"was":""}}})");
  EXPECT_EQ(Synced::load(scratch / "memory-synced.json"), synced);
  write(scratch / "bad.json", R"({"files":{"/a":{"text":"x"}}})");
  EXPECT_TRUE(Synced::load(scratch / "bad.json").files.empty());
  write(scratch / "unknown.json",
        R"({"files":{"/a":{"text":"x","created":true,"later":1}},"v":2})");
  EXPECT_EQ(Synced::load(scratch / "unknown.json").files.size(), 1u);
}

// A write that fails after the record was stored: the entry is what it was before, in memory
// and stored. The file-size limit stops the write for root as well; a read-only folder only
// for other users.
TEST(Synced, AFailedWriteRestoresThePriorEntry) {
  struct Refusal {
    std::string name;
    std::function<void(const fs::path& folder)> on;
    std::function<void(const fs::path& folder)> off;
  };
  struct rlimit was_limit {};
  ::getrlimit(RLIMIT_FSIZE, &was_limit);
  std::vector<Refusal> refusals = {
      {"a file-size limit",
       [](const fs::path&) {
         ::signal(SIGXFSZ, SIG_IGN);
         const struct rlimit small = {4096, RLIM_INFINITY};
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       [was_limit](const fs::path&) {
         ::setrlimit(RLIMIT_FSIZE, &was_limit);
         ::signal(SIGXFSZ, SIG_DFL);
       }},
  };
  if (::geteuid() != 0)
    refusals.push_back({"a read-only folder",
                        [](const fs::path& folder) { ::chmod(folder.c_str(), 0500); },
                        [](const fs::path& folder) { ::chmod(folder.c_str(), 0700); }});
  for (const auto& refusal : refusals) {
    for (bool had_entry : {false, true}) {
      SCOPED_TRACE(refusal.name + (had_entry ? ", with an entry" : ", without one"));
      Fixture f;
      const auto folder = f.scratch / "ro";
      fs::create_directory(folder);
      f.file = folder / "CLAUDE.md";
      // Larger than the size limit once the block is added; the record stays below it.
      const std::string mine(4000, 'm');
      write(f.file, mine);
      if (had_entry) {
        ASSERT_EQ(f.place("old"), Kept::Written);
      }
      const auto prior = f.synced;
      const auto before = read(f.file);
      refusal.on(folder);
      auto kept = f.synced.place(f.file, block("new memory"), f.store);
      refusal.off(folder);
      EXPECT_FALSE(kept);
      EXPECT_EQ(f.synced, prior);
      EXPECT_EQ(Synced::load(f.record), prior);
      EXPECT_EQ(read(f.file), before);
      if (had_entry) {
        EXPECT_EQ(f.lift(), Kept::Lifted);
        EXPECT_EQ(read(f.file), mine);
      }
    }
  }
}

// A store that fails before the write: nothing changes, in memory or in the file.
TEST(Synced, AFailedStoreWritesNothing) {
  Fixture f;
  write(f.file, "mine");
  f.store = [](const Synced&) -> std::expected<void, owner::IoError> {
    return std::unexpected(owner::IoError::invalid_data("cannot store"));
  };
  EXPECT_FALSE(f.synced.place(f.file, block("x"), f.store));
  EXPECT_TRUE(f.synced.files.empty());
  EXPECT_EQ(read(f.file), "mine");
}

// The user saves between the read and the rename: their save survives, and the block goes in
// on the next try.
TEST(Synced, AWriteBetweenReadAndRenameSurvives) {
  Fixture f;
  write(f.file, "mine");
  int left = 1;
  const auto plain = f.store;
  f.store = [&](const Synced& s) {
    if (left > 0 && s.files.contains(f.file) && s.files.at(f.file).was) {
      --left;
      write(f.file, "mine, saved again");
    }
    return plain(s);
  };
  EXPECT_EQ(f.place("likes tabs"), Kept::Written);
  EXPECT_EQ(read(f.file), "mine, saved again\n\n" + block("likes tabs"));

  // A file that keeps changing fails after three tries, and the record stays as it was.
  const auto prior = f.synced;
  f.store = [&](const Synced& s) {
    if (s.files.contains(f.file) && s.files.at(f.file).was)
      write(f.file, read(f.file) + "x");
    return plain(s);
  };
  auto kept = f.synced.place(f.file, block("other"), f.store);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "the file changed while Corvane wrote to it");
  EXPECT_EQ(f.synced, prior);
  EXPECT_EQ(Synced::load(f.record), prior);
  EXPECT_EQ(read(f.file).find("other"), std::string::npos);
}

// While "was" stands the file may hold either text: both are taken for the block.
TEST(Synced, AcceptsEitherTextWhileWasStands) {
  Fixture f;
  write(f.file, "mine");
  ASSERT_EQ(f.place("old"), Kept::Written);
  const auto old_text = f.synced.files.at(f.file).text;
  // As a kill leaves it after storing the new entry and before the rename.
  f.synced.files.at(f.file) = Placed{"\n\n" + block("new"), false, old_text};
  EXPECT_EQ(f.place("new"), Kept::Written);
  EXPECT_EQ(read(f.file), "mine\n\n" + block("new"));
  EXPECT_FALSE(f.synced.files.at(f.file).was);

  // As a kill leaves a lift after the rename: the block is out, the record still names it.
  f.synced.files.at(f.file).was = std::string();
  write(f.file, "mine");
  EXPECT_EQ(f.lift(), Kept::Lifted);
  EXPECT_FALSE(f.synced.files.contains(f.file));
  EXPECT_EQ(read(f.file), "mine");
}

TEST(Synced, CreatesWithTheUmaskAndKeepsAFilesMode) {
  Fixture f;
  const mode_t mask = ::umask(027);
  EXPECT_EQ(f.place("x"), Kept::Written);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::chmod(f.file.c_str(), 0604);
  EXPECT_EQ(f.place("y"), Kept::Written);
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  // No temporary file stays beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(f.scratch.path()))
    ++entries;
  EXPECT_EQ(entries, 2u);
}

} // namespace
} // namespace corvane::memory::sync
