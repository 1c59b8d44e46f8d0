#pragma once

// What the hook gate tests share: a box of their own that runs the shell directly, a home,
// and a way to run one coroutine to its end.

#include <signal.h>

#include <fstream>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/hooks/commands.hpp"
#include "process/async.hpp"
#include "sandbox/policy.hpp"
#include "scratch.hpp"

namespace corvane::daemon::hooks::testing {

namespace asio = boost::asio;

// Runs the command unboxed: the tests check the gate's own handling, not the box.
class ShellBox final : public sandbox::Sandbox {
public:
  [[nodiscard]] std::expected<process::AsyncCommand, sandbox::SandboxError>
  command(const sandbox::Policy&, std::string program, std::vector<std::string> args,
          sandbox::Handoff handoff) const override {
    auto command = process::async_command(std::move(program));
    command.command().args(args);
    for (const auto& [name, value] : handoff)
      command.command().env(name, value);
    return command;
  }
  [[nodiscard]] std::optional<std::filesystem::path> runtime() const override {
    return std::nullopt;
  }
  [[nodiscard]] std::expected<void, sandbox::SandboxError> ready() const override { return {}; }
};

class Gates {
public:
  Gates() {
    // A hook that exits without reading its input must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    places.home = scratch / "user";
    std::filesystem::create_directories(places.home);
    std::filesystem::create_directories(scratch / "home");
  }

  commands::Boxed
  boxed(std::shared_ptr<const sandbox::Sandbox> box = std::make_shared<ShellBox>()) {
    return commands::Boxed{*home::Home::resolve(scratch / "home"),
                           places,
                           std::move(box),
                           nullptr,
                           http::Seams::system(),
                           blocking.get_executor()};
  }

  template <class T> T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(context, std::move(task), asio::use_future);
    context.restart();
    context.run();
    return future.get();
  }

  std::string log() const {
    std::ifstream in(scratch / "home" / "runner.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  corvane::testing::Scratch scratch;
  places::Places places;
  asio::io_context context;
  asio::thread_pool blocking{2};
};

inline harness::HookGate gate_of(harness::HookHandler::Kind kind, std::string text,
                                 moment::Moment moment = moment::Moment::BeforeTool) {
  harness::HookGate g;
  g.id = "hook_test";
  g.name = "Test gate";
  g.moment = moment;
  g.handler = {kind, std::move(text)};
  return g;
}

inline commands::Call call_at(moment::Moment moment,
                              std::string payload = R"({"tool_name":"Bash"})") {
  commands::Call call;
  call.payload = std::move(payload);
  call.moment = moment;
  call.engine = engine::Engine::ClaudeCode;
  call.tool = "Bash";
  return call;
}

} // namespace corvane::daemon::hooks::testing
