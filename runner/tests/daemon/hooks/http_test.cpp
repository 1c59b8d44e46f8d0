/*
 * Posts http gates to a real TLS server on the loopback and checks what arrives there and how
 * replies, names and addresses are judged. The server runs on a thread of its own, takes one
 * connection at a time, replies with the answer last set and keeps the request. The fixture trusts
 * its certificate through an environment variable and swaps in a resolver and an address check, so
 * that hook.test leads to 127.0.0.1. Cases about refused addresses use the actual check, and a
 * request count of zero shows that nothing got through.
 */
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "cloud/address.hpp"
#include "loopback.hpp"
#include "support.hpp"

namespace corvane::daemon::hooks {
namespace {

using commands::Said;
using commands::SaidList;
using moment::Moment;
using HK = harness::HookHandler::Kind;
using namespace hooks::testing;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A loopback TLS endpoint whose certificate names "hook.test".
class Endpoint {
public:
  struct Answer {
    unsigned status = 204;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false; // no declared length: the cap is met while reading
  };

  // The order matters: the certificate has to exist before it is loaded, and the socket listens
  // before the thread starts. A caller that connects right after construction is thus queued even
  // if serve() has not reached accept().
  explicit Endpoint(const std::filesystem::path& folder) {
    auto key = folder / "key.pem";
    cert_ = folder / "cert.pem";
    auto line = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=hook.test -addext subjectAltName=DNS:hook.test -keyout {} -out {} "
        ">/dev/null 2>&1",
        key.string(), cert_.string());
    // Throwing here is harmless to the thread member, as no thread has been started that would
    // need joining.
    if (std::system(line.c_str()) != 0)
      throw std::runtime_error("openssl could not make the test certificate");
    tls_.use_certificate_chain_file(cert_.string());
    tls_.use_private_key_file(key.string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the kernel pick a free one, which port() reads back.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~Endpoint() {
    // The flag is set before the connection that wakes accept(). The other way round, the thread
    // could take that connection for a caller and wait in its handshake while join() waits for the
    // thread.
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  void answer(Answer a) {
    std::lock_guard hold(mutex_);
    answer_ = std::move(a);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  const std::filesystem::path& cert() const { return cert_; }
  int requests() const { return requests_.load(); }
  bool caller_closes_on_exec() {
    std::lock_guard hold(mutex_);
    return caller_closes_on_exec_;
  }
  beast::http::request<beast::http::string_body> last() {
    std::lock_guard hold(mutex_);
    return last_;
  }

private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_)
        return;
      {
        // The caller's end lives in this process: is it close-on-exec?
        auto callers =
            corvane::testing::tcp_descriptors(socket.remote_endpoint(error).port(), port());
        std::lock_guard hold(mutex_);
        // Looked up before the handshake, while the caller is still waiting and its socket is
        // open. Exactly one descriptor must match; none or several count as false.
        caller_closes_on_exec_ =
            callers.size() == 1 && corvane::testing::closes_on_exec(callers[0]);
      }
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(asio::ssl::stream_base::server, error);
      // A failed handshake goes back to accept() and is not counted, so requests() tells of
      // requests read in full.
      if (error)
        continue;
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> request;
      beast::http::read(stream, buffer, request, error);
      if (error)
        continue;
      Answer a;
      {
        // The lock covers just the two copies. The reply is written outside it, so a slow caller
        // does not hold up answer() or last().
        std::lock_guard hold(mutex_);
        last_ = request;
        a = answer_;
      }
      // Counted before the reply is written: once a caller has its answer, requests() and last()
      // already include its request.
      ++requests_;
      beast::http::response<beast::http::string_body> response{
          static_cast<beast::http::status>(a.status), 11};
      for (const auto& [name, value] : a.headers)
        response.set(name, value);
      response.body() = a.body;
      // Sets Content-Length from the body. For a chunked answer the call after it drops that
      // header again, so the caller learns the size only by reading.
      response.prepare_payload();
      if (a.chunked)
        response.chunked(true);
      beast::http::write(stream, response, error);
      stream.shutdown(error);
    }
  }

  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::filesystem::path cert_;
  std::thread thread_;
  // Written by the destructor and read by the serving thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  Answer answer_;
  beast::http::request<beast::http::string_body> last_;
  bool caller_closes_on_exec_ = false;
};

http::Seams to(std::vector<std::string> addresses, http::Vet vet) {
  http::Seams seams;
  // Knows the single name hook.test. An empty list is still a successful lookup, which lets a test
  // tell a host without addresses from an unknown one. The coroutine reads its captured list, so
  // the seams have to outlive a lookup under way.
  seams.resolve = [addresses](std::string host, std::string)
      -> asio::awaitable<std::expected<std::vector<http::Address>, HookError>> {
    if (host != "hook.test")
      co_return std::unexpected(HookError::resolver("no such host"));
    std::vector<http::Address> out;
    for (const auto& a : addresses)
      out.push_back(asio::ip::make_address(a));
    co_return out;
  };
  seams.vet = std::move(vet);
  return seams;
}

class HttpGates : public ::testing::Test, public Gates {
protected:
  // The scratch folder belongs to a base class, so it exists before the endpoint, a member, writes
  // its key and certificate there.
  HttpGates() : endpoint(scratch.path()) {
    ::setenv("CORVANE_CA_BUNDLE", endpoint.cert().c_str(), 1);
    url = fmt::format("https://hook.test:{}/gate?x=1", endpoint.port());
  }
  // The environment is shared by the whole process, so the variable is cleared for the tests that
  // follow.
  ~HttpGates() override { ::unsetenv("CORVANE_CA_BUNDLE"); }

  // Through the seams: hook.test is the loopback endpoint, which the test lets through.
  commands::Ran post(Moment moment = Moment::BeforeTool,
                     std::vector<std::string> addresses = {"127.0.0.1"}) {
    auto b = boxed();
    b.net = to(std::move(addresses), [](const http::Address&) { return true; });
    return run(commands::ran(gate_of(HK::Http, url, moment), call_at(moment), b));
  }

  Endpoint endpoint;
  std::string url;
};

TEST_F(HttpGates, PostsTheCallAndReadsTheAnswer) {
  endpoint.answer({200, R"({"decision":"block","reason":"not here"})", {}});
  auto record = post();
  EXPECT_EQ(record.said, (SaidList{{Said::Kind::Block, "not here"}}));
  EXPECT_EQ(record.handler, "http");
  auto request = endpoint.last();
  EXPECT_EQ(request.method(), beast::http::verb::post);
  EXPECT_EQ(request.target(), "/gate?x=1");
  EXPECT_EQ(request.body(), R"({"tool_name":"Bash"})");
  EXPECT_EQ(request[beast::http::field::content_type], "application/json");
  EXPECT_EQ(request[beast::http::field::user_agent], "corvane/1.5767.0");
  EXPECT_EQ(request[beast::http::field::host], fmt::format("hook.test:{}", endpoint.port()));
}

// A child started while the post is under way must not hold its connection, whichever of the
// host's addresses answered.
TEST_F(HttpGates, TheConnectionIsCloseOnExec) {
  endpoint.answer({204, "", {}});
  // Nothing listens on 127.0.0.2 at the endpoint's port: the second address is tried.
  auto record = post(Moment::BeforeTool, {"127.0.0.2", "127.0.0.1"});
  EXPECT_EQ(record.failure, std::nullopt);
  EXPECT_TRUE(record.said.empty());
  // Had nothing connected, the flag below would be false merely by default, so the test first
  // makes sure that one request came in.
  ASSERT_EQ(endpoint.requests(), 1);
  EXPECT_TRUE(endpoint.caller_closes_on_exec());
}

TEST_F(HttpGates, AnswersAndTheirFailures) {
  struct Row {
    Endpoint::Answer answer;
    SaidList said;
    std::optional<std::string> failure;
  };
  // The cap is inclusive: 65536 spaces pass and count as an empty answer, while 70000 fail with or
  // without a declared length. The status is judged before the body, so a 500 with valid JSON is
  // still a failure.
  const Row rows[] = {
      {{204, "", {}}, {}, {}},
      {{200, " \n ", {}}, {}, {}},
      {{200, "[1,2]", {}}, {}, "a 2xx answer carries JSON or nothing"},
      {{302, "", {{"Location", "https://hook.test/elsewhere"}}}, {}, "the endpoint answered 302"},
      {{500, "{}", {}}, {}, "the endpoint answered 500"},
      {{200, std::string(70'000, ' '), {}}, {}, "its answer is past 65536 bytes"},
      {{200, std::string(65'536, ' '), {}}, {}, {}},
      {{200, std::string(70'000, ' '), {}, true}, {}, "its answer is past 65536 bytes"},
      {{200, R"({"decision":"block"})", {}, true},
       {{Said::Kind::Block, std::string(commands::block_default)}},
       {}},
      {{200, "\xff\xfe", {}}, {}, "its answer is not text: it is not valid UTF-8"},
  };
  int before = endpoint.requests();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer.status);
    endpoint.answer(row.answer);
    auto record = post();
    EXPECT_EQ(record.said, row.said);
    EXPECT_EQ(record.failure, row.failure);
  }
  // One request per gate run: the redirect was not followed.
  EXPECT_EQ(endpoint.requests() - before, static_cast<int>(std::size(rows)));
}

TEST_F(HttpGates, AProxyInTheEnvironmentIsNotUsed) {
  // A client that honoured one of these would go to port 9 of the loopback and not reach the
  // endpoint.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  endpoint.answer({204, "", {}});
  auto record = post();
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);
  // The message is evaluated only when the check fails, and then the failure holds a value, so the
  // dereference is sound.
  EXPECT_FALSE(record.failure) << *record.failure;
  EXPECT_EQ(endpoint.requests(), 1);
}

TEST_F(HttpGates, AnUntrustedCertificateFails) {
  ::unsetenv("CORVANE_CA_BUNDLE");
  endpoint.answer({204, "", {}});
  auto record = post();
  ASSERT_TRUE(record.failure);
  EXPECT_EQ(record.failure->rfind("the endpoint did not answer: ", 0), 0u) << *record.failure;
  // Without the bundle the self-signed certificate leads to no trusted root. The caller gives up
  // during the handshake, before any request is sent.
  EXPECT_EQ(endpoint.requests(), 0);
}

TEST_F(HttpGates, OnlyPublicHttpsAddressesAreReached) {
  const std::string refused =
      "hook.test is no public address, and a hook only reaches the internet";
  struct Row {
    std::string url;
    std::vector<std::string> addresses;
    std::string failure;
  };
  auto port = std::to_string(endpoint.port());
  const Row rows[] = {
      {"https://hook.test:" + port + "/", {"10.1.2.3"}, refused},
      {"https://hook.test:" + port + "/", {"::1"}, refused},
      {"https://hook.test:" + port + "/", {"::ffff:127.0.0.1"}, refused},
      {"https://hook.test:" + port + "/", {"fd00::1"}, refused},
      {"https://hook.test:" + port + "/", {"8.8.8.8", "127.0.0.1"}, refused},
      {"https://hook.test:" + port + "/", {"127.0.0.1", "8.8.8.8"}, refused},
      {"https://hook.test:" + port + "/", {}, "hook.test did not resolve: it has no address"},
      {"https://nowhere.test/", {"8.8.8.8"}, "nowhere.test did not resolve: no such host"},
      {"http://hook.test:" + port + "/", {"8.8.8.8"}, "a hook posts over https only"},
      {"ftp://hook.test/", {"8.8.8.8"}, "a hook posts over https only"},
      {"https://hook.test:99999/",
       {"8.8.8.8"},
       "its address is unreadable: the port 99999 is too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto b = boxed();
    // The check that post() replaces with one that accepts any address is used here in earnest.
    b.net = to(row.addresses, corvane::cloud::address::is_public);
    auto record = run(commands::ran(gate_of(HK::Http, row.url), call_at(Moment::BeforeTool), b));
    EXPECT_EQ(record.failure, row.failure);
  }
  auto b = boxed();
  auto unreadable =
      run(commands::ran(gate_of(HK::Http, "not a url"), call_at(Moment::BeforeTool), b));
  ASSERT_TRUE(unreadable.failure);
  EXPECT_EQ(unreadable.failure->rfind("its address is unreadable: ", 0), 0u);
  EXPECT_EQ(endpoint.requests(), 0);
}

TEST_F(HttpGates, TheSystemResolverRefusesLiteralsOfPrivateAddresses) {
  auto port = std::to_string(endpoint.port());
  struct Row {
    std::string url;
    std::string host;
  };
  // 2130706433 is 127 * 2^24 + 1, and in "0x7f.1" the last part fills the three remaining bytes,
  // so both are 127.0.0.1. The IPv6 rows carry the same address in their last 32 bits, 7f00:1,
  // behind the IPv4-mapped and the NAT64 prefix.
  const Row rows[] = {
      // The failure names the host as the URL rules read it: number forms and IPv6 normalized.
      {"https://2130706433:" + port + "/", "127.0.0.1"},
      {"https://127.0.0.1:" + port + "/", "127.0.0.1"},
      {"https://[::ffff:127.0.0.1]:" + port + "/", "::ffff:7f00:1"},
      {"https://[64:ff9b::7f00:1]:" + port + "/", "64:ff9b::7f00:1"},
      {"https://0x7f.1:" + port + "/", "127.0.0.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // No seams are set, so these literals pass through the resolver and the check that gates use
    // by default.
    auto record =
        run(commands::ran(gate_of(HK::Http, row.url), call_at(Moment::BeforeTool), boxed()));
    EXPECT_EQ(record.failure,
              row.host + " is no public address, and a hook only reaches the internet");
  }
  EXPECT_EQ(endpoint.requests(), 0);
}

} // namespace
} // namespace corvane::daemon::hooks
