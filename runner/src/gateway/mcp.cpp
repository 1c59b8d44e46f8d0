#include "gateway/mcp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "local/line.hpp"
#include "local/quick.hpp"

namespace corvane::gateway::mcp {

namespace {

// Lists and discovery answers of the later era say how long a client may keep them; the
// gateway's own list changes with every start pass, so none is kept.
constexpr int kept_for_ms = 0;
constexpr std::string_view kept_by = "private";

bool is_id(const json::Value& id) {
  return id.is_number() || id.is_string();
}

int duplicated(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? fd : copy;
}

json::Value server_info(const Info& info) {
  return json::Value{{"name", info.name}, {"version", info.version}};
}

} // namespace

std::string Error::text() const {
  if (data)
    return fmt::format("Mcp error: {}: {} ({})", code, message, json::compact(*data));
  return fmt::format("Mcp error: {}: {}", code, message);
}

json::Value Error::to_json() const {
  json::Value out{{"code", code}, {"message", message}};
  if (data)
    out["data"] = *data;
  return out;
}

Error Error::of(const json::Value& error) {
  Error out;
  if (!error.is_object())
    return Error{internal_error, "an error answer that is no object", error};
  if (auto code = error.find("code"); code != error.end() && code->is_number_integer())
    out.code = code->get<int>();
  if (auto message = error.find("message"); message != error.end() && message->is_string())
    out.message = message->get<std::string>();
  if (auto data = error.find("data"); data != error.end())
    out.data = *data;
  return out;
}

std::string agreed(std::string_view requested) {
  const bool supported = std::find(supported_versions.begin(), supported_versions.end(),
                                   requested) != supported_versions.end();
  if (supported && requested < preferred_version)
    return std::string(requested);
  // The handshake era never gets the later version; its newest is the answer.
  std::string_view newest;
  for (auto version : supported_versions)
    if (version < preferred_version)
      newest = version;
  return std::string(newest);
}

bool typed(std::optional<std::string_view> version) {
  if (!version)
    return false;
  return version->substr(0, 10).compare(preferred_version) >= 0;
}

std::optional<std::string> version_of(const json::Value& params) {
  if (!params.is_object())
    return std::nullopt;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object())
    return std::nullopt;
  auto version = meta->find(std::string(version_key));
  if (version == meta->end() || !version->is_string())
    return std::nullopt;
  return version->get<std::string>();
}

std::expected<void, Error> speaks(const std::optional<std::string>& version) {
  if (!version || std::find(supported_versions.begin(), supported_versions.end(), *version) !=
                      supported_versions.end())
    return {};
  json::Value supported = json::Value::array();
  for (auto v : supported_versions)
    supported.push_back(std::string(v));
  return std::unexpected(Error{unsupported_version, "Unsupported protocol version",
                               json::Value{{"requested", *version}, {"supported", supported}}});
}

json::Value initialize_result(const Info& info, std::string_view version) {
  return json::Value{{"protocolVersion", std::string(version)},
                     {"capabilities", info.capabilities},
                     {"serverInfo", server_info(info)},
                     {"instructions", info.instructions}};
}

json::Value discover_result(const Info& info) {
  json::Value supported = json::Value::array();
  for (auto v : supported_versions)
    supported.push_back(std::string(v));
  // The server's information stands both where the discovery answer names it and in `_meta`,
  // where clients of the later era look for it.
  return json::Value{
      {"supportedVersions", supported},
      {"capabilities", info.capabilities},
      {"instructions", info.instructions},
      {"serverInfo", server_info(info)},
      {"_meta", json::Value{{"io.modelcontextprotocol/serverInfo", server_info(info)}}}};
}

json::Value fitted(json::Value result, std::string_view method, bool typed_answer) {
  const bool discover = method == "server/discover";
  if (!result.is_object() || !(typed_answer || discover))
    return result;
  result["resultType"] = "complete";
  const bool kept = discover || (method.size() > 5 && method.substr(method.size() - 5) == "/list");
  if (kept) {
    result["ttlMs"] = kept_for_ms;
    result["cacheScope"] = std::string(kept_by);
  }
  return result;
}

std::optional<json::Value> progress_token(const json::Value& params) {
  if (!params.is_object())
    return std::nullopt;
  auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object())
    return std::nullopt;
  auto token = meta->find("progressToken");
  if (token == meta->end() || !is_id(*token))
    return std::nullopt;
  return *token;
}

// One answer awaited: a channel the reader fills once.
struct Connection::Waiting {
  explicit Waiting(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::channel<void(boost::system::error_code, Reply)> channel;
};

Connection::Connection(asio::any_io_executor executor, int in, int out)
    : strand_(asio::make_strand(executor)), in_(strand_, in),
      out_(strand_, in == out ? duplicated(out) : out), same_(in == out) {}

Connection::~Connection() {
  // The standard streams outlive the connection: the process still owns them.
  if (in_.native_handle() <= STDERR_FILENO)
    (void)in_.release();
  if (out_.native_handle() <= STDERR_FILENO)
    (void)out_.release();
}

void Connection::close() {
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    boost::system::error_code ignored;
    self->in_.cancel(ignored);
    (void)self->in_.close(ignored);
    if (self->out_.is_open())
      (void)self->out_.close(ignored);
  });
}

json::Value Connection::fresh_token() {
  return fmt::format("corvane-{}", tokens_.fetch_add(1) + 1);
}

void Connection::notify(std::string_view method, json::Value params) {
  json::Value message{{"jsonrpc", "2.0"}, {"method", std::string(method)}};
  if (!params.is_null())
    message["params"] = std::move(params);
  send(message);
}

void Connection::send(const json::Value& message) {
  // The quick writer writes the JSON writer's bytes in a fraction of its time, which a relayed
  // answer of many kilobytes feels; text that is not UTF-8 is left to the JSON writer.
  std::string line;
  if (!local::quick::written(message, line))
    line = json::compact(message);
  line += '\n';
  std::function<void()> passed;
  bool over = false;
  {
    std::lock_guard lock(mutex_);
    if (broken_)
      return;
    if (outbox_bound_ != 0 && outbox_bytes_ + line.size() > outbox_bound_) {
      broken_ = over = true;
      outbox_.clear();
      outbox_bytes_ = 0;
      passed = std::move(outbox_passed_);
    } else {
      outbox_bytes_ += line.size();
      outbox_.push_back(std::move(line));
      if (writing_)
        return;
      writing_ = true;
    }
  }
  if (over) {
    close();
    if (passed)
      passed();
    return;
  }
  asio::co_spawn(strand_, drain(), asio::detached);
}

asio::awaitable<void> Connection::drain() {
  auto self = shared_from_this();
  for (;;) {
    std::string line;
    {
      std::lock_guard lock(mutex_);
      if (outbox_.empty() || broken_) {
        writing_ = false;
        outbox_.clear();
        outbox_bytes_ = 0;
        co_return;
      }
      line = std::move(outbox_.front());
      outbox_.pop_front();
      outbox_bytes_ -= line.size();
    }
    boost::system::error_code failed;
    co_await asio::async_write(out_, asio::buffer(line),
                               asio::redirect_error(asio::use_awaitable, failed));
    if (failed) {
      std::lock_guard lock(mutex_);
      broken_ = true;
    }
  }
}

asio::awaitable<Reply> Connection::request(std::string method, json::Value params,
                                           json::Value* sent) {
  auto self = shared_from_this();
  auto waiting = std::make_shared<Waiting>(strand_);
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      co_return std::unexpected(Error{internal_error, std::string(transport_closed), std::nullopt});
    id = ++next_id_;
    asked_[id] = waiting;
  }
  if (sent)
    *sent = id;
  json::Value message{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  if (!params.is_null())
    message["params"] = std::move(params);
  send(message);
  boost::system::error_code failed;
  Reply reply =
      co_await waiting->channel.async_receive(asio::redirect_error(asio::use_awaitable, failed));
  {
    std::lock_guard lock(mutex_);
    asked_.erase(id);
  }
  if (failed) {
    if (failed == asio::error::operation_aborted ||
        failed == asio::experimental::error::channel_cancelled) {
      notify("notifications/cancelled", json::Value{{"requestId", id}});
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return std::unexpected(Error{internal_error, std::string(transport_closed), std::nullopt});
  }
  co_return reply;
}

void Connection::answer(const json::Value& id, const Reply& reply) {
  json::Value message{{"jsonrpc", "2.0"}, {"id", id}};
  if (reply)
    message["result"] = *reply;
  else
    message["error"] = reply.error().to_json();
  send(message);
}

void Connection::dispatch(json::Value message) {
  if (admitted_ && !admitted_(message))
    return;
  if (!message.is_object())
    return; // batches are no message of this protocol
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    // An answer to one of this side's requests, by its id.
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer())
      return;
    std::shared_ptr<Waiting> waiting;
    {
      std::lock_guard lock(mutex_);
      if (auto found = asked_.find(id->get<std::int64_t>()); found != asked_.end()) {
        waiting = found->second;
        asked_.erase(found);
      }
    }
    if (!waiting)
      return;
    Reply reply;
    if (auto result = message.find("result"); result != message.end())
      reply = *result;
    else if (auto error = message.find("error"); error != message.end())
      reply = std::unexpected(Error::of(*error));
    else
      reply = std::unexpected(Error{internal_error, "an answer with no result", std::nullopt});
    (void)waiting->channel.try_send(boost::system::error_code{}, std::move(reply));
    return;
  }
  std::string name = method->get<std::string>();
  json::Value params = json::Value::object();
  if (auto p = message.find("params"); p != message.end() && p->is_object())
    params = *p;
  auto id = message.find("id");
  if (id == message.end()) {
    if (name == "notifications/cancelled") {
      auto request = params.find("requestId");
      if (request == params.end() || !is_id(*request))
        return;
      std::shared_ptr<asio::cancellation_signal> signal;
      {
        std::lock_guard lock(mutex_);
        if (auto found = running_.find(json::compact(*request)); found != running_.end())
          signal = found->second;
      }
      if (signal)
        signal->emit(asio::cancellation_type::all);
      return;
    }
    if (notified_)
      notified_(name, params);
    return;
  }
  if (!is_id(*id))
    return;
  Incoming incoming{*id, std::move(name), std::move(params), std::nullopt};
  incoming.progress = progress_token(incoming.params);
  const std::string key = json::compact(incoming.id);
  auto signal = std::make_shared<asio::cancellation_signal>();
  {
    std::lock_guard lock(mutex_);
    running_[key] = signal;
  }
  auto self = shared_from_this();
  // The task holds its signal: its slot must not outlive it.
  auto task = [self, signal, incoming = std::move(incoming)]() mutable -> asio::awaitable<void> {
    Reply reply;
    try {
      if (!self->requested_)
        reply = std::unexpected(Error{method_not_found, incoming.method, std::nullopt});
      else
        reply = co_await self->requested_(self, incoming);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted)
        co_return; // the peer cancelled: a cancelled request is not answered
      reply = std::unexpected(Error{internal_error, e.what(), std::nullopt});
    } catch (const std::exception& e) {
      reply = std::unexpected(Error{internal_error, e.what(), std::nullopt});
    }
    self->answer(incoming.id, reply);
  };
  asio::co_spawn(
      strand_, std::move(task),
      asio::bind_cancellation_slot(signal->slot(), [self, key, signal](std::exception_ptr) {
        std::lock_guard lock(self->mutex_);
        // A later request of the same id may stand there now.
        if (auto found = self->running_.find(key);
            found != self->running_.end() && found->second == signal)
          self->running_.erase(found);
      }));
}

asio::awaitable<void> Connection::run() {
  // Every message is handled on the strand, where the requests' tasks run and their cancel
  // signals must be emitted.
  co_await asio::co_spawn(strand_, read(), asio::use_awaitable);
}

asio::awaitable<void> Connection::read() {
  auto self = shared_from_this();
  local::line::Cut cut;
  bool skipping = false; // inside a line past the limit, up to its newline
  bool fed = false;      // the line in hand came with its newline
  bool overflowed = false;
  std::array<char, local::line::buffer_size> buffer{};

  auto handle = [&](local::line::Cut& done) {
    std::string rest = std::move(done.rest());
    auto line = std::move(done).line();
    done = local::line::Cut();
    // A line one byte past the limit may end in its newline: then nothing is left to skip.
    overflowed = !line && line.error().kind() == local::LocalError::Kind::TooLarge;
    skipping = overflowed && !fed;
    if (!skipping) {
      done.took(rest);
      fed = rest.find('\n') != std::string::npos;
    }
    if (line)
      if (auto value = local::line::read(*line))
        dispatch(std::move(*value));
  };

  if (!primed_.empty()) {
    cut.took(primed_);
    fed = primed_.find('\n') != std::string::npos;
    primed_.clear();
  }
  for (;;) {
    while (!skipping && !(overflowed && ends_on_overflow_) && cut.room() == 0)
      handle(cut);
    if (overflowed && ends_on_overflow_)
      break;
    boost::system::error_code failed;
    const std::size_t room = skipping ? buffer.size() : cut.room();
    const std::size_t got = co_await in_.async_read_some(
        asio::buffer(buffer.data(), room), asio::redirect_error(asio::use_awaitable, failed));
    if (failed || got == 0)
      break;
    std::string_view bytes(buffer.data(), got);
    if (skipping) {
      auto feed = bytes.find('\n');
      if (feed == std::string_view::npos)
        continue;
      skipping = false;
      bytes.remove_prefix(feed + 1);
    }
    cut.took(bytes);
    fed = bytes.find('\n') != std::string_view::npos;
  }
  // A last line without its newline counts like any other.
  if (!skipping && !(overflowed && ends_on_overflow_) && !cut.empty())
    handle(cut);

  std::map<std::string, std::shared_ptr<asio::cancellation_signal>> running;
  std::map<std::int64_t, std::shared_ptr<Waiting>> asked;
  {
    std::lock_guard lock(mutex_);
    running.swap(running_);
    asked.swap(asked_);
    closed_ = true;
  }
  for (auto& [id, waiting] : asked)
    (void)waiting->channel.try_send(asio::error::eof, Reply{});
  for (auto& [key, signal] : running)
    signal->emit(asio::cancellation_type::all);
}

} // namespace corvane::gateway::mcp
