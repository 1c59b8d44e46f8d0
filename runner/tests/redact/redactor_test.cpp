#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "embedded/redact_names.hpp"
#include "embedded/redact_scrub_rules.hpp"
#include "redact/redactor.hpp"
#include "text/text.hpp"
#include "wanting.hpp"
#include "json/json.hpp"

namespace corvane::redact {
namespace {

constexpr std::string_view gone = "[redacted by Corvane]";
const std::string agent = "agt_01h2xcejqtf2nbrexx3vqjhp41";

Redactor knowing(std::vector<std::string> secrets) {
  return Redactor::of_secrets(secrets, {}, spelling::scrub_rules(), names::names());
}

std::string scrubbed(const Redactor& r, const std::string& text) {
  json::Value v = text;
  r.value(v);
  return v.get<std::string>();
}

TEST(Redactor, ValuesUnderCredentialNames) {
  const auto r = knowing({});
  auto v = json::parse(R"({"apiKey": 42, "token": null, "tokens": [], "session": ")" + agent +
                       R"(", "sessionId": [")" + agent + R"(", ")" + agent +
                       R"("], "name": "plain words", "nested": {"password": {"a": 1}},
                        "list": [{"secret": true}], "count": 3})");
  ASSERT_TRUE(v);
  r.value(*v);
  EXPECT_EQ((*v)["apiKey"], gone);
  EXPECT_TRUE((*v)["token"].is_null());
  EXPECT_EQ((*v)["tokens"], gone);
  EXPECT_EQ((*v)["session"], agent);
  EXPECT_EQ((*v)["sessionId"][1], agent);
  EXPECT_EQ((*v)["name"], "plain words");
  EXPECT_EQ((*v)["nested"]["password"], gone);
  EXPECT_EQ((*v)["list"][0]["secret"], gone);
  EXPECT_EQ((*v)["count"], 3);
  EXPECT_FALSE(is_session_id(json::Value::array()));
  EXPECT_FALSE(is_session_id(json::Value("agt_01h2xcejqtf2nbrexx3vqjhp4")));
}

TEST(Redactor, StringsLoseTheirFindings) {
  const std::string secret = "Zq7-machine-credential";
  const auto r = knowing({secret});
  const std::string ten = "0123456789";
  const auto r10 = knowing({ten});
  struct Row {
    const Redactor* r;
    std::string in;
    std::string out;
  };
  auto b64 = [](const std::string& bytes) {
    return spelling::base64(bytes, spelling::standard_alphabet);
  };
  const std::vector<Row> rows = {
      {&r, "nothing here at all", "nothing here at all"},
      {&r, "a " + secret + " b " + secret, "a " + std::string(gone) + " b " + std::string(gone)},
      {&r, "x" + secret + "-tail", "x" + std::string(gone) + "-tail"},
      // Overlapping findings give one replacement.
      {&r, "token=" + secret + "...", "token=" + std::string(gone)},
      // Base64 at an offset: the partly encoded edge characters and padding go too.
      {&r, "blob " + b64("\x01" + secret) + " end", "blob A" + std::string(gone) + " end"},
      // The padded base64 of a 10-byte secret: the core, one more character and "==".
      {&r10, "=" + b64(ten) + "== x", "=" + std::string(gone) + " x"},
      {&r, "https://u:" + secret + "@h/", "https://u:" + std::string(gone) + "@h/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(scrubbed(*row.r, row.in), row.out);
  }
  // Two secrets whose spellings overlap give overlapping spans and one replacement.
  const auto both = knowing({"abcdefgh1234", "1234ijklmnop"});
  auto spans = both.known("xx abcdefgh1234ijklmnop yy");
  std::sort(spans.begin(), spans.end());
  EXPECT_EQ(spans, (std::vector<Span>{{3, 15}, {11, 23}}));
  EXPECT_EQ(scrubbed(both, "xx abcdefgh1234ijklmnop yy"), "xx " + std::string(gone) + " yy");
  EXPECT_TRUE(both.known("abcdefgh123").empty());
  // A secret that is part of a wider character leaves no broken character behind.
  const auto wide = knowing({"abcdefg\xC3"});
  EXPECT_EQ(scrubbed(wide, "x abcdefg\xC3\xA9 y"), gone);
}

TEST(Redactor, ASecretColouredInPartsGoesWhole) {
  const std::string secret = "Zq7-machine-credential";
  const std::string learned = "Hv2x-learned-value-81";
  const auto r = knowing({secret, learned});
  // What `grep --color=always` writes around a match, and a bold that `tput sgr0` ends.
  const std::string red = "\x1b[01;31m\x1b[K", off = "\x1b[m\x1b[K";
  const std::string bold = "\x1b[1m", sgr0 = "\x1b(B\x1b[m";
  auto in = [](const std::string& s, std::size_t at, const std::string& code) {
    return s.substr(0, at) + code + s.substr(at);
  };
  const std::string g(gone);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {red + secret + off, red + g + off},
      {"x " + in(in(secret, 11, off), 4, red) + " y", "x " + g + " y"},
      {secret + off + " tail", g + off + " tail"},
      {in(secret, 1, bold + red) + " and " + in(in(learned, 20, sgr0), 3, bold), g + " and " + g},
      {"\x1b[35m\x1b[Kfile.txt\x1b[m\x1b[K\x1b[36m\x1b[K:\x1b[m\x1b[K" + in(learned, 9, red),
       "\x1b[35m\x1b[Kfile.txt\x1b[m\x1b[K\x1b[36m\x1b[K:\x1b[m\x1b[K" + g},
      // A token shaped like a credential, coloured in parts.
      {"ghp_0123456789" + red + "abcdefghij" + off, g + off},
      // An escape that carries text is no colour: what it carries is searched as it stands.
      {"\x1b]8;;https://h/" + secret + "\x1b\\link", "\x1b]8;;https://h/" + g + "\x1b\\link"},
      {"plain " + bold + "bold" + off + " words", "plain " + bold + "bold" + off + " words"},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scrubbed(r, text), want);
  }
}

TEST(Redactor, StoresSecretsOfEightUtf16UnitsAndMore) {
  EXPECT_GT(knowing({"12345678"}).stored(), 0u);
  EXPECT_EQ(knowing({"1234567"}).stored(), 0u);
  EXPECT_GT(knowing({"123456\xF0\x9F\x94\x91"}).stored(), 0u);
  EXPECT_EQ(knowing({"12345\xF0\x9F\x94\x91"}).stored(), 0u);
  const std::string two_quotes = "pass\"word!x";
  const auto r = knowing({two_quotes});
  EXPECT_EQ(scrubbed(r, R"({"a":"pass\"word!x"})"), R"({"a":")" + std::string(gone) + R"("})");
  EXPECT_EQ(scrubbed(r, R"("{\"a\":\"pass\\\"word!x\"}")"),
            R"("{\"a\":\")" + std::string(gone) + R"(\"}")");
  // Every redactor draws its own key.
  EXPECT_NE(r.print("same"), knowing({}).print("same"));
}

TEST(Redactor, ClosedWithoutATable) {
  auto names_doc = json::parse(embedded::redact_names());
  names_doc->erase("bearerProse");
  auto rules_doc = json::parse(embedded::redact_scrub_rules());
  (*rules_doc)["percentSpellings"][0].erase("kept");
  const auto missing_names = names::read_names(json::compact(*names_doc));
  const auto missing_rules = spelling::read_scrub_rules(json::compact(*rules_doc));
  ASSERT_FALSE(missing_names);
  ASSERT_FALSE(missing_rules);

  const std::vector<std::string> secrets = {"abcdefgh12345"};
  const auto no_rules = Redactor::of_secrets(secrets, {}, nullptr, names::names());
  const auto no_names = Redactor::of_secrets(secrets, {}, spelling::scrub_rules(), nullptr);
  EXPECT_EQ(no_rules.stored(), 0u);
  for (const Redactor* r : {&no_rules, &no_names}) {
    auto v = json::parse(R"({"plain": "no secret", "n": 1, "token": null, "agent": ")" + agent +
                         R"(", "list": ["x", 2]})");
    r->value(*v);
    EXPECT_EQ((*v)["plain"], gone);
    if (r == &no_rules)
      EXPECT_EQ((*v)["list"], json::Value::array({gone, 2}));
    else
      EXPECT_EQ((*v)["list"], gone);
    EXPECT_TRUE((*v)["token"].is_null());
    // Closed, even an agent id is no longer looked at.
    EXPECT_EQ((*v)["agent"], gone);
    EXPECT_EQ(r->settled("line one\nline two\n"), 0u);
  }
  EXPECT_EQ((*[&] {
              auto v = json::parse(R"({"n": 1})");
              no_names.value(*v);
              return v;
            }())["n"],
            gone);
  EXPECT_TRUE(no_rules.known("abcdefgh12345").empty());
  const std::vector<std::pair<std::string, std::string>> env = {{"API_TOKEN", "Xy9-qwe-Rty4"}};
  EXPECT_TRUE(secrets_of(env, nullptr, names::names()).empty());
  EXPECT_EQ(secrets_of({{{"HOME", "/home/some-user-x"}}}, spelling::scrub_rules(), nullptr),
            std::vector<std::string>{"/home/some-user-x"});
}

TEST(Redactor, LearnsFromTheEnvironment) {
  const std::vector<std::pair<std::string, std::string>> env = {
      {"GITHUB_TOKEN", "ghp-9fQ2-x7Lm"},
      {"API_KEY", "CHANGEME"},
      {"DB_PASS", "aaaaaaaaaaaa"},
      {"SECRET", "Ab3$xyz"},
      {"HOME", "/home/user"},
      {"DATABASE_URL", "postgres://app:p%40ss-w0rd!@db:5432/x"},
      {"OTHER_URL", "https://app:plain-Pw9x@h/"},
      {"BAD_TOKEN", "\xFF\xFE"
                    "abcdefghi"},
      {"PWD", "/work/Some-Folder9"},
  };
  EXPECT_EQ(secrets_of(env), (std::vector<std::string>{"ghp-9fQ2-x7Lm", "p%40ss-w0rd!",
                                                       "p@ss-w0rd!", "plain-Pw9x"}));
}

TEST(Redactor, UrlPasswords) {
  struct Row {
    std::string url;
    std::vector<std::string> passwords;
  };
  const std::vector<Row> rows = {
      {"postgres://u:p%40ss@h/db", {"p%40ss", "p@ss"}},
      {"https://u:plain@h", {"plain"}},
      {"https://u:%zz@h", {"%zz"}},
      {"https://u:%FF@h", {"%FF"}},
      {"https:u:pw@h", {"pw"}},
      {"  https://u:a b@h  ", {"a%20b", "a b"}},
      {"https://u:p:q@h", {"p%3Aq", "p:q"}},
      {"https://u:pw@h:99999", {}},
      {"https://u:pw@", {}},
      {"https://u@h", {}},
      {"https://u:@h", {}},
      {"file://u:pw@h/x", {}},
      {"mailto:u:pw@h", {}},
      {"not a url", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(url_passwords_of(row.url), row.passwords);
  }
  EXPECT_EQ(url_safe_base64("\xfb\xff"), "-_8");
}

// The same inputs read by node's built-in URL, where node is on the machine.
TEST(Redactor, UrlPasswordsAsNodeReadsThem) {
  const std::vector<std::string> inputs = {"postgres://u:p%40ss@h/db",
                                           "https://u:plain@h",
                                           "https://u:%zz@h",
                                           "https:u:pw@h",
                                           "  https://u:a b@h  ",
                                           "https://u:p:q@h",
                                           "https://u:pw@h:99999",
                                           "https://u:pw@",
                                           "https://u@h",
                                           "https://u:@h",
                                           "file://u:pw@h/x",
                                           "mailto:u:pw@h",
                                           "not a url",
                                           "redis://:tok@cache:6379",
                                           "HTTP://u:p\\w@h",
                                           "https://u:p#x@h",
                                           "https://u:p@x@h",
                                           "ssh://git:pw@[::1]:22/",
                                           "https://u:p`{}@h",
                                           "https://u:\xC3\xA9@h",
                                           "wss://u:p@h\\x",
                                           "s3://k:se/cret@b",
                                           "https://u:pw@h a",
                                           "https://u:pw@h%20x",
                                           "https://u:pw@h%41",
                                           "git+ssh://u:pw@h:x",
                                           "https://u:pw@h:",
                                           "ftp://a:b\tc@h",
                                           "x://u:p@"};
  if (std::system("node --version > /dev/null 2>&1") != 0)
    CORVANE_WANTING() << "node is not on this machine";
  const auto file = std::filesystem::temp_directory_path() /
                    ("redact_urls." + std::to_string(getpid()) + ".json");
  std::ofstream(file) << json::Value(inputs).dump();
  const std::string command =
      "node -e 'for (const x of JSON.parse(require(\"fs\").readFileSync(process.argv[1]))) {"
      " let p = \"\"; try { p = new URL(x).password } catch (e) {} console.log(JSON.stringify(p)) "
      "}' " +
      file.string();
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::vector<std::string> node;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    auto v = json::parse(line);
    ASSERT_TRUE(v);
    node.push_back(v->get<std::string>());
  }
  pclose(out);
  std::filesystem::remove(file);
  ASSERT_EQ(node.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    const auto ours = url_passwords_of(inputs[i]);
    EXPECT_EQ(ours.empty() ? std::string() : ours.front(), node[i]);
  }
}

TEST(Redactor, SettledHoldsWhatMayStillGrow) {
  const auto none = knowing({});
  EXPECT_EQ(none.settled(""), 0u);
  EXPECT_EQ(none.settled("no line feed"), 0u);
  EXPECT_EQ(none.settled("one\ntwo\nthr"), 8u);
  EXPECT_EQ(none.settled("one\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n"), 4u);
  EXPECT_EQ(none.settled("one\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE "
                         "KEY-----\n"),
            71u);
  EXPECT_EQ(none.settled("one\nmachine h login alice password\n"), 4u);
  EXPECT_EQ(none.settled("one\nx = 1\ntoken = \"abc\n"), 23u);
  EXPECT_EQ(none.settled("one\ntoken=[a,\nb"), 4u);
  // With stored spellings of at most L bytes, the last L - 1 non-blank bytes stay.
  const auto r = knowing({"0123456789"});
  const std::string text = "aaaa\nbbbb\ncccc\ndddd\neeee\nffff\ngggg\n";
  const std::size_t longest = r.longest();
  ASSERT_GT(longest, 10u);
  const std::size_t h = r.settled(text);
  std::size_t after = 0;
  for (std::size_t i = h; i < text.size(); ++i)
    after += text[i] != '\n';
  EXPECT_GE(after, longest - 1);
  EXPECT_EQ(h == 0 || text[h - 1] == '\n', true);
}

// ---- the property test ----------------------------------------------------------------------

struct Plant {
  std::string text;
  // Parts of the planted secret that must not survive scrubbing.
  std::vector<std::string> marks;
  // What no view of the scrubbed text may hold: the secret joined across lines.
  std::vector<std::string> hidden = {};
};

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string percent(const std::string& s, std::string_view kept, bool plus, bool upper) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plus) {
      out.push_back('+');
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, upper ? "%%%02X" : "%%%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string hex_of(const std::string& s, bool upper, std::size_t group, std::string_view sep,
                   std::size_t first) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 0 && (i == first || (i > first && (i - first) % group == 0)))
      out += sep;
    char buf[3];
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", static_cast<unsigned char>(s[i]));
    out += buf;
  }
  return out;
}

std::string b64(const std::string& bytes, bool url_safe) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  if (url_safe) {
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
    std::erase(out, '=');
  }
  return out;
}

char shown(char c) {
  return c >= 0x20 && c < 0x7f ? c : '.';
}

// A dump in one of the three layouts: xxd, hexdump -C, od -A x -t x1z.
std::string dumped(const std::string& bytes, int tool) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    char head[24];
    std::snprintf(head, sizeof head, tool == 0 ? "%08zx: " : tool == 1 ? "%08zx  " : "%06zx", at);
    out += head;
    std::string col;
    for (std::size_t i = 0; i < 16; ++i) {
      char b[4] = "   ";
      if (at + i < bytes.size()) {
        std::snprintf(b, sizeof b,
                      tool == 0   ? "%02x"
                      : tool == 1 ? "%02x "
                                  : " %02x",
                      static_cast<unsigned char>(bytes[at + i]));
        col.push_back(shown(bytes[at + i]));
      } else if (tool == 0) {
        b[2] = 0;
      }
      out += b;
      if ((tool == 0 && i % 2 == 1) || (tool == 1 && i == 7))
        out += ' ';
    }
    out += tool == 0 ? " " + col : tool == 1 ? " |" + col + "|" : "  >" + col + "<";
    out += "\n";
  }
  return out;
}

class Planter {
public:
  explicit Planter(unsigned seed) : rng_(seed) {}

  std::string secret() {
    static constexpr std::string_view alphabet =
        "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789-_./+:@\"\\ %";
    const std::size_t length = pick(20, 60);
    std::string s;
    while (s.size() < length) {
      const char c = alphabet[pick(0, alphabet.size() - 1)];
      // Ends stay letters, so each secret has a wrap point and no blank edge.
      if ((s.empty() || s.size() + 1 == length) && !std::isalpha(static_cast<unsigned char>(c)))
        continue;
      s.push_back(c);
    }
    return s;
  }

  // Neutral words: no credential names, no shapes.
  std::string filler(std::size_t words) {
    static const std::vector<std::string> vocabulary = {
        "the",    "build", "ran", "in", "folder", "src",         "with", "no",
        "errors", "{",     "}",   "[",  "]",      "\"line\":",   "42,",  "ok",
        "done;",  "x",     "y",   "//", "#",      "main.cpp:12", "->",   "(a)"};
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
      out += vocabulary[pick(0, vocabulary.size() - 1)];
      out += pick(0, 9) == 0 ? "\n" : " ";
    }
    return out;
  }

  std::vector<Plant> plants(const std::string& s) {
    std::vector<Plant> out;
    out.push_back({s, {s}});
    out.push_back({escaped(s), {escaped(s)}});
    out.push_back({escaped(escaped(s)), {escaped(escaped(s))}});
    const std::pair<std::string_view, bool> sets[] = {
        {"-_.!~*'()", false}, {"-_.~", false}, {"*-._", true}};
    for (auto [kept, plus] : sets)
      for (bool upper : {true, false})
        out.push_back({percent(s, kept, plus, upper), {percent(s, kept, plus, upper)}});
    for (bool upper : {true, false}) {
      out.push_back({hex_of(s, upper, s.size(), "", s.size()), {hex_of(s, upper, 1, "", 1)}});
      for (std::string_view sep : {" ", ":"}) {
        out.push_back({hex_of(s, upper, 1, sep, 1), {hex_of(s, upper, 1, sep, 1)}});
        for (std::size_t first : {1, 2}) {
          const std::string grouped = hex_of(s, upper, 2, sep, first);
          out.push_back({grouped, {grouped}});
        }
      }
    }
    for (std::size_t k = 0; k <= 2; ++k) {
      for (bool url_safe : {false, true}) {
        const std::string head(k, '\x05');
        const std::string encoded = b64(head + s + std::string(pick(0, 3), 'Q'), url_safe);
        // The characters made of the secret alone.
        const std::size_t from = (8 * k + 5) / 6;
        const std::size_t to = 8 * (k + s.size()) / 6;
        out.push_back({encoded, {encoded.substr(from, to - from)}});
      }
    }
    // Soft wraps and gutters, at a point between two token characters.
    std::size_t cut = s.size() / 2;
    while (cut + 1 < s.size() && !(spelling::is_token(s[cut - 1]) && spelling::is_token(s[cut])))
      ++cut;
    if (cut + 1 < s.size()) {
      const std::string a = s.substr(0, cut);
      const std::string b = s.substr(cut);
      for (std::string joint : {"\n    ", "\r\n\t", "\n  12\t", "\n7\xE2\x86\x92"})
        out.push_back({a + joint + b, {a + joint + b, s}, {s}});
    }
    const std::size_t k = pick(0, 15);
    const std::string bytes = std::string(k, '\x01') + s + "\x02tail";
    // The secret's part in each line's text column, where it is long enough to tell.
    std::vector<std::string> columns;
    for (std::size_t line = k / 16 * 16; line < k + s.size(); line += 16) {
      const std::size_t from = std::max(line, k) - k;
      const std::string part = s.substr(from, std::min(line + 16, k + s.size()) - k - from);
      if (part.size() >= 6)
        columns.push_back(part);
    }
    const std::string lead = std::string(1, '\n');
    for (int tool = 0; tool < 3; ++tool)
      out.push_back({lead + dumped(bytes, tool), columns, {s, spelling::hex(s, false)}});
    return out;
  }

  std::size_t pick(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
  }

  std::mt19937 rng_;
};

struct Planted {
  std::vector<std::string> secrets;
  std::string text;
  std::vector<std::string> marks;
  std::vector<std::string> hidden;
  std::vector<std::string> plants;
};

Planted planted(unsigned seed, std::size_t count, std::size_t filler = 12) {
  Planter p(seed);
  Planted out;
  for (std::size_t i = 0; i < count; ++i)
    out.secrets.push_back(p.secret());
  std::vector<Plant> all;
  for (auto& s : out.secrets)
    for (auto& plant : p.plants(s))
      all.push_back(std::move(plant));
  std::shuffle(all.begin(), all.end(), p.rng_);
  for (auto& plant : all) {
    out.text += p.filler(p.pick(1, filler));
    out.text += plant.text;
    out.plants.push_back(plant.text);
    out.text += plant.text.back() == '\n' ? "" : " ";
    out.marks.insert(out.marks.end(), plant.marks.begin(), plant.marks.end());
    out.hidden.insert(out.hidden.end(), plant.hidden.begin(), plant.hidden.end());
  }
  out.text += p.filler(5);
  return out;
}

TEST(Redactor, EveryPlantedSpellingIsRemoved) {
  for (std::size_t count : {1, 8, 32}) {
    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << count << " secrets, seed " << seed);
      const Planted t = planted(seed * 100 + static_cast<unsigned>(count), count);
      const auto r = Redactor::of_host(t.secrets);
      auto doc = json::Value::object();
      doc["log"] = t.text;
      // Each plant also alone in a string of a nested document.
      doc["items"] = json::Value::array();
      for (const auto& plant : t.plants)
        doc["items"].push_back({{"kind", "output"}, {"text", " " + plant + "\n"}});
      r.value(doc);
      std::string out = doc["log"].get<std::string>();
      for (const auto& item : doc["items"])
        out += item["text"].get<std::string>();
      for (const auto& mark : t.marks) {
        SCOPED_TRACE(mark);
        EXPECT_EQ(out.find(mark), std::string::npos);
      }
      const std::string log = doc["log"].get<std::string>();
      EXPECT_TRUE(r.known(log).empty());
      const auto views = spelling::scrub_rules()->views(log);
      for (const auto& part : t.hidden) {
        SCOPED_TRACE(part);
        for (const auto& view : views)
          EXPECT_EQ(view.text.find(part), std::string::npos);
      }

      // Text and JSON without secrets or shapes stay as they are.
      Planter p(seed);
      const std::string plain = p.filler(3000);
      json::Value same = {{"a", plain}, {"b", {plain, 1, nullptr}}};
      const json::Value before = same;
      r.value(same);
      EXPECT_EQ(same, before);
    }
  }
}

TEST(Redactor, OnePassFindsWhatEachLengthFinds) {
  for (std::size_t count : {1, 8, 32}) {
    SCOPED_TRACE(count);
    const Planted t = planted(7 + static_cast<unsigned>(count), count);
    const auto r = knowing(t.secrets);
    for (const auto& view : spelling::scrub_rules()->views(t.text)) {
      auto one = r.found(view.text);
      auto each = r.found_by_length(view.text);
      std::sort(one.begin(), one.end());
      std::sort(each.begin(), each.end());
      EXPECT_FALSE(one.empty());
      EXPECT_EQ(one, each);
    }
  }
}

TEST(Redactor, SettledNeverReleasesPartOfASecret) {
  const Planted t = planted(99, 1, 3);
  const auto r = knowing(t.secrets);
  // Where each secret's spellings lie in the whole text.
  std::vector<Span> secrets = r.known(t.text);
  auto shaped = shapes(t.text);
  secrets.insert(secrets.end(), shaped.begin(), shaped.end());
  ASSERT_FALSE(secrets.empty());
  std::size_t released = 0;
  for (std::size_t n = 1; n <= t.text.size(); ++n) {
    const std::size_t h = r.settled(std::string_view(t.text).substr(0, n));
    ASSERT_LE(h, n);
    released = std::max(released, h);
    for (auto [s, e] : secrets)
      ASSERT_FALSE(s < released && released < e) << "released " << released << " of " << n;
  }
  EXPECT_GT(released, t.text.size() / 2);
}

} // namespace
} // namespace corvane::redact

namespace corvane::redact {
namespace {

// Random texts made of the pieces the scanners look for: every span stays inside its text,
// settled stays at a line start, and scrubbing gives valid UTF-8.
TEST(Redactor, PiecesInAnyOrderStayInBounds) {
  const std::vector<std::string> pieces = {"-----BEGIN ",
                                           "PRIVATE KEY",
                                           "-----",
                                           "-----END ",
                                           "eyJ",
                                           "abcdefgh",
                                           ".",
                                           "bearer ",
                                           "Bearer\t",
                                           "password",
                                           "=",
                                           ":",
                                           "::",
                                           "=>",
                                           "\"",
                                           "'",
                                           "\\",
                                           "\\\"",
                                           "[",
                                           "]",
                                           "{",
                                           "}",
                                           "\n",
                                           "\r\n",
                                           " ",
                                           "\t",
                                           "://",
                                           "@",
                                           "u:p",
                                           "%3D",
                                           "%",
                                           "%4",
                                           "?",
                                           "&token=",
                                           "machine ",
                                           "login ",
                                           "default ",
                                           "account ",
                                           "00000000: ",
                                           "4142 ",
                                           "41 ",
                                           "  ",
                                           "|AB|",
                                           ">AB<",
                                           "12\t",
                                           "7\xE2\x86\x92",
                                           "\xC3\xA9",
                                           "\xFF",
                                           "sk-",
                                           "AKIA",
                                           "0123456789ABCDEF",
                                           "ghp_",
                                           "Authorization: ",
                                           "Basic ",
                                           "[redacted by Corvane]",
                                           "sec-ret-one"};
  const auto r = knowing({"sec-ret-one", "abcdefgh"});
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t count = rng() % 40;
    for (std::size_t i = 0; i < count; ++i)
      text += pieces[rng() % pieces.size()];
    SCOPED_TRACE(text);
    auto spans = shapes(text);
    auto learned = r.known(text);
    spans.insert(spans.end(), learned.begin(), learned.end());
    auto scan = scanned(text);
    spans.insert(spans.end(), scan.pairs.begin(), scan.pairs.end());
    for (auto [s, e] : spans) {
      ASSERT_LT(s, e);
      ASSERT_LE(e, text.size());
    }
    ASSERT_LE(scan.open_from, text.size());
    const std::size_t h = r.settled(text);
    ASSERT_LE(h, text.size());
    ASSERT_TRUE(h == 0 || text[h - 1] == '\n');
    json::Value v = text;
    r.value(v);
    ASSERT_TRUE(text::is_utf8(v.get<std::string>()) || v.get<std::string>() == text);
  }
}

} // namespace
} // namespace corvane::redact
