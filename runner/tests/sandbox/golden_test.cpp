// The rendered settings of every kind of box over one fixture home and project, compared with
// the files in golden/ (the fixture's folder written as "<root>", the runtime folder as
// "<runtime>"). CORVANE_UPDATE_GOLDEN=1 writes them afresh.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "places/runtime_folder.hpp"
#include "sandbox/policy/plan.hpp"
#include "sandbox/policy/policy.hpp"
#include "sandbox/survey/survey.hpp"
#include "srt.hpp"

namespace corvane::sandbox::policy {
namespace {

using sandbox::testing::Fixture;
namespace fs = std::filesystem;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The fixture laid the same way every time, with a repository, a session home and a socket.
struct Laid : Fixture {
  int socket_fd = -1;
  Laid() {
    fs::create_directories(project / ".git/hooks");
    fs::create_directories(project / ".git/objects");
    fs::create_directories(project / ".git/refs");
    std::ofstream(project / ".git/HEAD") << "ref: refs/heads/main\n";
    // The runtime lays read-only stand-ins for .git/config and .git/hooks where they are
    // missing, and cannot inside a .git the settings keep read-only: a repository has both.
    std::ofstream(project / ".git/config") << "[core]\n";
    fs::create_directories(runner / "session-homes/s1/claude");
    fs::create_directories(scratch / "data");
    std::ofstream(scratch / "data/server.db") << "";
    socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                  (scratch / "data/server.sock").c_str());
    (void)::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~Laid() { ::close(socket_fd); }
};

std::string normalised(const json::Value& settings, const Fixture& f) {
  std::string text = settings.dump(2);
  text = replaced(std::move(text), f.scratch.path().string(), "<root>");
  const auto runtime = Plan::of(f.places, f.runner_home(), {})
                           .spelling.real(places::runtime_folder::runtime_folder());
  text = replaced(std::move(text), runtime.string(), "<runtime>");
  return replaced(std::move(text), f.runner_home().mark(), "<mark>") + "\n";
}

void compare(const std::string& name, const Policy& policy, const Fixture& f) {
  auto survey = survey::Survey::of(policy);
  ASSERT_FALSE(survey.refusal()) << name << ": " << survey.refusal()->message();
  auto settings = policy.settings(survey);
  ASSERT_TRUE(settings) << name << ": " << settings.error().message();
  const auto text = normalised(*settings, f);
  if (auto srt = sandbox::testing::srt_program()) {
    auto ran = sandbox::testing::boxed(*srt, *settings, f, "true");
    EXPECT_EQ(ran.status, 0) << name << ": " << ran.output;
  }
  const fs::path file = fs::path(CORVANE_TEST_DATA) / "golden" / (name + ".json");
  if (const char* update = std::getenv("CORVANE_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(file) << text;
    return;
  }
  std::ifstream in(file);
  ASSERT_TRUE(in) << "no golden settings at " << file;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << name;
}

TEST(GoldenSettings, EveryKindOfBox) {
  Laid f;
  const auto home = f.runner_home();
  compare("command", *Policy::for_command(f.project, f.places, home), f);

  SessionPlaces session{engine::Engine::ClaudeCode,
                        {f.runner / "session-homes/s1/claude", f.runner / "session-homes/s1"},
                        {f.runner / "session-homes/s1/claude/projects"}};
  auto claude = Policy::for_run(engine::Engine::ClaudeCode, f.project, f.places, home, &session);
  ASSERT_TRUE(claude);
  compare("claude-code-run", Policy::admitting(*claude, "https://api.example.com/v1"), f);
  compare("codex-run", *Policy::for_run(engine::Engine::Codex, f.project, f.places, home), f);

  const std::string reads[] = {(f.scratch / "data/server.db").string()};
  const std::string connects[] = {(f.scratch / "data/server.sock").string()};
  auto server = Policy::reaching_into(*Policy::for_command(f.project, f.places, home), reads,
                                      connects, f.places, home);
  ASSERT_TRUE(server) << server.error().message();
  compare("boxed-server", *server, f);

  Asked asked{f.project, {}, {"example.com"}, {}, {}, false, false};
  compare("corvane-box", *Policy::for_corvane(asked, f.places, home), f);
  asked.sealed = true;
  compare("corvane-box-sealed", *Policy::for_corvane(asked, f.places, home), f);
}

} // namespace
} // namespace corvane::sandbox::policy
