// The cloud's file orders through the built `corvane daemon` linked to the fake cloud: each
// order answered with exactly one "files.done", bad orders refused with their status before
// any host starts, and an abort of nothing carried logged as such.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_run.hpp"
#include "fake_cloud.hpp"
#include "sealing.hpp"
#include "trust/store.hpp"
#include "json/json.hpp"

namespace corvane::e2e {
namespace {

constexpr std::string_view credential = "cmc_mch.FileOrdersCredentialFileOrders000000000";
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

class FileOrders : public ::testing::Test {
protected:
  FileOrders() : machine_(false) {
    home::Credential record{Machine::machine_id, std::string(credential), fake_.url()};
    if (!machine_.home().keep_in(false, record, home::CredentialStore::File))
      throw std::runtime_error("cannot keep the credential");
    fakes::script_linked(fake_);
    fs::create_directories(folder_);
    fs::create_directories(machine_.root() / "user" / "elsewhere");
    trust::store::SealedFile grants;
    grants.epoch = 1;
    grants.records.push_back(testing::sealed_record(
        machine_.home().path(), trust::grants::Grant(trust::grants::Grant::Root{root_}), 1));
    std::ofstream(machine_.home().path() / "grants.json") << *grants.text();
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(runtime())) << "the pinned sandbox runtime is not installed: run "
                                          "scripts/setup";
    daemon_ = daemon_on(machine_, {"--sandbox", fs::canonical(runtime()).string()});
    ASSERT_TRUE(daemon_->line()) << daemon_->err();
    ASSERT_TRUE(eventually([&] { return !fake_.subscriptions().empty(); }, 10s)) << machine_.log();
    channel_ = fake_.subscriptions().front().channel;
  }

  void order(const std::string& file_id, const nlohmann::json& call, const std::string& folder,
             const std::string& engine = "corvane", const std::string& session = agt) {
    fake_.push(channel_, nlohmann::json{{"type", "files"},
                                        {"fileId", file_id},
                                        {"sessionId", session},
                                        {"engineId", engine},
                                        {"folder", folder},
                                        {"call", call}}
                             .dump());
  }
  // The "files.done" messages of the order, once one came.
  std::vector<nlohmann::json> done(const std::string& file_id,
                                   std::chrono::milliseconds wait = 30s) {
    std::vector<nlohmann::json> out;
    eventually(
        [&] {
          out.clear();
          for (const auto& message : posted(fake_, "files.done"))
            if (message.value("fileId", "") == file_id)
              out.push_back(message);
          return !out.empty();
        },
        wait);
    return out;
  }

  Machine machine_;
  fakes::FakeCloud fake_{fakes::FakeCloud::Mode::Plain};
  fs::path root_ = machine_.root() / "user/code";
  fs::path folder_ = root_ / "project";
  std::unique_ptr<Program> daemon_;
  std::string channel_;
};

TEST_F(FileOrders, OrdersOutsideWhatIsAdmittedAreRefusedBeforeAnyHostStarts) {
  const nlohmann::json commit{
      {"op", "commit"},
      {"input",
       {{"changes", {{{"data", "eA=="}, {"expected", {{"kind", "absent"}}}, {"path", "x"}}}}}}};
  struct Row {
    std::string name, folder, engine, session;
  };
  const std::vector<Row> rows = {
      {"the engine is not the runner's own", folder_.string(), "claude-code", agt},
      {"a relative folder", "user/code/project", "corvane", agt},
      {"a folder under no registered root", (machine_.root() / "user" / "elsewhere").string(),
       "corvane", agt},
      {"a folder that does not exist", (root_ / "missing").string(), "corvane", agt},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file_id = fmt::format("fil_bad{}", n++);
    order(file_id, commit, row.folder, row.engine, row.session);
    auto answers = done(file_id);
    ASSERT_EQ(answers.size(), 1U) << machine_.log() << daemon_->err();
    EXPECT_EQ(answers[0]["sessionId"], row.session);
    const auto& result = answers[0]["result"];
    EXPECT_EQ(result["code"], "admission") << result.dump();
    EXPECT_EQ(result["statusCode"], 403) << result.dump();
    EXPECT_FALSE(result.value("message", "").empty());
    EXPECT_NE(machine_.log().find("files " + file_id + ": refused: "), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(folder_ / "x"));
  EXPECT_FALSE(fs::exists(machine_.root() / "user" / "elsewhere" / "x"));
}

TEST_F(FileOrders, AnAbortOfNothingCarriedIsLogged) {
  fake_.push(
      channel_,
      nlohmann::json{{"type", "files.abort"}, {"fileId", "fil_none"}, {"sessionId", agt}}.dump());
  EXPECT_TRUE(eventually(
      [&] {
        return machine_.log().find("files fil_none: abort found nothing running") !=
               std::string::npos;
      },
      10s))
      << machine_.log();
  EXPECT_TRUE(posted(fake_, "files.done").empty());
}

} // namespace
} // namespace corvane::e2e
