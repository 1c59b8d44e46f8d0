#include "code/terminal.hpp"

#include <unistd.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "code/unix.hpp"
#include "process/owned.hpp"
#include "sandbox/policy.hpp"
#include "text/text.hpp"

namespace corvane::code::terminal {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using corvane::cloud::protocol::CodeOutcome;

std::expected<std::string, CodeError> admitted(std::string_view command) {
  const std::string_view trimmed = text::trimmed_white_space(command);
  if (trimmed.empty() || trimmed.size() > command_limit ||
      trimmed.find('\0') != std::string_view::npos)
    return std::unexpected(CodeError::command_size());
  return std::string(trimmed);
}

asio::awaitable<Kept> kept(std::optional<process::AsyncChild::Stream>& pipe) {
  Kept out;
  if (!pipe)
    co_return out;
  std::array<char, read_size> buffer;
  for (;;) {
    auto [error, n] =
        co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    out.bytes.append(buffer.data(), n);
    if (out.bytes.size() > output_limit) {
      out.bytes.erase(0, out.bytes.size() - output_limit);
      out.cut = true;
    }
    if (error == asio::error::eof)
      break;
    if (error) {
      out.cut = true;
      break;
    }
  }
  co_return out;
}

namespace {

using Heard = std::tuple<Kept, Kept, std::expected<process::ExitStatus, std::error_code>>;

// Both streams to their ends, read side by side so neither pipe fills, then the exit.
asio::awaitable<Heard> streams_then_exit(process::AsyncChild& child) {
  auto [out, err] = co_await (kept(child.stdout_pipe()) && kept(child.stderr_pipe()));
  auto status = co_await child.wait();
  co_return Heard{std::move(out), std::move(err), std::move(status)};
}

} // namespace

asio::awaitable<std::expected<CodeOutcome, CodeError>>
run(const Box& box, const Path& folder, const std::string& session, const std::string& command) {
  auto policy = sandbox::Policy::for_command(folder, box.places, box.home);
  if (!policy)
    co_return std::unexpected(CodeError::unboxed(policy.error().message()));
  auto boxed =
      box.sandbox.command(*policy, "/bin/sh", {"-c", command},
                          {{"CORVANE_SESSION", session}, {"CORVANE_FOLDER", folder.string()}});
  if (!boxed)
    co_return std::unexpected(CodeError::unboxed(boxed.error().message()));
  boxed->command()
      .current_dir(folder)
      .stdin_from(process::Stdio::null())
      .stdout_to(process::Stdio::piped())
      .stderr_to(process::Stdio::piped());
  auto heard = co_await timed(*boxed, box.timeout, streams_then_exit);
  if (!heard)
    co_return std::unexpected(std::move(heard.error()));
  auto& [out, err, status] = *heard;
  if (!status)
    co_return std::unexpected(CodeError::unboxed(status.error().message()));
  co_return CodeOutcome::ran(status->code(), out.bytes, out.cut, err.bytes, err.cut);
}

} // namespace corvane::code::terminal
