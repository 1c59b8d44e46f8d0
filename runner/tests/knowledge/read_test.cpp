// Reading knowledge folders over generated trees: the types read, what the filter and the dot
// rule leave out, links never followed, the limits of one file, of the byte total and of the
// file count, unreadable patterns, and files swapped for pipes, huge files or outward links.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "digest/digest.hpp"
#include "knowledge/knowledge.hpp"
#include "scratch.hpp"

namespace corvane::knowledge {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders too, so a test can lay out a nested tree from relative names
// alone. A file already there is replaced, and the stream closes on return, so its bytes can be
// read as soon as the call ends.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Builds a folder whose own path names no test tree: the tests hand the place to read to `read` as
// a separate argument. With the defaults no pattern applies and six type words are listed.
Folder folder_of(std::vector<std::string> globs = {}, std::vector<std::string> ignore = {},
                 std::vector<std::string> types = {"md", "txt", "csv", "xml", "html", "json"}) {
  return Folder{"r1", "/unused", std::move(globs), std::move(ignore), std::move(types)};
}

// Keeps the order of the reading, so comparing the result with a list checks the order of the
// files as well as their names.
std::vector<std::string> paths(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const auto& file : files)
    out.push_back(file.path);
  return out;
}

// A failed reading is recorded as a test failure and then given back as an empty list, so a row
// that expects no files cannot pass by accident. The error is only touched on failure, because the
// macro evaluates what is streamed into it only then.
std::vector<std::string> read_paths(const fs::path& root, const Folder& folder) {
  auto files = read(root, folder);
  EXPECT_TRUE(files) << files.error();
  return files ? paths(*files) : std::vector<std::string>{};
}

// Counts pieces, not bytes: a piece may be one character of several bytes, which lets the limit
// tests set characters and bytes apart.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

class ReadTest : public ::testing::Test {
protected:
  // The tree read is a child of the scratch folder, so a test can put files and links beside it
  // that are truly outside it. It does not exist until a test creates it, mostly through `put`.
  fs::path root() const { return scratch / "k"; }
  testing::Scratch scratch;
};

// Each file holds its own name as its text, so the comparison also shows that a text stays with
// its path. The order is by bytes: the capital in "Notes.MD" puts it before "a.markdown".
TEST_F(ReadTest, ReadsTheListedTypesByLowerCasedExtension) {
  for (const char* name : {"Notes.MD", "a.markdown", "b.txt", "c.csv", "d.xml", "page.htm",
                           "e.html", "f.json", "data.yaml", "noext", "trailing.", "g.Json"})
    put(root() / name, name);
  auto files = read(root(), folder_of());
  ASSERT_TRUE(files) << files.error();
  const std::vector<File> expected = {
      {"Notes.MD", "text/markdown", "Notes.MD"}, {"a.markdown", "text/markdown", "a.markdown"},
      {"b.txt", "text/plain", "b.txt"},          {"c.csv", "text/csv", "c.csv"},
      {"d.xml", "application/xml", "d.xml"},     {"e.html", "text/html", "e.html"},
      {"f.json", "application/json", "f.json"},  {"g.Json", "application/json", "g.Json"},
      {"page.htm", "text/html", "page.htm"},
  };
  EXPECT_EQ(*files, expected);

  struct Row {
    std::vector<std::string> types;
    std::vector<std::string> read;
  };
  // An empty list of types reads nothing, rather than everything. One word may cover several
  // extensions: "md" takes in ".markdown" and "html" takes in ".htm".
  const std::vector<Row> rows = {
      {{}, {}},
      {{"md"}, {"Notes.MD", "a.markdown"}},
      {{"html"}, {"e.html", "page.htm"}},
      {{"MD", "htm", "yaml"}, {}}, // type words compare exactly, and are words, not extensions
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(row.types, ",")));
    EXPECT_EQ(read_paths(root(), folder_of({}, {}, row.types)), row.read);
  }
}

TEST_F(ReadTest, TheFilterDecidesFirstAndDotsStayOutOtherwise) {
  for (const char* name :
       {"a.md", ".hidden.md", ".dir/in.md", "sub/.x.md", "sub/ok.md", "sub/deep/b.md", "build/c.md",
        "build/keep.md", "docs/x.md", "docs/y.txt", "docs/.notes.md", "z.txt"})
    put(root() / name, "t");
  struct Row {
    std::string name;
    std::vector<std::string> globs;
    std::vector<std::string> ignore;
    std::vector<std::string> read;
  };
  // Paths are expected in byte order, so a leading dot sorts before letters. ".dir/in.md" is in no
  // row, not even under "*.md": that glob matches the file's name but not the dotted folder's,
  // which is therefore not entered. With ignores "c.md" and "sub" beside "*.md", "build/c.md" goes
  // by its name and three files go with their folder.
  const std::vector<Row> rows = {
      {"nothing asked: every file but dotted ones",
       {},
       {},
       {"a.md", "build/c.md", "build/keep.md", "docs/x.md", "docs/y.txt", "sub/deep/b.md",
        "sub/ok.md", "z.txt"}},
      {"an ignored folder leaves all it holds out",
       {},
       {"build"},
       {"a.md", "docs/x.md", "docs/y.txt", "sub/deep/b.md", "sub/ok.md", "z.txt"}},
      {"a folder-only ignore, anchored",
       {},
       {"/sub/"},
       {"a.md", "build/c.md", "build/keep.md", "docs/x.md", "docs/y.txt", "z.txt"}},
      {"globs select files, dotted ones too; folders that match none are still entered",
       {"*.md"},
       {},
       {".hidden.md", "a.md", "build/c.md", "build/keep.md", "docs/.notes.md", "docs/x.md",
        "sub/.x.md", "sub/deep/b.md", "sub/ok.md"}},
      {"a glob naming a dot file selects it", {".notes.md"}, {}, {"docs/.notes.md"}},
      {"an ignore entry wins over a glob, coming after it",
       {"*.md"},
       {"c.md", "sub"},
       {".hidden.md", "a.md", "build/keep.md", "docs/.notes.md", "docs/x.md"}},
      {"an anchored glob", {"docs/*"}, {}, {"docs/.notes.md", "docs/x.md", "docs/y.txt"}},
      {"a glob written with ! excludes, and selects nothing", {"!*.md"}, {}, {}},
      {"a pattern with **", {"**/deep/*.md"}, {}, {"sub/deep/b.md"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_paths(root(), folder_of(row.globs, row.ignore)), row.read);
  }
}

TEST_F(ReadTest, FollowsNoLinkAndPassesOverUnusableFiles) {
  put(root() / "target.md", "inside");
  put(scratch / "outside/secret.md", "outside");
  // Three kinds of link: to a file within the tree, to a folder outside, and to a file outside.
  // Even the first is left out, although its target is read under its own name.
  fs::create_symlink(root() / "target.md", root() / "link.md");
  fs::create_symlink(scratch / "outside", root() / "linked");
  fs::create_symlink(scratch / "outside/secret.md", root() / "out.md");
  // The byte e9 alone is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence that is cut
  // short here, so the text is not valid UTF-8.
  put(root() / "latin1.md", "caf\xe9");
  put(root() / "back\\slash.md", "x");
  put(root() / "ctrl\x01.md", "x");
  // The bytes c2 85 are valid UTF-8 for U+0085, a control character above ASCII, so this name is
  // refused for the character and not for its encoding.
  put(root() / "c1\xc2\x85.md", "x");
  put(root() / "unlisted.md", "x");
  ASSERT_EQ(::chmod((root() / "unlisted.md").c_str(), 0), 0);
  put(root() / "locked/in.md", "x");
  // The mode is taken away only after the file is inside, since `put` could not write into the
  // folder afterwards unless run by root.
  ASSERT_EQ(::chmod((root() / "locked").c_str(), 0), 0);
  put(root() / "ünï.md", "fine");
  // "ünï.md" comes last because its first byte, c3, is above every ASCII letter.
  std::vector<std::string> expected = {"target.md", "ünï.md"};
  if (::geteuid() == 0) // root reads what mode 0 keeps from others
    expected = {"locked/in.md", "target.md", "unlisted.md", "ünï.md"};
  EXPECT_EQ(read_paths(root(), folder_of()), expected);
  ::chmod((root() / "locked").c_str(), 0700);

  // A folder that is itself a link is not read: its canonical spelling is.
  EXPECT_EQ(read_paths(root() / "linked", folder_of()), std::vector<std::string>{});
  // A folder that is not there gives an empty reading and no error, which the swapping tests below
  // also rely on.
  EXPECT_EQ(read_paths(scratch / "missing", folder_of()), std::vector<std::string>{});
}

TEST_F(ReadTest, KeepsFilesUpToTwoHundredThousandCharacters) {
  // Characters, not bytes: each "é" is two bytes.
  put(root() / "a.md", repeated("é", 200'000));
  put(root() / "b.md", repeated("é", 200'001));
  // Half the bytes of "a.md" but one character more, so this file is left out while the larger one
  // is kept.
  put(root() / "c.md", std::string(200'001, 'x'));
  put(root() / "d.md", repeated("\xf0\x9f\x98\x80", 200'000)); // 800,000 bytes
  put(root() / "e.md", repeated("\xf0\x9f\x98\x80", 200'000) + "x");
  // Sorted after the files that are too long, it shows that they are skipped one by one and do not
  // end the walk.
  put(root() / "f.md", "after");
  EXPECT_EQ(read_paths(root(), folder_of()), (std::vector<std::string>{"a.md", "d.md", "f.md"}));
}

TEST_F(ReadTest, StopsBeforeTheFileThatPassesTheByteTotal) {
  // 800,000 bytes in exactly 200,000 characters, the most one file may hold. Four of them make
  // 3,200,000 bytes, which leaves 732,160 for "e.md": 183,040 characters, within the limit of one
  // file.
  const std::string full = repeated("\xf0\x9f\x98\x80", 200'000);
  for (const char* name : {"a.md", "b.md", "c.md", "d.md"})
    put(root() / name, full);
  // Brings the total to exactly 3,932,160 bytes: kept.
  put(root() / "e.md", repeated("\xf0\x9f\x98\x80", (bytes_limit - 4 * full.size()) / 4));
  // The total is already full at this point, so even a single byte would pass it.
  put(root() / "f.md", "1");
  put(root() / "g.md", "2");
  EXPECT_EQ(read_paths(root(), folder_of()),
            (std::vector<std::string>{"a.md", "b.md", "c.md", "d.md", "e.md"}));
  // A file too long for the character limit adds nothing to the total.
  fs::remove(root() / "e.md");
  // Were its 200,001 bytes counted, the total would be 3,401,001, still under the limit; what this
  // reading shows is that the walk goes on to "f.md" and "g.md".
  put(root() / "e.md", std::string(200'001, 'x'));
  EXPECT_EQ(read_paths(root(), folder_of()),
            (std::vector<std::string>{"a.md", "b.md", "c.md", "d.md", "f.md", "g.md"}));
}

TEST_F(ReadTest, TakesAThousandFilesAndNeverReadsTheNext) {
  // Runs to 1000 inclusive, which makes 1001 files. The padding to four digits makes byte order
  // the same as number order, so "f1000.md" is the one left over.
  for (int i = 0; i <= 1000; ++i)
    put(root() / fmt::format("f{:04}.md", i), "x");
  // The 1001st is a pipe: reading it would stall the walk for good.
  fs::remove(root() / "f1000.md");
  ASSERT_EQ(::mkfifo((root() / "f1000.md").c_str(), 0600), 0);
  auto got = read_paths(root(), folder_of());
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), "f0000.md");
  EXPECT_EQ(got.back(), "f0999.md");
}

// Each level of the walk holds a descriptor: a tree nested past 64 levels is read to that depth
// and passed over below it, however deep it goes.
TEST_F(ReadTest, NestingPastTheDepthLimitIsPassedOver) {
  // The root counts as the first of the 64 levels, so the files found lie under 1 to 63 nested "d"
  // folders, and those under 64 to 70 are passed over.
  fs::path at = root();
  for (int level = 1; level <= 70; ++level) {
    at /= "d";
    put(at / "f.md", "x");
  }
  const auto got = read_paths(root(), folder_of());
  ASSERT_EQ(got.size(), 63u);
  // The deepest file comes first: where two paths part, the "d" of a further folder sorts before
  // the "f" of the file.
  EXPECT_EQ(got.front(), repeated("d/", 63) + "f.md");
  EXPECT_EQ(got.back(), "d/f.md");
}

TEST_F(ReadTest, APatternThatCannotBeReadFailsTheReading) {
  put(root() / "a.md", "x");
  struct Row {
    std::vector<std::string> globs;
    std::vector<std::string> ignore;
    std::string error;
  };
  // The message tells a glob from an ignore and quotes the pattern as written, with its "!" or
  // line break. One bad pattern fails the whole reading, even after a good one such as "*.md".
  const std::vector<Row> rows = {
      {{"[a"}, {}, "the glob [a is unreadable: a bracket is never closed"},
      {{"*.md", "[[:word:]]"}, {}, "the glob [[:word:]] is unreadable: it names an unknown "
                                   "character class"},
      {{"[z-a]"}, {}, "the glob [z-a] is unreadable: a range in it runs backwards"},
      {{}, {"tail\\"}, "the ignore tail\\ is unreadable: it ends in a backslash that escapes "
                       "nothing"},
      {{}, {"a\nb"}, "the ignore a\nb is unreadable: it holds a line break"},
      {{"!x["}, {}, "the glob !x[ is unreadable: a bracket is never closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    auto files = read(root(), folder_of(row.globs, row.ignore));
    // Ends the test if the reading succeeded, since there would then be no error to look at in the
    // next line.
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), row.error);
  }
  // Escapes, classes, blanks and comments read.
  EXPECT_EQ(read_paths(root(), folder_of({"[[:alpha:]].md", "\\[x", "", "#c"}, {"\\#"})),
            std::vector<std::string>{"a.md"});
}

TEST_F(ReadTest, AHugeSparseFileIsPassedOverAfterOneBoundedRead) {
  put(root() / "b.md", "kept");
  {
    std::ofstream create(root() / "a.md");
  }
  // Grows the empty file to 2 GiB without writing data. The missing bytes read as zeros, each a
  // valid one-byte character, so the file falls to the length limit and not to its encoding. The
  // 64-bit operand keeps the shift from overflowing an int.
  ASSERT_EQ(::truncate((root() / "a.md").c_str(), std::int64_t{2} << 30), 0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(read_paths(root(), folder_of()), std::vector<std::string>{"b.md"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

TEST_F(ReadTest, APipeDoesNotStallTheReading) {
  ASSERT_TRUE(fs::create_directories(root()));
  ASSERT_EQ(::mkfifo((root() / "a.md").c_str(), 0600), 0);
  put(root() / "b.md", "kept");
  // Reads on another thread, so that this one can give up waiting if opening or reading the pipe
  // blocks.
  auto reading = std::async(std::launch::async, [&] { return read(root(), folder_of()); });
  const bool ended = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) { // let the stalled reader go, so the test fails rather than hangs
    // Opening the write end wakes a reader blocked in its open, and closing it gives that reader
    // the end of the file. Without a reader the non-blocking open fails at once instead of
    // stalling the test too.
    int writer = ::open((root() / "a.md").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
      ::close(writer);
  }
  // Checked only after the release above: leaving the test destroys the future, and one made by
  // `std::async` waits there for its thread to finish.
  ASSERT_TRUE(ended);
  auto files = reading.get();
  ASSERT_TRUE(files);
  EXPECT_EQ(paths(*files), std::vector<std::string>{"b.md"});
}

TEST_F(ReadTest, AFolderSwappedForALinkOutwardNeverLeadsOutside) {
  put(root() / "in/inside.md", "inside");
  put(scratch / "outside/outside.md", "outside");
  fs::create_symlink(scratch / "outside", root() / "in.link");
  std::atomic<bool> stop{false};
  // Each round moves the real folder aside, puts the link in its place, then undoes both, so it
  // ends as it began. In between, "in" is a folder, missing, or a link outward. The real folder
  // stays inside the tree as "in.dir", so its file may be found under that name too.
  std::thread swapper([&] {
    const auto in = root() / "in";
    const auto held = root() / "in.dir";
    const auto link = root() / "in.link";
    while (!stop) {
      ::rename(in.c_str(), held.c_str());
      ::rename(link.c_str(), in.c_str());
      ::rename(in.c_str(), link.c_str());
      ::rename(held.c_str(), in.c_str());
    }
  });
  std::size_t inside = 0;
  for (int i = 0; i < 400; ++i) {
    auto files = read(root(), folder_of());
    ASSERT_TRUE(files);
    for (const auto& file : *files) {
      EXPECT_NE(file.text, "outside") << file.path;
      inside += file.text == "inside";
    }
  }
  // The swapper must have ended before the fixture removes the scratch folder it renames in.
  stop = true;
  swapper.join();
  // The swap was seen from both sides, not only the one that delivers nothing.
  EXPECT_GT(inside, 0u);
}

// The daemon checks the folder's canonical path against the grants before the reading opens it:
// the folder itself swapped for a link outward in between is read as nothing, never as outside.
TEST_F(ReadTest, TheFolderItselfSwappedForALinkOutwardIsNeverReadThrough) {
  put(root() / "inside.md", "inside");
  put(scratch / "outside/outside.md", "outside");
  // Both spare names lie beside the root, not in it, so the walk cannot reach the real folder or
  // the link through them.
  const auto held = scratch / "k.dir";
  const auto link = scratch / "k.link";
  fs::create_symlink(scratch / "outside", link);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto folder = root();
    while (!stop) {
      ::rename(folder.c_str(), held.c_str());
      ::rename(link.c_str(), folder.c_str());
      ::rename(folder.c_str(), link.c_str());
      ::rename(held.c_str(), folder.c_str());
    }
  });
  std::size_t inside = 0;
  for (int i = 0; i < 2000; ++i) {
    auto files = read(root(), folder_of());
    // Holds even when the root is missing or a link at that moment, as both read as an empty list
    // and not as an error.
    ASSERT_TRUE(files);
    for (const auto& file : *files) {
      EXPECT_NE(file.text, "outside") << file.path;
      inside += file.text == "inside";
    }
  }
  stop = true;
  swapper.join();
  // Without this the test would also pass if no reading had ever met the real folder.
  EXPECT_GT(inside, 0u);
}

TEST(DigestOf, HashesLengthsAndBytesInOrder) {
  EXPECT_EQ(digest_of({}), digest::sha256_bytes(""));
  // Writes a length as eight bytes, lowest first: 6 becomes 06 followed by seven zero bytes.
  auto le = [](std::uint64_t n) {
    std::string out;
    for (int i = 0; i < 8; ++i)
      out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return out;
  };
  const std::vector<File> files = {{"a/b.md", "text/markdown", "hé"}, {"c", "text/csv", ""}};
  // Path, type and text go in by turns, each after its length in bytes, so "hé" counts 3. The
  // empty text of the second file still adds its eight bytes of length.
  const std::string fed = le(6) + "a/b.md" + le(13) + "text/markdown" + le(3) + "hé" + le(1) +
                          "c" + le(8) + "text/csv" + le(0);
  EXPECT_EQ(digest_of(files), digest::sha256_bytes(fed));
  // Where one field ends and the next begins counts.
  EXPECT_NE(digest_of({{"ab", "c", ""}}), digest_of({{"a", "bc", ""}}));
}

} // namespace
} // namespace corvane::knowledge
