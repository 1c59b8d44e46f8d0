/*
 * Checks how paths are resolved through links and how workspace bindings and hook gates are
 * matched against them, on a real folder tree. reached_in follows a path as far as the disk goes
 * and keeps the missing rest; bound_at applies stricter rules to the folders a workspace names.
 * Site gathers the folders, working folder and aimed-at places of one situation, and Within::binds
 * and HookGate::fires_at answer whether a binding covers it. The two answer differently when
 * little is known about the site.
 */
#include "harness/within.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "harness/hook_gate.hpp"
#include "scratch.hpp"

namespace corvane::harness {
namespace {

namespace fs = std::filesystem;

// A home, a work folder with an app inside, a link /ln -> /real and a link loop.
class Places : public ::testing::Test {
protected:
  // work/linked points outside work, so a ".." after it leads to other and not back to work;
  // other/lib and work/lib let a test tell the two apart. Creating loop-a before its target exists
  // is fine, since a symlink may dangle.
  void SetUp() override {
    fs::create_directories(root / "home/src/app/web");
    fs::create_directories(root / "work/app");
    fs::create_directories(root / "work/lib");
    fs::create_directories(root / "real");
    fs::create_directories(root / "other/app");
    fs::create_directories(root / "other/lib");
    fs::create_symlink(root / "real", root / "ln");
    fs::create_symlink(root / "loop-b", root / "loop-a");
    fs::create_symlink(root / "loop-a", root / "loop-b");
    fs::create_symlink(root / "other/app", root / "work/linked");
  }

  fs::path home() const { return root / "home"; }

  // GoogleTest makes a new fixture object for each test, so this member and the tree SetUp builds
  // in it are set up anew every time.
  testing::Scratch root;
};

TEST_F(Places, ReachedIn) {
  EXPECT_EQ(reached_in("relative/path", link_budget), std::nullopt);
  EXPECT_EQ(reached_in(root / "work", link_budget), root / "work");
  // Neither new nor deep exists: the missing tail is kept as written. In the row with "new/../lib"
  // the ".." cancels the missing part.
  EXPECT_EQ(reached_in(root / "work/new/deep", link_budget), root / "work/new/deep");
  EXPECT_EQ(reached_in(root / "ln/x", link_budget), root / "real/x");
  EXPECT_EQ(reached_in(root / "loop-a/x", link_budget), std::nullopt);
  EXPECT_EQ(reached_in(root / "work/new/../lib", link_budget), root / "work/lib");
  // A link past a missing part is still followed.
  EXPECT_EQ(reached_in(root / "work/linked/x", link_budget), root / "other/app/x");
  EXPECT_EQ(reached_in(root / "work/linked/x", 0), root / "other/app/x"); // canonicalised whole
  // A link to a place not there yet is followed within the budget only.
  fs::create_symlink(root / "ghost/sub", root / "work/dangling");
  // The link's target is missing, so following it costs one step of the budget: 0 gives no answer
  // and 1 reaches ghost/sub/x.
  EXPECT_EQ(reached_in(root / "work/dangling/x", 0), std::nullopt);
  EXPECT_EQ(reached_in(root / "work/dangling/x", 1), root / "ghost/sub/x");
}

TEST_F(Places, BoundAt) {
  struct Case {
    std::string folder;
    std::optional<fs::path> bound;
  };
  // A binding may name a folder that does not exist yet, and links are resolved. Refused are the
  // filesystem root, the home itself and the folder above it, another user's "~", relative or
  // empty text, ".." parts and link loops. So "~/src/app" binds but "~" does not.
  const Case cases[] = {
      {"~/src/app", root / "home/src/app"},
      {(root / "work").string(), root / "work"},
      {(root / "work/new/deep").string(), root / "work/new/deep"},
      {(root / "ln/x").string(), root / "real/x"},
      {"/", std::nullopt},
      {"~", std::nullopt},
      {home().string(), std::nullopt},
      {root.path().string(), std::nullopt},
      {"~other/x", std::nullopt},
      {"relative/x", std::nullopt},
      {"", std::nullopt},
      {(root / "work/../etc").string(), std::nullopt},
      {"C:\\work\\..\\x", std::nullopt},
      {(root / "loop-a/x").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(bound_at(c.folder, home()), c.bound);
  }
}

TEST_F(Places, WithinReadsBothForms) {
  auto object = Within::from_json({{"id", "w"}, {"folders", {"~/a"}}, {"extra", 1}});
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (Within{"w", {"~/a"}}));
  EXPECT_EQ(json::compact(object->to_json()), R"({"id":"w","folders":["~/a"]})");
  // The array form is positional, id first and then folders, and must hold both.
  EXPECT_EQ(Within::from_json(json::Value::array({"w", {"~/a"}})).value(), *object);
  EXPECT_EQ(Within::from_json({{"folders", {"~/a"}}}).error().message(), "missing field `id`");
  EXPECT_FALSE(Within::from_json({{"id", 7}, {"folders", {"~/a"}}}));
  EXPECT_FALSE(Within::from_json({{"id", "w"}, {"folders", {1}}}));
  EXPECT_FALSE(Within::from_json(json::Value::array({"w"})));
  EXPECT_EQ(within({{"kind", "law"}}), std::nullopt);
  EXPECT_EQ(within({{"workspace", nullptr}}), std::nullopt);
  EXPECT_EQ(within({{"workspace", {{"id", "w"}, {"folders", {"/x"}}}}}), (Within{"w", {"/x"}}));
}

TEST_F(Places, PlacesCompareByComponents) {
  EXPECT_EQ(Place::exact("/a/b"), Place::exact("/a//b/"));
  EXPECT_NE(Place::exact("/a/b"), Place::under("/a/b"));
  EXPECT_EQ(Place::unknown(), Place::unknown());
  // Equal places must also hash equally: "/a/b" and "/a//b/" share one slot, which leaves two
  // entries for three inserts.
  std::unordered_set<Place> set{Place::exact("/a/b"), Place::exact("/a//b/"), Place::unknown()};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(at_or_below("/work/app/x", "/work/app"));
  EXPECT_TRUE(at_or_below("/work/app", "/work/app/"));
  // The text "/work/apple" begins with "/work/app", but apple is another component, so a plain
  // prefix test would be wrong.
  EXPECT_FALSE(at_or_below("/work/apple", "/work/app"));
  EXPECT_FALSE(at_or_below("/work", "/work/app"));
}

TEST_F(Places, SitesAimingAtPlaces) {
  // The relative folder is dropped, the link and the ".." are resolved, and the working folder
  // becomes the first place.
  auto site =
      Site::of({root / "ln", root / "missing-root/../nowhere", "relative"}, root / "work", home());
  EXPECT_EQ(site.folders, (std::vector<fs::path>{root / "real", root / "nowhere"}));
  EXPECT_EQ(site.cwd, root / "work");
  EXPECT_EQ(site.places, (std::vector<fs::path>{root / "work"}));
  EXPECT_TRUE(site.trees.empty());
  EXPECT_FALSE(site.unplaced);

  // Reached as it stands through the link, and after lexical normalisation.
  auto aimed = Site::aiming(site, std::vector<Place>{Place::exact(root / "work/linked/../lib/x"),
                                                     Place::under(root / "work/app")});
  EXPECT_EQ(aimed.places,
            (std::vector<fs::path>{root / "work", root / "other/lib/x", root / "work/lib/x"}));
  EXPECT_EQ(aimed.trees, (std::vector<fs::path>{root / "work/app"}));
  EXPECT_FALSE(aimed.unplaced);

  // Unplaced marks a site whose target cannot be known: no list at all, an unknown place or a
  // relative path.
  EXPECT_TRUE(Site::aiming(site, std::nullopt).unplaced);
  EXPECT_TRUE(Site::aiming(site, std::vector<Place>{Place::unknown()}).unplaced);
  EXPECT_TRUE(Site::aiming(site, std::vector<Place>{Place::exact("relative")}).unplaced);
}

TEST_F(Places, BindingsCoverSites) {
  Within app{"w", {(root / "work/app").string()}};
  // Neither "/" nor "~" can be bound, so this binding covers no known folder, yet it still binds a
  // blank site.
  Within nothing{"w", {"/", "~"}};
  Within src{"w", {"~/src/app"}};

  auto blank = Site::of({}, std::nullopt, home());
  EXPECT_TRUE(app.binds(blank));
  EXPECT_TRUE(nothing.binds(blank));

  auto web = Site::of({root / "home/src/app/web"}, std::nullopt, home());
  EXPECT_TRUE(src.binds(web));
  EXPECT_FALSE(app.binds(web));
  EXPECT_FALSE(nothing.binds(web));
  // The web site alone lies outside app; adding an unknown place makes the binding apply, since
  // the target might be inside.
  EXPECT_TRUE(app.binds(Site::aiming(web, std::vector<Place>{Place::unknown()})));

  auto sibling = Site::of({}, root / "work/apple-2", home());
  fs::create_directories(root / "work/apple-2");
  EXPECT_FALSE(app.binds(sibling));
  auto tree = Site::aiming(sibling, std::vector<Place>{Place::under(root / "work")});
  EXPECT_TRUE(app.binds(tree)); // the tree holds the bound folder
  auto exact = Site::aiming(sibling, std::vector<Place>{Place::exact(root / "work/app/f")});
  EXPECT_TRUE(app.binds(exact));
}

TEST_F(Places, GatesFireOnlyWhereTheWorkingFolderLies) {
  HookGate unbound;
  HookGate bound;
  bound.workspace = Within{"w", {(root / "work/app").string()}};
  HookGate never;
  never.workspace = Within{"w", {"/", "~", "relative"}};

  auto inside = Site::of({}, root / "work/app", home());
  fs::create_directories(root / "work/apple");
  auto sibling = Site::of({}, root / "work/apple", home());
  // A granted folder inside the binding does not make a gate fire: fires_at looks to the working
  // folder, and without one a bound gate stays silent.
  auto no_cwd = Site::of({root / "work/app"}, std::nullopt, home());
  auto blank = Site::of({}, std::nullopt, home());

  EXPECT_TRUE(unbound.fires_at(blank));
  EXPECT_TRUE(bound.fires_at(inside));
  EXPECT_FALSE(bound.fires_at(sibling));
  EXPECT_FALSE(bound.fires_at(no_cwd));
  EXPECT_FALSE(bound.fires_at(blank)); // unlike Within::binds
  EXPECT_TRUE(bound.workspace->binds(blank));
  EXPECT_FALSE(never.fires_at(inside));
}

} // namespace
} // namespace corvane::harness
