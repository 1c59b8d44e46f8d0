/*
 * Checks the URL parser, its component accessors and its protocol setter, first against fixed
 * tables and then against the URL class of node. For the second part the inputs go to a temporary
 * folder as JSON, a small script run by node writes back what it read, and the two readings are
 * compared field by field by position in the list. Two tables hold the inputs on which the two
 * sides are known to differ, and node_departs recognizes the differences of the first table in
 * generated texts as well. The fixed tables need no node; the two comparison tests look for it
 * before they do anything else.
 */
#include "text/url.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "url_corpus.hpp"
#include "wanting.hpp"

namespace corvane::text::url {
namespace {

using Kind = UrlError::Kind;

// What node's URL shows of a text, or of ours: every component, or the failure.
nlohmann::json fields_of(const std::expected<Url, UrlError>& url) {
  // A failed parse carries no reason here, since the script reports none either; the kinds of
  // failure are checked in KeyCases.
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

// `failure` matters when `href` is absent. A row with neither would fail its check, as no kind
// equals an empty optional.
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
      // Where node departs from the Standard (see `node_departures`).
      {"sc:/..", "sc:/"},
      {"http://h/x/.;/..", "http://h/x/"},
      {"file:///C::/..", "file:///"},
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
      {"http://xn--abc-/", std::nullopt, Kind::Domain},
      {"http://h/\xff", std::nullopt, Kind::NotUtf8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto url = parse(row.input);
    if (row.href) {
      // ASSERT leaves the whole test at the first row that fails it, since the lines below
      // dereference the result. The message after << is evaluated on failure alone, so error() is
      // not called on a URL that parsed.
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(url->href(), *row.href);
      // The serialization reads back as itself.
      auto again = parse(url->href());
      ASSERT_TRUE(again);
      // Compares the URLs themselves and not just their texts, so a serialization that reads back
      // with its parts divided differently fails here.
      EXPECT_EQ(*again, *url);
    } else {
      ASSERT_FALSE(url) << url->href();
      // The kind tells at which step the text was refused. Port 65536 is one above the largest
      // port, whereas "8a" is no number at all. "foo.09" ends in a numeric part and is therefore
      // read as an IPv4 address, not as a domain, and fails as one.
      EXPECT_EQ(url.error().kind(), row.failure);
    }
  }
}

TEST(Url, Components) {
  // The scheme is lowered, but the escapes in the user name and password stay as written: "us%65r"
  // is not decoded to "user". The host of an IPv6 address keeps its brackets in both `host` and
  // `hostname`.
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
  // The same "h" is a Domain under https: the scheme decides how a host is read.
  EXPECT_EQ(empty->host_kind(), HostKind::Opaque);

  // The origin leaves out a default port, so ftp with port 21 shows none while wss with 444 keeps
  // it. Schemes without an origin of this form give the text "null", which is not an absent value.
  // A blob URL takes the origin of the URL in its path when that one is https, but gives "null"
  // for a file or sc URL inside it.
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
  // A change between a special and a non-special scheme is refused. So is a change to file while
  // the URL has credentials or a port, and a change away from file while the host is empty. Text
  // after the first ":" is ignored and tabs are dropped, but a leading space is refused, although
  // parse itself strips one. Going from https to http with port 80 drops the port, which has
  // become the default.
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
    // The setter returns whether it took the value; after a refusal the href must be the one from
    // before.
    EXPECT_EQ(url->set_protocol(c.protocol), c.changed);
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(Url, MessagesNeverQuoteTheText) {
  // Each text fails at a different step: the port, a character of the host, the IPv6 address and
  // the missing scheme. The password comes before the failing part in the first three, so a
  // message that quoted the input from its start would show it.
  for (const std::string input : {"http://user:s3cret-pw@h:99999/", "http://user:s3cret-pw@a b/",
                                  "http://user:s3cret-pw@[::g]/", "s3cret-pw"}) {
    auto url = parse(input);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message().find("s3cret"), std::string::npos) << url.error().message();
  }
  // A message may name the one character that stopped the parser: a space appears by its code
  // point, a visible character in quotes.
  EXPECT_EQ(parse("http://a b/").error().message(),
            "the host holds U+0020, which no host may hold");
  EXPECT_EQ(parse("http://a^b/").error().message(), "the host holds \"^\", which no host may hold");
  EXPECT_EQ(parse("http://1.2.3.4.5/").error().message(),
            "the host is no valid IPv4 address: it has more than four parts");
  EXPECT_EQ(parse("http://h:1x/").error().message(), "the port is not a number");
}

// Domains ICU's UTS #46 processing refuses and node 20's URL accepts, with the check that
// refuses them:
// - the bidi rule (RFC 5893, which CheckBidi applies to every label of a domain holding
//   right-to-left text): node checks only labels with right-to-left letters of their own, and
//   not their first character;
// - the joiner rules (CheckJoiners): node stops checking a label at its first joiner that is
//   in place;
// - a label written "xn--" must be the Punycode of a label that is not all ASCII.
struct Refusal {
  // `why` is the end of the error message, after the words for an invalid domain name, and is
  // compared exactly in AgreesWithNode.
  std::string input, why;
};
// Must stay above idna_refused: objects at namespace scope in one source are built in the order of
// their definitions, and the table copies this string while it is being built.
const std::string bidi = "a label breaks the rules for right-to-left text";
// In "xn--abc-" the last hyphen separates the plain letters from the encoded ones, and nothing
// follows it, so the label decodes to "abc". That is all ASCII and needs no Punycode form, hence
// the refusal. The row with ";}(" fails for the same reason.
const std::vector<Refusal> idna_refused = {
    // An RTL label starting with a digit, or an Arabic digit alone (an RTL label too).
    {"http://1\xd7\x90", bidi},
    {"http://\xd9\xa1.com", bidi},
    {"http://\xd9\xa0", bidi},
    {"http://\xd9\xa0\xd8\xa7", bidi},
    // Another label of a bidi domain starting with a digit or ending with a hyphen; the first
    // again with its RTL label written in Punycode.
    {"http://\xd8\xa7.1x", bidi},
    {"http://x.1.\xd7\x90", bidi},
    {"http://1.\xd9\x8a", bidi},
    {"http://\xd8\xa7.a-", bidi},
    {"http://\xd7\x90.\xd9\xa1", bidi},
    {"http://xn--mgb.1x", bidi},
    // Left-to-right and right-to-left letters in one label.
    {"http://a\xd7\x90", bidi},
    {"http://a\xd9\xa1", bidi},
    {"http://\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8c\xd8\xa7", bidi},
    // A joiner after a virama is in place; the one after it is not.
    {"http://\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d\xe2\x80\x8c", "a joiner stands where none may"},
    {"http://xn--abc-", "a label's \"xn--\" form does not name a valid label"},
    {"http://a.xn--;}(-.b", "a label's \"xn--\" form does not name a valid label"},
};

// Where node 20's URL departs from the Standard's text, which ours follows:
// - a ".." that empties the path of a non-special URL leaves one empty segment ("sc:/.." is
//   "sc:/"); node leaves none, giving "sc:", which reads back as a different URL (an opaque
//   path);
// - ".." stops at a file path's first segment only when it is exactly a drive letter; node stops
//   at any first segment that starts with one ("C::21");
// - a path never keeps a "." or ".." segment; node keeps them after some segments that start
//   with a dot ("http://h/x/.;/.." stays as it is);
// - its protocol setter drops a port 0 of a non-special URL, which no scheme has as default.
const std::vector<std::pair<std::string, std::string>> node_departures = {
    {"sc:/..", "sc:/"},
    {"sc:/a/../..", "sc:/"},
    {"sc://h/..", "sc://h/"},
    {"sc://h/a/%2e%2e/..?q#f", "sc://h/?q#f"},
    {"file:///C::/..", "file:///"},
    {"file:///C:x/../y", "file:///y"},
    {"http://h/x/.;/..", "http://h/x/"},
    {"http://h//.x/..", "http://h//"},
    {"sc:////.Z//..", "sc:////.Z/"},
};

bool dot_segment(std::string_view segment) {
  // Lowering the segment first lets six spellings cover the mixed forms as well: "%2E%2e" becomes
  // "%2e%2e".
  std::string lower(segment);
  for (char& c : lower)
    c = char(std::tolower((unsigned char)c));
  return lower == "." || lower == "%2e" || lower == ".." || lower == ".%2e" || lower == "%2e." ||
         lower == "%2e%2e";
}

// Whether `ours` and node's `theirs` differ only where node departs (above).
bool node_departs(const nlohmann::json& theirs, const nlohmann::json& ours) {
  // If either side failed to read the text, the difference is not one of the known ones. Answering
  // false sends the caller on to compare, which reports a mismatch of "ok".
  if (ours["ok"] != true || theirs["ok"] != true)
    return false;
  const std::string mine = ours["pathname"], node = theirs["pathname"];
  const std::string scheme = ours["protocol"];
  const bool special = scheme == "http:" || scheme == "https:" || scheme == "ws:" ||
                       scheme == "wss:" || scheme == "ftp:" || scheme == "file:";
  // Arises in the setter comparison: ours keeps port 0 of a non-special URL and node shows none.
  const bool port_dropped = !special && ours["port"] == "0" && theirs["port"] == "";
  // These parts must agree even where node departs. `host` is left out because it contains the
  // port, so it is checked below unless the port was dropped. `href` is left out because it
  // repeats the path, which is expected to differ.
  for (const char* key : {"protocol", "username", "password", "hostname", "search", "hash"})
    if (ours[key] != theirs[key])
      return false;
  if (!port_dropped && (ours["host"] != theirs["host"] || ours["port"] != theirs["port"]))
    return false;
  if (port_dropped && mine == node)
    return true;
  // The case of "sc:/..": ours keeps one empty segment, node none.
  if (!special && mine == "/" && node.empty())
    return true;
  // A path that does not begin with "/" is a single opaque text, or empty, and has no segments to
  // look through.
  const bool opaque = !node.starts_with('/');
  // `at` stands on the slash before a segment and `next` on the one after it. For "/x/.;/.." the
  // segments are "x", ".;" and "..", and the last one answers true. At the last segment `next` is
  // npos; the length is then larger than what is left, and substr cuts it to the end.
  for (std::size_t at = 0; !opaque && at != std::string::npos;) {
    const std::size_t next = node.find('/', at + 1);
    if (dot_segment(std::string_view(node).substr(at + 1, next - at - 1)))
      return true;
    at = next;
  }
  // `first` includes the leading slash, so "/C:" has size 3 and is an ordinary drive letter, while
  // "/C::" has size 4 and is the kind of segment at which node stops. The size test comes first
  // and keeps the indexing in range for an empty or short path.
  const auto first = node.substr(0, node.find('/', 1));
  return scheme == "file:" && first.size() > 3 && std::isalpha((unsigned char)first[1]) &&
         (first[2] == ':' || first[2] == '|');
}

bool node_installed() {
  // The shell exits with a nonzero status when it finds no such command, so this covers a missing
  // node as well as one that fails to start. Both output streams are discarded to keep the test
  // log clear.
  return std::system("node --version > /dev/null 2>&1") == 0;
}

// What node's URL reads of each text, and shows after its protocol setter; a failed read is
// {"ok": false}.
nlohmann::json node_reads(const std::vector<std::string>& inputs,
                          const std::vector<std::pair<std::string, std::string>>& settings) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto folder =
      std::filesystem::temp_directory_path() / ("url_test." + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // Starts as an array and not as null, so that empty `settings` still reach the script as a list
  // it can call map on. Each entry is a pair of strings, which the script takes apart as [x, p].
  nlohmann::json setter = nlohmann::json::array();
  for (const auto& [url, protocol] : settings)
    setter.push_back({url, protocol});
  // The stream is a temporary: it is closed at the end of this statement, so the file is complete
  // before node starts. Inputs must be valid UTF-8, because writing the JSON throws otherwise; the
  // row with a lone FF byte is therefore confined to KeyCases.
  std::ofstream(folder / "inputs.json") << nlohmann::json{{"parse", inputs}, {"set", setter}};
  // The script keeps the order of both lists, and the callers match its answers to the inputs by
  // index. An exception from the URL constructor becomes an answer of its own and does not end the
  // run.
  std::ofstream(folder / "read.js") << R"(
const { parse, set } = JSON.parse(require("fs").readFileSync(process.argv[2], "utf8"));
const keys = ["href", "protocol", "username", "password", "host", "hostname", "port",
              "pathname", "search", "hash", "origin"];
const fields = (u) => Object.fromEntries([["ok", true], ...keys.map((k) => [k, u[k]])]);
const read = (x) => { try { return fields(new URL(x)); } catch (e) { return { ok: false }; } };
const after = ([x, p]) => {
  try { const u = new URL(x); u.protocol = p; return fields(u); } catch (e) { return { ok: false }; }
};
process.stdout.write(JSON.stringify({ parse: parse.map(read), set: set.map(after) }));
)";
  const std::string command =
      "node " + (folder / "read.js").string() + " " + (folder / "inputs.json").string();
  std::string text;
  // If popen fails, `text` stays empty and is handled below like output that does not parse.
  if (FILE* out = popen(command.c_str(), "r")) {
    char chunk[65536];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, out))
      text.append(chunk, n);
    // A nonzero exit status discards what was read, so half an answer is not mistaken for a whole
    // one.
    if (pclose(out) != 0)
      text.clear();
  }
  // Comes after pclose, which waits for node to end, so the script and its input are no longer
  // needed.
  std::filesystem::remove_all(folder);
  // The last argument turns exceptions off: bad text gives a discarded value, which has to be
  // tested before it is indexed.
  auto node = nlohmann::json::parse(text, nullptr, false);
  if (node.is_discarded() || node["parse"].size() != inputs.size() ||
      node["set"].size() != settings.size()) {
    // ASSERT cannot be used in a function that returns a value. The failure is recorded here, and
    // the null result lets the callers stop with an ASSERT of their own.
    ADD_FAILURE() << "node did not read the inputs: " << text.substr(0, 200);
    return nullptr;
  }
  return node;
}

void compare(const nlohmann::json& theirs, const nlohmann::json& ours) {
  // On a mismatch exactly one side has an href, and the message picks that one. ASSERT returns
  // from this function alone, so the caller goes on to its next row.
  ASSERT_EQ(ours["ok"], theirs["ok"]) << (ours["ok"] ? ours["href"] : theirs["href"]);
  // Goes by the keys node reported; for a text both sides refuse, "ok" is the single one.
  for (const auto& [key, value] : theirs.items())
    EXPECT_EQ(ours[key], value) << key;
}

nlohmann::json set_and_show(const std::string& input, const std::string& protocol) {
  auto url = parse(input);
  // The result is dropped on purpose: a refusal leaves the URL as it was, and the shown fields are
  // compared with node's, where a refused value goes unreported too.
  if (url)
    (void)url->set_protocol(protocol);
  return fields_of(url);
}

// The corpus read by node's built-in URL, field by field, where node is on the machine.
TEST(Url, AgreesWithNode) {
  if (!node_installed())
    CORVANE_WANTING() << "node is not on this machine";
  // The corpus, the departures and the refusals go into one list so that node is started once.
  // Their order here fixes the offsets used to find the answers below, so the two must change
  // together.
  std::vector<std::string> inputs = corpus;
  for (const auto& [input, href] : node_departures)
    inputs.push_back(input);
  for (const auto& refused : idna_refused)
    inputs.push_back(refused.input);
  const auto node = node_reads(inputs, protocol_cases);
  ASSERT_FALSE(node.is_null());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    SCOPED_TRACE(nlohmann::json(corpus[i]).dump());
    compare(node["parse"][i], fields_of(parse(corpus[i])));
  }
  // Checks three things for each entry: ours gives the href in the table, node still gives
  // another, and node_departs recognizes the difference. The last one ties the table to the
  // function the generated test relies on.
  for (std::size_t i = 0; i < node_departures.size(); ++i) {
    const auto& [input, href] = node_departures[i];
    SCOPED_TRACE(input);
    const auto ours = fields_of(parse(input));
    EXPECT_EQ(ours["href"], href);
    EXPECT_NE(node["parse"][corpus.size() + i]["href"], href) << "node now reads it as we do";
    EXPECT_TRUE(node_departs(node["parse"][corpus.size() + i], ours));
  }
  // The answers for the refused domains start behind the other two groups: with a corpus of 100
  // texts and the nine departures, the first would be at index 109.
  const std::size_t refusals = corpus.size() + node_departures.size();
  for (std::size_t i = 0; i < idna_refused.size(); ++i) {
    SCOPED_TRACE(idna_refused[i].input);
    auto url = parse(idna_refused[i].input);
    // Has to stop the test on a URL that parsed, since error() below needs a failed result.
    ASSERT_FALSE(url) << url->href();
    EXPECT_EQ(url.error().message(), "the host is no valid domain name: " + idna_refused[i].why);
    EXPECT_EQ(node["parse"][refusals + i]["ok"], true) << "node now refuses it too";
  }
  for (std::size_t i = 0; i < protocol_cases.size(); ++i) {
    const auto& [input, protocol] = protocol_cases[i];
    SCOPED_TRACE(nlohmann::json({input, protocol}).dump());
    compare(node["set"][i], set_and_show(input, protocol));
  }
}

// Texts put together at random from the pieces URLs are made of, read by both. The seed is
// fixed, so a failure repeats.
TEST(Url, AgreesWithNodeOnGeneratedTexts) {
  if (!node_installed())
    CORVANE_WANTING() << "node is not on this machine";
  // The engine gives the same numbers everywhere, but the distributions may differ between
  // standard libraries, and the order in which the operands of + draw from it is up to the
  // compiler. A failure thus repeats with the same build, and adding a draw or a piece changes the
  // texts that follow.
  std::mt19937 rng(20'240'611);
  // The range includes both ends, hence the - 1. `from` must not be empty, or the upper end would
  // wrap around.
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  // Draws from 0 to 99, so a percent of 30 holds for 30 of 100 values, 0 for none and 100 for all.
  const auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  // No right-to-left letters, viramas or "xn--": node's checks of them differ (see
  // `idna_refused`).
  const std::vector<std::string> characters = {"a",
                                               "Z",
                                               "0",
                                               "9",
                                               "x",
                                               "-",
                                               ".",
                                               " ",
                                               "\t",
                                               "\"",
                                               "#",
                                               "%",
                                               "%2",
                                               "%41",
                                               "%2e",
                                               "%zz",
                                               "'",
                                               "/",
                                               ":",
                                               "<",
                                               ">",
                                               "?",
                                               "@",
                                               "[",
                                               "\\",
                                               "]",
                                               "^",
                                               "`",
                                               "{",
                                               "|",
                                               "}",
                                               "~",
                                               "!",
                                               "$",
                                               "&",
                                               "(",
                                               "*",
                                               "+",
                                               ",",
                                               ";",
                                               "=",
                                               "\x01",
                                               "\x7f",
                                               "\xc3\xa9",
                                               "\xc3\x9f",
                                               "\xe2\x98\x83",
                                               "\xf0\x9f\x98\x80",
                                               "\xc2\xad",
                                               "\xe2\x80\x8d",
                                               "\xef\xbd\x86",
                                               "\xe3\x80\x82",
                                               "\xef\xbc\x8e",
                                               "\xef\xbc\x85"};
  // Gives between zero and `most` pieces, so the result may be empty. A piece can be several
  // characters long, and two may join into something new, such as "%2" and "0" into an escape.
  const auto some = [&](int most) {
    std::string out;
    for (int n = std::uniform_int_distribution<int>(0, most)(rng); n > 0; --n)
      out += pick(characters);
    return out;
  };
  // Mixes special schemes in both cases with non-special ones, one that starts with a digit and so
  // is no scheme, and an empty one.
  const std::vector<std::string> schemes = {"http", "https",  "HTTP", "ws", "wss",
                                            "ftp",  "file",   "FILE", "sc", "a+b.c",
                                            "blob", "mailto", "1x",   ""};
  // Backslashes count as slashes after a special scheme but not after others, and the number of
  // slashes varies because the schemes treat missing and extra ones differently.
  const std::vector<std::string> openings = {":",     "://",   ":/", ":///", ":\\\\",
                                             "://\\", ":////", "//", ":\\",  ":/\\/"};
  const std::vector<std::string> hosts = {"h",
                                          "EXAMPLE.com",
                                          "127.1",
                                          "0x7f.1",
                                          "2130706433",
                                          "1.2.3.4.",
                                          "0377.0xff.65535",
                                          "1.2.3.4.5",
                                          "4294967296",
                                          "[::1]",
                                          "[1:0::2]",
                                          "[::ffff:1.2.3.4]",
                                          "[1::2::3]",
                                          "[::1",
                                          "xn--ls8h",
                                          "xn--a",
                                          "fa\xc3\x9f.de",
                                          "\xe2\x98\x83",
                                          "a\xe3\x80\x82"
                                          "b",
                                          "localhost",
                                          "LOCALHOST",
                                          "C:",
                                          "c|",
                                          "",
                                          "%41",
                                          "a%2e",
                                          "a..b",
                                          "-x-",
                                          "\xef\xbc\xa1"};
  const std::vector<std::string> ports = {"80",    "443", "21", "0",   "65535",
                                          "65536", "8a",  "",   "0080"};
  const std::vector<std::string> segments = {".",   "..", "%2e", "%2E%2e", ".%2e",
                                             "...", "C:", "c|",  "",       "a"};
  std::vector<std::string> inputs;
  std::vector<std::pair<std::string, std::string>> settings;
  const std::vector<std::string> protocols = {"http", "https", "file", "sc",  "ws",  "ftp:x",
                                              "wss",  "",      "1",    "b+c", "HTTP"};
  for (int i = 0; i < 4000; ++i) {
    std::string text = chance(5) ? " " : "";
    text += pick(schemes) + pick(openings);
    // About a third of the texts have user information, half of those with a password. A second
    // "@" appears in one of ten: the last "@" ends the user information, and earlier ones have to
    // be escaped, as in the row with "a:b@c:d@h" in KeyCases.
    if (chance(30))
      text += some(4) + (chance(50) ? ":" + some(4) : "") + "@" + (chance(10) ? some(2) + "@" : "");
    text += chance(70) ? pick(hosts) : some(5);
    if (chance(30))
      text += ":" + pick(ports);
    // Up to four segments, one in about seven behind a backslash. An empty segment gives two
    // slashes in a row.
    for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n)
      text += (chance(85) ? "/" : "\\") + (chance(60) ? pick(segments) : some(4));
    if (chance(30))
      text += "?" + some(5);
    if (chance(30))
      text += "#" + some(5);
    if (chance(5))
      text += "\n ";
    inputs.push_back(text);
    // Each text goes into both lists at the same index, so the trace of settings[i] below also
    // names inputs[i].
    settings.emplace_back(text, pick(protocols));
  }
  const auto node = node_reads(inputs, settings);
  ASSERT_FALSE(node.is_null());
  int agreed = 0, departed = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(nlohmann::json(settings[i]).dump());
    const auto read = fields_of(parse(inputs[i]));
    const auto set = set_and_show(settings[i].first, settings[i].second);
    // A known departure is counted here and not compared, which is why the count has a limit at
    // the end.
    if (!node_departs(node["parse"][i], read))
      compare(node["parse"][i], read);
    else
      ++departed;
    // Departures after the setter are passed over without being counted; `departed` is about plain
    // reading.
    if (!node_departs(node["set"][i], set))
      compare(node["set"][i], set);
    // Counts the texts node accepted, adding 1 for true; whether ours accepted them as well is for
    // compare to say.
    agreed += node["parse"][i]["ok"] == true;
    // A serialization reads back as the same URL.
    if (auto url = parse(inputs[i])) {
      auto again = parse(url->href());
      ASSERT_TRUE(again) << url->href();
      EXPECT_EQ(*again, *url) << url->href();
    }
  }
  // Enough of them read as URLs for the comparison to mean something, and few where node
  // departs.
  EXPECT_GT(agreed, 1000);
  // Keeps node_departs from excusing too much: with 2000 texts read, at most 99 may depart.
  EXPECT_LT(departed, agreed / 20) << departed;
}

} // namespace
} // namespace corvane::text::url
