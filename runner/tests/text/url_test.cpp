#include "text/url.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "url_corpus.hpp"

namespace corvane::text::url {
namespace {

using Kind = UrlError::Kind;

// What node's URL shows of a text, or of ours: every component, or the failure.
nlohmann::json fields_of(const std::expected<Url, UrlError>& url) {
  if (!url)
    return {{"ok", false}};
  return {{"ok", true},
          {"href", url->href()},
          {"protocol", url->protocol()},
          {"username", url->username()},
          {"password", url->password()},
          {"host", url->host()},
          {"hostname", url->hostname()},
          {"port", url->port()},
          {"pathname", url->pathname()},
          {"search", url->search()},
          {"hash", url->hash()},
          {"origin", url->origin()}};
}

struct Row {
  std::string input;
  std::optional<std::string> href; // absent: the text is no URL
  std::optional<Kind> failure = std::nullopt;
};

// The key cases, checked where node is not installed too.
TEST(Url, KeyCases) {
  const std::vector<Row> rows = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {" \thttp://h/a\nb\t ", "http://h/ab"},
      {"http://h:80/", "http://h/"},
      {"https://h:080/", "https://h:80/"},
      {"ws://h:443/", "ws://h:443/"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"http://a:b@c:d@h/", "http://a:b%40c%3Ad@h/"},
      {"http://u:@h/", "http://u@h/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://\xe2\x98\x83.com/", "http://xn--n3h.com/"},
      {"http://fa\xc3\x9f.de/", "http://xn--fa-hia.de/"},
      {"http://a\xef\xbc\x8e"
       "b\xe3\x80\x82"
       "c/",
       "http://a.b.c/"},
      {"http://h/a/./b/../c/%2e%2E/d", "http://h/a/d"},
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
      {"http://h/?'", "http://h/?%27"},
      {"sc://h/?'", "sc://h/?'"},
      {"sc:a b", "sc:a b"},
      {"sc:/.//p", "sc:/.//p"},
      {"sc://\xc3\x89/", "sc://%C3%89/"},
      {"file:///C|/a/../../..", "file:///C:/"},
      {"file://localhost/x", "file:///x"},
      {"file:c:/x", "file:///c:/x"},
      {"https:\\\\h\\a", "https://h/a"},
      {"", std::nullopt, Kind::NoScheme},
      {"//h/p", std::nullopt, Kind::NoScheme},
      {"1a:x", std::nullopt, Kind::NoScheme},
      {"http://", std::nullopt, Kind::NoHost},
      {"http://u:p@/", std::nullopt, Kind::NoHost},
      {"http://h:65536/", std::nullopt, Kind::PortTooLarge},
      {"http://h:8a/", std::nullopt, Kind::PortNotNumber},
      {"http://a b/", std::nullopt, Kind::HostCharacter},
      {"http://a%25b/", std::nullopt, Kind::HostCharacter},
      {"file://u@h/", std::nullopt, Kind::HostCharacter},
      {"http://1.2.3.4.5/", std::nullopt, Kind::Ipv4},
      {"http://256.0.0.1/", std::nullopt, Kind::Ipv4},
      {"http://foo.09/", std::nullopt, Kind::Ipv4},
      {"http://[1::2::3]/", std::nullopt, Kind::Ipv6},
      {"http://[::1/", std::nullopt, Kind::Ipv6},
      {"http://ab\xe2\x80\x8d"
       "c/",
       std::nullopt, Kind::Domain},
      {"http://1\xd7\x90/", std::nullopt, Kind::Domain},
      {"http://xn--a/", std::nullopt, Kind::Domain},
      {"http://h/\xff", std::nullopt, Kind::NotUtf8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto url = parse(row.input);
    if (row.href) {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(url->href(), *row.href);
      // The serialization reads back as itself.
      auto again = parse(url->href());
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *url);
    } else {
      ASSERT_FALSE(url) << url->href();
      EXPECT_EQ(url.error().kind(), row.failure);
    }
  }
}

TEST(Url, Components) {
  auto url = parse("HTTPS://us%65r:p%40ss@[::1]:8443/a/b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "us%65r");
  EXPECT_EQ(url->password(), "p%40ss");
  EXPECT_EQ(url->host(), "[::1]:8443");
  EXPECT_EQ(url->hostname(), "[::1]");
  EXPECT_EQ(url->host_kind(), HostKind::Ipv6);
  EXPECT_EQ(url->port(), "8443");
  EXPECT_EQ(url->port_number(), 8443);
  EXPECT_EQ(url->pathname(), "/a/b");
  EXPECT_EQ(url->search(), "?q=1");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->origin(), "https://[::1]:8443");

  auto bare = parse("https://h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port(), "");
  EXPECT_EQ(bare->port_number(), std::nullopt);
  EXPECT_EQ(bare->effective_port(), 443);
  EXPECT_EQ(bare->pathname(), "/");
  EXPECT_EQ(bare->host_kind(), HostKind::Domain);

  // An empty query or fragment is kept in the serialization but shows as nothing.
  auto empty = parse("sc://h?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->href(), "sc://h?#");
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->hash(), "");
  EXPECT_EQ(empty->pathname(), "");
  EXPECT_EQ(empty->host_kind(), HostKind::Opaque);

  struct Origin {
    std::string input, origin;
  };
  for (const auto& [input, origin] : std::vector<Origin>{
           {"ftp://h:21/", "ftp://h"},
           {"wss://h:444/", "wss://h:444"},
           {"file:///x", "null"},
           {"sc://h/", "null"},
           {"blob:https://h:1/x", "https://h:1"},
           {"blob:file:///x", "null"},
           {"blob:sc://h/", "null"},
       }) {
    SCOPED_TRACE(input);
    auto parsed = parse(input);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->origin(), origin);
  }
}

TEST(Url, ProtocolSetter) {
  struct Case {
    std::string url, protocol;
    bool changed;
    std::string href;
  };
  const std::vector<Case> cases = {
      {"http://a/", "https", true, "https://a/"},
      {"http://a/", "HTTPS:rest", true, "https://a/"},
      {"https://a:80/", "http", true, "http://a/"},
      {"http://a/", "file", true, "file://a/"},
      {"http://a/", "foo", false, "http://a/"},
      {"foo://a/", "http", false, "foo://a/"},
      {"foo://a/", "bar", true, "bar://a/"},
      {"http://u@a/", "file", false, "http://u@a/"},
      {"http://a:8080/", "file", false, "http://a:8080/"},
      {"file:///x", "http", false, "file:///x"},
      {"file://h/x", "http", true, "http://h/x"},
      {"http://a/", "", false, "http://a/"},
      {"http://a/", " https", false, "http://a/"},
      {"http://a/", "ht\ttps", true, "https://a/"},
      {"http://a/", "1http", false, "http://a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " <- " + c.protocol);
    auto url = parse(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->set_protocol(c.protocol), c.changed);
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(Url, MessagesNeverQuoteTheText) {
  for (const std::string input : {"http://user:s3cret-pw@h:99999/", "http://user:s3cret-pw@a b/",
                                  "http://user:s3cret-pw@[::g]/", "s3cret-pw"}) {
    auto url = parse(input);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message().find("s3cret"), std::string::npos) << url.error().message();
  }
  EXPECT_EQ(parse("http://a b/").error().message(),
            "the host holds U+0020, which no host may hold");
  EXPECT_EQ(parse("http://a^b/").error().message(), "the host holds \"^\", which no host may hold");
  EXPECT_EQ(parse("http://1.2.3.4.5/").error().message(),
            "the host is no valid IPv4 address: it has more than four parts");
  EXPECT_EQ(parse("http://h:1x/").error().message(), "the port is not a number");
}

// Domains that break the bidi rule (RFC 5893, which UTS #46's CheckBidi applies to every label
// of a domain holding right-to-left text). ICU refuses them; node 20's URL accepts them, as it
// checks only labels with right-to-left letters of their own and not their first character.
const std::vector<std::string> bidi_refused = {
    // An RTL label starting with a digit, or an Arabic digit alone (an RTL label too).
    "http://1\xd7\x90",
    "http://\xd9\xa1.com",
    "http://\xd9\xa0",
    "http://\xd9\xa0\xd8\xa7",
    // Another label of a bidi domain starting with a digit or ending with a hyphen; the first
    // again with its RTL label written in Punycode.
    "http://\xd8\xa7.1x",
    "http://x.1.\xd7\x90",
    "http://1.\xd9\x8a",
    "http://\xd8\xa7.a-",
    "http://\xd7\x90.\xd9\xa1",
    "http://xn--mgb.1x",
    // Left-to-right and right-to-left letters in one label.
    "http://a\xd7\x90",
    "http://a\xd9\xa1",
    "http://\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8c\xd8\xa7",
};

// The corpus read by node's built-in URL, field by field, where node is on the machine.
TEST(Url, AgreesWithNode) {
  if (std::system("node --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not on this machine";
  const auto folder =
      std::filesystem::temp_directory_path() / ("url_test." + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  nlohmann::json setter = nlohmann::json::array();
  for (const auto& [url, protocol] : protocol_cases)
    setter.push_back({url, protocol});
  std::ofstream(folder / "inputs.json") << nlohmann::json{{"parse", corpus}, {"set", setter}};
  std::ofstream(folder / "read.js") << R"(
const { parse, set } = JSON.parse(require("fs").readFileSync(process.argv[2], "utf8"));
const keys = ["href", "protocol", "username", "password", "host", "hostname", "port",
              "pathname", "search", "hash", "origin"];
const fields = (u) => Object.fromEntries([["ok", true], ...keys.map((k) => [k, u[k]])]);
const read = (x) => { try { return fields(new URL(x)); } catch (e) { return { ok: false }; } };
const after = ([x, p]) => { const u = new URL(x); u.protocol = p; return fields(u); };
process.stdout.write(JSON.stringify({ parse: parse.map(read), set: set.map(after) }));
)";
  const std::string command =
      "node " + (folder / "read.js").string() + " " + (folder / "inputs.json").string();
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char chunk[65536];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out))
    text.append(chunk, n);
  const int status = pclose(out);
  std::filesystem::remove_all(folder);
  ASSERT_EQ(status, 0);
  const auto node = nlohmann::json::parse(text);
  ASSERT_EQ(node["parse"].size(), corpus.size());
  ASSERT_EQ(node["set"].size(), protocol_cases.size());
  for (const auto& refused : bidi_refused)
    ASSERT_NE(std::find(corpus.begin(), corpus.end(), refused), corpus.end()) << refused;

  const auto compare = [](const nlohmann::json& theirs, const nlohmann::json& ours) {
    ASSERT_EQ(ours["ok"], theirs["ok"]) << (ours["ok"] ? ours["href"] : theirs["href"]);
    for (const auto& [key, value] : theirs.items())
      EXPECT_EQ(ours[key], value) << key;
  };
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    SCOPED_TRACE(nlohmann::json(corpus[i]).dump());
    if (std::find(bidi_refused.begin(), bidi_refused.end(), corpus[i]) != bidi_refused.end()) {
      // Ours refuses these where node accepts them (see `bidi_refused`).
      auto url = parse(corpus[i]);
      ASSERT_FALSE(url) << url->href();
      EXPECT_EQ(
          url.error().message(),
          "the host is no valid domain name: a label breaks the rules for right-to-left text");
      continue;
    }
    compare(node["parse"][i], fields_of(parse(corpus[i])));
  }
  for (std::size_t i = 0; i < protocol_cases.size(); ++i) {
    const auto& [input, protocol] = protocol_cases[i];
    SCOPED_TRACE(nlohmann::json({input, protocol}).dump());
    auto url = parse(input);
    ASSERT_TRUE(url);
    (void)url->set_protocol(protocol);
    compare(node["set"][i], fields_of(url));
  }
}

} // namespace
} // namespace corvane::text::url
