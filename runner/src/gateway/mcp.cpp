#include "gateway/mcp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>
#include <vector>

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

// What an answer's line holds besides its result, but for its id.
constexpr std::size_t answer_room = 64;

// Writes JSON text again as the JSON writer writes the value the quick reader makes of it,
// without making that value: no white space, members in byte order of their names, strings in
// the writer's escaping, an integer as its digits. Wherever the quick reader would decline, or
// the text is no JSON at all, it declines too, so that the reader decides as it always did.
class Canon {
public:
  // One member of an object: its name and where its value's text stands within the object's
  // own text, and, when asked for, the members of that value.
  struct Member {
    std::string key;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<Member> inner;
  };

  explicit Canon(std::string_view text) noexcept : s_(text) {}

  // The whole text as one value; with `members`, the members of an object, `levels` deep.
  bool document(std::string& out, std::vector<Member>* members = nullptr, int levels = 0) {
    if (!value(out, 0, members, levels))
      return false;
    blank();
    return at_ == s_.size();
  }

private:
  void blank() noexcept {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t'))
      ++at_;
  }

  bool literal(std::string_view word, std::string& out) {
    if (s_.substr(at_, word.size()) != word)
      return false;
    at_ += word.size();
    out += word;
    return true;
  }

  bool value(std::string& out, std::size_t depth, std::vector<Member>* members, int levels) {
    blank();
    if (at_ >= s_.size())
      return false;
    switch (s_[at_]) {
    case '{':
      return object(out, depth, members, levels);
    case '[':
      return array(out, depth);
    case '"':
      return string(out, nullptr);
    case 't':
      return literal("true", out);
    case 'f':
      return literal("false", out);
    case 'n':
      return literal("null", out);
    default:
      return number(out);
    }
  }

  // Past the opening bracket: true when the closing one follows at once.
  bool closed_at_once(char close) noexcept {
    ++at_;
    blank();
    if (at_ < s_.size() && s_[at_] == close) {
      ++at_;
      return true;
    }
    return false;
  }

  enum class Next { More, Done, Bad };
  Next next(char close) noexcept {
    blank();
    if (at_ >= s_.size())
      return Next::Bad;
    const char c = s_[at_++];
    return c == ',' ? Next::More : c == close ? Next::Done : Next::Bad;
  }

  bool object(std::string& out, std::size_t depth, std::vector<Member>* members, int levels) {
    if (depth >= json::depth_limit)
      return false;
    const std::size_t start = out.size();
    out += '{';
    struct Written {
      Member member;
      std::size_t from; // where its name starts
    };
    std::vector<Written> written;
    bool ordered = true;
    if (!closed_at_once('}')) {
      for (;;) {
        blank();
        if (at_ >= s_.size() || s_[at_] != '"')
          return false;
        Written one;
        one.from = out.size();
        if (!string(out, &one.member.key))
          return false;
        blank();
        if (at_ >= s_.size() || s_[at_] != ':')
          return false;
        ++at_;
        out += ':';
        one.member.begin = out.size();
        if (!value(out, depth + 1, levels > 1 ? &one.member.inner : nullptr, levels - 1))
          return false;
        one.member.end = out.size();
        if (!written.empty()) {
          const int order = written.back().member.key.compare(one.member.key);
          if (order == 0)
            return false; // a member named twice
          ordered = ordered && order < 0;
        }
        written.push_back(std::move(one));
        const Next n = next('}');
        if (n == Next::Bad)
          return false;
        if (n == Next::Done)
          break;
        out += ',';
      }
    }
    out += '}';
    if (!ordered) {
      std::sort(written.begin(), written.end(),
                [](const Written& a, const Written& b) { return a.member.key < b.member.key; });
      for (std::size_t i = 1; i < written.size(); ++i)
        if (written[i - 1].member.key == written[i].member.key)
          return false;
      std::string& as_read = scratch_;
      as_read.assign(out, start);
      out.resize(start);
      out += '{';
      for (auto& one : written) {
        if (out.size() > start + 1)
          out += ',';
        const std::size_t moved = out.size();
        out.append(as_read, one.from - start, one.member.end - one.from);
        one.member.begin = one.member.begin - one.from + moved;
        one.member.end = out.size();
      }
      out += '}';
    }
    if (members) {
      members->clear();
      for (auto& one : written) {
        one.member.begin -= start;
        one.member.end -= start;
        members->push_back(std::move(one.member));
      }
    }
    return true;
  }

  bool array(std::string& out, std::size_t depth) {
    if (depth >= json::depth_limit)
      return false;
    out += '[';
    if (!closed_at_once(']')) {
      for (;;) {
        if (!value(out, depth + 1, nullptr, 0))
          return false;
        const Next n = next(']');
        if (n == Next::Bad)
          return false;
        if (n == Next::Done)
          break;
        out += ',';
      }
    }
    out += ']';
    return true;
  }

  // A string as the writer writes it; with `key`, its decoded text too. A string whose escapes
  // the writer writes alike is copied as it stands; one with "\/" or "\u" is decoded by the
  // quick reader and written by the quick writer, which is what the tree would have gone through.
  bool string(std::string& out, std::string* key) {
    const std::size_t open = at_++;
    bool escapes = false; // any backslash
    bool alike = true;    // each escape is the one the writer writes
    for (;;) {
      at_ = local::quick::plain_end(s_, at_);
      if (at_ >= s_.size())
        return false;
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"')
        break;
      if (c < 0x20)
        return false;
      if (c >= 0x80) {
        const std::size_t length = local::quick::sequence(s_, at_);
        if (length == 0)
          return false;
        at_ += length;
        continue;
      }
      if (at_ + 1 >= s_.size())
        return false;
      escapes = true;
      switch (s_[at_ + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case '/':
      case 'u':
        alike = false;
        break;
      default:
        return false;
      }
      at_ += 2;
    }
    ++at_;
    const std::string_view quoted = s_.substr(open, at_ - open);
    if (!escapes) {
      out.append(quoted);
      if (key)
        key->assign(quoted.substr(1, quoted.size() - 2));
      return true;
    }
    if (alike && !key) {
      out.append(quoted);
      return true;
    }
    std::string decoded;
    if (local::quick::Reader read(quoted); !read.string_value(decoded))
      return false;
    if (alike)
      out.append(quoted);
    else if (!local::quick::string_written(decoded, out))
      return false;
    if (key)
      *key = std::move(decoded);
    return true;
  }

  bool digits() noexcept {
    const std::size_t start = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9')
      ++at_;
    return at_ > start;
  }

  // Integers only, signed only when negative and within 64 bits, as the quick reader keeps
  // them; fractions and exponents are the writer's own shortest form, not matched here.
  bool number(std::string& out) {
    const std::size_t start = at_;
    const bool negative = s_[at_] == '-';
    if (negative)
      ++at_;
    if (at_ >= s_.size())
      return false;
    if (s_[at_] == '0')
      ++at_;
    else if (!digits())
      return false;
    if (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == 'e' || s_[at_] == 'E'))
      return false;
    const char* first = s_.data() + start;
    const char* last = s_.data() + at_;
    if (negative) {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(first, last, n);
      if (ec != std::errc() || end != last)
        return false;
      if (n == 0) {
        out += '0'; // "-0" reads as the integer 0
        return true;
      }
    } else {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(first, last, n);
      if (ec != std::errc() || end != last)
        return false;
    }
    out.append(first, last);
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
  std::string scratch_; // an object's text as read, while its members are put in order
};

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

std::optional<std::string> canonical(std::string_view text) {
  std::string out;
  if (!Canon(text).document(out))
    return std::nullopt;
  return out;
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

// One answer awaited: a channel the reader fills once. A result passed as text comes with a
// null reply.
struct Connection::Waiting {
  struct Answer {
    Reply reply;
    Passed passed;
  };
  Waiting(asio::any_io_executor executor, bool passing)
      : channel(std::move(executor), 1), passing(passing) {}
  asio::experimental::channel<void(boost::system::error_code, Answer)> channel;
  const bool passing; // it takes a result as text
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

namespace {

// The quick writer writes the JSON writer's bytes in a fraction of its time, which a relayed
// answer of many kilobytes feels; text that is not UTF-8 is left to the JSON writer.
void write_compact(const json::Value& value, std::string& out) {
  const std::size_t start = out.size();
  if (!local::quick::written(value, out)) {
    out.resize(start);
    out += json::compact(value);
  }
}

} // namespace

void Connection::send(const json::Value& message) {
  std::string line;
  write_compact(message, line);
  line += '\n';
  queue(std::move(line));
}

void Connection::queue(std::string line) {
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
                                           json::Value* sent, Passed* passing) {
  auto self = shared_from_this();
  auto waiting = std::make_shared<Waiting>(strand_, passing != nullptr);
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      co_return std::unexpected(Error{internal_error, std::string(transport_closed), std::nullopt});
    id = ++next_id_;
    asked_[id] = waiting;
    if (passing)
      ++passing_;
  }
  if (sent)
    *sent = id;
  json::Value message{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  if (!params.is_null())
    message["params"] = std::move(params);
  send(message);
  boost::system::error_code failed;
  Waiting::Answer answer =
      co_await waiting->channel.async_receive(asio::redirect_error(asio::use_awaitable, failed));
  {
    std::lock_guard lock(mutex_);
    asked_.erase(id);
    if (passing)
      --passing_;
  }
  if (failed) {
    if (failed == asio::error::operation_aborted ||
        failed == asio::experimental::error::channel_cancelled) {
      notify("notifications/cancelled", json::Value{{"requestId", id}});
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return std::unexpected(Error{internal_error, std::string(transport_closed), std::nullopt});
  }
  if (passing)
    *passing = std::move(answer.passed);
  co_return std::move(answer.reply);
}

void Connection::answer(const json::Value& id, Reply reply, Passed* passed) {
  if (reply && passed && !passed->text.empty()) {
    // The message's members in the writer's order, the result as the peer's text gave it.
    std::string head = R"({"id":)";
    write_compact(id, head);
    head += R"(,"jsonrpc":"2.0","result":)";
    std::string line = std::move(passed->text);
    line.insert(0, head);
    line += "}\n";
    queue(std::move(line));
    return;
  }
  json::Value message{{"jsonrpc", "2.0"}, {"id", id}};
  // A relayed result may be many kilobytes: it moves into the message rather than being copied.
  if (reply)
    message["result"] = std::move(*reply);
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
      reply = std::move(*result);
    else if (auto error = message.find("error"); error != message.end())
      reply = std::unexpected(Error::of(*error));
    else
      reply = std::unexpected(Error{internal_error, "an answer with no result", std::nullopt});
    (void)waiting->channel.try_send(boost::system::error_code{},
                                    Waiting::Answer{std::move(reply), Passed{}});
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
  Incoming incoming{*id, std::move(name), std::move(params), std::nullopt,
                    std::make_shared<Passed>()};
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
    self->answer(incoming.id, std::move(reply), incoming.passed.get());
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

bool Connection::passed_on(std::string_view line) {
  if (admitted_)
    return false;
  {
    std::lock_guard lock(mutex_);
    if (passing_ == 0)
      return false;
  }
  // The whole line is checked as the reader checks it: a line the reader would skip is left
  // to it, and so is anything but a result.
  // The canonical text is never longer than the line; room for the answer's own members is
  // kept, so the result becomes the answer's line where it stands.
  std::string message;
  message.reserve(line.size() + answer_room);
  std::vector<Canon::Member> members;
  if (!Canon(line).document(message, &members, 2) || message.front() != '{')
    return false;
  const Canon::Member* id = nullptr;
  const Canon::Member* result = nullptr;
  for (const auto& member : members) {
    if (member.key == "method" && message[member.begin] == '"')
      return false;
    if (member.key == "id")
      id = &member;
    else if (member.key == "result")
      result = &member;
  }
  if (!id || !result)
    return false;
  auto number = json::parse(std::string_view(message).substr(id->begin, id->end - id->begin));
  if (!number || !number->is_number_integer())
    return false;
  std::shared_ptr<Waiting> waiting;
  {
    std::lock_guard lock(mutex_);
    auto found = asked_.find(number->get<std::int64_t>());
    if (found == asked_.end() || !found->second->passing)
      return false;
    waiting = found->second;
    asked_.erase(found);
  }
  Passed passed;
  passed.text = std::move(message);
  passed.text.resize(result->end);
  passed.text.erase(0, result->begin);
  passed.object = passed.text.front() == '{';
  for (const auto& member : result->inner) {
    if (member.key == "content") {
      passed.content = true;
      passed.content_list = passed.text[member.begin] == '[';
    } else if (member.key == "structuredContent") {
      passed.structured = true;
    }
  }
  (void)waiting->channel.try_send(boost::system::error_code{},
                                  Waiting::Answer{Reply{json::Value()}, std::move(passed)});
  return true;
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
    if (line && !passed_on(*line))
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
    (void)waiting->channel.try_send(asio::error::eof, Waiting::Answer{});
  for (auto& [key, signal] : running)
    signal->emit(asio::cancellation_type::all);
}

} // namespace corvane::gateway::mcp
