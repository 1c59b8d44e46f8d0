// `corvane status`: the text form read from the status document, and the whole command where
// no daemon answers.

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/server.hpp"
#include "home/home.hpp"
#include "places/places.hpp"
#include "scratch.hpp"

namespace corvane::cli::server {
namespace {

// Starts from the document of an unpaired machine with a stopped runner and lays the changes over
// it as a JSON merge patch. Nested objects merge member by member, so {"service": {"installed":
// true}} leaves active and enabled null, while an array replaces the old one whole. A null in the
// changes would remove the member, and an empty object changes nothing.
json::Value document_with(json::Value changes) {
  json::Value document = json::Value::parse(R"({
    "channel": "none built in", "connected": false,
    "grants": {"approvals": null, "nextExpiry": null, "roots": null},
    "lastPollAgeSeconds": null, "machine": null, "runner": "stopped", "running": 0,
    "service": {"active": null, "enabled": null, "installed": false},
    "sessions": [],
    "update": "checked by `corvane update`; a package install updates through its package manager",
    "version": "1.5767.0"})");
  document.merge_patch(changes);
  return document;
}

TEST(StatusText, EachLineReadsItsMembersAndFallsBackOnWhatIsMissing) {
  // The whole text is compared once, which fixes the order of the lines and the lack of a final
  // newline. The rows after it look at one line each.
  EXPECT_EQ(status_text(document_with(json::Value::object())),
            "machine    not paired\n"
            "runner     stopped: start it with `systemctl --user start corvane` or `corvane "
            "daemon`\n"
            "last poll  never\n"
            "version    1.5767.0 \u00b7 channel none built in\n"
            "update     checked by `corvane update`; a package install updates through its "
            "package manager\n"
            "sessions   none running\n"
            "grants     read by the running runner only\n"
            "service    no corvane.service for this account");

  struct Row {
    std::string changes;
    // Zero-based position in the text, from 0 for the machine to 7 for the service.
    std::size_t line;
    std::string text;
  };
  // Several rows give a member of the wrong kind or out of range. A connected of "true" is a
  // string and counts as not linked, an age of -1 reads as never, the 7 among the session names is
  // passed over, and grants without roots fall back to the default sentence. A running count of 3
  // with an empty list still says none running.
  const std::vector<Row> rows{
      {R"({"machine": "mch_1"})", 0, "machine    mch_1"},
      {R"({"runner": "draining", "connected": true})", 1,
       "runner     draining, linked to the cloud"},
      {R"({"runner": "running"})", 1, "runner     running, not linked to the cloud"},
      {R"({"runner": "running", "connected": "true"})", 1,
       "runner     running, not linked to the cloud"},
      {R"({"lastPollAgeSeconds": 12})", 2, "last poll  12s ago"},
      {R"({"lastPollAgeSeconds": -1})", 2, "last poll  never"},
      {R"({"channel": "https://dl.example/c"})", 3,
       "version    1.5767.0 \u00b7 channel https://dl.example/c"},
      {R"({"running": 3, "sessions": []})", 5, "sessions   none running"},
      {R"({"running": 2, "sessions": ["ses_a", 7, "ses_b"]})", 5,
       "sessions   2 running: ses_a, ses_b"},
      {R"({"grants": {"approvals": 4, "roots": 1}})", 6,
       "grants     4 approvals, 1 roots \u00b7 next expiry: none, grants on this machine do not "
       "expire"},
      {R"({"grants": {"approvals": 4}})", 6, "grants     read by the running runner only"},
      {R"({"service": {"installed": true}})", 7,
       "service    corvane.service unknown \u00b7 unknown"},
      {R"({"service": {"installed": true, "active": "active", "enabled": "enabled"}})", 7,
       "service    corvane.service active \u00b7 enabled"},
  };
  for (const auto& row : rows) {
    auto text = status_text(document_with(json::Value::parse(row.changes)));
    std::vector<std::string> lines;
    for (std::size_t at = 0;;) {
      auto end = text.find('\n', at);
      // On the last line end is npos, so end - at is far too large and substr stops at the end of
      // the text. The loop leaves after storing that line.
      lines.push_back(text.substr(at, end - at));
      if (end == std::string::npos)
        break;
      at = end + 1;
    }
    // Must hold before a line is picked by index. It also catches a stray final newline, which
    // would add an empty ninth line.
    ASSERT_EQ(lines.size(), 8u) << row.changes;
    EXPECT_EQ(lines[row.line], row.text) << row.changes;
  }

  // Hidden characters are escaped on the terminal, and only there.
  auto hidden = document_with(json::Value::parse(R"({"running": 1, "sessions": ["ses_\u202e"]})"));
  EXPECT_EQ(status_text(hidden).find("\u202e"), std::string::npos);
  // Shows that the session line is still there, since dropping it would also satisfy the check
  // before.
  EXPECT_NE(status_text(hidden).find("1 running: ses_"), std::string::npos);
}

TEST(Status, WithoutADaemonShowsTheStoredMachineAndStopped) {
  testing::Scratch scratch;
  auto home = home::Home::resolve(scratch / "home");
  ASSERT_TRUE(home);
  ASSERT_TRUE(home->ensure());
  places::Places places;
  // The home, config and runtime folders all point into the scratch folder, to keep the account's
  // own folders out of the result.
  places.home = scratch.path();
  places.config = scratch / "config";
  ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);

  // With true the result is the JSON document, which must equal the unchanged base document, and
  // with false, further down, it is the text.
  auto bare = status(*home, places, true);
  ASSERT_TRUE(bare);
  auto document = json::Value::parse(*bare);
  EXPECT_EQ(document, document_with(json::Value::object()));

  home::Credential credential{"mch_0123456789abcdefghjkmnpqrs", "secret", "http://127.0.0.1:9"};
  ASSERT_TRUE(home->keep_in(false, credential, home::CredentialStore::File));
  std::filesystem::create_directories(places.config / "systemd" / "user");
  // The stream is a temporary and closes at the end of the statement, so the unit file is complete
  // before status runs.
  std::ofstream(places.config / "systemd" / "user" / "corvane.service") << "[Unit]\n";
  auto paired = status(*home, places, false);
  ASSERT_TRUE(paired);
  EXPECT_NE(paired->find("machine    mch_0123456789abcdefghjkmnpqrs\n"), std::string::npos);
  // Only the start of the line is checked, because the states after it can depend on the machine
  // that runs the test.
  EXPECT_NE(paired->find("service    corvane.service "), std::string::npos);
  EXPECT_EQ(paired->find("secret"), std::string::npos);
}

} // namespace
} // namespace corvane::cli::server
