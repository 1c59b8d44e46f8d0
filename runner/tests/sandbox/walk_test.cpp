#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "root.hpp"
#include "sandbox/policy/policy.hpp"
#include "sandbox/survey/walk.hpp"

namespace corvane::sandbox::survey {
namespace {

using sandbox::testing::Fixture;
namespace fs = std::filesystem;

bool refused(const Survey& survey, Why::Kind kind, const fs::path& path) {
  return std::ranges::any_of(
      survey.refused, [&](const Refused& r) { return r.why.kind == kind && r.path == path; });
}

bool kept(const Survey& survey, const fs::path& path) {
  return std::ranges::find(survey.kept, path) != survey.kept.end();
}

std::string listed(const Survey& survey) {
  std::string out;
  for (const auto& r : survey.refused)
    out += r.message() + "\n";
  return out;
}

Policy command_policy(const Fixture& f) {
  auto policy = Policy::for_command(f.project, f.places, f.runner_home());
  EXPECT_TRUE(policy) << policy.error().message();
  return *policy;
}

TEST(SurveyOf, AnEmptyPolicyGivesEmptyLists) {
  auto survey = Survey::of(Policy{});
  EXPECT_EQ(survey, Survey{});
}

TEST(SurveyOf, AFixtureProjectStartsAndKeepsItsControlNames) {
  Fixture f;
  fs::create_directories(f.project / ".git/hooks");
  std::ofstream(f.project / ".git/HEAD") << "ref: refs/heads/main\n";
  fs::create_directories(f.project / ".git/objects");
  fs::create_directories(f.project / ".git/refs");
  fs::create_directories(f.project / "src/.Claude");
  std::ofstream(f.project / "src/.ENVRC") << "";
  fs::create_directories(f.project / "scripts");
  fs::create_directory_symlink("../scripts", f.project / ".git/hooks/pre");
  fs::create_directory_symlink("../../scripts", f.project / ".git/hooks/linked");
  auto survey = Survey::of(command_policy(f));
  EXPECT_EQ(survey.refusal(), std::nullopt) << listed(survey);
  EXPECT_TRUE(kept(survey, f.project / ".git"));
  EXPECT_TRUE(kept(survey, f.project / "src/.ENVRC"));
  EXPECT_TRUE(kept(survey, f.project / "src/.Claude/settings.json"));
  EXPECT_TRUE(kept(survey, f.project / ".claude"));
  // A hook folder's link into the project keeps where it leads.
  EXPECT_TRUE(kept(survey, f.project / "scripts"));
  EXPECT_TRUE(std::ranges::find(survey.absent, f.project / ".claude") != survey.absent.end());
  ASSERT_EQ(survey.written.size(), 1u);
  EXPECT_EQ(survey.written[0].spelled, f.project);
}

TEST(SurveyOf, ACorpusOfRefusals) {
  struct Row {
    const char* name;
    std::function<void(Fixture&, Policy&)> lay;
    Why::Kind kind;
    std::function<fs::path(const Fixture&)> path;
  };
  const Row rows[] = {
      {"a written link",
       [](Fixture& f, Policy& p) {
         fs::create_directory_symlink(f.project, f.scratch / "link");
         p.writes.push_back(f.scratch / "link");
       },
       Why::Kind::Unopenable, [](const Fixture& f) { return f.scratch / "link"; }},
      {"a .mcp.json link",
       [](Fixture& f, Policy&) { fs::create_symlink("/etc/hosts", f.project / ".mcp.json"); },
       Why::Kind::GuardedLink, [](const Fixture& f) { return f.project / ".mcp.json"; }},
      {"a .git link",
       [](Fixture& f, Policy&) {
         fs::create_directories(f.scratch / "elsewhere");
         fs::create_directory_symlink(f.scratch / "elsewhere", f.project / "sub/.git");
       },
       Why::Kind::GuardedLink, [](const Fixture& f) { return f.project / "sub/.git"; }},
      {"a protected link to the written root",
       [](Fixture& f, Policy&) { fs::create_directory_symlink(f.project, f.home / ".ssh/out"); },
       Why::Kind::LinkOut, [](const Fixture& f) { return f.home / ".ssh/out"; }},
      {"a protected link above the written root",
       [](Fixture& f, Policy&) { fs::create_directory_symlink(f.home, f.home / ".ssh/up"); },
       Why::Kind::LinkOut, [](const Fixture& f) { return f.home / ".ssh/up"; }},
      {"41 hops",
       [](Fixture& f, Policy&) {
         fs::create_directory(f.scratch / "end");
         for (int i = 0; i < 41; ++i)
           fs::create_symlink(i == 0 ? f.scratch / "end"
                                     : f.scratch / ("l" + std::to_string(i - 1)),
                              f.scratch / ("l" + std::to_string(i)));
         fs::create_symlink(f.scratch / "l40", f.home / ".ssh/far");
       },
       Why::Kind::LinkOut, [](const Fixture& f) { return f.home / ".ssh/far"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    fs::create_directories(f.project / "sub");
    auto policy = command_policy(f);
    row.lay(f, policy);
    auto survey = Survey::of(policy);
    EXPECT_TRUE(refused(survey, row.kind, row.path(f))) << listed(survey);
    EXPECT_TRUE(survey.refusal());
  }
}

TEST(SurveyOf, HardLinksOfAProtectedFileAreKeptUpToTheLimit) {
  for (int count : {128, 129}) {
    SCOPED_TRACE(count);
    Fixture f;
    const auto settings = f.home / ".claude/settings.json";
    fs::create_directories(f.project / "twins");
    for (int i = 0; i < count; ++i)
      fs::create_hard_link(settings, f.project / "twins" / ("t" + std::to_string(i)));
    auto survey = Survey::of(command_policy(f));
    if (count == 128) {
      EXPECT_FALSE(survey.refusal()) << listed(survey);
      EXPECT_TRUE(kept(survey, f.project / "twins/t0"));
      EXPECT_TRUE(kept(survey, f.project / "twins/t127"));
    } else {
      ASSERT_TRUE(refused(survey, Why::Kind::Twins, settings)) << listed(survey);
      auto twins = std::ranges::find_if(
          survey.refused, [](const Refused& r) { return r.why.kind == Why::Kind::Twins; });
      EXPECT_EQ(twins->why.count, 129u);
    }
  }
}

TEST(SurveyOf, NamesBehindALinkAndInAllPassAtTheLimit) {
  for (std::uint64_t entries : {5u, 6u}) {
    Fixture f;
    fs::create_directories(f.scratch / "outside");
    for (std::uint64_t i = 0; i < entries; ++i)
      std::ofstream(f.scratch / "outside" / std::to_string(i)) << "";
    fs::create_directory_symlink(f.scratch / "outside", f.home / ".ssh/behind");
    Limits limits;
    limits.link_names = 5;
    auto survey = surveyed(command_policy(f), limits);
    EXPECT_EQ(refused(survey, Why::Kind::LinkOut, f.home / ".ssh/behind"), entries == 6)
        << listed(survey);
  }
  // A written folder of three files lists three names in all.
  Fixture f;
  for (auto name : {"a", "b", "c"})
    std::ofstream(f.project / name) << "";
  Policy policy;
  policy.writes = {f.project};
  policy.scans = {policy::Power{f.project}};
  for (std::uint64_t limit : {3u, 2u}) {
    Limits limits;
    limits.names = limit;
    auto survey = surveyed(policy, limits);
    EXPECT_EQ(refused(survey, Why::Kind::TooLarge, f.project), limit == 2) << listed(survey);
  }
}

TEST(SurveyOf, OneWorkerAndEightAgreeAndNothingChanges) {
  Fixture f;
  for (int i = 0; i < 30; ++i) {
    fs::create_directories(f.project / ("d" + std::to_string(i)) / ".git");
    std::ofstream(f.project / ("d" + std::to_string(i)) / "f") << "x";
  }
  fs::create_symlink("/etc/hosts", f.project / "d3/.mcp.json");
  fs::create_symlink("/etc/hosts", f.project / "d7/.mcp.json");
  auto policy = command_policy(f);
  const auto before = [&] {
    std::vector<std::tuple<std::string, ino_t, long, long>> out;
    for (const auto& e : fs::recursive_directory_iterator(f.home)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out.emplace_back(e.path().string(), st.st_ino, st.st_mtim.tv_nsec, st.st_ctim.tv_nsec);
    }
    std::ranges::sort(out);
    return out;
  };
  const auto was = before();
  Limits one;
  one.workers = 1;
  Limits eight;
  eight.workers = 8;
  auto a = surveyed(policy, one);
  for (int round = 0; round < 5; ++round) {
    auto b = surveyed(policy, eight);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.refusal(), b.refusal());
  }
  EXPECT_EQ(before(), was);
}

TEST(SurveyOf, ASecondSurveySeesAFolderSwappedForALink) {
  struct Row {
    const char* name;
    std::function<void(Fixture&, Policy&)> lay;
    std::function<void(Fixture&)> swap; // between the two surveys
    Why::Kind kind;
    std::function<fs::path(const Fixture&)> path;
  };
  const auto swapped = [](const fs::path& folder, const fs::path& target) {
    fs::rename(folder, folder.parent_path() / (folder.filename().string() + ".was"));
    fs::create_directory_symlink(target, folder);
  };
  const Row rows[] = {
      {"a protected folder, then a link to the written root",
       [](Fixture& f, Policy&) { fs::create_directories(f.home / ".ssh/out/in"); },
       [&](Fixture& f) { swapped(f.home / ".ssh/out", f.project); }, Why::Kind::LinkOut,
       [](const Fixture& f) { return f.home / ".ssh/out"; }},
      {"the target of a protected link, then a link above the written root",
       [](Fixture& f, Policy&) {
         fs::create_directories(f.scratch / "target/in");
         fs::create_directory_symlink(f.scratch / "target", f.home / ".ssh/hop");
       },
       [&](Fixture& f) { swapped(f.scratch / "target", f.home); }, Why::Kind::LinkOut,
       [](const Fixture& f) { return f.home / ".ssh/hop"; }},
      {"a folder on a guarded place's way, then a link into the written folder",
       [](Fixture& f, Policy& p) {
         fs::create_directories(f.scratch / "outer/inner");
         fs::create_directories(f.project / "sub");
         p.guarded.push_back(f.scratch / "outer/inner/kept");
       },
       [&](Fixture& f) { swapped(f.scratch / "outer/inner", f.project / "sub"); },
       Why::Kind::LinkOut, [](const Fixture& f) { return f.scratch / "outer/inner/kept"; }},
      {"a guarded folder in the written folder, then a link",
       [](Fixture& f, Policy&) {
         fs::create_directories(f.project / ".git/hooks");
         fs::create_directories(f.scratch / "elsewhere");
       },
       [&](Fixture& f) { swapped(f.project / ".git", f.scratch / "elsewhere"); },
       Why::Kind::GuardedLink, [](const Fixture& f) { return f.project / ".git"; }},
      {"a guarded place the walk does not name, then a link in the written folder",
       [](Fixture& f, Policy& p) {
         fs::create_directories(f.project / "sub/kept");
         fs::create_directories(f.scratch / "elsewhere");
         p.guarded.push_back(f.project / "sub/kept");
       },
       [&](Fixture& f) { swapped(f.project / "sub/kept", f.scratch / "elsewhere"); },
       Why::Kind::GuardedLink, [](const Fixture& f) { return f.project / "sub/kept"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    auto policy = command_policy(f);
    row.lay(f, policy);
    auto first = Survey::of(policy);
    EXPECT_FALSE(refused(first, row.kind, row.path(f))) << listed(first);
    row.swap(f);
    auto second = Survey::of(policy);
    EXPECT_TRUE(refused(second, row.kind, row.path(f))) << listed(second);
  }
}

TEST(SurveyOf, AStoodInPlaceAndTheTemporaryFolder) {
  Fixture f;
  auto survey = Survey::of(command_policy(f));
  fs::create_directory(f.scratch / "tmp");
  ASSERT_TRUE(survey.wrote(f.scratch / "tmp"));
  EXPECT_EQ(survey.written.back().given, f.scratch / "tmp");
  const auto size = survey.kept.size();
  survey.stood_in({f.project / ".bashrc", f.project / ".bashrc"});
  EXPECT_EQ(survey.kept.size(), size + (kept(survey, f.project / ".bashrc") ? 1 : 0));
}

TEST(MountTable, Lines) {
  EXPECT_EQ(mount_points(""), std::vector<fs::path>{});
  auto one =
      mount_points("36 35 98:0 /mnt1 /mnt\\040two rw,noatime master:1 - ext3 /dev/root rw\n");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<fs::path>{"/mnt two"});
  EXPECT_FALSE(mount_points("36 35 98:0 /mnt1\n"));
  EXPECT_FALSE(mount_points("36 35 98:0 /mnt1 /a\\777b rw\n"));
  EXPECT_EQ(*mount_points("1 2 3:4 / /a\\qb rw\n"), std::vector<fs::path>{"/a\\qb"});
  // A mount point whose name is not UTF-8 is kept as its bytes.
  EXPECT_EQ(*mount_points("1 2 3:4 / /disk\\351 rw\n"), std::vector<fs::path>{"/disk\xe9"});
  EXPECT_EQ(unescaped("a\\0401"), "a 1");
}

TEST(Besides, ListsSiblingsOnTheWay) {
  Fixture f;
  const auto c = f.home / ".claude";
  fs::create_directories(c / "projects/p");
  std::ofstream(c / "other") << "";
  fs::create_symlink("other", c / "link");
  std::vector<Refused> refusals;
  auto all = besides(c, {}, false, refusals);
  EXPECT_EQ(all.size(), 5u); // .credentials.json, settings.json, projects, other, link
  auto beside = besides(c, {c / "projects/p", c / ".credentials.json"}, true, refusals);
  std::ranges::sort(beside);
  EXPECT_EQ(beside, (std::vector<fs::path>{c / "other", c / "settings.json"}));
  EXPECT_TRUE(refusals.empty());
}

TEST(Identities, OfAFolderAndOfAName) {
  Fixture f;
  fs::create_directory_symlink(f.project, f.scratch / "to");
  EXPECT_FALSE(identity_at(f.scratch / "to"));
  EXPECT_TRUE(identity_at(f.project));
  auto link = named_identity(f.scratch / "to");
  ASSERT_TRUE(link);
  struct stat st {};
  ::lstat((f.scratch / "to").c_str(), &st);
  EXPECT_EQ(link->inode, st.st_ino);
}

// Runs `body` in a child with a mount namespace of its own; 77 when the system refuses one.
int in_mount_namespace(const std::function<int()>& body) {
  return corvane::testing::in_child([&] {
    int flags = CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
    if (::unshare(flags) != 0)
      return 77;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return 77;
    return body();
  });
}

TEST(SurveyOf, MountsInsideAndSecondNames) {
  struct Row {
    const char* name;
    std::function<bool(Fixture&, Policy&)> lay; // false: the mount was refused
    Why::Kind kind;
    std::function<fs::path(const Fixture&)> path;
  };
  const auto bind = [](const fs::path& from, const fs::path& to) {
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  const Row rows[] = {
      {"~/.ssh bound inside the project",
       [&](Fixture& f, Policy&) {
         fs::create_directory(f.project / "keys");
         return bind(f.home / ".ssh", f.project / "keys");
       },
       Why::Kind::MountInside, [](const Fixture& f) { return f.project / "keys"; }},
      {"one folder written under two mount paths",
       [&](Fixture& f, Policy& p) {
         fs::create_directory(f.scratch / "again");
         p.writes.push_back(f.scratch / "again");
         return bind(f.project, f.scratch / "again");
       },
       Why::Kind::WrittenAgain, [](const Fixture& f) { return f.scratch / "again"; }},
      {"protected and written",
       [&](Fixture& f, Policy& p) {
         fs::create_directory(f.project / "shared");
         fs::create_directory(f.scratch / "guarded");
         p.guarded.push_back(f.scratch / "guarded");
         return bind(f.project / "shared", f.scratch / "guarded");
       },
       Why::Kind::GuardedAgain, [](const Fixture& f) { return f.scratch / "guarded"; }},
      {"a written folder on ramfs",
       [](Fixture& f, Policy&) {
         return ::mount("none", f.project.c_str(), "ramfs", 0, nullptr) == 0;
       },
       Why::Kind::WeakDisk, [](const Fixture& f) { return f.project; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    int status = in_mount_namespace([&] {
      auto policy = command_policy(f);
      if (!row.lay(f, policy))
        return 77;
      auto survey = Survey::of(policy);
      if (!refused(survey, row.kind, row.path(f))) {
        std::fprintf(stderr, "%s", listed(survey).c_str());
        return 1;
      }
      return 0;
    });
    if (status == 77) {
      std::fprintf(stderr, "skipped %s: the system refuses a mount namespace here\n", row.name);
      continue;
    }
    EXPECT_EQ(status, 0);
  }
}

class SurveyAsRoot : public corvane::testing::RootOnly<> {};

TEST_F(SurveyAsRoot, AClosedFolderOfTheUserIsUnlisted) {
  // Root reads through mode bits, so the survey runs as another user, in a tree of that user.
  corvane::testing::Scratch s;
  fs::permissions(s.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const auto work = s / "work";
  fs::create_directories(work / "closed");
  for (const auto& p : {work, work / "closed"})
    ASSERT_TRUE(
        corvane::testing::handed_to(p, corvane::testing::nobody, corvane::testing::nogroup));
  fs::permissions(work / "closed", fs::perms::none);
  int status = corvane::testing::as_nobody([&] {
    Policy policy;
    policy.writes = {work};
    policy.scans = {policy::Power{work}};
    auto survey = Survey::of(policy);
    return refused(survey, Why::Kind::Unlisted, work / "closed") ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

} // namespace
} // namespace corvane::sandbox::survey
