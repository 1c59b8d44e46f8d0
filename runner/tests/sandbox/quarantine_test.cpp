// The quarantine of control files, the box ledger's records and their settling.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "home/home.hpp"
#include "process/process.hpp"
#include "sandbox/quarantine.hpp"
#include "sandbox/reach.hpp"
#include "sandbox/srt.hpp"
#include "scratch.hpp"

namespace corvane::sandbox::quarantine {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first, so a test can name a deep path in one call. A file that already
// stands is truncated and rewritten in place, so it keeps its inode.
void touch(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Lays out what makes a folder a git repository without the name `.git`: HEAD, objects, refs and
// hooks. The tests put it under another name and into a root itself, so finding it has to go by
// content.
void repository(const fs::path& folder) {
  for (const char* name : {"objects", "refs", "hooks"})
    fs::create_directories(folder / name);
  touch(folder / "HEAD", "ref: refs/heads/main\n");
}

// True when `path` was reported with a new place, and that place is in the same folder, carries
// the held suffix and exists on disk. An entry whose outcome is not a Path is passed over, so a
// failed move does not count as held.
bool held_as(const std::vector<Held>& held, const fs::path& path) {
  // The leading `.*` takes the original name, and the suffix ends in exactly 32 lowercase hex
  // digits. `regex_match` needs the whole file name to fit.
  static const std::regex shape(".*\\.corvane-held-[0-9a-f]{32}");
  for (const auto& one : held)
    if (one.path == path)
      if (const auto* as = std::get_if<Path>(&one.outcome))
        return as->parent_path() == path.parent_path() &&
               std::regex_match(as->filename().string(), shape) && fs::exists(*as);
  return false;
}

class Quarantined : public ::testing::Test {
protected:
  // Records the state of `root` at the moment of the call. What a test creates before this counts
  // as standing before the box, and what it creates afterwards counts as the box's work.
  Quarantine snapshot() const {
    Plan plan;
    plan.writes = {root};
    return Quarantine::of(plan, {}, entries);
  }
  // Has to stay declared above `root`, whose initialiser reads it; members are initialised in
  // declaration order.
  testing::Scratch scratch;
  fs::path root = scratch / "root";
  void SetUp() override { fs::create_directories(root); }
};

TEST_F(Quarantined, NamesAreComparedFoldedAndNormalised) {
  EXPECT_TRUE(same_name(".EnvRC", ".envrc"));
  // The first spelling has é as one code point, the second an e followed by a combining accent.
  // The bytes differ, so they match only after normalisation.
  EXPECT_TRUE(same_name("caf\u00e9", "cafe\u0301"));
  // A lone 0xff byte is not valid UTF-8. Such a name equals nothing, not even itself, so callers
  // cannot rely on `same_name` being reflexive.
  EXPECT_FALSE(same_name("\xff", "\xff"));
  EXPECT_TRUE(is_protected(root / ".config" / "lefthook.yml"));
  EXPECT_TRUE(is_protected(root / "sub" / "lefthook.yml"));
  EXPECT_FALSE(is_protected(root / "notes.txt"));
}

TEST_F(Quarantined, WhatTheBoxMadeIsHeldAndWhatItEditedStays) {
  touch(root / "edited.envrc.txt");
  touch(root / ".bashrc", "before\n");
  touch(root / "lefthook.yml", "old\n");
  fs::create_directories(root / ".claude");
  touch(root / ".claude" / "notes.md");
  // Must come after the files above and before the writes below, as it draws the line between what
  // stood and what the box made.
  const auto before = snapshot();
  // The box's work: an edit in place, a rename over, new controls, a nested repository.
  std::ofstream(root / ".bashrc", std::ios::app) << "edited\n";
  // The rename puts a different inode under a name that stood before, so `lefthook.yml` counts as
  // made. The append to `.bashrc` keeps its inode, and that file stays.
  touch(root / "lefthook.new", "new\n");
  fs::rename(root / "lefthook.new", root / "lefthook.yml");
  touch(root / ".EnvRC");
  touch(root / ".husky" / "pre-commit");
  // `.claude` stood before the snapshot, so it is not held whole: the new `settings.json` is taken
  // out of it, while `scratch.txt`, no control file, stays beside it.
  touch(root / ".claude" / "settings.json");
  touch(root / ".claude" / "scratch.txt");
  repository(root / "sub" / ".git-like");
  touch(root / "sub" / ".git-like" / "hooks" / "post-checkout");
  fs::permissions(root / "sub" / ".git-like" / "hooks" / "post-checkout", fs::perms(0755));
  const auto held = before.swept_around(entries, {});
  EXPECT_TRUE(held_as(held, root / ".EnvRC"));
  EXPECT_TRUE(held_as(held, root / "lefthook.yml"));
  // The box made the `.husky` folder itself, so the folder is held as one entry and `pre-commit`
  // goes along with it.
  EXPECT_TRUE(held_as(held, root / ".husky"));
  EXPECT_TRUE(held_as(held, root / ".claude" / "settings.json"));
  EXPECT_TRUE(held_as(held, root / "sub" / ".git-like"));
  // The five above are the complete list: contents of a held folder, such as `.husky/pre-commit`
  // or the hook in `.git-like`, add no entries of their own.
  EXPECT_EQ(held.size(), 5u);
  EXPECT_TRUE(fs::exists(root / ".bashrc"));
  EXPECT_TRUE(fs::exists(root / ".claude" / "scratch.txt"));
  EXPECT_TRUE(fs::exists(root / "edited.envrc.txt"));
  // The moved repository is disarmed: its HEAD aside, its hooks not executable.
  for (const auto& one : held)
    if (one.path == root / "sub" / ".git-like") {
      // `std::get` throws if the outcome is anything but a Path, so a repository that could not be
      // moved fails the test here.
      const auto moved = std::get<Path>(one.outcome);
      EXPECT_FALSE(fs::exists(moved / "HEAD"));
      auto hook = fs::status(moved / "hooks" / "post-checkout").permissions();
      // The hook was given 0755, whose execute bits are 0111; after the sweep none of the three
      // may be left.
      EXPECT_EQ(hook & fs::perms(0111), fs::perms::none);
    }
}

// The root is the folder the box was given to work in, so it is not renamed. Setting HEAD aside is
// enough to stop it being a repository, and `objects` stays where it was.
TEST_F(Quarantined, ARootThatBecameARepositoryIsDisarmedInPlace) {
  const auto before = snapshot();
  repository(root);
  const auto held = before.swept_around(entries, {});
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held_as(held, root / "HEAD"));
  EXPECT_TRUE(fs::is_directory(root / "objects"));
}

TEST_F(Quarantined, OverlapsMergesAndMountPoints) {
  Quarantine a, b, c;
  a.roots = {"/w/p"};
  b.roots = {"/w/p/sub"};
  // `/w/pp` begins with the text `/w/p` but is a sibling folder. Overlap has to be judged by path
  // components, not by string prefix.
  c.roots = {"/w/pp"};
  EXPECT_TRUE(a.overlaps(b));
  EXPECT_TRUE(b.overlaps(a));
  EXPECT_FALSE(a.overlaps(c));
  // A quarantine without roots covers nothing and so overlaps nothing.
  EXPECT_FALSE(Quarantine{}.overlaps(a));
  a.before = {{"/w/p/sub/.envrc", {1, 2}}, {"/w/p/.bashrc", {1, 3}}};
  b.before = {{"/w/p/sub/.envrc", {1, 9}}};
  a.mounts = {"/w/p/m"};
  b.mounts = {"/w/p/n"};
  a.standing = {{"/w/p", "/w/p/.idea", {1, 4}, true}};
  b.standing = {{"/w/p", "/w/p/.idea", {1, 5}, true}, {"/w/p", "/w/p/.zed", {1, 6}, false}};
  auto merged = a.merged(b);
  EXPECT_EQ(merged.roots, (Paths{"/w/p", "/w/p/sub"}));
  // The two sides disagree on `/w/p/sub/.envrc`, {1, 2} against {1, 9}, so the merge drops it.
  // `.bashrc` is known to `a` alone, lies outside the root of `b`, and is kept.
  EXPECT_EQ(merged.before, (std::map<Path, Identity>{{"/w/p/.bashrc", {1, 3}}}));
  // Mounts are not united: `/w/p/n` from `b` is left out.
  EXPECT_EQ(merged.mounts, a.mounts);
  // Both sides list `.idea`, which gives one entry with the identity from `a`, {1, 4}. `.zed`
  // comes from `b` alone and is added, making two.
  ASSERT_EQ(merged.standing.size(), 2u);
  EXPECT_EQ(merged.standing[0].identity, (Identity{1, 4}));
  // The mount points are the paths of the standing placeholders together with the mounts, here in
  // sorted order.
  EXPECT_EQ(merged.mount_points(), (Paths{"/w/p/.idea", "/w/p/.zed", "/w/p/m"}));
}

TEST_F(Quarantined, PlaceholdersAreClearedOnlyWhileAsLaid) {
  fs::create_directories(root / ".idea");
  touch(root / ".idea" / "inner");
  touch(root / ".zed");
  touch(root / ".gitconfig", "written\n");
  // Dereferences the result unchecked, so the path must exist when this is called.
  const auto id = [](const fs::path& p) { return *Identity::of(p); };
  // Without its write bit a folder does not let an ordinary user unlink what is in it, so clearing
  // has to deal with the mode before `inner` and then `.idea` can go.
  fs::permissions(root / ".idea", fs::perms(0500));
  // The folder is listed before its content, yet it can only be removed once empty, so clearing
  // cannot simply follow the list. `.gitconfig` has the right identity but holds text, and the
  // last path climbs out of the root through `..`.
  std::vector<StandIn> standing{
      {root, root / ".idea", id(root / ".idea"), true},
      {root, root / ".idea" / "inner", id(root / ".idea" / "inner"), false},
      {root, root / ".zed", id(root / ".zed"), false},
      {root, root / ".gitconfig", id(root / ".gitconfig"), false},
      {root, root / ".." / "escape", {1, 1}, false}};
  // An empty result does not mean that everything was removed: `.gitconfig` is left standing below
  // and is not reported.
  EXPECT_TRUE(unix::cleared(standing).empty());
  EXPECT_FALSE(fs::exists(root / ".idea"));
  EXPECT_FALSE(fs::exists(root / ".zed"));
  EXPECT_TRUE(fs::exists(root / ".gitconfig"));
}

// What a launch lays for the runtime's kept places: the first missing name of each, read-only,
// a folder where more lies beneath it; nothing through a link, over what stands, or outside the
// roots. Clearing takes it all away again, the folder's contents first.
TEST_F(Quarantined, PlaceholdersAreLaidAtTheFirstMissingNameAndClearedWhole) {
  fs::create_directories(scratch / "outside");
  fs::create_symlink(scratch / "outside", root / "linked");
  touch(root / ".bashrc", "mine\n");
  touch(root / ".git");
  // Each place tests one rule: `.bashrc` stands already, `.profile` is named twice but laid once,
  // the two under `.claude` share one new folder, `linked/x` leads through a link, `.git` is a
  // file and can have no `hooks` beneath it, and `elsewhere` is outside the root.
  const std::vector<Path> places{root / ".bashrc",         root / ".profile",
                                 root / ".claude" / "commands", root / ".claude" / "agents",
                                 root / "linked" / "x",    root / ".git" / "hooks",
                                 scratch / "elsewhere",    root / ".profile"};
  const std::vector<Path> roots{root};
  auto laid = unix::laid(roots, places);
  std::vector<std::pair<Path, bool>> shapes;
  for (const auto& s : laid) {
    EXPECT_EQ(s.root, root);
    // The recorded identity must be that of the object now on disk, since clearing and judging
    // compare against it later.
    EXPECT_EQ(Identity::of(s.path), s.identity) << s.path;
    shapes.emplace_back(s.path, s.folder);
  }
  // The order matters to `ElementsAre`: the folder `.claude` comes before the two files laid in
  // it, and `folder` is true for it alone.
  EXPECT_THAT(shapes, ::testing::ElementsAre(::testing::Pair(root / ".profile", false),
                                             ::testing::Pair(root / ".claude", true),
                                             ::testing::Pair(root / ".claude" / "commands", false),
                                             ::testing::Pair(root / ".claude" / "agents", false)));
  // `lstat` looks at the entry itself, so a link in its place would not pass for the placeholder.
  // Masking with 07777 drops the file type and leaves the permission bits.
  struct stat st {};
  ASSERT_EQ(::lstat((root / ".claude").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((root / ".profile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(fs::is_empty(scratch / "outside"));

  EXPECT_TRUE(unix::cleared(laid).empty());
  EXPECT_FALSE(fs::exists(root / ".claude"));
  EXPECT_FALSE(fs::exists(root / ".profile"));
  EXPECT_TRUE(fs::exists(root / ".bashrc"));

  // A root another box swapped for a link lays nothing where the link leads.
  fs::create_symlink(scratch / "outside", scratch / "swapped");
  // Here the root itself is the link, where `linked` above was a link beneath a real root. Both
  // must leave `outside` empty.
  const std::vector<Path> swapped{scratch / "swapped"};
  const std::vector<Path> under{scratch / "swapped" / ".profile"};
  EXPECT_TRUE(unix::laid(swapped, under).empty());
  EXPECT_TRUE(fs::is_empty(scratch / "outside"));
}

// A placeholder counts as laid only in its laid shape: one written into (its number unchanged,
// as a reused number would be) is made.
TEST_F(Quarantined, APlaceholderWrittenIntoCountsAsMade) {
  const std::vector<Path> roots{root};
  const std::vector<Path> places{root / ".profile"};
  // The snapshot is taken before anything is laid, so `.profile` is not in it, and the verdict
  // rests on `standing`, filled in by hand next.
  auto q = snapshot();
  q.standing = unix::laid(roots, places);
  ASSERT_EQ(q.standing.size(), 1u);
  EXPECT_EQ(q.kept(root / ".profile"), Judged::Kept);
  // The placeholder is laid read-only, so the owner's write bit has to be added before the append
  // can open it.
  fs::permissions(root / ".profile", fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(root / ".profile", std::ios::app) << "planted\n";
  EXPECT_EQ(Identity::of(root / ".profile"), q.standing.front().identity);
  EXPECT_EQ(q.kept(root / ".profile"), Judged::Made);
}

// A log that does not exist reads as empty text, so callers need not check for the file first.
std::string slurp_log(const home::Home& home) {
  std::ifstream in(home.path() / "runner.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Between fork and exec the child is still a copy of the test program. This polls up to 500 times
// with 2 ms between tries, about a second, until the process is known as `sleep`, and returns
// false if that never happens.
template <class Process> bool eventually_alive(const Process& process) {
  for (int i = 0; i < 500; ++i) {
    if (auto life = process::Life::of(process.pid); life) {
      // Past its exec: the name the program runs as.
      std::ifstream comm(fmt::format("/proc/{}/comm", process.pid));
      std::string name;
      std::getline(comm, name);
      if (name == "sleep")
        return true;
    }
    ::usleep(2000);
  }
  return false;
}

class Ledgered : public ::testing::Test {
protected:
  testing::Scratch scratch;
  Ledger ledger{scratch / "boxes"};
  // The stem is the box's id, 32 hex digits; later tests compare log lines and folder names with
  // it.
  fs::path record = scratch / "boxes" / "0123456789abcdef0123456789abcdef.held";
  // The test process itself, used as an owner that is certainly alive. Tests shift `began` in a
  // copy to get an owner or leader that no running process matches.
  process::Life me = *process::Life::of(::getpid());
  void SetUp() override { fs::create_directories(scratch / "boxes"); }
  // Puts raw text in the record without going through `Ledger::written`, so a test can try forms
  // the ledger would not write itself.
  void write(const std::string& text) { std::ofstream(record) << text; }
};

TEST_F(Ledgered, RecordsReadByTheirRules) {
  const auto life = json::compact(me.to_json());
  const std::string quarantine = R"({"roots":[],"before":{},"absent":[],"standing":[]})";
  // `members` is left out and `boxed` is null: the first reads as an empty list, the second as no
  // leader.
  write(R"({"owner":)" + life + R"(,"boxed":null,"holds":true,"quarantine":)" + quarantine + "}");
  auto read = read_record(record);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->boxed);
  EXPECT_TRUE(read->members.empty());
  // `boxed` is missing here too, but the error names `holds`, the one that is required.
  write(R"({"owner":)" + life + R"(,"quarantine":)" + quarantine + "}");
  EXPECT_EQ(read_record(record).error(), "missing field `holds`");
  write(R"({"owner":)" + life + R"(,"holds":true,"holds":false,"quarantine":)" + quarantine + "}");
  EXPECT_EQ(read_record(record).error(), "duplicate field `holds`");
  // By position: owner, boxed, members, holds, quarantine, with the quarantine itself an array of
  // its four fields. There is no sixth element, so `work` is empty.
  write("[" + life + R"(,null,[],true,[[],{},[],[]]])");
  EXPECT_TRUE(read_record(record)) << "the array form";
  EXPECT_FALSE(read_record(record)->work) << "a record written before boxes named their work";
  const auto work = Work::run("agt_0123456789abcdefghjkmnpqrs", engine::Engine::Codex, 3, true);
  ASSERT_TRUE(Ledger::written(record, Record{me, std::nullopt, {}, true, {}, work}));
  EXPECT_EQ(read_record(record)->work, work);
  // An unknown kind must not make the record unreadable, or the box could not be settled; it is
  // kept and shown by its name.
  write(R"({"owner":)" + life + R"(,"holds":true,"quarantine":)" + quarantine +
        R"(,"work":{"kind":"terminal"}})");
  ASSERT_TRUE(read_record(record)) << "a kind this runner does not know";
  EXPECT_EQ(read_record(record)->work->shown(), "a box of kind terminal");
  fs::remove(record);
  fs::create_directory(record);
  EXPECT_EQ(read_record(record).error(), "it is no record the runner wrote");
  fs::remove(record);
  // The link leads to a readable regular file, yet the error is the same as for a folder: a record
  // must be a plain file itself.
  fs::create_symlink("/etc/passwd", record);
  EXPECT_EQ(read_record(record).error(), "it is no record the runner wrote");
  // One byte more than 16 MiB, 16777217 in all. It is refused with the same error as a wrong kind
  // of file, not with one about its content.
  fs::remove(record);
  { std::ofstream(record) << std::string(16 * 1024 * 1024 + 1, ' '); }
  EXPECT_EQ(read_record(record).error(), "it is no record the runner wrote");
}

TEST_F(Ledgered, StartedNamesOneLeaderAndAtMost64Members) {
  ASSERT_TRUE(Ledger::written(record, Record{me, std::nullopt, {}, true, {}}));
  EXPECT_FALSE(ledger.started(record, me, {})) << "a list without the leader";
  EXPECT_TRUE(ledger.started(record, me, std::vector{me}));
  EXPECT_TRUE(ledger.started(record, me, std::vector{me})) << "again, for the same leader";
  auto other = me;
  // Same pid, start time one later: a leader is told apart by both, so this is another process.
  other.began += 1;
  EXPECT_FALSE(ledger.started(record, other, std::vector{other})) << "another leader";
  // `me` plus the 64 added in the loop makes 65, one over the limit.
  std::vector<process::Life> many{me};
  for (std::uint32_t i = 0; i < 64; ++i)
    many.push_back(process::Life{1000000 + i, 1, me.boot});
  EXPECT_FALSE(ledger.started(record, me, many)) << "65 members";
  // The refused calls left no trace: the record still has the single member from the call that was
  // accepted.
  EXPECT_EQ(read_record(record)->members, std::vector{me});
}

TEST_F(Ledgered, ANonUtf8PathCannotBeWritten) {
  Record bad{me, std::nullopt, {}, true, {}};
  // 0xff is never valid in UTF-8, so this path has no form in the record's JSON text. Writing must
  // fail with an error and not store an altered path.
  bad.quarantine.roots = {fs::path("/w/\xff")};
  auto wrote = Ledger::written(record, bad);
  ASSERT_FALSE(wrote);
  EXPECT_THAT(wrote.error().message(), ::testing::StartsWith("cannot write " + record.string()));
}

TEST_F(Ledgered, LeftBehindSettlesDeadOwnersAndReportsWhatItCannotRead) {
  auto dead = me;
  // The pid is that of the running test, but no process with that pid began at this time, so the
  // owner counts as gone.
  dead.began += 12345;
  ASSERT_TRUE(Ledger::written(record, Record{dead, std::nullopt, {}, true, {}}));
  const auto link = scratch / "boxes" / "link.held";
  fs::create_symlink("/etc/passwd", link);
  const auto folder = scratch / "boxes" / "folder.held";
  fs::create_directory(folder);
  const auto mine = scratch / "boxes" / "fedcba9876543210fedcba9876543210.held";
  ASSERT_TRUE(Ledger::written(mine, Record{me, std::nullopt, {}, true, {}}));
  auto items = ledger.left_behind(entries);
  std::vector<std::string> lines;
  for (const auto& item : items)
    lines.push_back(item.line());
  // Four lines for three records: the folder gives two. Its exact line also fits the `StartsWith`
  // matcher, but the matchers are paired one to one with the lines, so a second line is still
  // required.
  EXPECT_THAT(lines,
              ::testing::UnorderedElementsAre(
                  "ended box " + record.stem().string() + " of an earlier runner: a boxed command",
                  "box: the record " + link.string() +
                      " of a box cannot be read, written or removed: it is no record the "
                      "runner wrote",
                  "box: the record " + folder.string() +
                      " of a box cannot be read, written or removed: it is no record the "
                      "runner wrote",
                  ::testing::StartsWith("box: the record " + folder.string() +
                                        " of a box cannot be read, written or removed: ")));
  EXPECT_FALSE(fs::exists(record));
  // `symlink_status` asks about the link itself; a plain `exists` would follow it to its target
  // and report true.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(mine)) << "its owner lives";
}

// An empty read-only file, as a box runtime lays where a control it hides does not exist.
void lay(const fs::path& path) {
  // O_EXCL makes the open fail if the name is taken. That hands -1 to `close`, which fails as
  // well, so this one check covers both calls.
  ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444)), 0);
}

// The next box over a folder may start before an ended box is settled, and its runtime lays its
// placeholders whenever it gets there: one it found as the ended box's leftover, and one laid
// while the sweep runs, are its mounts and stay; what the ended box planted is still held.
TEST_F(Ledgered, AnEndedBoxIsSweptAroundWhatTheNextBoxsRuntimeLays) {
  const auto work = scratch / "work";
  fs::create_directories(work);
  Plan plan;
  plan.writes = {work};
  auto ended = ledger.joining().value();
  auto first = std::move(ended).joined(plan, {}, entries, true);
  ASSERT_TRUE(first);
  // Laid after the first box's snapshot and before the next one's, so to the first it is new and
  // to the next it was there before.
  lay(work / ".profile");
  touch(work / ".zshrc", "planted\n");
  auto joining = ledger.joining().value();
  auto next = std::move(joining).joined(plan, {}, entries, true);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->snapshot.before.contains(work / ".profile")) << "found at the next start";
  int listed = 0;
  // Settling gets this in place of the plain lister. On the second listing of `work` it lays
  // `.bashrc` just before reading the folder, so the file appears midway through the sweep, absent
  // from the first listing and present in the second.
  const Lister laying = [&](const Path& folder) {
    if (folder == work && ++listed == 2)
      lay(work / ".bashrc");
    return entries(folder);
  };
  std::vector<std::string> lines;
  for (const auto& item : ledger.left(*first, laying, false))
    lines.push_back(item.line());
  // Exactly one line: `.zshrc` has text in it and is held, though it too stood when the next box
  // started. Neither empty read-only file is mentioned.
  EXPECT_THAT(lines, ::testing::ElementsAre(::testing::StartsWith(
                         "box: " + (work / ".zshrc").string() + " was made during a boxed")));
  EXPECT_TRUE(fs::exists(work / ".bashrc"));
  EXPECT_TRUE(fs::exists(work / ".profile"));
  EXPECT_FALSE(fs::exists(first->record));
  // Settling the first box also rewrites the record of the one still running: `.profile` is taken
  // out of its `before`, so it no longer passes there as something that stood.
  EXPECT_FALSE(read_record(next->record)->quarantine.before.contains(work / ".profile"))
      << "the last box to end judges it";
}

// A process of its own session, as a box's leader is: a `sleep` that lives until it is ended.
struct Sleeper {
  // The fork happens in the initialiser, so both processes enter the constructor body. The child
  // leaves it through exec or `_exit` and never returns into the test.
  pid_t pid = ::fork();
  Sleeper() {
    if (pid == 0) {
      ::setsid();
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // The wait after the kill reaps the child, so once this has run the pid names no process of
  // ours. A child that had already ended is reaped the same way.
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  [[nodiscard]] process::Life life() const { return *process::Life::of(pid); }
  // Whether it still runs: ended, it is a zombie only its parent can reap.
  [[nodiscard]] bool runs() const { return life().lives(); }
};

TEST_F(Ledgered, AStartEndsEachBoxOfAnEarlierRunnerAndGivesWhatItWasFor) {
  // The home is the scratch folder, so its `boxes` is the one the fixture writes `record` into.
  auto home = home::Home::resolve(scratch.path()).value();
  auto dead = me;
  dead.began += 12345;
  const std::string session = "agt_0123456789abcdefghjkmnpqrs";
  const auto work = Work::run(session, engine::Engine::ClaudeCode, 7, false);
  const std::string id = record.stem().string();
  enum class Leader { Live, Recycled, Gone, None };
  struct Row {
    const char* name;
    Leader leader;
    std::optional<Work> work;
    bool readable;
    const char* line;  // the line the start logs of it, none when empty
    bool sleeper_runs; // whether the sleep (the leader of the first two rows) runs afterwards
  } rows[] = {
      {"a live box", Leader::Live, work, true, "the claude-code turn 7 of ", false},
      {"a leader whose pid now names another process", Leader::Recycled, work, true,
       "the claude-code turn 7 of ", true},
      {"a box whose processes had ended", Leader::Gone, work, true, "the claude-code turn 7 of ",
       true},
      {"a box that never named its leader", Leader::None, std::nullopt, true, "a boxed command",
       true},
      {"an unreadable record", Leader::Live, work, false, "", true},
  };
  // Each row starts with no log and a sleeper of its own, so the lines and the survivor checked
  // below belong to that row alone.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(home.path() / "runner.log");
    Sleeper sleeper;
    ASSERT_TRUE(eventually_alive(sleeper));
    std::optional<process::Life> leader;
    switch (row.leader) {
    case Leader::Live:
      leader = sleeper.life();
      break;
    case Leader::Recycled:
      leader = sleeper.life();
      // The pid is that of the running sleeper but the start time is one earlier, as when a pid
      // has been reused. The sleeper must not be killed for it.
      leader->began -= 1;
      break;
    case Leader::Gone: {
      // Ended and reaped at the close of this block, so `leader` names a process that no longer
      // exists, while the outer `sleeper` is unrelated and must keep running.
      Sleeper gone;
      ASSERT_TRUE(eventually_alive(gone));
      leader = gone.life();
      break;
    }
    case Leader::None:
      break;
    }
    std::vector<process::Life> members;
    if (leader)
      members.push_back(*leader);
    // The owner is dead in each readable row, which makes the box one left behind. The other row
    // gets cut-off JSON that names no process, so nothing can be ended for it.
    if (row.readable)
      ASSERT_TRUE(Ledger::written(record, Record{dead, leader, members, true, {}, row.work}));
    else
      write("{");
    const auto works = held_left_behind(home);
    const std::string log = slurp_log(home);
    if (*row.line) {
      EXPECT_THAT(log, ::testing::HasSubstr(
                           fmt::format("ended box {} of an earlier runner: {}", id, row.line)));
      // A box recorded without work is still logged as ended, but adds nothing to the returned
      // list.
      EXPECT_EQ(works, row.work ? std::vector{*row.work} : std::vector<Work>{});
    } else {
      EXPECT_THAT(log, ::testing::HasSubstr("box: the record " + record.string() +
                                            " of a box cannot be read, written or removed: "));
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("ended box")));
      EXPECT_TRUE(works.empty());
    }
    // The record is gone in each row, the unreadable one included, so the next start does not meet
    // it again.
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(sleeper.runs(), row.sleeper_runs);
  }
}

TEST_F(Ledgered, TheSweepRemovesOnlyUnheldFoldersOfItsPrefix) {
  auto home = home::Home::resolve(scratch.path()).value();
  ASSERT_EQ(home.path() / "boxes", scratch / "boxes");
  const auto temp = scratch / "temp";
  const std::string prefix = "corvane-box-abc-";
  // A living owner's record holds the id 0123456789abcdef0123456789abcdef; the folders below are
  // judged against it.
  ASSERT_TRUE(Ledger::written(record, Record{me, std::nullopt, {}, true, {}}));
  for (const auto* name :
       {"corvane-box-abc-0123456789abcdef0123456789abcdef", "corvane-box-abc-0123",
        "corvane-box-abc-ffff", "corvane-box-abc-", "corvane-box-xyz-ffff"})
    fs::create_directories(temp / name);
  touch(temp / "corvane-box-abc-eeee");
  left_swept(home, temp, prefix);
  EXPECT_TRUE(fs::exists(temp / "corvane-box-abc-0123456789abcdef0123456789abcdef"));
  // `0123` is how the recorded id begins, so a folder named by a shortened id is held too. `ffff`
  // begins no recorded id and goes.
  EXPECT_TRUE(fs::exists(temp / "corvane-box-abc-0123"));
  EXPECT_FALSE(fs::exists(temp / "corvane-box-abc-ffff"));
  // The bare prefix has no id after it and stays, as do the folder with another prefix and `eeee`,
  // which fits the prefix but is a file.
  EXPECT_TRUE(fs::exists(temp / "corvane-box-abc-"));
  EXPECT_TRUE(fs::exists(temp / "corvane-box-xyz-ffff"));
  EXPECT_TRUE(fs::exists(temp / "corvane-box-abc-eeee"));
}

} // namespace
} // namespace corvane::sandbox::quarantine
