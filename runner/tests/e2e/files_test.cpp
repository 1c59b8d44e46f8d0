// The cloud's file orders through the built `corvane daemon` linked to the fake cloud: each
// order answered with exactly one "files.done", bad orders refused with their status before
// any host starts, and an abort of nothing carried logged as such.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <set>

#include "../files/boxed.hpp"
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
  explicit FileOrders(std::optional<fs::path> root = std::nullopt, fs::path sandbox = runtime())
      : machine_(false), root_(root.value_or(machine_.root() / "user/code")),
        folder_(root_ / "project"), sandbox_(std::move(sandbox)) {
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
    daemon_ = daemon_on(machine_, {"--sandbox", fs::canonical(sandbox_).string()});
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
  fs::path root_;
  fs::path folder_;
  fs::path sandbox_;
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

// The processes whose command line holds the mark: a box's layers each carry its command.
std::set<pid_t> marked(std::string_view mark) {
  std::set<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (slurp(entry.path() / "cmdline").find(mark) != std::string::npos)
      out.insert(std::stoi(name));
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    std::uint32_t word = static_cast<std::uint8_t>(bytes[at]) << 16;
    if (at + 1 < bytes.size())
      word |= static_cast<std::uint8_t>(bytes[at + 1]) << 8;
    if (at + 2 < bytes.size())
      word |= static_cast<std::uint8_t>(bytes[at + 2]);
    const std::size_t left = std::min<std::size_t>(bytes.size() - at, 3);
    for (std::size_t n = 0; n < 4; ++n)
      out += n <= left ? alphabet[(word >> (18 - 6 * n)) & 63] : '=';
  }
  return out;
}

json::Value run_of(const std::string& script, json::Value timeout = 30000) {
  return {{"op", "run"},
          {"input",
           {{"access", "read_write"},
            {"command", {{"kind", "script"}, {"script", script}}},
            {"stallMs", nullptr},
            {"streams", "merged"},
            {"timeoutMs", std::move(timeout)},
            {"workdir", "."}}}};
}

// Orders that reach real hosts: the runtime laid again with this build's native part beside
// it, in the build's folder, which a box shows (read-only, as the runner's own).
class BoxedOrders : public FileOrders {
protected:
  static void SetUpTestSuite() {
    base_ = new testing::Scratch(fs::path(CORVANE_BIN).parent_path());
    fs::permissions(base_->path(), static_cast<fs::perms>(0755));
    laid_ = files::testing::laid_runtime(base_->path(), CORVANE_TEST_DATA,
                                         CORVANE_FILE_BOUNDARY_NATIVE);
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }
  BoxedOrders() : FileOrders(std::nullopt, laid_) {}

  // The one "files.done" of the order, its result.
  nlohmann::json result_of(const std::string& file_id, std::chrono::milliseconds wait = 60s) {
    auto answers = done(file_id, wait);
    EXPECT_EQ(answers.size(), 1U) << file_id << machine_.log();
    return answers.empty() ? nlohmann::json() : answers[0]["result"];
  }
  // The folder's files and their bytes.
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder_))
      out[fs::relative(entry.path(), folder_).string()] =
          entry.is_regular_file() ? slurp(entry.path()) : "";
    return out;
  }

  static inline testing::Scratch* base_ = nullptr;
  static inline fs::path laid_;
};

TEST_F(BoxedOrders, BadOrdersAreRefusedOnceEachAndTheHostServesOn) {
  fs::create_directories(folder_ / "sub");
  std::ofstream(folder_ / "a.txt") << "kept";
  std::ofstream(folder_ / "file") << "";
  order("fil_first", {{"op", "locate"}, {"input", {{"path", "."}}}}, folder_.string());
  ASSERT_EQ(result_of("fil_first")["answer"].value("entry", ""), "directory") << machine_.log();
  const auto before = contents();

  auto with = [](json::Value call, const char* at, json::Value value) {
    call["input"][at] = std::move(value);
    return call;
  };
  const json::Value change{
      {"data", "eA=="}, {"expected", {{"kind", "absent"}}}, {"path", "new.txt"}};
  json::Value extra = change;
  extra["input"] = 1;
  json::Value lenient = change;
  lenient["data"] = "eA=!";
  auto commit = [](json::Value one) {
    return json::Value{{"op", "commit"}, {"input", {{"changes", json::Value::array({one})}}}};
  };
  json::Value argv = run_of("true");
  argv["input"]["command"] = {{"kind", "argv"}, {"argv", json::Value::array()}};
  struct Row {
    const char* name;
    json::Value call;
  };
  const std::vector<Row> rows = {
      {"an unknown member of a change", commit(extra)},
      {"an unknown member of the input",
       with({{"op", "locate"}, {"input", {{"path", "."}}}}, "extra", 1)},
      {"data that is no strict base64", commit(lenient)},
      {"a negative offset",
       {{"op", "read"}, {"input", {{"path", "a.txt"}, {"offset", -1}, {"length", 4}}}}},
      {"a workdir that is a file", with(run_of("echo x > made.txt"), "workdir", "file")},
      {"a time limit of nothing", run_of("echo x > made.txt", 0)},
      {"an empty argv", argv},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file_id = fmt::format("fil_bad{}", n++);
    order(file_id, row.call, folder_.string());
    const auto result = result_of(file_id);
    EXPECT_EQ(result.value("statusCode", 0), 400) << result.dump();
    EXPECT_EQ(result.value("code", ""), "bad_request") << result.dump();
    EXPECT_FALSE(result.value("message", "").empty()) << result.dump();
  }
  EXPECT_EQ(contents(), before);
  order("fil_after", {{"op", "read"}, {"input", {{"path", "a.txt"}, {"offset", 0}, {"length", 4}}}},
        folder_.string());
  EXPECT_EQ(result_of("fil_after")["answer"].value("data", ""), "a2VwdA==");
}

TEST_F(BoxedOrders, ARepeatedIdAnOverlongAnswerAndASecretAreRefused) {
  fs::create_directories(folder_);
  std::ofstream(folder_ / "large.bin") << std::string(1 << 20, 'z');
  std::ofstream(folder_ / "notes.txt") << "the key is " << credential << "\n";
  order("fil_slow", run_of("sleep 2; echo slept"), folder_.string());
  // The slow order is carried before its twin comes.
  ASSERT_TRUE(eventually([&] { return !marked("sleep 2; echo slept").empty(); }, 30s))
      << machine_.log();
  order("fil_slow", run_of("echo twin > twin.txt"), folder_.string());
  auto answers = done("fil_slow");
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_EQ(answers[0]["result"].value("statusCode", 0), 409) << answers[0].dump();
  ASSERT_TRUE(eventually([&] { return done("fil_slow", 1s).size() == 2; }, 30s));
  EXPECT_EQ(done("fil_slow")[1]["result"]["answer"].value("ending", ""), "exited");
  EXPECT_FALSE(fs::exists(folder_ / "twin.txt"));

  order("fil_large",
        {{"op", "read"}, {"input", {{"path", "large.bin"}, {"offset", 0}, {"length", 1 << 20}}}},
        folder_.string());
  EXPECT_EQ(result_of("fil_large").value("statusCode", 0), 413);

  order("fil_secret",
        {{"op", "read"}, {"input", {{"path", "notes.txt"}, {"offset", 0}, {"length", 4096}}}},
        folder_.string());
  const auto secret = result_of("fil_secret");
  EXPECT_EQ(secret["answer"], (nlohmann::json{{"kind", "refused"}, {"refusal", "secret"}}))
      << secret.dump();
  // No spelling of the credential's base64 went up the link, whatever its alignment.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string encoded = base64(std::string(shift, 'x') + std::string(credential));
    const std::string core = encoded.substr(8, encoded.size() - 16);
    for (const auto& request : fake_.requests())
      EXPECT_EQ(request.body.find(core), std::string::npos) << shift;
  }
}

TEST_F(BoxedOrders, AnInterruptedDaemonLeavesNoHostOrBoxProcess) {
  fs::create_directories(folder_);
  const std::string mark = fmt::format("sleep 35.{}", ::getpid());
  order("fil_run", run_of(mark), folder_.string());
  order("fil_task", {{"op", "start"}, {"input", run_of(mark + "1")["input"]}}, folder_.string());
  ASSERT_TRUE(eventually([&] { return marked(mark).size() >= 2; }, 30s)) << machine_.log();
  ASSERT_TRUE(eventually([&] { return !done("fil_task", 1s).empty(); }, 30s)) << machine_.log();
  // This daemon's hosts only: other tests may run hosts of their own meanwhile.
  std::set<pid_t> hosts;
  for (auto pid : marked("file-host.mjs")) {
    const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
    if (stat.find(')') == std::string::npos)
      continue;
    const auto fields = stat.substr(stat.rfind(')') + 2);
    if (std::stoi(fields.substr(fields.find(' ') + 1)) == daemon_->pid())
      hosts.insert(pid);
  }
  ASSERT_FALSE(hosts.empty());
  daemon_->signal(SIGINT);
  EXPECT_TRUE(daemon_->exited(20s)) << machine_.log();
  EXPECT_TRUE(eventually([&] { return marked(mark).empty(); }, 5s))
      << fmt::format("{}", fmt::join(marked(mark), ", "));
  for (auto pid : hosts)
    EXPECT_NE(::kill(pid, 0), 0) << pid;
}

} // namespace
} // namespace corvane::e2e
