/*
 * Tells the service manager about the daemon through NAME=value datagrams on a nonblocking Unix
 * socket. The manager's address and watchdog interval are taken from the environment once; the
 * variables are gone afterwards, so a second take finds no manager. Every message goes through
 * `sent`, and `watch` repeats the ping until the atomic finished flag, which may be set from
 * another thread, is seen.
 */
#include "daemon/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace corvane::daemon::notify {

namespace {

// The whole text must be digits: "30s" stops at the "s" and gives none, as do "-5", an empty text
// and a number too large for the type.
std::optional<unsigned long long> number_of(std::string_view text) {
  unsigned long long value = 0;
  auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || failed != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

} // namespace

std::optional<Manager> manager_of(const Lookup& lookup, long pid) {
  auto address = lookup("NOTIFY_SOCKET");
  // Only a path or an abstract name reaches a manager; anything else is not one.
  if (!address || address->size() < 2 || (address->front() != '/' && address->front() != '@'))
    return std::nullopt;
  Manager manager{std::move(*address), std::nullopt};
  // Without WATCHDOG_PID the interval is taken as this process's own. A pid that differs or cannot
  // be read still returns the manager, only without its watchdog.
  if (auto named = lookup("WATCHDOG_PID")) {
    auto owner = number_of(*named);
    if (!owner || *owner != static_cast<unsigned long long>(pid))
      return manager;
  }
  if (auto usec = lookup("WATCHDOG_USEC")) {
    auto interval = number_of(*usec);
    // Checked before the cast, since a larger value would not fit the signed count.
    if (interval && *interval > 0 &&
        *interval <= static_cast<unsigned long long>(std::chrono::microseconds::max().count()))
      manager.watchdog = std::chrono::microseconds(static_cast<long long>(*interval));
  }
  return manager;
}

std::optional<Manager> take_from_environment() {
  auto manager = manager_of(
      [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value)
          return std::nullopt;
        // Copied at once, because the variable is unset below and its storage may go with it.
        return std::string(value);
      },
      static_cast<long>(::getpid()));
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
    ::unsetenv(name);
  return manager;
}

Notifier::Notifier(Manager manager)
    : manager_(std::move(manager)),
      socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}

bool Notifier::sent(std::string_view message) {
  if (!socket_.valid())
    return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const auto& address = manager_.address;
  if (address.size() >= sizeof(to.sun_path))
    return false;
  std::memcpy(to.sun_path, address.data(), address.size());
  if (address.front() == '@')
    to.sun_path[0] = '\0';
  // The length counts the address bytes exactly, because every byte of an abstract name is part of
  // it: "@ab" is sent as a zero byte, "a" and "b", three bytes after the offset.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  for (;;) {
    auto wrote = ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&to), length);
    if (wrote >= 0)
      return static_cast<std::size_t>(wrote) == message.size();
    if (errno != EINTR)
      return false;
  }
}

bool Notifier::ready(std::string_view status) {
  std::string message = "READY=1\nSTATUS=";
  // One line: the manager reads a line feed as the next assignment.
  for (char c : status)
    message += c == '\n' ? ' ' : c;
  return sent(message);
}

bool Notifier::stopping() {
  return sent("STOPPING=1");
}

bool Notifier::ping() {
  return !finished_.load() && sent("WATCHDOG=1");
}

asio::awaitable<void> watch(std::shared_ptr<Notifier> notifier) {
  if (!notifier || !notifier->watchdog())
    co_return;
  const auto half = *notifier->watchdog() / 2;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // A ping that merely failed to send does not end the loop; the next one is tried half an
    // interval later.
    if (!notifier->ping() && notifier->finished())
      co_return;
    timer.expires_after(half);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

} // namespace corvane::daemon::notify
