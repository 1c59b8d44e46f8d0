#pragma once

// The one HTTPS JSON client to the cloud's API: the rules for the cloud address (https, or plain
// http to this machine only, pinned to the addresses resolved when the client was built), the
// calls with their fixed headers and limits, and the reading of reply bodies and dates.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cloud/tls.hpp"
#include "text/url.hpp"
#include "json/json.hpp"

namespace corvane::cloud {

using tcp = boost::asio::ip::tcp;
// Cloud, realtime and proxy addresses, read by the URL Standard.
using Url = text::url::Url;

// A reply body holds at most this many bytes.
constexpr std::size_t reply_cap = 8'388'608;
constexpr std::chrono::seconds connect_limit{10};
// From the start of connecting to the last byte of the body.
constexpr std::chrono::seconds call_limit{15};
// Idle connections a client keeps for reuse.
constexpr std::size_t idle_limit = 16;

inline constexpr std::string_view user_agent = "corvane/" CORVANE_VERSION;

class CloudError {
public:
  enum class Kind {
    NotUrl,
    WrongScheme,
    PlainElsewhere,
    Unreachable,
    Unresolved,
    Tls,
    CallFailed,
    TooLarge,
    HttpStatus,
  };

  // What each kind carries; TooLarge carries nothing.
  struct NotUrl {
    static constexpr Kind kind = Kind::NotUrl;
    std::string address; // as given
    std::string why;     // the parser's error
  };
  struct WrongScheme {
    static constexpr Kind kind = Kind::WrongScheme;
    std::string address; // as given
  };
  struct PlainElsewhere {
    static constexpr Kind kind = Kind::PlainElsewhere;
    std::string address;
  };
  struct Unreachable {
    static constexpr Kind kind = Kind::Unreachable;
    std::string address;
  };
  struct Unresolved {
    static constexpr Kind kind = Kind::Unresolved;
    std::string url;
    std::string why; // the resolver's error
  };
  struct Tls {
    static constexpr Kind kind = Kind::Tls;
    std::string error;
  };
  struct CallFailed {
    static constexpr Kind kind = Kind::CallFailed;
    tls::Causes causes; // the HTTP client's error and its causes
  };
  struct HttpStatus {
    static constexpr Kind kind = Kind::HttpStatus;
    std::uint16_t status = 0;
  };

  [[nodiscard]] static CloudError not_url(std::string address, std::string why);
  [[nodiscard]] static CloudError wrong_scheme(std::string address);
  [[nodiscard]] static CloudError plain_elsewhere(std::string address);
  [[nodiscard]] static CloudError unreachable(std::string address);
  [[nodiscard]] static CloudError unresolved(std::string url, std::string why);
  [[nodiscard]] static CloudError tls(const tls::TlsError& error);
  [[nodiscard]] static CloudError call_failed(tls::Causes causes);
  [[nodiscard]] static CloudError too_large();
  [[nodiscard]] static CloudError http_status(std::uint16_t status);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;
  // The error's own message, then its causes: what `tls::causes` writes and
  // `tls::rejected_certificate` reads.
  [[nodiscard]] tls::Causes chain() const;
  // The detail of its own kind, one of the structs above; none for any other kind.
  template <class Detail> [[nodiscard]] const Detail* detail() const noexcept {
    return std::get_if<Detail>(&detail_);
  }
  // The status of HttpStatus; 0 for the other kinds.
  [[nodiscard]] std::uint16_t status() const noexcept {
    const auto* answered = detail<HttpStatus>();
    return answered ? answered->status : 0;
  }

private:
  explicit CloudError(Kind kind) : kind_(kind) {}
  template <class Detail>
  requires requires { Detail::kind; }
  explicit CloudError(Detail detail) : kind_(Detail::kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::variant<std::monostate, NotUrl, WrongScheme, PlainElsewhere, Unreachable, Unresolved, Tls,
               CallFailed, HttpStatus>
      detail_;
};

// The result of one call: the status and the body as JSON (see `body_of`).
struct Reply {
  std::uint16_t status = 0;
  json::Value body;
};

// The reply to HEAD on the base address: its status and its raw Date header.
struct Head {
  std::uint16_t status = 0;
  std::optional<std::string> date;
};

enum class Method : std::uint8_t { Get, Post, Put };

// A host's socket addresses, or the resolver's error; blocking.
using Resolver = std::function<std::expected<std::vector<tcp::endpoint>, std::string>(
    const std::string& host, std::uint16_t port)>;
[[nodiscard]] Resolver system_resolver();

// The validated cloud address.
[[nodiscard]] std::expected<Url, CloudError> endpoint(std::string_view address);
[[nodiscard]] bool names_this_machine(const Url& url) noexcept;
// The host without brackets, and the port to connect to.
[[nodiscard]] std::expected<std::pair<std::string, std::uint16_t>, CloudError>
host_and_port(const Url& url);
[[nodiscard]] std::expected<std::vector<tcp::endpoint>, CloudError>
addresses(const Url& url, const Resolver& resolver = system_resolver());
// The addresses a connection to `url` may use: all loopback for plain http and ws.
[[nodiscard]] std::expected<std::vector<tcp::endpoint>, CloudError>
admitted(const Url& url, std::vector<tcp::endpoint> found);
// Null for a blank body, the JSON value when it parses as one, else the bytes as a text.
[[nodiscard]] json::Value body_of(std::string_view bytes);
// The whole seconds the RFC 2822 date `date` lies ahead of the second `now` falls in; none when
// it does not read.
[[nodiscard]] std::optional<std::int64_t> skew_of(std::string_view date,
                                                  std::chrono::system_clock::time_point now);

namespace detail {
struct Client;
}

// Calls on one `Cloud` may run at once and share its kept-alive connections. A kept connection
// belongs to the io_context it was opened on, so a `Cloud` goes before the io_context its calls
// ran on.
class Cloud {
public:
  // Reads the TLS configuration and, for plain http, resolves: blocking work (see `built`).
  [[nodiscard]] static std::expected<Cloud, CloudError>
  at(std::string_view address, const Resolver& resolver = system_resolver());
  [[nodiscard]] static std::expected<Cloud, CloudError>
  with_tls(std::string_view address, boost::asio::ssl::context tls,
           const Resolver& resolver = system_resolver());

  // One call: the path is appended to the base address; a credential rides as bearer. Any
  // status is a reply; only transport, TLS and the reply cap fail.
  [[nodiscard]] boost::asio::awaitable<std::expected<Reply, CloudError>>
  call(Method method, std::string path, std::optional<std::string> credential,
       std::optional<json::Value> body) const;
  // HEAD on the base address followed by "/", without a credential.
  [[nodiscard]] boost::asio::awaitable<std::expected<Head, CloudError>> head() const;

  // The base address: the URL's text without trailing "/".
  [[nodiscard]] const std::string& base() const noexcept;

private:
  explicit Cloud(std::shared_ptr<detail::Client> client) : client_(std::move(client)) {}
  std::shared_ptr<detail::Client> client_;
};

// `Cloud::at` on the blocking pool `blocking`; a wait that is called off fails the call.
[[nodiscard]] boost::asio::awaitable<std::expected<Cloud, CloudError>>
built(boost::asio::any_io_executor blocking, std::string address);

// A client at `address` built the first time it is asked for, once. Reading the system's
// certificate roots takes tens of milliseconds, which a daemon's start need not pay for the
// clients it calls only later, if ever.
class Later {
public:
  explicit Later(std::string address) : address_(std::move(address)) {}
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

  // The client; none when the address or the TLS configuration is unusable.
  [[nodiscard]] const std::optional<Cloud>& get() const {
    std::call_once(once_, [this] {
      if (auto made = Cloud::at(address_))
        client_.emplace(std::move(*made));
    });
    return client_;
  }

private:
  std::string address_;
  mutable std::once_flag once_;
  mutable std::optional<Cloud> client_;
};

namespace channel {
// The realtime channel path under `base`, each segment mapped to letters, digits and "-"; none
// when a mapped segment is empty or longer than 50 characters.
[[nodiscard]] std::optional<std::string> under(std::string_view base,
                                               std::span<const std::string> segments);
} // namespace channel

} // namespace corvane::cloud
