// The settings-file block as text, and the manifest on a scratch disk: its file, ownership,
// bounds, writes, removals and the in-place rewrite.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "package/manifest/block.hpp"
#include "package/manifest/manifest.hpp"
#include "package/render/render.hpp"
#include "scratch.hpp"

namespace corvane::package::manifest {
namespace {

namespace fs = std::filesystem;

// The two settings keys that the block tests insert. value() throws if the text does not parse, so
// a mistake here fails the test that calls it.
json::Value members() {
  return json::parse(R"({"enabledPlugins":{"corvane@corvane":true},
    "extraKnownMarketplaces":{"corvane":{"source":{"path":"/h/packages/claude","source":"directory"}}}})")
      .value();
}

// A file that cannot be opened reads as empty text.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, and a digest or stat that follows sees all the bytes.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// insert returns the new text and the exact block it put in. lift needs that same block to restore
// the user's text byte for byte, whatever its spacing.
TEST(Block, InsertAndLiftKeepTheUsersText) {
  const std::string joined = block::joined(members());
  EXPECT_TRUE(joined.starts_with("\n  \"enabledPlugins\": {\n    \"corvane@corvane\": true\n  },"
                                 "\n  \"extraKnownMarketplaces\": {"));
  EXPECT_TRUE(joined.ends_with("\n  }"));
  struct Case {
    const char* name;
    std::string text;
    // The block ends with a comma when a member follows it and with a line break when the object
    // is empty: {"model":"x"} becomes the brace, the joined members, a comma and then
    // "model":"x"}.
    std::optional<std::string> block_end; // none: no block
  };
  std::vector<Case> cases = {
      {"empty object", "{}", "\n"},
      {"empty object with space", " \n{ \n }\n", "\n"},
      {"pretty with a member", "{\n  \"model\": \"x\"\n}\n", ","},
      {"compact", "{\"model\":\"x\"}", ","},
      {"one of our keys", "{\"enabledPlugins\":{}}", std::nullopt},
      {"not an object", "[1]", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"a byte-order mark", "\xef\xbb\xbf{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inserted = block::insert(c.text, members());
    ASSERT_EQ(inserted.has_value(), c.block_end.has_value());
    if (!inserted)
      continue;
    EXPECT_EQ(inserted->second, joined + *c.block_end);
    // The block goes straight after the first brace. In the row with spaces the brace is at index
    // 2, and the two characters before it and the blanks after it stay as they were.
    std::size_t brace = c.text.find('{');
    EXPECT_EQ(inserted->first,
              c.text.substr(0, brace + 1) + inserted->second + c.text.substr(brace + 1));
    EXPECT_EQ(block::lift(inserted->first, inserted->second), c.text);
    // Absence is judged on both sides of the insertion: false while the block is there, true for
    // the user's own text.
    EXPECT_FALSE(block::is_absent(inserted->first, inserted->second, members()));
    EXPECT_TRUE(block::is_absent(c.text, inserted->second, members()));
  }
  // With the block in the text twice, lift refuses to choose between them. It also refuses an
  // empty block, and text that is not JSON never counts as proof of absence.
  auto twice = block::insert("{\"a\":1}", members());
  ASSERT_TRUE(twice);
  EXPECT_FALSE(block::lift(twice->first + twice->second, twice->second));
  EXPECT_FALSE(block::lift("{\"a\":1}", ""));
  EXPECT_FALSE(block::is_absent("not json", "x", members()));
}

class ManifestDisk : public ::testing::Test {
protected:
  // Only the home folder is created. The Codex, agents and Claude folders stay missing, so a test
  // can see which folders the manifest makes itself.
  void SetUp() override {
    places.home = scratch / "user";
    places.codex = scratch / "user/.codex";
    places.agents = scratch / "user/.agents";
    places.claude = scratch / "user/.claude";
    fs::create_directories(places.home);
  }
  [[nodiscard]] home::Home home() const { return *home::Home::resolve(scratch / "rh"); }

  testing::Scratch scratch;
  places::Places places;
};

TEST_F(ManifestDisk, StoresTheEmptyManifestOnceAndLoadsLeniently) {
  // A missing file loads as an empty manifest, not as an error.
  auto empty = Manifest::load(home());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_empty());
  ASSERT_TRUE(empty->store(home()));
  fs::path file = scratch / "rh/manifest.json";
  EXPECT_EQ(read(file), "{\n  \"writtenBy\": \"corvane\",\n  \"files\": [],\n  \"registered\": [],"
                        "\n  \"made\": [],\n  \"blocks\": [],\n  \"codexMcp\": null\n}\n");
  struct stat before {};
  ::stat(file.c_str(), &before);
  ASSERT_TRUE(empty->store(home()));
  struct stat after {};
  ::stat(file.c_str(), &after);
  // An equal inode shows that storing the same content left the file in place, since replacing it
  // by rename would have given it a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Unknown keys are ignored and missing lists are taken as empty, but an entry in a list must be
  // complete: the second text fails for want of sha256.
  put(file, R"({"extra":1,"files":[{"path":"/a","sha256":"00"}]})");
  auto lenient = Manifest::load(home());
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->files.at("/a"), "00");
  put(file, R"({"files":[{"path":"/a"}]})");
  auto strict = Manifest::load(home());
  ASSERT_FALSE(strict);
  EXPECT_EQ(
      strict.error().message(),
      fmt::format("{} is not readable as Corvane wrote it: missing field `sha256`", file.native()));
}

TEST_F(ManifestDisk, OwnershipByDigestAndByHeader) {
  Manifest m;
  fs::path listed = scratch / "listed.json";
  put(listed, "ours");
  // For a listed path the recorded digest decides, so the same file goes from Ours to Changed when
  // its bytes change, and to Absent once it is gone.
  m.files[listed] = sha256("ours");
  EXPECT_EQ(m.ownership(listed), Ownership::Ours);
  put(listed, "theirs");
  EXPECT_EQ(m.ownership(listed), Ownership::Changed);
  fs::remove(listed);
  EXPECT_EQ(m.ownership(listed), Ownership::Absent);

  // These files are not listed, so only the header can speak for them. It counts after the front
  // matter of SKILL.md, but not after a blank line in a.toml, nor in a file named S.MD.
  put(scratch / "s/SKILL.md", std::string("---\nx\n") + std::string(render::markdown_header));
  EXPECT_EQ(m.ownership(scratch / "s/SKILL.md"), Ownership::Ours);
  put(scratch / "a.toml", std::string("\n") + std::string(render::toml_header));
  EXPECT_EQ(m.ownership(scratch / "a.toml"), Ownership::Foreign);
  put(scratch / "S.MD", render::markdown_header);
  EXPECT_EQ(m.ownership(scratch / "S.MD"), Ownership::Foreign);

  // Root can read a file of mode 0, so the unreadable case exists only for other users.
  if (::geteuid() != 0) {
    put(scratch / "locked.json", "x");
    ::chmod((scratch / "locked.json").c_str(), 0);
    EXPECT_EQ(m.ownership(scratch / "locked.json"), Ownership::Unreadable);
  }
}

TEST_F(ManifestDisk, PlainAndUnlinkedPaths) {
  EXPECT_FALSE(is_plain("a/b"));
  EXPECT_FALSE(is_plain("/a/./b"));
  // Backslashes are treated as separators too, which makes this a path with a parent step. In the
  // next line ..b is an ordinary name.
  EXPECT_FALSE(is_plain("/a\\..\\b"));
  EXPECT_TRUE(is_plain("/a/..b"));
  EXPECT_TRUE(unlinked(scratch.path(), scratch.path()));
  fs::create_directories(scratch / "real/in");
  fs::create_symlink(scratch / "real", scratch / "link");
  // A link between the root and the file is refused, while parts that do not exist yet are no
  // obstacle.
  EXPECT_FALSE(unlinked(scratch.path(), scratch / "link/in/file"));
  EXPECT_TRUE(unlinked(scratch.path(), scratch / "real/missing/file"));

  Bounds bounds{home(), places};
  Registered none;
  EXPECT_TRUE(bounds.holds_file(scratch / "rh/packages/x", none));
  EXPECT_TRUE(bounds.holds_file(places.codex / "hooks.json", none));
  // Bounds go by whole path components: packages-x starts with the same letters as packages but is
  // another folder.
  EXPECT_FALSE(bounds.holds_file(scratch / "rh/packages-x/y", none));
  EXPECT_FALSE(bounds.holds_file(places.codex / "config.toml", none));
  // A project's settings file lies within bounds only while that project is registered; the next
  // check differs in nothing but the registration.
  EXPECT_FALSE(bounds.holds_file(scratch / "p/.claude/settings.local.json", none));
  EXPECT_TRUE(
      bounds.holds_file(scratch / "p/.claude/settings.local.json", Registered{scratch / "p"}));
}

TEST_F(ManifestDisk, ConfineDropsWhatLiesOutside) {
  Manifest m;
  // Project p is not registered here, so its folder is refused, while the Codex folder is within
  // bounds and stays.
  m.made.insert(scratch / "p/.claude");
  m.made.insert(places.codex);
  m.files["/etc/passwd"] = "00";
  m.registered.insert("relative");
  auto [kept, refused] = std::move(m).confine(Bounds{home(), places});
  EXPECT_EQ(kept.made, (std::set<fs::path, ByComponents>{places.codex}));
  EXPECT_TRUE(kept.files.empty());
  // Refused paths come in a fixed order: registered, then files, then made.
  EXPECT_EQ(refused, (std::vector<fs::path>{"relative", "/etc/passwd", scratch / "p/.claude"}));
}

TEST_F(ManifestDisk, WriteRemoveAndRemoveAll) {
  Manifest m;
  render::Planned skill{places.agents / "skills/s/SKILL.md", "skill"};
  // Writing one file records the three folders it had to create, which is how remove can later
  // take them away once they are empty.
  ASSERT_TRUE(m.write(skill));
  EXPECT_EQ(m.made, (std::set<fs::path, ByComponents>{places.agents, places.agents / "skills",
                                                      places.agents / "skills/s"}));
  EXPECT_EQ(m.ownership(skill.path), Ownership::Ours);
  ASSERT_TRUE(m.remove(skill.path));
  EXPECT_FALSE(fs::exists(places.agents));
  EXPECT_TRUE(m.made.empty());
  // Removing a file that is already gone is an error, not a silent success.
  auto again = m.remove(skill.path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), PackageError::Kind::Remove);

  render::Planned a{places.agents / "skills/a/SKILL.md", "a"};
  render::Planned b{places.agents / "skills/b/SKILL.md", "b"};
  ASSERT_TRUE(m.write(a));
  ASSERT_TRUE(m.write(b));
  // b no longer matches its digest, so it is left on disk and kept in the manifest. The user's
  // file in skills keeps that folder from being removed, while the folder of a goes along with a.
  put(b.path, "changed");
  put(places.agents / "skills/mine.txt", "the user's");
  auto [removal, kept] = std::move(m).remove_all(Bounds{home(), places});
  EXPECT_EQ(removal.removed, (std::vector<Item>{{Item::Kind::File, a.path}}));
  EXPECT_EQ(removal.left, (std::vector<Item>{{Item::Kind::File, b.path}}));
  EXPECT_TRUE(removal.failed.empty()) << removal.failed[0].second;
  EXPECT_EQ(kept.files.size(), 1u);
  EXPECT_TRUE(fs::exists(b.path));
  EXPECT_FALSE(fs::exists(places.agents / "skills/a"));
  EXPECT_EQ(Item({Item::Kind::Folder, "/x"}).display(), "/x (holds files Corvane did not write)");
}

TEST_F(ManifestDisk, RewriteKeepsTheModeAndLeavesNoTemporaryFile) {
  fs::path file = scratch / "settings.local.json";
  put(file, "{}");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(rewrite(file, "{\"a\":1}"));
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The new content must come with the old file's mode, not with the mode of a temporary file.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read(file), "{\"a\":1}");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(scratch.path()))
    ++entries;
  EXPECT_EQ(entries, 2u); // the file and the user folder
}

TEST_F(ManifestDisk, ABlockIsPlacedKeptAndTakenBack) {
  fs::path project = scratch / "p";
  fs::path settings = project / ".claude/settings.local.json";
  const std::string users = "{\n  \"model\": \"x\"\n}\n";
  put(settings, users);
  Manifest old;
  old.registered.insert(project);
  // A pass works on two manifests: old is what the last pass recorded, and now is the one being
  // built, where place_block notes the block.
  Manifest now = old;
  json::Value ours = render::registration_members(home());
  auto placed = now.place_block(old, settings, ours);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(*placed, Placement::Written);
  // A second pass starts from the first one's record, finds its block still in the file and writes
  // nothing.
  Manifest next = now;
  auto again = next.place_block(now, settings, ours);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Placement::Unchanged);

  auto [removal, kept] = std::move(next).remove_all(Bounds{home(), places});
  EXPECT_EQ(removal.removed, (std::vector<Item>{{Item::Kind::Block, settings}}));
  // Taking the block back leaves the user's text byte for byte, and the manifest that remains is
  // empty, so the registration has gone as well.
  EXPECT_EQ(read(settings), users);
  EXPECT_TRUE(kept.is_empty());

  fs::path linked = scratch / "q/.claude/settings.local.json";
  fs::create_directories(linked.parent_path());
  // The settings path of this second project is a link to the first one's file. Writing through it
  // would change a file elsewhere, so it is left alone.
  fs::create_symlink(settings, linked);
  Manifest fresh;
  auto left = fresh.place_block(Manifest{}, linked, ours);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, Placement::LeftAlone);
  EXPECT_EQ(read(settings), users);
}

} // namespace
} // namespace corvane::package::manifest
