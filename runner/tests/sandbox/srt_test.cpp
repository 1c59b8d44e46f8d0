// Boxes of the real sandbox runtime over a fixture home: what the rendered settings let a
// command write, read and reach. Skipped, saying why, where the runtime is not installed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "sandbox/policy/policy.hpp"
#include "sandbox/session.hpp"
#include "sandbox/survey/survey.hpp"
#include "srt.hpp"
#include "wanting.hpp"

namespace corvane::sandbox::policy {
namespace {

using sandbox::testing::boxed;
using sandbox::testing::Fixture;
using sandbox::testing::srt_program;
namespace fs = std::filesystem;

class SrtBox : public ::testing::Test {
protected:
  void SetUp() override {
    auto found = srt_program();
    if (!found)
      CORVANE_WANTING() << "the sandbox runtime is not installed (set CORVANE_SRT to its srt)";
    srt = *found;
  }
  fs::path srt;
};

json::Value rendered(const Policy& policy) {
  auto survey = survey::Survey::of(policy);
  EXPECT_FALSE(survey.refusal()) << survey.refusal()->message();
  auto settings = policy.settings(survey);
  EXPECT_TRUE(settings) << settings.error().message();
  return *settings;
}

TEST_F(SrtBox, ACommandWritesItsFolderAndNotItsControlFiles) {
  Fixture f;
  // The runtime lays read-only stand-ins for its own protected names (.git/hooks among them)
  // and cannot make one inside a .git folder the settings already keep read-only.
  fs::create_directories(f.project / ".git/hooks");
  std::ofstream(f.project / ".git/config") << "[core]\n";
  std::ofstream(f.project / ".mcp.json") << "{}";
  auto policy = Policy::for_command(f.project, f.places, f.runner_home());
  ASSERT_TRUE(policy);
  const auto settings = rendered(*policy);
  EXPECT_EQ(boxed(srt, settings, f, "true").status, 0) << boxed(srt, settings, f, "true").output;
  struct Row {
    std::string line;
    int status;
  };
  const Row rows[] = {
      {"echo x > new-file", 0},
      {"echo x >> .git/config", 1},
      {"echo x >> .mcp.json", 1},
      {"mkdir .corvane", 1},
      {"cat " + (f.home / ".ssh/id").string(), 1},
  };
  for (const auto& row : rows) {
    auto ran = boxed(srt, settings, f, row.line);
    EXPECT_EQ(ran.status != 0, row.status != 0) << row.line << ": " << ran.output;
  }
  EXPECT_TRUE(fs::exists(f.project / "new-file"));
  // The hidden home is a scratch disk inside the box: what is written there never lands.
  (void)boxed(srt, settings, f, "echo x > " + (f.home / "outside").string());
  EXPECT_FALSE(fs::exists(f.home / "outside"));
}

TEST_F(SrtBox, AClaudeCodeRunWritesItsCredentialsAndNotItsSettings) {
  Fixture f;
  fs::create_directories(f.project / ".git/hooks");
  std::ofstream(f.project / ".git/config") << "[core]\n";
  fs::create_directories(f.home / ".claude/debug");
  fs::create_hard_link(f.home / ".claude/settings.json", f.project / "twin");
  std::ofstream(f.home / ".nvm/tool") << "tool";
  auto policy = Policy::for_run(engine::Engine::ClaudeCode, f.project, f.places, f.runner_home());
  ASSERT_TRUE(policy);
  const auto settings = rendered(*policy);
  const auto claude = f.home / ".claude";
  struct Row {
    std::string line;
    bool writes;
  };
  const Row rows[] = {
      {"echo {} > " + (claude / ".credentials.json").string(), true},
      {"echo x >> " + (claude / "settings.json").string(), false},
      {"echo x > new-file", true},
      {"echo x >> twin", false}, // another name of a file the box must not change
      {"echo x > " + (claude / "debug/log").string(), false},
      {"echo x >> .git/config", false},
      {"cat " + (f.home / ".ssh/id").string(), false},
      {"cat " + (f.home / ".nvm/tool").string(), true},
      {"cat " + (f.runner / "bin/corvane").string(), true},
      // Here the runtime enforces literal denials only, so a protected name made below a
      // folder the box creates names in is caught after the box, not by it.
      {"mkdir -p sub && echo x > sub/.envrc", true},
  };
  for (const auto& row : rows) {
    auto ran = boxed(srt, settings, f, row.line);
    EXPECT_EQ(ran.status == 0, row.writes) << row.line << ": " << ran.output;
  }
}

TEST_F(SrtBox, OwnCommandsAreHeldToTheirHosts) {
  Fixture f;
  const std::string status = "curl -s -o /dev/null -w %{http_code} http://";
  Asked asked{f.project, {}, {"example.com"}, {}, {}, false, false};
  auto policy = Policy::for_corvane(asked, f.places, f.runner_home());
  ASSERT_TRUE(policy);
  EXPECT_EQ(boxed(srt, rendered(*policy), f, status + "unlisted.example.org/").output, "403");
  asked.sealed = true;
  auto sealed = Policy::for_corvane(asked, f.places, f.runner_home());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(boxed(srt, rendered(*sealed), f, status + "example.com/").output, "403");
}

TEST_F(SrtBox, ARunReachesTheLocalEndpointItAdmits) {
  Fixture f;
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  ::listen(server, 4);
  const int port = ntohs(address.sin_port);
  // Answers every connection until the listener is shut: the runtime's proxy may open more
  // than one.
  std::thread answering([server] {
    for (;;) {
      int client = ::accept(server, nullptr, nullptr);
      if (client < 0)
        return;
      char request[2048];
      (void)::read(client, request, sizeof request);
      const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
      (void)::write(client, reply, sizeof reply - 1);
      ::close(client);
    }
  });
  auto policy = Policy::for_run(engine::Engine::ClaudeCode, f.project, f.places, f.runner_home());
  ASSERT_TRUE(policy);
  auto admitted = Policy::admitting(*policy, fmt::format("http://localhost:{}/v1", port));
  auto ran =
      boxed(srt, rendered(admitted), f,
            fmt::format("curl --noproxy \"\" --max-time 20 -s -o /dev/null -w %{{http_code}} "
                        "http://localhost:{}/",
                        port));
  ::shutdown(server, SHUT_RDWR);
  ::close(server);
  answering.join();
  EXPECT_EQ(ran.output, "200") << ran.status << ran.output;
}

TEST_F(SrtBox, ARunBoxWritesOnlyTheWritableFoldersOfItsSessionHome) {
  Fixture f;
  fs::create_directories(f.project / ".git/hooks");
  std::ofstream(f.project / ".git/config") << "[core]\n";
  const auto runner = f.runner_home();
  auto session = session::SessionHome::claude(runner, "agt_01hz3k4m5n6p7q8r9s0t1v2w3x", f.project);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->prepared(f.places));
  ASSERT_FALSE(session->writable.empty());
  const SessionPlaces laid{
      engine::Engine::ClaudeCode, {session->home, session->own}, session->writable};
  auto policy = Policy::for_run(engine::Engine::ClaudeCode, f.project, f.places, runner, &laid);
  ASSERT_TRUE(policy) << policy.error().message();
  const auto settings = rendered(*policy);
  for (const auto& folder : session->writable) {
    fs::create_directories(folder);
    auto ran = boxed(srt, settings, f, "echo x > " + (folder / "probe").string());
    EXPECT_EQ(ran.status, 0) << folder << ": " << ran.output;
    EXPECT_TRUE(fs::exists(folder / "probe")) << folder;
  }
  // Beside those folders the session's own home and the runner's are not the box's to change:
  // what the box writes there stays on its scratch disk, if it may write at all.
  const auto beside_writable = [&](const fs::path& place) {
    for (const auto& folder : session->writable)
      if (place.string().starts_with(folder.string()))
        return false;
    return true;
  };
  for (const auto& place : {session->home / "probe", session->own / "probe", f.runner / "probe"}) {
    if (!beside_writable(place))
      continue;
    (void)boxed(srt, settings, f, "echo x > " + place.string());
    EXPECT_FALSE(fs::exists(place)) << place;
  }
}

} // namespace
} // namespace corvane::sandbox::policy
