/*
 * Checks two host parsers against tables: one takes a bare name, the other a whole URL and returns
 * its authority. Each row pairs an input with the expected host, where nullopt means refused, and
 * a failure prints the input text.
 */
#include "sandbox/hosts.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::sandbox::hosts {
namespace {

TEST(PublicHost, AcceptsOnlyPublicNames) {
  // DNS allows at most 63 characters in a label, so these two lie on either side of the limit: the
  // first is accepted, the second refused.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  struct Row {
    std::string text;
    std::optional<std::string> host;
  };
  const Row rows[] = {
      {"*.Example.COM", "*.example.com"},
      {"api.example.com", "api.example.com"},
      {"example.com.", std::nullopt},
      {"dev.localhost", std::nullopt},
      {"localhost", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {label63 + ".com", label63 + ".com"},
      {label64 + ".com", std::nullopt},
      {"example", std::nullopt},
      {"example.com:443", std::nullopt},
      {"user@example.com", std::nullopt},
      {"ex..com", std::nullopt},
      {"-a.com", std::nullopt},
      {"b\xc3\xa9.com", std::nullopt},
      {"", std::nullopt},
      {"*.", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(public_host(row.text), row.host) << row.text;
}

TEST(EndpointHost, TakesTheAuthorityOfHttpUrls) {
  struct Row {
    std::string text;
    std::optional<std::string> host;
  };
  const Row rows[] = {
      {"https://API.Example.com:8443/v1?x#y", "api.example.com:8443"},
      {"http://127.0.0.1:9000", "127.0.0.1:9000"},
      {"http://[::1]:80/", "[::1]:80"},
      {"https://user@example.com/", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"HTTPS://example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://-x.com", std::nullopt},
      {"https://:80", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(endpoint_host(row.text), row.host) << row.text;
}

} // namespace
} // namespace corvane::sandbox::hosts
