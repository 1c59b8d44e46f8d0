#include "cloud/proxy.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "calls.hpp"
#include "cloud/cloud.hpp"
#include "fake_cloud.hpp"
#include "loopback.hpp"
#include "scratch.hpp"
#include "tinyproxy.hpp"
#include "wanting.hpp"

namespace corvane::cloud::proxy {
namespace {

using fakes::FakeCloud;
using fakes::Scripted;
using testing::ran;
using testing::Tinyproxy;
using testing::Variable;

Environment of(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    if (auto it = values.find(std::string(name)); it != values.end())
      return it->second;
    return std::nullopt;
  };
}

TEST(ProxyCarrier, OnlyHttpsAndWssWithAHost) {
  EXPECT_EQ(carrier(*text::url::parse("wss://events.example.com/realtime"))->href(),
            "https://events.example.com/");
  EXPECT_EQ(carrier(*text::url::parse("https://cloud.example.com:8443"))->href(),
            "https://cloud.example.com:8443/");
  EXPECT_FALSE(carrier(*text::url::parse("ws://events.example.com")));
  EXPECT_FALSE(carrier(*text::url::parse("http://localhost:9")));
}

TEST(ProxyThrough, TheEnvironmentsRules) {
  struct Row {
    std::string url;
    std::map<std::string, std::string> environment;
    std::string result; // "direct", a proxy's name and authorisation, or an error's message
  };
  const std::string https = "https://cloud.example.com";
  const std::vector<Row> rows = {
      {https, {}, "direct"},
      {https, {{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "http://proxy.corp:3128"},
      {https, {{"https_proxy", "http://lower.corp:3128"}}, "http://lower.corp:3128"},
      {https,
       {{"HTTPS_PROXY", "http://upper.corp:1"}, {"https_proxy", "http://lower.corp:2"}},
       "http://upper.corp:1"},
      {https, {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower.corp:2"}}, "http://lower.corp:2"},
      {https, {{"ALL_PROXY", "http://all.corp:8080"}}, "http://all.corp:8080"},
      {https,
       {{"HTTPS_PROXY", "http://secure.corp:1"}, {"ALL_PROXY", "http://all.corp:2"}},
       "http://secure.corp:1"},
      {https, {{"HTTP_PROXY", "http://plain.corp:3128"}}, "direct"},
      {https, {{"http_proxy", "http://plain.corp:3128"}}, "direct"},
      {"wss://events.example.com", {{"HTTPS_PROXY", "http://proxy.corp"}}, "http://proxy.corp"},
      {"ws://events.example.com", {{"HTTPS_PROXY", "http://proxy.corp"}}, "direct"},
      {"http://localhost:8080", {{"ALL_PROXY", "http://proxy.corp"}}, "direct"},
      {https,
       {{"HTTPS_PROXY", "http://alice:s%40cret@proxy.corp:3128"}},
       "http://proxy.corp:3128 Basic YWxpY2U6c0BjcmV0"},
      {https, {{"HTTPS_PROXY", "http://proxy.corp"}, {"NO_PROXY", "*"}}, "direct"},
      {https, {{"HTTPS_PROXY", "http://proxy.corp"}, {"no_proxy", "example.com"}}, "direct"},
      {https, {{"HTTPS_PROXY", "http://proxy.corp"}, {"NO_PROXY", ".example.com"}}, "direct"},
      {https,
       {{"HTTPS_PROXY", "http://proxy.corp"}, {"NO_PROXY", "other.org, cloud.example.com"}},
       "direct"},
      {https,
       {{"HTTPS_PROXY", "http://proxy.corp"}, {"NO_PROXY", "ample.com"}},
       "http://proxy.corp"},
      {https,
       {{"HTTPS_PROXY", "http://proxy.corp"}, {"NO_PROXY", "deeper.cloud.example.com"}},
       "http://proxy.corp"},
      {"https://10.1.2.3",
       {{"HTTPS_PROXY", "http://proxy.corp"}, {"NO_PROXY", "10.1.2.3"}},
       "direct"},
      {"https://10.1.2.3",
       {{"HTTPS_PROXY", "http://proxy.corp"}, {"NO_PROXY", "10.0.0.0/8"}},
       "direct"},
      {"https://11.1.2.3",
       {{"HTTPS_PROXY", "http://proxy.corp"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://proxy.corp"},
      {"https://[fd00::5]",
       {{"HTTPS_PROXY", "http://proxy.corp"}, {"NO_PROXY", "fd00::/8"}},
       "direct"},
      {https,
       {{"HTTPS_PROXY", "https://proxy.corp:443"}},
       "the proxy https://proxy.corp is named with https://: name it http:// in HTTPS_PROXY, the "
       "tunnel through it is TLS end to end"},
      {https,
       {{"HTTPS_PROXY", "socks5://proxy.corp:1080"}},
       "the proxy socks5://proxy.corp:1080 is not an address the runner can read"},
      {https,
       {{"HTTPS_PROXY", "proxy.corp:3128"}},
       "the proxy an unnamed proxy is not an address the runner can read"},
      {https,
       {{"HTTPS_PROXY", "https://alice:hunter2@proxy.corp:8443"}},
       "the proxy https://proxy.corp:8443 is named with https://: name it http:// in HTTPS_PROXY, "
       "the tunnel through it is TLS end to end"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url + " " + (row.environment.empty() ? "" : row.environment.begin()->second));
    auto url = text::url::parse(row.url);
    ASSERT_TRUE(url);
    auto got = through(*url, of(row.environment));
    std::string result;
    if (!got)
      result = got.error().message();
    else if (!*got)
      result = "direct";
    else
      result = (*got)->name + ((*got)->authorisation ? " " + *(*got)->authorisation : "");
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(result.find("hunter2"), std::string::npos);
  }
}

class ThroughTinyproxy : public ::testing::Test {
protected:
  void SetUp() override {
    if (!Tinyproxy::present())
      CORVANE_WANTING() << "tinyproxy is not installed (runner/tests/e2e/setup installs it)";
    proxy_.emplace(scratch_.path());
    tls_.write_authority(scratch_ / "ca.pem");
    tls_.script("POST", "/machine/link", fakes::reply(200, R"({"through":"tunnel"})"));
    plain_.script("POST", "/machine/link", fakes::reply(200, R"({"through":"direct"})"));
  }
  std::string proxy_url(const std::string& password) const {
    return fmt::format("http://alice:{}@127.0.0.1:{}", password, proxy_->port());
  }
  // How tinyproxy logs a tunnel to the TLS fake.
  std::string tunnelled() const { return fmt::format("CONNECT 127.0.0.1:{}", tls_.port()); }
  std::expected<Reply, CloudError> posted(const std::string& base) {
    auto cloud = Cloud::at(base);
    if (!cloud)
      return std::unexpected(cloud.error());
    return ran(cloud->call(Method::Post, "/machine/link", "c", json::Value{{"n", 1}}));
  }

  corvane::testing::Scratch scratch_;
  std::optional<Tinyproxy> proxy_;
  FakeCloud tls_{FakeCloud::Mode::Tls};
  FakeCloud plain_{FakeCloud::Mode::Plain};
};

TEST_F(ThroughTinyproxy, ACallReachesTheCloudByConnect) {
  Variable bundle("CORVANE_CA_BUNDLE", (scratch_ / "ca.pem").string());
  Variable proxy("HTTPS_PROXY", proxy_url("wonder1and"));
  Variable none("NO_PROXY", std::nullopt), none_lower("no_proxy", std::nullopt);
  auto cloud = Cloud::at(tls_.url());
  ASSERT_TRUE(cloud) << cloud.error().message();
  for (int i = 0; i < 3; ++i) {
    auto reply = ran(cloud->call(Method::Post, "/machine/link", "c", json::Value{{"n", i}}));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, (json::Value{{"through", "tunnel"}}));
  }
  EXPECT_NE(proxy_->log().find(tunnelled()), std::string::npos) << proxy_->log();
  EXPECT_EQ(tls_.connections(), 1u); // the tunnel is kept alive as any connection
}

TEST_F(ThroughTinyproxy, AWrongPasswordFailsNamingTheProxyWithoutIt) {
  Variable bundle("CORVANE_CA_BUNDLE", (scratch_ / "ca.pem").string());
  Variable proxy("HTTPS_PROXY", proxy_url("n0t-the-password"));
  Variable none("NO_PROXY", std::nullopt), none_lower("no_proxy", std::nullopt);
  auto reply = posted(tls_.url());
  ASSERT_FALSE(reply);
  auto message = reply.error().message();
  EXPECT_TRUE(message.starts_with(fmt::format(
      "the cloud call failed: the proxy http://127.0.0.1:{} did not open a tunnel to 127.0.0.1: ",
      proxy_->port())))
      << message;
  EXPECT_EQ(message.find("n0t-the-password"), std::string::npos);
  EXPECT_EQ(message.find("alice"), std::string::npos);
  EXPECT_TRUE(tls_.requests().empty());
}

TEST_F(ThroughTinyproxy, NoProxyStarGoesDirect) {
  Variable bundle("CORVANE_CA_BUNDLE", (scratch_ / "ca.pem").string());
  Variable proxy("HTTPS_PROXY", proxy_url("wonder1and"));
  Variable none("NO_PROXY", "*");
  auto reply = posted(tls_.url());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(proxy_->log().find(tunnelled()), std::string::npos) << proxy_->log();
}

TEST_F(ThroughTinyproxy, APlainHttpCloudNeverPassesTheProxy) {
  Variable http("HTTP_PROXY", proxy_url("wonder1and"));
  Variable http_lower("http_proxy", proxy_url("wonder1and"));
  Variable all("ALL_PROXY", proxy_url("wonder1and"));
  Variable none("NO_PROXY", std::nullopt), none_lower("no_proxy", std::nullopt);
  auto reply = posted(plain_.url());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, (json::Value{{"through", "direct"}}));
  auto log = proxy_->log();
  EXPECT_EQ(log.find("machine/link"), std::string::npos) << log;
  EXPECT_EQ(log.find("Request (file descriptor"), std::string::npos) << log;
}

} // namespace
} // namespace corvane::cloud::proxy
