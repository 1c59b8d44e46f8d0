// The walk, its fence and ignore rules, against real folders and real git.

#include <sys/socket.h>
#include <sys/un.h>

#include <set>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "text/ignore.hpp"

namespace corvane::run::checkpoint {
namespace {

namespace ignore = text::ignore;

using namespace testing;

// No earlier walk is set here, so a test that wants digest reuse must fill in earlier and
// earlier_taken itself. has answers true for whatever digest it is asked about.
walk::Inputs plain() {
  walk::Inputs inputs;
  inputs.has = [](const objects::Digest&) { return true; };
  inputs.sink_failed = [](const owner::IoError& e) { return CheckpointError::failed("/", e); };
  return inputs;
}

std::map<std::string, walk::Entry> walked_entries(const walk::Walked& w) {
  return walk::entries(*w.root);
}

TEST(Fence, KeepsOutWhatNoSnapshotMayHold) {
  Room room;
  const Fence fence = room.fence();
  const struct {
    std::string_view relative;
    bool out;
  } rows[] = {
      {".env", true},
      {".envrc", true},
      {"config/.env.local", true},
      {".ENV", false},
      {".git", true},
      {".GIT/x", true},
      {"a/.corvane/t", true},
      {"a/.CORVANE", true},
      {"a/.claude/projects/log", true},
      {"x/.credentials.json", true},
      {".vſcode/settings.json", true},
      {".VSCode", true},
      {".config/lefthook.yml", true},
      {"lefthook.yml", true},
      {"sub/lefthook.yaml", true},
      {"lefthook.txt", false},
      {"src/main.c", false},
      {".gitignore", false},
      {"a/.codex/auth.json", true},
      {"a/.codex/sessions/x", true},
      {"projects/x", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(fence.keeps_out(room.work / std::string(row.relative), row.relative), row.out)
        << row.relative;
  // These rules hang on the home folder and match whole path components, so .ssh/id is out while
  // .sshkeys, which merely shares the prefix, stays in.
  EXPECT_TRUE(fence.keeps_out(room.places.home / ".ssh/id", ".ssh/id"));
  EXPECT_FALSE(fence.keeps_out(room.places.home / ".sshkeys", ".sshkeys"));
  EXPECT_TRUE(fence.keeps_out(room.home.path() / "x", "x"));
}

TEST(Fence, AWalkOfALinkedHomeLeavesItsSecretsOut) {
  Room room;
  const fs::path real = room.scratch / "real-home";
  write(real / ".ssh/id_ed25519", "secret");
  write(real / ".aws/credentials", "secret");
  write(real / "notes.txt", "fine");
  write(real / ".vſcode/settings.json", "folded");
  fs::create_directory_symlink(real, room.scratch / "linked-home");
  // This has to come before room.fence(), which takes the home as it stands when it is called.
  room.places.home = room.scratch / "linked-home"; // HOME names the link
  const Fence fence = room.fence();
  // The walk reaches the same folder by its real name.
  auto walked = walk::walk(real, fence, plain());
  ASSERT_TRUE(walked) << walked.error().message();
  auto got = walked_entries(*walked);
  EXPECT_TRUE(got.contains("notes.txt"));
  // The folder with the long s still begins with the bytes .v, so one prefix check covers it
  // without spelling the name again.
  for (const auto& [path, entry] : got) {
    EXPECT_FALSE(path.starts_with(".ssh")) << path;
    EXPECT_FALSE(path.starts_with(".aws")) << path;
    EXPECT_FALSE(path.starts_with(".v")) << path;
  }
}

TEST(Walk, RecordsKindsAndLeavesOutWhatItCannotName) {
  Room room;
  const fs::path w = room.work;
  write(w / "a.txt", "a");
  write(w / "run.sh", "#!/bin/sh\n", 0755);
  write(w / "private", "p", 0600);
  fs::create_directories(w / "empty");
  // Links are recorded by their target text and not followed, so a target that is missing or lies
  // outside the folder is still a plain entry.
  fs::create_symlink("nowhere", w / "dangling");
  fs::create_symlink("/etc/passwd", w / "outside");
  // The byte 0xff can't occur in UTF-8. Here the link's own name is fine and its target is not,
  // whereas the next two cases put the bad byte in a file name and in a folder name.
  ASSERT_EQ(::symlink("bad\xff", (w / "badtarget").c_str()), 0);
  write(w / "bad\xfe", "x");
  write(w / "dir\xfd/inner", "x");
  ASSERT_EQ(::mkfifo((w / "pipe").c_str(), 0600), 0);
  // A socket file appears on disk only through bind. The address starts zeroed and the copy stops
  // one byte short of sun_path, so the path stays terminated.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (w / "sock").string();
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  write(w / ".git/HEAD", "ref: x");

  auto walked = walk::walk(w, room.fence(), plain());
  ASSERT_TRUE(walked) << walked.error().message();
  ::close(sock);
  auto got = walked_entries(*walked);
  EXPECT_EQ(got.at("a.txt").digest, objects::of("a"));
  EXPECT_TRUE(got.at("run.sh").runnable);
  EXPECT_EQ(got.at("private").mode, 0600u);
  EXPECT_EQ(got.at("empty").kind, walk::Kind::Folder);
  EXPECT_EQ(got.at("dangling").target, "nowhere");
  EXPECT_EQ(got.at("outside").target, "/etc/passwd");
  // Pipes, sockets and fenced paths are missing from the entries, while things that can't be named
  // are also listed in left with a reason.
  EXPECT_FALSE(got.contains("pipe"));
  EXPECT_FALSE(got.contains("sock"));
  EXPECT_FALSE(got.contains(".git"));
  const auto& left = walked->snapshot.left;
  EXPECT_EQ(left.at("badtarget"), walk::Left::Unnamed);
  // A key in left must itself be valid text, so the bad byte shows up as U+FFFD, whose UTF-8 form
  // is EF BF BD. For a folder with such a name, its contents are listed too, under the repaired
  // path.
  EXPECT_EQ(left.at("bad\xEF\xBF\xBD"), walk::Left::Unnamed);
  EXPECT_EQ(left.at("dir\xEF\xBF\xBD"), walk::Left::Unnamed);
  EXPECT_EQ(left.at("dir\xEF\xBF\xBD/inner"), walk::Left::Unnamed);

  // Nothing exists at this name, so the walk fails with the system's own message. A link to a real
  // folder fails differently: the root must be a folder itself.
  auto linked = walk::walk(room.scratch / "link-to-work", room.fence(), plain());
  fs::create_directory_symlink(w, room.scratch / "link");
  auto via_link = walk::walk(room.scratch / "link", room.fence(), plain());
  ASSERT_FALSE(via_link);
  EXPECT_TRUE(via_link.error().message().ends_with("not a plain folder"));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("No such file or directory"), std::string::npos);
}

TEST(Walk, LimitsHoldToTheByte) {
  Room room;
  // truncate grows the empty file to its size without writing data. The ASSERT inside leaves only
  // the lambda, not the test.
  auto sparse = [&](const fs::path& p, off_t size) {
    write(p, "");
    ASSERT_EQ(::truncate(p.c_str(), size), 0);
  };
  // 33,554,432 bytes is 32 MiB. A file of exactly that size is kept, and one byte more moves it to
  // left as TooLarge without failing the walk.
  sparse(room.work / "exact", 33'554'432);
  sparse(room.work / "over", 33'554'433);
  Fence fence = room.fence();
  auto walked = walk::walk(room.work, fence, plain());
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_TRUE(walked_entries(*walked).contains("exact"));
  EXPECT_EQ(walked->snapshot.left.at("over"), walk::Left::TooLarge);

  // The file over is left out and so doesn't count: exact plus the ten bytes of ten meet the limit
  // precisely. The single byte of one then breaks it, and this limit fails the whole walk.
  fence.total_limit = 33'554'432 + 10;
  write(room.work / "ten", "0123456789");
  EXPECT_TRUE(walk::walk(room.work, fence, plain())) << "exactly the total";
  write(room.work / "one", "1");
  auto over = walk::walk(room.work, fence, plain());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), CheckpointError::Kind::TooLarge);

  // A new fence, because the lowered total on the old one would fail the walk before the entry
  // count could be tested.
  Fence few = room.fence();
  few.entry_limit = 4; // exact, one, ten, and "over" in left
  EXPECT_TRUE(walk::walk(room.work, few, plain()));
  // This is the fifth entry against a limit of four.
  write(room.work / "two", "2");
  auto many = walk::walk(room.work, few, plain());
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "the folder holds more than 4 entries its ignore files leave "
                                    "in, too many to keep a checkpoint of");
}

// A file changed very soon before a walk could change again without its time showing it, so its
// digest may be reused only once the file is old enough. Age 1.5 falls inside that margin and 3
// lies past it. Even past it, a digest the store no longer has must be computed again.
TEST(Walk, ReusesADigestOnlyPastTheMarginAndWhileStored) {
  Room room;
  const struct {
    double age;
    bool stored;
    bool reused;
  } rows[] = {{1.5, true, false}, {3, true, true}, {3, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.age);
    const fs::path file = room.work / "f";
    write(file, "old!");
    aged(file, row.age);
    auto first = walk::walk(room.work, room.fence(), plain());
    ASSERT_TRUE(first);
    // Same size and time, other bytes: only a reader sees the change.
    struct stat st {};
    ::stat(file.c_str(), &st);
    write(file, "new!");
    // Slot 0 is the access time and slot 1 the modification time. Putting back the old one hides
    // the rewrite, as old! and new! are both four bytes long.
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    walk::Inputs again = plain();
    // This is a bare pointer into the first walk's tree, so first must stay alive until the second
    // walk is done.
    again.earlier = first->root.get();
    again.earlier_taken = first->snapshot.taken;
    again.has = [&](const objects::Digest&) { return row.stored; };
    auto second = walk::walk(room.work, room.fence(), again);
    ASSERT_TRUE(second);
    // The stale digest of old! is the proof of reuse: had the file been read, the digest would be
    // that of new!.
    EXPECT_EQ(walked_entries(*second).at("f").digest == objects::of("old!"), row.reused);
  }
}

TEST(Ignore, GlobsFollowGitsRules) {
  const struct {
    std::string_view glob, text;
    bool match;
  } rows[] = {
      {"*.o", "a.o", true},        {"*.o", "d/a.o", false},      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true}, {"**/logs", "x/logs", true},  {"**/logs", "logs", true},
      {"a/**", "a/x/y", true},     {"a/*", "a/x/y", false},      {"[ab].c", "b.c", true},
      {"[!ab].c", "b.c", false},   {"[a-c]x", "bx", true},       {"\\*x", "*x", true},
      {"a?c", "a/c", false},       {"[[:digit:]]z", "7z", true}, {"[abc", "a", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(ignore::wild(row.glob, row.text, true), row.match) << row.glob << " " << row.text;
}

TEST(Ignore, AnAddedPatternRulesAsAParsedLineOrSaysWhyNot) {
  // The last two lines, a comment and a blank, must be accepted as well. The escapes keep a
  // leading # and a trailing space as part of the name.
  const std::vector<std::string> lines = {"*.o",  "!keep.o", "/build/", "docs/**/*.md",
                                          "\\#x", "trail\\ ", "# note", ""};
  std::string text;
  ignore::Rules added;
  for (const auto& line : lines) {
    text += line + "\n";
    ASSERT_TRUE(added.added(line)) << line;
  }
  const auto parsed = ignore::Rules::parsed(text, false);
  // The flag says whether the path is a folder. build is asked both ways because the trailing
  // slash in /build/ limits that rule to folders.
  for (const auto& [path, folder] : std::vector<std::pair<std::string, bool>>{
           {"a.o", false}, {"keep.o", false}, {"build", true}, {"build", false},
           {"docs/x/y.md", false}, {"#x", false}, {"trail ", false}, {"# note", false}})
    EXPECT_EQ(added.verdict(path, folder), parsed.verdict(path, folder)) << path;

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[abc", "a bracket is never closed"},
      {"x[[:nope:]]", "it names an unknown character class"},
      {"[c-a]", "a range in it runs backwards"},
      {"end\\", "it ends in a backslash that escapes nothing"},
      {"a\r", "it holds a line break"},
  };
  for (const auto& [line, why] : refused) {
    // Each pattern gets its own rules, so empty() shows that a refused line left nothing behind.
    ignore::Rules rules;
    auto got = rules.added(line);
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error(), why);
    EXPECT_TRUE(rules.empty());
  }
}

// Runs a command line in a scratch git setting; gives its standard output.
std::string git(const fs::path& work, const std::string& args, const fs::path& home) {
  // Skipping the system configuration and pointing HOME at a scratch folder keeps the machine's
  // own ignore settings out of the result. args reaches the shell unquoted, so callers pass it
  // ready to run.
  const std::string line = "cd '" + work.string() + "' && HOME='" + home.string() +
                           "' GIT_CONFIG_NOSYSTEM=1 git -c gc.auto=0 " + args;
  FILE* pipe = ::popen(line.c_str(), "r");
  std::string out;
  char buffer[4096];
  // Appending by count keeps NUL bytes, which the -z listing relies on.
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  // The status is zero only if both cd and git succeeded. EXPECT is used because ASSERT can't
  // return from a function that gives a value.
  EXPECT_EQ(::pclose(pipe), 0) << line;
  return out;
}

// Git itself is the reference: the same tree is listed by git and recorded by the store, and the
// two sets of paths must be equal.
TEST(Walk, TakesWhatGitCallsUntracked) {
  Room room;
  const fs::path w = room.work;
  git(w, "init -q .", room.scratch / "user");
  write(w / ".gitignore", "*.o\nbuild/\n/rooted\ndoc/*.txt\n**/logs\na/**/b\n!keep.o\n\\#hash\n"
                          "trail\\ \n[xy].c\n# comment\n\n");
  write(w / ".git/info/exclude", "excluded-by-info\n*.tmp\n");
  write(w / "sub/.gitignore", "!important.tmp\nlocal-only\n");
  for (std::string_view f : {"main.c",    "a.o",
                             "keep.o",    "build/out",
                             "rooted",    "sub/rooted",
                             "doc/x.txt", "doc/deep/x.txt",
                             "logs/l",    "x/logs/l",
                             "a/b",       "a/q/b",
                             "a/b2",      "#hash",
                             "trail ",    "x.c",
                             "z.c",       "excluded-by-info",
                             "f.tmp",     "sub/local-only",
                             "sub/keep",  "sub/sub2/local-only",
                             "n/build",   "space name",
                             "uni-é"})
    write(w / std::string(f), "x");
  // A link to a folder is a single entry for git, so sub-link must appear by itself with nothing
  // beneath it.
  fs::create_symlink("main.c", w / "link");
  fs::create_symlink("sub", w / "sub-link");

  // -o lists untracked files, --exclude-standard applies the .gitignore files and info/exclude,
  // and -z ends each path with NUL and turns off quoting, so uni-é comes out as raw bytes.
  auto listed = git(w, "ls-files -o --exclude-standard -z", room.scratch / "user");
  std::set<std::string> expected;
  for (std::size_t at = 0; at < listed.size();) {
    auto end = listed.find('\0', at);
    expected.insert(listed.substr(at, end - at));
    at = end + 1;
  }
  auto store = room.store();
  auto record = store.take(room.turn(), room.fence());
  ASSERT_TRUE(record && record->files) << (record ? *record->refused : record.error().message());
  // The text of info/exclude is kept with the record, byte for byte.
  EXPECT_EQ(record->files->excluded, "excluded-by-info\n*.tmp\n");
  std::set<std::string> got;
  // Git lists files and links but not folders, so folder entries are dropped before comparing.
  for (const auto& [path, entry] : entries_of(store, *record->files))
    if (entry.kind != walk::Kind::Folder)
      got.insert(path);
  EXPECT_EQ(got, expected);
}

TEST(Walk, PathsBackAndForth) {
  // Only a clean relative path is accepted: no empty, . or .. parts, no leading or trailing slash,
  // and no backslash.
  for (std::string_view bad : {"", "a//b", "../x", "./a", "a/", "a\\b", "/a"})
    EXPECT_FALSE(walk::path_of("/w", bad)) << bad;
  EXPECT_EQ(*walk::path_of("/w", "a/b"), fs::path("/w/a/b"));
  // The root has no relative path of its own, just like a path outside it.
  EXPECT_FALSE(walk::relative_of("/w", "/w"));
  EXPECT_FALSE(walk::relative_of("/w", "/v/a"));
  EXPECT_EQ(*walk::relative_of("/w", "/w/a/b"), "a/b");
}

} // namespace
} // namespace corvane::run::checkpoint
