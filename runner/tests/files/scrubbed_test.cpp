// A read whose bytes the link would scrub reaches the cloud as the refusal "secret", never as
// other bytes under the file's version.

#include <gtest/gtest.h>

#include "daemon/filing.hpp"
#include "redact/redactor.hpp"

namespace corvane::daemon::files {
namespace {

TEST(Scrubbed, AReadHoldingASecretIsRefusedAndOthersPass) {
  const std::vector<std::string> secrets = {"cmc_mch.ScrubbedCredentialScrubbedCredential0000"};
  const auto redactor = redact::Redactor::of_host(secrets);
  // "token=<the credential>\n" in base64, as a read answer carries it.
  const std::string holding =
      "dG9rZW49Y21jX21jaC5TY3J1YmJlZENyZWRlbnRpYWxTY3J1YmJlZENyZWRlbnRpYWwwMDAwCg==";
  struct Row {
    const char* name;
    json::Value answer;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"a read of the secret", {{"kind", "read"}, {"data", holding}, {"version", "v"}}, true},
      {"a read of plain bytes", {{"kind", "read"}, {"data", "aGVsbG8K"}, {"version", "v"}}, false},
      {"a refusal", {{"kind", "refused"}, {"refusal", "missing"}}, false},
      {"a run's answer", {{"kind", "run"}, {"data", holding}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value answer = row.answer;
    EXPECT_EQ(scrubbed(redactor, answer), row.refused);
    if (row.refused)
      EXPECT_EQ(answer, (json::Value{{"kind", "refused"}, {"refusal", "secret"}}));
    else
      EXPECT_EQ(answer, row.answer);
  }
}

} // namespace
} // namespace corvane::daemon::files
