#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "process/async.hpp"
#include "process/process.hpp"

namespace corvane::process {
namespace {

// The variables the runner's environment holds for these tests, with whether a started command
// may see each.
const std::vector<std::pair<std::string, bool>> planted{
    {"ANTHROPIC_API_KEY", false},
    {"OPENAI_API_KEY", false},
    {"CODEX_API_KEY", false},
    {"CLAUDE_X", false},
    {"CLAUDE_", false},
    {"CLAUDECODE", false},
    {"CLAUDE_CONFIG_DIR_X", false},
    {"CORVANE_HOME", false},
    {"CORVANE_SESSION", false},
    {"CORVANE_CLAUDE", false},
    {"CORVANE_CODEX", false},
    {"CLAUDE_CONFIG_DIR", true},
    {"CLAUDE", true},
    {"claude_config_dir", true},
    {"CORVANE_CLOUD", true},
    {"CORVANE_SANDBOX", true},
    {"NOT_LISTED", true},
};

class Planted : public ::testing::Test {
protected:
  void SetUp() override {
    for (const auto& [name, seen] : planted)
      ::setenv(name.c_str(), name == "NOT_LISTED" ? "sk-ant-api03-secret" : "value", 1);
  }
  void TearDown() override {
    for (const auto& [name, seen] : planted)
      ::unsetenv(name.c_str());
    ::unsetenv("MADE_LATER");
  }
};

std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    auto equals = line.find('=');
    if (equals != std::string::npos)
      out[line.substr(0, equals)] = line.substr(equals + 1);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

void expect_filtered(const std::map<std::string, std::string>& seen) {
  for (const auto& [name, visible] : planted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(seen.contains(name), visible);
  }
  EXPECT_EQ(seen.at("NOT_LISTED"), "sk-ant-api03-secret");
  EXPECT_EQ(seen.at("PATH"), ::getenv("PATH"));
}

TEST_F(Planted, StartedCommandSeesOnlyWhatEnginesMay) {
  auto made = command("env");
  ::setenv("MADE_LATER", "1", 1);
  auto output = made.output();
  ASSERT_TRUE(output) << output.error().message();
  ASSERT_TRUE(output->status.success());
  auto seen = parse_env(output->out);
  expect_filtered(seen);
  // The environment is taken when the command is made, not when it starts.
  EXPECT_FALSE(seen.contains("MADE_LATER"));
  EXPECT_TRUE(parse_env(command("env").output()->out).contains("MADE_LATER"));
}

TEST_F(Planted, AsyncCommandSeesTheSame) {
  boost::asio::io_context io;
  std::string text;
  std::optional<int> code;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto made = async_command("sh");
        made.command().args({"-c", "env; exit 3"}).stdout_to(Stdio::piped());
        auto child = made.spawn(io.get_executor());
        if (!child)
          co_return;
        boost::asio::streambuf buffer;
        // Ends at end of file, which comes as an error.
        (void)co_await boost::asio::async_read(*child->stdout_pipe(), buffer,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
        text.assign(boost::asio::buffers_begin(buffer.data()),
                    boost::asio::buffers_end(buffer.data()));
        auto status = co_await child->wait();
        if (status)
          code = status->code();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(code, 3);
  expect_filtered(parse_env(text));
}

TEST(Environment, FiltersPairsInOrder) {
  const std::vector<Variable> given{
      {"B", "1"},           {"ANTHROPIC_API_KEY", "k"},  {"A", "2"},
      {"CLAUDE_\xff", "x"}, {"CLAUDE_CONFIG_DIR", "/c"}, {"\xff", "raw \xfe value"}};
  const std::vector<Variable> want{
      {"B", "1"}, {"A", "2"}, {"CLAUDE_CONFIG_DIR", "/c"}, {"\xff", "raw \xfe value"}};
  EXPECT_EQ(environment(given), want);
  EXPECT_TRUE(environment({}).empty());

  // A command made with nothing set gets nothing.
  auto output = Command("/usr/bin/env").output();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->out, "");
}

} // namespace
} // namespace corvane::process
