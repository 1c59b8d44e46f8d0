#include "cli/desktop.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "app/app.hpp"
#include "cli/grant.hpp"
#include "cli/server.hpp"
#include "home/home.hpp"
#include "local/local.hpp"
#include "local/unix_socket.hpp"
#include "owner/owner.hpp"
#include "text/text.hpp"
#include "text/try.hpp"

namespace corvane::cli::desktop {

namespace protocol = local::protocol;
using Request = protocol::GrantRequest;

namespace {

constexpr std::string_view watch_name = "corvane-desktop-watch";
constexpr std::string_view host_name = "corvane-desktop-host";
constexpr std::array<std::string_view, 2> input_members = {"pin", "folder"};

// An unbounded channel of many senders and one receiver: no sender ever waits.
template <class T> class Channel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    std::size_t senders = 0;
  };

public:
  class Sender {
  public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::lock_guard held(shared_->mutex);
      ++shared_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      if (!shared_)
        return;
      std::lock_guard held(shared_->mutex);
      --shared_->senders;
      shared_->changed.notify_all();
    }

    void send(T message) {
      std::lock_guard held(shared_->mutex);
      shared_->queue.push_back(std::move(message));
      shared_->changed.notify_all();
    }

  private:
    std::shared_ptr<Shared> shared_;
  };

  [[nodiscard]] Sender sender() { return Sender(shared_); }

  // The next message; none once every sender is gone and nothing waits.
  [[nodiscard]] std::optional<T> receive() {
    std::unique_lock held(shared_->mutex);
    shared_->changed.wait(held,
                          [this] { return !shared_->queue.empty() || shared_->senders == 0; });
    if (shared_->queue.empty())
      return std::nullopt;
    T message = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return message;
  }

private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// What the host's two threads tell the main thread, each once.
struct Hosting {
  struct Closed {}; // the app closed standard input
  struct Ended {    // the hosted runner ended
    std::expected<void, app::AppHostError> result;
  };
  std::variant<Closed, Ended> told;
};

using Hostings = Channel<Hosting>;

// The system keeps 15 bytes of a thread's name: both names keep their common start there.
void name_thread(std::string_view name) {
  std::string kept(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), kept.c_str());
}

// Reads standard input to its end and drops what it reads; a read error ends it as well. An
// input already at its end is told before `looked` is kept, so an app that let go at once is
// told so before any hosting can fail.
void watch(Hostings::Sender sender, std::promise<void> looked) {
  std::array<char, 8192> buffer{};
  auto read_once = [&]() {
    for (;;) {
      ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR)
        continue;
      return got > 0;
    }
  };
  pollfd input{STDIN_FILENO, POLLIN, 0};
  int ready = ::poll(&input, 1, 0);
  bool open = !(ready > 0 && !read_once());
  if (!open)
    sender.send(Hosting{Hosting::Closed{}});
  looked.set_value();
  if (!open)
    return;
  while (read_once()) {
  }
  sender.send(Hosting{Hosting::Closed{}});
}

// Ends the process while the daemon may still serve on its own threads, without running the
// static destructors under it.
[[noreturn]] void leave(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

std::expected<void, CliError> printed(const std::string& line) {
  if (auto written = owner::write_all(STDOUT_FILENO, line); !written)
    return std::unexpected(CliError(CliError::Kind::Report, written.error().message()));
  return {};
}

CliError unread(std::string_view why) {
  return CliError::message(fmt::format("the desktop's ask did not read: {}", why));
}

std::expected<Input, CliError> input_of(std::string_view bytes) {
  if (text::trimmed_white_space(bytes).empty())
    return Input{};
  auto value = json::parse(bytes);
  if (!value)
    return std::unexpected(unread(value.error().message()));
  auto input = Input::from_json(*value);
  if (!input)
    return std::unexpected(unread(input.error().message()));
  return std::move(*input);
}

std::expected<std::string, CliError> needed(Asked word, const std::optional<std::string>& member,
                                            std::string_view name) {
  if (!member)
    return std::unexpected(
        CliError::message(fmt::format("the desktop's {} names its {}", text::to_word(word), name)));
  return *member;
}

// The folder goes as the app named it: the daemon, not this process, knows where it stands.
std::expected<Request, CliError> request_of(Asked word, const Input& input) {
  switch (word) {
  case Asked::Pending:
    return Request{Request::Pending{}};
  case Asked::Approve: {
    CORVANE_TRY(pin, needed(word, input.pin, "pin"));
    return Request{Request::Approve{std::move(pin)}};
  }
  case Asked::Decline: {
    CORVANE_TRY(pin, needed(word, input.pin, "pin"));
    return Request{Request::Decline{std::move(pin)}};
  }
  case Asked::Roots:
    return Request{Request::Roots{}};
  case Asked::Trees:
    return Request{Request::Trees{}};
  case Asked::AddRoot: {
    CORVANE_TRY(folder, needed(word, input.folder, "folder"));
    return Request{Request::AddRoot{std::move(folder)}};
  }
  case Asked::RemoveRoot: {
    CORVANE_TRY(folder, needed(word, input.folder, "folder"));
    return Request{Request::RemoveRoot{std::move(folder)}};
  }
  case Asked::Remove:
  case Asked::Sandbox:
  case Asked::InstallSandbox:
    break;
  }
  return std::unexpected(CliError::message("not a grant request"));
}

} // namespace

json::Result<Input> Input::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Input"));
  for (const auto& [name, member] : v.items())
    if (std::ranges::find(input_members, name) == input_members.end())
      return std::unexpected(json::JsonError::invalid(
          fmt::format("unknown field `{}`, expected `pin` or `folder`", name)));
  CORVANE_TRY(pin, fields.optional<std::string>("pin"));
  CORVANE_TRY(folder, fields.optional<std::string>("folder"));
  return Input{std::move(pin), std::move(folder)};
}

int host() {
  Hostings channel;
  std::promise<void> looked;
  auto looked_at = looked.get_future();
  try {
    std::thread([sender = channel.sender(), looked = std::move(looked)]() mutable {
      name_thread(watch_name);
      watch(std::move(sender), std::move(looked));
    }).detach();
    looked_at.wait();
    std::thread([sender = channel.sender()]() mutable {
      name_thread(host_name);
      sender.send(Hosting{Hosting::Ended{app::host_for_the_desktop()}});
    }).detach();
  } catch (const std::system_error& error) {
    fmt::print(stderr, "corvane: the desktop host cannot start: {}\n",
               owner::IoError::os(error.code().value()).message());
    return 1;
  }
  while (auto message = channel.receive()) {
    if (auto* ended = std::get_if<Hosting::Ended>(&message->told)) {
      if (ended->result)
        return 0;
      fmt::print(stderr, "corvane: the desktop hosts no runner: {}\n",
                 ended->result.error().message());
      return 1;
    }
    // The app let go: the daemon is asked to stop, and the host's end follows. Without an
    // answer there is nothing to wait for.
    auto own = home::Home::resolve(std::nullopt);
    if (!own)
      leave(0);
    auto stopped = local::unix_socket::ask<protocol::GrantAnswer>(
        *own, local::Endpoint::Grant, Request{Request::Stop{}},
        std::chrono::nanoseconds(grant::grant_wait));
    if (!stopped)
      leave(0);
  }
  return 0;
}

std::expected<void, CliError> ask(Asked word, int in) {
  // Up to one byte past the limit, to tell an input at the limit from a longer one.
  auto bytes = owner::read_whole(in, ask_limit);
  if (!bytes)
    return std::unexpected(unread(bytes.error().message()));
  if (!text::is_utf8(*bytes))
    return std::unexpected(unread("stream did not contain valid UTF-8"));
  if (bytes->size() > ask_limit)
    return std::unexpected(
        CliError::message(fmt::format("the desktop's ask is larger than {} bytes", ask_limit)));
  CORVANE_TRY(input, input_of(*bytes));
  // The removal finds its own home.
  if (word == Asked::Remove) {
    auto removed = app::remove_this_machine();
    if (!removed)
      return std::unexpected(CliError::message(std::move(removed.error())));
    return printed(json::compact(json::Value(std::move(*removed))) + "\n");
  }
  auto home = home::Home::resolve(std::nullopt);
  if (!home)
    return std::unexpected(CliError(CliError::Kind::Home, home.error().message()));
  if (word == Asked::Sandbox || word == Asked::InstallSandbox)
    return printed(server::sandbox_answer(*home, word == Asked::Sandbox) + "\n");
  CORVANE_TRY(request, request_of(word, input));
  // No terminal goes along: an approval the daemon would confirm at one is refused.
  auto answer = local::unix_socket::ask<protocol::GrantAnswer>(
      *home, local::Endpoint::Grant, request, std::chrono::nanoseconds(grant::grant_wait));
  if (!answer)
    return std::unexpected(CliError(CliError::Kind::Local, answer.error().message()));
  return printed(json::compact(answer->to_json()) + "\n");
}

} // namespace corvane::cli::desktop
