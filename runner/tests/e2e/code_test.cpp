// The whole road of the cloud's code and worktree orders: the built `corvane daemon` linked to
// the fake cloud, a registered root holding a real repository, terminal orders answered once the
// Inbox approves, bad orders refused with their texts before anything is asked or run, the
// worktree listing, and the grant socket's trees.

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_run.hpp"
#include "fake_cloud.hpp"
#include "fake_inbox.hpp"
#include "sealing.hpp"
#include "trust/store.hpp"
#include "json/json.hpp"

namespace corvane::e2e {
namespace {

constexpr std::string_view credential = "cmc_mch.CodeOrdersCredentialCodeOrders000000000";
const std::string agt = "agt_0123456789abcdefghjkmnpqrs";

fs::path runtime() {
  return fs::path(CORVANE_TEST_DATA) /
         "../../../third_party/node_modules/@anthropic-ai/sandbox-runtime/dist/cli.js";
}

// Every message of the type the daemon posted up the link, in order.
std::vector<nlohmann::json> posted(fakes::FakeCloud& fake, std::string_view type) {
  std::vector<nlohmann::json> out;
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& value) {
    if (value.is_object() && value.value("type", "") == type)
      out.push_back(value);
    if (value.is_object() || value.is_array())
      for (const auto& item : value)
        walk(item);
  };
  for (const auto& request : fake.requests())
    if (request.target == "/machine/link")
      walk(nlohmann::json::parse(request.body, nullptr, false));
  return out;
}

// Every path below the folder with its bytes, links as their targets.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto relative = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink())
      out[relative] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      out[relative] = slurp(entry.path());
    else
      out[relative] = "folder";
  }
  return out;
}

class CodeOrders : public ::testing::Test {
protected:
  CodeOrders() : machine_(false) {
    home::Credential record{Machine::machine_id, std::string(credential), fake_.url()};
    if (!machine_.home().keep_in(false, record, home::CredentialStore::File))
      throw std::runtime_error("cannot keep the credential");
    fakes::script_linked(fake_);
    fs::create_directories(repo_);
    const std::string git = "git -C " + repo_.string() + " ";
    const std::string quiet = " >/dev/null 2>&1";
    if (std::system((git + "init -q" + quiet).c_str()) != 0 ||
        std::system(("printf 'hello\\n' > " + (repo_ / "README").string()).c_str()) != 0 ||
        std::system((git + "add README" + quiet).c_str()) != 0 ||
        std::system(
            (git + "-c user.name=A -c user.email=a@b commit -q -m First" + quiet).c_str()) != 0)
      throw std::runtime_error("cannot make the repository");
    // Its remote is a bare repository the daemon reaches through a stand-in ssh named in the
    // user's git settings, which runs the asked receive-pack as a real ssh would on the host.
    const fs::path ssh = machine_.root() / "user" / "stand-in-ssh";
    std::ofstream(ssh) << "#!/bin/sh\nfor last; do :; done\nexec sh -c \"$last\"\n";
    fs::permissions(ssh, fs::perms::owner_all);
    std::ofstream(machine_.root() / "user" / ".gitconfig")
        << "[core]\n\tsshCommand = " << ssh.string() << "\n[user]\n\tname = Ada\n\temail = "
        << "ada@example.com\n";
    if (std::system(("git init -q --bare " + remote_.string() + quiet).c_str()) != 0 ||
        std::system(
            (git + "remote add origin ssh://git@stand-in" + remote_.string() + quiet).c_str()) !=
            0 ||
        std::system(
            (git + "push -q " + remote_.string() + " HEAD:refs/heads/main" + quiet).c_str()) != 0 ||
        std::system((git + "update-ref refs/remotes/origin/main HEAD" + quiet).c_str()) != 0 ||
        std::system((git + "symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main" + quiet)
                        .c_str()) != 0)
      throw std::runtime_error("cannot give the repository its remote");
    trust::store::SealedFile grants;
    grants.epoch = 1;
    grants.records.push_back(testing::sealed_record(
        machine_.home().path(), trust::grants::Grant(trust::grants::Grant::Root{root_}), 1));
    std::ofstream(machine_.home().path() / "grants.json") << *grants.text();
  }

  void SetUp() override {
    if (!fs::exists(runtime()))
      GTEST_SKIP() << "the pinned sandbox runtime is not installed: run scripts/setup";
    daemon_ = daemon_on(machine_, {"--sandbox", fs::canonical(runtime()).string()});
    ASSERT_TRUE(daemon_->line()) << daemon_->err();
    ASSERT_TRUE(eventually([&] { return !fake_.subscriptions().empty(); }, 10s)) << machine_.log();
    channel_ = fake_.subscriptions().front().channel;
  }

  void order(const nlohmann::json& act, const std::string& code_id, const std::string& folder,
             const std::string& session = agt) {
    fake_.push(channel_, nlohmann::json{{"type", "code"},
                                        {"codeId", code_id},
                                        {"sessionId", session},
                                        {"folder", folder},
                                        {"act", act}}
                             .dump());
  }
  // The one "code.done" of the order, once it came.
  std::optional<nlohmann::json> done(const std::string& code_id,
                                     std::chrono::milliseconds wait = 60s) {
    std::optional<nlohmann::json> out;
    eventually(
        [&] {
          for (const auto& message : posted(fake_, "code.done"))
            if (message.value("codeId", "") == code_id)
              out = message;
          return out.has_value();
        },
        wait);
    return out;
  }
  std::size_t dones(const std::string& code_id) {
    std::size_t count = 0;
    for (const auto& message : posted(fake_, "code.done"))
      count += message.value("codeId", "") == code_id;
    return count;
  }

  Machine machine_;
  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Plain};
  fs::path root_ = machine_.root() / "user/code";
  fs::path repo_ = root_ / "repo";
  fs::path remote_ = machine_.root() / "remote.git";
  std::unique_ptr<Program> daemon_;
  std::string channel_;
};

TEST_F(CodeOrders, ATerminalOrderRunsOnceTheInboxApproves) {
  fakes::FakeInbox inbox(
      fake_, [](const nlohmann::json& tool) { return tool.value("name", "") == "Bash"; });
  order({{"kind", "terminal"}, {"command", "  cat README; exit 4  "}}, "cod_1", repo_.string());
  auto got = done("cod_1");
  ASSERT_TRUE(got) << machine_.log();
  EXPECT_EQ((*got)["sessionId"], agt);
  EXPECT_EQ((*got)["result"]["kind"], "ran") << got->dump();
  EXPECT_EQ((*got)["result"]["exit"], 4);
  EXPECT_EQ((*got)["result"]["output"], "hello\n");
  EXPECT_EQ((*got)["result"]["cut"], false);
  EXPECT_EQ(inbox.answered(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dones("cod_1"), 1u);
}

// Four terminal acts run at once in one folder, each in its own box; a fifth is refused.
TEST_F(CodeOrders, AFifthOrderWhileFourRunIsRefusedBusyAndLogged) {
  fakes::FakeInbox inbox(fake_, [](const nlohmann::json&) { return true; });
  // Each held order waits for a file the test lays once the fifth was refused.
  for (int i = 0; i < 4; ++i)
    order({{"kind", "terminal"}, {"command", "while [ ! -e go ]; do sleep 0.1; done"}},
          fmt::format("cod_held_{}", i), repo_.string());
  ASSERT_TRUE(eventually([&] { return inbox.answered() == 4; }, 20s)) << inbox.answered() << "\n"
                                                                      << machine_.log();
  std::this_thread::sleep_for(1s);
  order({{"kind", "terminal"}, {"command", "true"}}, "cod_fifth", repo_.string());
  auto fifth = done("cod_fifth", 10s);
  ASSERT_TRUE(fifth);
  EXPECT_EQ((*fifth)["result"],
            (nlohmann::json{{"kind", "refused"},
                            {"reason", "Corvane carries at most four code actions at once on "
                                       "this machine; try again when one ends"}}));
  EXPECT_NE(machine_.log().find("code cod_fifth: refused: Corvane carries at most four"),
            std::string::npos);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(dones(fmt::format("cod_held_{}", i)), 0u) << "the four still run";
  std::ofstream(repo_ / "go") << "";
  for (int i = 0; i < 4; ++i) {
    auto held = done(fmt::format("cod_held_{}", i));
    ASSERT_TRUE(held) << machine_.log();
    EXPECT_EQ((*held)["result"]["kind"], "ran") << held->dump();
    EXPECT_EQ((*held)["result"]["exit"], 0) << held->dump();
  }
}

TEST_F(CodeOrders, BadOrdersAreRefusedBeforeAnythingIsAskedOrRun) {
  fakes::FakeInbox inbox(fake_, [](const nlohmann::json&) { return true; });
  fs::create_directories(machine_.root() / "user/elsewhere");
  // The cloud's JSON holds only text: a link that is text leads to a folder that is not.
  const fs::path strange = root_ / "strange";
  fs::create_directories(root_ / "caf\xff");
  fs::create_directory_symlink(root_ / "caf\xff", strange);
  const auto before = contents(root_);
  const nlohmann::json echo = {{"kind", "terminal"}, {"command", "touch ran"}};
  const struct {
    std::string session;
    std::string folder;
    nlohmann::json act;
    std::string reason;
  } rows[] = {
      {"agt_x", repo_.string(), echo, "the order names no Corvane session of the contract's shape"},
      {agt, "user/code/repo", echo,
       "the folder user/code/repo is not an absolute folder on this machine"},
      {agt, (machine_.root() / "user/elsewhere").string(), echo,
       "the folder " + (machine_.root() / "user/elsewhere").string() +
           " is under no root the user registered on this machine (`corvane roots add`)"},
      {agt, (repo_ / ".git").string(), echo,
       "the folder " + (repo_ / ".git").string() +
           " is inside a repository's own git folder, which Corvane never opens"},
      {agt, strange.string(), echo,
       "not run: the folder " + (root_ / "caf\xEF\xBF\xBD").string() +
           " is not text Corvane can show"},
      {agt,
       repo_.string(),
       {{"kind", "terminal"}, {"command", std::string(8193, 'x')}},
       "a terminal command is one to 8192 bytes of text"},
      {agt,
       repo_.string(),
       {{"kind", "terminal"}, {"command", std::string("echo \0x", 7)}},
       "a terminal command is one to 8192 bytes of text"},
      {agt,
       repo_.string(),
       {{"kind", "commit"}, {"message", "m"}},
       "nothing in " + repo_.string() + " has changed since its last commit"},
      {agt,
       repo_.string(),
       {{"kind", "commit"}, {"message", " \n\t "}},
       "a commit message is one to 4096 bytes of text"},
      {agt,
       repo_.string(),
       {{"kind", "commit"}, {"message", std::string(4097, 'm')}},
       "a commit message is one to 4096 bytes of text"},
      {agt,
       repo_.string(),
       {{"kind", "commit"}, {"message", std::string("a\0b", 3)}},
       "a commit message is one to 4096 bytes of text"},
      {agt, repo_.string(), {{"kind", "request"}, {"remote", "-x"}}, "-x is not a plain git name"},
      {agt,
       repo_.string(),
       {{"kind", "request"}, {"remote", "a/b"}},
       "a/b is not a plain git name"},
      {agt,
       repo_.string(),
       {{"kind", "request"}, {"remote", "a..b"}},
       "a..b is not a plain git name"},
      {agt,
       repo_.string(),
       {{"kind", "request"}, {"remote", "x.lock"}},
       "x.lock is not a plain git name"},
      {agt,
       repo_.string(),
       {{"kind", "request"}, {"remote", "a b"}},
       "a b is not a plain git name"},
      {agt,
       repo_.string(),
       {{"kind", "request"}, {"remote", "origin"}, {"base", ".."}},
       ".. is not a plain git name"},
      {agt,
       repo_.string(),
       {{"kind", "request"}, {"remote", "origin"}, {"base", "-x"}},
       "-x is not a plain git name"},
  };
  // One at a time: at most four orders run at once.
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const std::string code_id = fmt::format("cod_bad_{}", i++);
    order(row.act, code_id, row.folder, row.session);
    auto got = done(code_id, 20s);
    ASSERT_TRUE(got) << machine_.log() << daemon_->err();
    EXPECT_EQ((*got)["result"], (nlohmann::json{{"kind", "refused"}, {"reason", row.reason}}));
  }
  EXPECT_EQ(inbox.answered(), 0u);
  EXPECT_EQ(contents(root_), before);
}

TEST_F(CodeOrders, ACommitOrderLandsOnceTheInboxApproves) {
  fakes::FakeInbox inbox(fake_, [](const nlohmann::json&) { return true; });
  const std::string git = "git -C " + repo_.string() + " ";
  ASSERT_EQ(
      std::system(
          (git + "config user.name Ada && " + git + "config user.email ada@example.com").c_str()),
      0);
  std::ofstream(repo_ / "README", std::ios::app) << "more\n";
  std::ofstream(repo_ / "NEW") << "new\n";
  order({{"kind", "commit"}, {"message", "  Say more\n\nAnd a new file.  "}}, "cod_commit",
        repo_.string());
  auto got = done("cod_commit");
  ASSERT_TRUE(got) << machine_.log();
  ASSERT_EQ((*got)["result"]["kind"], "committed") << got->dump();
  EXPECT_EQ((*got)["result"]["subject"], "Say more");
  const auto shown = [&](const std::string& args) {
    std::string out;
    FILE* pipe = ::popen((git + args).c_str(), "r");
    for (char c; pipe && ::fread(&c, 1, 1, pipe) == 1;)
      out += c;
    if (pipe)
      ::pclose(pipe);
    return out;
  };
  EXPECT_TRUE(shown("rev-parse HEAD").starts_with((*got)["result"]["head"].get<std::string>()));
  EXPECT_EQ(shown("log -1 --format=%s%n%an"), "Say more\nAda\n");
  EXPECT_EQ(shown("status --porcelain"), "");
  EXPECT_EQ(shown("show HEAD:NEW"), "new\n");
  EXPECT_EQ(inbox.answered(), 1u);
  EXPECT_TRUE(fs::is_empty(machine_.home().path() / "pushes"));
}

TEST_F(CodeOrders, ARequestOrderPushesItsBranchOnceTheInboxApproves) {
  fakes::FakeInbox inbox(fake_, [](const nlohmann::json&) { return true; });
  const std::string git = "git -C " + repo_.string() + " ";
  ASSERT_EQ(
      std::system((git + "checkout -q -b topic && echo two > " + (repo_ / "two").string() + " && " +
                   git + "add two && " + git + "-c user.name=A -c user.email=a@b commit -q -m Two")
                      .c_str()),
      0);
  order({{"kind", "request"}, {"remote", "origin"}}, "cod_request", repo_.string());
  auto got = done("cod_request");
  ASSERT_TRUE(got) << machine_.log();
  ASSERT_EQ((*got)["result"]["kind"], "requested") << got->dump();
  EXPECT_EQ((*got)["result"]["branch"], "topic");
  EXPECT_EQ((*got)["result"]["base"], "main");
  EXPECT_EQ((*got)["result"]["remote"], "origin");
  const std::string summary = (*got)["result"]["summary"];
  EXPECT_TRUE(summary.starts_with("topic into main on origin\n\n")) << summary;
  EXPECT_NE(summary.find(" Two\n\n two | 1 +"), std::string::npos) << summary;
  const auto head_of = [](const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    for (char c; pipe && ::fread(&c, 1, 1, pipe) == 1;)
      out += c;
    if (pipe)
      ::pclose(pipe);
    return out;
  };
  EXPECT_EQ(head_of("git --git-dir=" + remote_.string() + " rev-parse topic"),
            head_of(git + "rev-parse topic"));
  EXPECT_EQ(head_of(git + "rev-parse origin/topic"), head_of(git + "rev-parse topic"));
  EXPECT_EQ(inbox.answered(), 1u);
  EXPECT_TRUE(fs::is_empty(machine_.home().path() / "pushes"));
}

TEST_F(CodeOrders, ATreeOrderMakesTheSessionsTreeOnce) {
  fakes::FakeInbox inbox(fake_, [](const nlohmann::json&) { return true; });
  order({{"kind", "tree"}}, "cod_tree", repo_.string());
  auto got = done("cod_tree");
  ASSERT_TRUE(got) << machine_.log();
  const fs::path tree = repo_ / ".corvane" / "worktrees" / agt;
  EXPECT_EQ(
      (*got)["result"],
      (nlohmann::json{{"kind", "tree"}, {"folder", tree.string()}, {"branch", "corvane/" + agt}}))
      << got->dump();
  EXPECT_EQ(slurp(tree / "README"), "hello\n");
  EXPECT_EQ(inbox.answered(), 1u);
  // Ordered again, the tree is found: nothing is asked or run.
  order({{"kind", "tree"}}, "cod_tree_again", repo_.string());
  auto again = done("cod_tree_again");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["result"], (*got)["result"]);
  EXPECT_EQ(inbox.answered(), 1u);
  EXPECT_TRUE(fs::is_empty(machine_.home().path() / "pushes"));
}

TEST_F(CodeOrders, WorktreesAndTreesAreListed) {
  fake_.push(channel_, R"({"type":"worktrees","readId":"wtr_1"})");
  std::optional<nlohmann::json> found;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& message : posted(fake_, "worktrees.found"))
          if (message.value("readId", "") == "wtr_1")
            found = message;
        return found.has_value();
      },
      20s))
      << machine_.log();
  ASSERT_EQ((*found)["worktrees"].size(), 1u) << found->dump();
  EXPECT_EQ((*found)["worktrees"][0]["path"], repo_.string());
  EXPECT_EQ((*found)["worktrees"][0]["main"], true);
  EXPECT_EQ((*found)["worktrees"][0]["subject"], "First");

  auto trees = asked(machine_.grant_socket(), R"({"op":"trees"})"
                                              "\n");
  ASSERT_TRUE(trees);
  auto answer = nlohmann::json::parse(*trees);
  EXPECT_EQ(answer["outcome"], "trees") << *trees;
  EXPECT_EQ(answer["machine"], Machine::machine_id);
  ASSERT_EQ(answer["trees"].size(), 1u);
  EXPECT_EQ(answer["trees"][0]["path"], repo_.string());
  EXPECT_EQ(answer["trees"][0]["main"], true);
}

} // namespace
} // namespace corvane::e2e
