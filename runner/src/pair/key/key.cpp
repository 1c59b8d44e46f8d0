/*
 * Turns a key source into a vetted enrollment key and carries it through the enrolment. The text
 * comes from standard input or from a file whose open descriptor passes the ownership checks, and
 * both routes share one byte limit and end in the same trimming and character test. The coroutine
 * tests the credential store, reads the key, opens the cloud client, posts the body and hands the
 * issued credential on to be kept, stopping at the first step that fails.
 */
#include "pair/key/key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cloud/protocol.hpp"
#include "pair/key/terminal.hpp"
#include "pair/key/unix.hpp"
#include "text/text.hpp"

namespace corvane::pair::key {

namespace asio = boost::asio;

namespace {

constexpr std::string_view prompt = "Enrollment key: ";
constexpr std::string_view refused_key = "machine_enrollment_key_refused";

// Trailing slashes are dropped first, so `-/` also means standard input, while `./-` names a real
// file called `-`.
bool is_standard_input(const Path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text == "-";
}

// Up to `limit` bytes of the descriptor, to its end.
std::expected<std::string, owner::IoError> read_some(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t got = 0;
  // A pipe or terminal may hand over less than was asked for, so reading goes on until the limit
  // or the end of input.
  while (got < limit) {
    ssize_t n = ::read(fd, bytes.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(owner::IoError::last());
    }
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  // Input longer than the limit is cut there without an error of its own; a character split by the
  // cut fails this check.
  if (!text::is_utf8(bytes))
    return std::unexpected(owner::IoError::invalid_data(std::string(not_utf8)));
  return bytes;
}

} // namespace

std::optional<std::string> key_in(std::string_view given) {
  std::string_view key = text::trimmed_white_space(given);
  // The size is taken after trimming: 256 key bytes with a carriage return and line feed make 258
  // read bytes and pass, while 257 key bytes are refused.
  if (key.empty() || key.size() > key_limit)
    return std::nullopt;
  for (std::size_t at = 0; at < key.size();) {
    auto scalar = text::decode_at(key, at);
    char32_t c = scalar.point;
    // White space inside the key refuses the whole text, so a file with two lines of words holds
    // no key, rather than its first line being taken.
    if (!scalar.valid || text::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F))
      return std::nullopt;
    at += scalar.length;
  }
  return std::string(key);
}

std::expected<std::string, owner::IoError> typed_key() {
  if (::isatty(STDIN_FILENO)) {
    terminal::Standard standard(STDIN_FILENO, STDERR_FILENO);
    return terminal::typed(standard, prompt, read_limit);
  }
  return read_some(STDIN_FILENO, read_limit);
}

Result<std::string> key_from(const Path& path, uid_t uid) {
  const std::string shown = path.string();
  auto unread = [&](std::string reason) {
    return std::unexpected(PairError::key_unread(shown, std::move(reason)));
  };
  std::string text;
  if (is_standard_input(path)) {
    auto got = typed_key();
    if (!got)
      return unread(got.error().message());
    text = std::move(*got);
  } else {
    // Links are followed; the checks look at what was opened.
    owner::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
      return unread(owner::IoError::last().message());
    // Judged on the descriptor and before a byte is read, so replacing the path afterwards does
    // not change which file was checked.
    if (auto shared = unix::only_yours(file.get(), shown, uid))
      return unread(std::move(*shared));
    auto got = read_some(file.get(), read_limit);
    if (!got)
      return unread(got.error().message());
    text = std::move(*got);
  }
  auto key = key_in(text);
  if (!key)
    return unread(std::string(no_key));
  return std::move(*key);
}

json::Value enroll_body(json::Value body, std::string_view key) {
  if (body.is_object())
    body["key"] = std::string(key);
  return body;
}

asio::awaitable<Result<Paired>> with_key(asio::any_io_executor blocking, home::Home home,
                                         places::Places places, Request request, Path key_file) {
  // Tested before the key is read or sent, so a home that cannot store the credential does not use
  // up the key.
  if (auto usable = home.can_store(request.store); !usable)
    co_return std::unexpected(PairError::home(std::move(usable.error())));
  auto key = key_from(key_file, ::geteuid());
  if (!key)
    co_return std::unexpected(std::move(key.error()));
  auto open = co_await opened(blocking, request, "server");
  if (!open)
    co_return std::unexpected(std::move(open.error()));
  std::optional<json::Value> body = enroll_body(std::move(open->body), *key);
  auto reply = co_await open->client.call(cloud::Method::Post, "/machine-pairings/enroll",
                                          std::nullopt, std::move(body));
  if (!reply)
    co_return std::unexpected(PairError::cloud(std::move(reply.error())));
  // The refusal is known by its error code whatever the status, so it has to come before the
  // status check, which would report it as a general failure.
  if (const auto& body = reply->body; body.is_object() && body.contains("error") &&
                                      body["error"].is_string() &&
                                      body["error"].get<std::string>() == refused_key)
    co_return std::unexpected(PairError(PairError::Kind::KeyRefused));
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(PairError::failed(reply->status, reply->body));
  auto got = issued(open->base, reply->body);
  if (!got)
    co_return std::unexpected(std::move(got.error()));
  co_return co_await kept(blocking, home, request.store, std::move(*got),
                          detecting(std::move(places)));
}

Result<Path> saved_to(const std::optional<Path>& file, const Path& home) {
  if (!file)
    return home / ".config" / "corvane" / "enrollment-key";
  if (file->empty())
    return std::unexpected(PairError::key_unsaved("", "cannot make an empty path absolute"));
  if (file->is_absolute())
    return *file;
  std::error_code failed;
  Path here = std::filesystem::current_path(failed);
  if (failed)
    return std::unexpected(PairError::key_unsaved(file->string(), failed.message()));
  // The join is textual: `keys/../k` keeps its `..`, which `save::target` refuses later.
  return here / *file;
}

} // namespace corvane::pair::key
