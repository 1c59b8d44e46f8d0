#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "embedded/redact_names.hpp"
#include "redact/names.hpp"
#include "json/json.hpp"

namespace corvane::redact::names {
namespace {

const CredentialNames& table() {
  const CredentialNames* n = names();
  EXPECT_NE(n, nullptr);
  return *n;
}

TEST(CredentialNames, TableHoldsItsOwnCounts) {
  const auto& n = table();
  EXPECT_EQ(n.credential_keys.size(), 83u);
  EXPECT_EQ(n.longest_key, 31u);
  EXPECT_EQ(n.header_names.size(), 28u);
  EXPECT_EQ(n.key_prefixes.size(), 14u);
  EXPECT_EQ(n.line_shapes.size(), 2u);
  EXPECT_TRUE(n.header_names.contains("webhooksignature"));
  EXPECT_TRUE(n.credential_keys.contains("webhooksignature"));
  EXPECT_TRUE(n.credential_keys.contains("hostharrowfieldrefresh"));
}

TEST(CredentialNames, PartsOfCutsAtCaseChangesAndSeparators) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"APIKey", {"api", "key"}},
      {"readJSONFile", {"read", "json", "file"}},
      {"sha256Key", {"sha256", "key"}},
      {"X-Api-Key", {"x", "api", "key"}},
      {"GITHUB_TOKEN", {"github", "token"}},
      {"key2", {"key2"}},
      {"-._ ", {}},
      {"éToken", {"étoken"}},
  };
  for (const auto& [name, words] : rows) {
    SCOPED_TRACE(name);
    auto got = CredentialNames::parts_of(128, name);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, words);
  }
  EXPECT_FALSE(CredentialNames::parts_of(128, std::string(129, 'a')));
  EXPECT_TRUE(CredentialNames::parts_of(128, std::string(128, 'a')));
  // A character outside the Basic Multilingual Plane counts 2 towards the limit.
  EXPECT_FALSE(CredentialNames::parts_of(128, std::string(127, 'a') + "\xF0\x9F\x94\x91"));
}

TEST(CredentialNames, JoinedLowerCasesAndDropsSeparators) {
  EXPECT_EQ(joined(" a-b.c_d "), "abcd");
  EXPECT_EQ(joined("\xC3\x84-\xC3\x96"), "\xC3\xA4\xC3\xB6");
  EXPECT_EQ(joined("X-Api-Key"), "xapikey");
  EXPECT_EQ(joined("__Host-harrowfield_refresh"), "hostharrowfieldrefresh");
  EXPECT_TRUE(is_separator(U'\u00A0'));
  EXPECT_FALSE(is_separator(U':'));
}

struct Judged {
  std::string name;
  bool credential;
  bool environment;
  bool setting;
};

TEST(CredentialNames, JudgmentsOfNames) {
  const std::vector<Judged> rows = {
      // The worked examples.
      {"accessToken", true, true, true},
      {"idToken", true, true, true},
      {"nextPageToken", false, false, false},
      {"page_token", false, false, false},
      {"apiKeys", true, true, true},
      {"sessionTokens", true, true, true},
      {"maxTokens", false, false, false},
      {"hasPassword", false, false, false},
      {"passwordValue", true, true, true},
      {"privateKeyPem", true, true, true},
      {"passwordHint", false, false, false},
      {"githubtoken", true, true, true},
      {"tokens", true, true, true},
      {"AWS_SECRET_ACCESS_KEY", true, true, true},
      {"AWS_ACCESS_KEY_ID", false, false, false},
      {"GITHUB_PAT", false, true, true},
      {"GPG_KEY", false, true, true},
      {"SECRET_KEY_BASE", false, true, true},
      {"TF_TOKEN_app_terraform_io", false, true, true},
      {"DOCKER_AUTH_CONFIG", false, true, true},
      {"PWD", true, false, true},
      {"TERM_SESSION_ID", true, false, true},
      {"SSH_AUTH_SOCK", false, false, false},
      {"KEY", false, false, true},
      {"mcpSessionId", true, true, true},
      {"DATABASE_URL", false, false, false},
      // Edge cases of the rules.
      {"x_next_page_token", false, false, false},
      {"mytoken", true, true, true},
      {"token", true, true, true},
      {"TOKEN", true, true, true},
      {"isSecret", false, false, false},
      {"secret", true, true, true},
      {"secretValue", true, true, true},
      {"value", false, false, false},
      {"pass", false, false, true},
      {"DB_PASS", false, true, true},
      {"", false, false, false},
      {"--", false, false, false},
      {"X-Api-Key", true, true, true},
      {"xApiKey", true, true, true},
      {"\xC3\xA9Token", true, true, true},
      {"Webhook-Signature", true, true, true},
      {std::string(128, 'a'), false, false, false},
      {std::string(129, 'a'), true, true, true},
  };
  const auto& n = table();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(n.is_credential_key(row.name), row.credential);
    EXPECT_EQ(n.is_environment_secret(row.name), row.environment);
    EXPECT_EQ(n.is_setting_secret(row.name), row.setting);
  }
}

TEST(CredentialNames, SingleWordQuestions) {
  const auto& n = table();
  EXPECT_TRUE(n.is_query_key("X-Amz-Signature"));
  EXPECT_FALSE(n.is_query_key("XAmzSignature"));
  EXPECT_TRUE(n.is_scheme("Bearer"));
  EXPECT_FALSE(n.is_scheme("bear"));
  EXPECT_TRUE(n.is_bearer_prose("Token"));
  EXPECT_TRUE(n.is_bearer_prose("e.g"));
  EXPECT_FALSE(n.is_bearer_prose("abc123"));
  EXPECT_TRUE(n.netrc.is_paired_field("LOGIN"));
  EXPECT_TRUE(n.netrc.is_lone_field("default"));
  EXPECT_TRUE(n.netrc.is_secret_field("password"));
  EXPECT_FALSE(n.netrc.is_secret_field("login"));
  EXPECT_TRUE(CredentialNames::is_joined_in(128, "ProxyAuthorization", n.schemed_headers));
  EXPECT_TRUE(CredentialNames::is_joined_in(128, "proxy_authorization", n.schemed_headers));
  EXPECT_FALSE(CredentialNames::is_joined_in(128, std::string(129, 'a'), n.schemed_headers));
}

// The embedded table with one change made to its JSON.
std::string changed(void (*change)(json::Value&)) {
  auto doc = json::parse(embedded::redact_names());
  EXPECT_TRUE(doc);
  change(*doc);
  return json::compact(*doc);
}

TEST(CredentialNames, TableThatDoesNotReadGivesNoNames) {
  struct Row {
    const char* what;
    void (*change)(json::Value&);
    bool reads;
  };
  const std::vector<Row> rows = {
      {"as embedded", [](json::Value&) {}, true},
      {"an extra member", [](json::Value& d) { d["extra"] = 1; }, true},
      {"no lineShapes", [](json::Value& d) { d.erase("lineShapes"); }, false},
      {"maxChars as text", [](json::Value& d) { d["maxChars"] = "128"; }, false},
      {"a netrc list missing", [](json::Value& d) { d["netrc"].erase("loneFields"); }, false},
      {"a key prefix without minChars",
       [](json::Value& d) { d["keyPrefixes"][0].erase("minChars"); }, false},
      {"a line shape that does not compile",
       [](json::Value& d) { d["lineShapes"][0]["pattern"] = "(?P<secret>[a-"; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(read_names(changed(row.change)).has_value(), row.reads);
  }
  EXPECT_FALSE(read_names(R"({"maxChars": 1, "maxChars": 2})"));
  EXPECT_FALSE(read_names("{"));
}

TEST(CredentialNames, NamedGroupsOfBothSpellings) {
  auto text = changed([](json::Value& d) {
    json::Value escaped = json::Value::object();
    escaped["pattern"] = R"(^\(?<(?<secret>[a-z]+)>$)";
    json::Value python = json::Value::object();
    python["pattern"] = "^=(?P<secret>[0-9]+)$";
    d["lineShapes"] = json::Value::array({escaped, python});
  });
  auto n = read_names(text);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->line_shapes.size(), 2u);
  // The escaped "(" stays a literal: an optional "(" before "<".
  EXPECT_TRUE(RE2::FullMatch("(<abc>", *n->line_shapes[0]));
  EXPECT_TRUE(RE2::FullMatch("<abc>", *n->line_shapes[0]));
  EXPECT_TRUE(RE2::FullMatch("=42", *n->line_shapes[1]));
}

TEST(CredentialNames, CapitalisedKeyEntryNeverMatches) {
  auto text = changed([](json::Value& d) { d["keys"].push_back("FooKey"); });
  auto n = read_names(text);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->is_credential_key("FooKey"));
  EXPECT_FALSE(n->is_credential_key("fookey"));
}

} // namespace
} // namespace corvane::redact::names
