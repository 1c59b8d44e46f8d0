#pragma once

// The cloud's HTTP side as tests script it: a loopback server, plain or TLS, answering each
// method and path as scripted (statuses in turn, headers, body, delay, a cut mid-body, a silent
// close), checking the bearer when told one, answering HEAD "/" with a scripted Date, and
// logging every request with the connection it came on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "certificates.hpp"

namespace corvane::fakes {

struct Scripted {
  std::vector<unsigned> statuses{200}; // one per request in turn; the last one repeats
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  std::chrono::milliseconds delay{0};   // before the reply's head
  std::optional<std::size_t> cut_after; // this many bytes of the declared body, then a close
  bool silent_close = false;            // a close without a reply
  bool close_after = false;             // a kept-alive reply, then a close

  [[nodiscard]] Scripted then(unsigned status) const {
    auto next = *this;
    next.statuses.push_back(status);
    return next;
  }
  [[nodiscard]] Scripted header(std::string name, std::string value) const {
    auto next = *this;
    next.headers.emplace_back(std::move(name), std::move(value));
    return next;
  }
  [[nodiscard]] Scripted in_chunks(bool chunks = true) const {
    auto next = *this;
    next.chunked = chunks;
    return next;
  }
  [[nodiscard]] Scripted after(std::chrono::milliseconds wait) const {
    auto next = *this;
    next.delay = wait;
    return next;
  }
  [[nodiscard]] Scripted cut(std::size_t bytes) const {
    auto next = *this;
    next.cut_after = bytes;
    return next;
  }
  [[nodiscard]] Scripted closing() const {
    auto next = *this;
    next.close_after = true;
    return next;
  }
  [[nodiscard]] Scripted silent() const {
    auto next = *this;
    next.silent_close = true;
    return next;
  }
};

// Answers `status` with `body`.
[[nodiscard]] inline Scripted reply(unsigned status, std::string body = {}) {
  Scripted scripted;
  scripted.statuses = {status};
  scripted.body = std::move(body);
  return scripted;
}

struct Logged {
  std::size_t connection = 0; // 1 for the first connection, and so on
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
};

// The realtime endpoint at "/event/realtime": an AppSync Events WebSocket as the cloud runs it.
struct Realtime {
  bool acknowledge = true; // false: the handshake is never acknowledged
  std::optional<std::string> ack_limit =
      "300000";                            // connectionTimeoutMs as JSON text; none leaves it out
  std::optional<std::string> instead;      // a frame sent in place of the acknowledgement
  bool subscribe = true;                   // false: subscriptions are never answered
  std::set<std::string> refused;           // channels ("/…") answered with subscribe_error
  std::chrono::milliseconds keep_alive{0}; // a "ka" frame this often; 0 for none
};

struct Subscription {
  std::string id;
  std::string channel;
  std::string authorisation; // the subscribe frame's "authorization" as compact JSON
};

class FakeCloud {
public:
  enum class Mode { Plain, Tls };

  // A TLS cloud makes its own certificates for 127.0.0.1 and localhost unless given some.
  explicit FakeCloud(Mode mode, std::optional<Certificates> certificates = std::nullopt);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  void script(const std::string& method, const std::string& path, Scripted scripted);
  // A route answered by `handler`, called off the fake's lock with each request: `path` exactly,
  // or with `under`, every path beginning "<path>/". Handlers take precedence over scripts; the
  // longest matching path wins.
  using Handler = std::function<Scripted(const Logged&)>;
  void handle(const std::string& method, const std::string& path, Handler handler,
              bool under = false);
  // Requests whose Authorization is not "Bearer <credential>" get 401.
  void bearer(std::string credential);
  // The Date of HEAD "/"; without one HEAD "/" is answered like any other request.
  void date(std::string date);

  [[nodiscard]] std::uint16_t port() const;
  // "https://127.0.0.1:<port>" or "http://127.0.0.1:<port>".
  [[nodiscard]] std::string url(const std::string& host = "127.0.0.1") const;
  [[nodiscard]] const Certificates& certificates() const { return certificates_; }
  // Writes the authority's certificate to `path`, for CORVANE_CA_BUNDLE.
  void write_authority(const std::filesystem::path& path) const;

  void realtime(Realtime realtime);
  // Called with each request as it arrives, before it is answered.
  void on_request(std::function<void(const Logged&)> hook);
  // Sends `event` (JSON text) as a data frame to every subscription of `channel`: how many.
  std::size_t push(const std::string& channel, const std::string& event);
  // Sends `text` on every open socket.
  void send_all(const std::string& text);
  // Closes every socket.
  void close_sockets();
  // The sockets opened so far, the upgrade requests refused, the text frames the machine sent
  // and its subscriptions standing now.
  [[nodiscard]] std::size_t sockets();
  [[nodiscard]] std::size_t refused_upgrades();
  [[nodiscard]] std::vector<std::string> frames();
  [[nodiscard]] std::vector<Subscription> subscriptions();

  [[nodiscard]] std::vector<Logged> requests();
  [[nodiscard]] std::size_t connections();

  // Stops serving: no request is answered and no handler runs after it returns. A fake whose
  // handlers reach its own state calls it before that state goes.
  void stop();

  struct Route {
    Scripted scripted;
    std::size_t answered = 0;
  };
  struct Shared;

private:
  Mode mode_;
  Certificates certificates_;
  // The server's tasks own the shared state; the io_context outlives them.
  std::unique_ptr<boost::asio::io_context> io_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// GET "/machine/channel"'s answer for a machine linking to `cloud`: a channel of this moment's
// epoch under "machines/`machine`/", on the cloud's realtime address over `scheme`.
[[nodiscard]] std::string channel_answer(const FakeCloud& cloud, std::string_view machine = "mch",
                                         std::string_view agents = "agents/acc/1",
                                         std::string_view scheme = "ws");
// Answers what a linked daemon asks of `cloud` at start as a healthy cloud does: its channel, the
// link's posts, its pairing's standing and its machine report.
void script_linked(FakeCloud& cloud);

} // namespace corvane::fakes
