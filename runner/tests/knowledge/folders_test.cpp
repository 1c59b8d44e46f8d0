// The folder listing and each folder's delivery against the fake cloud: listings read strictly,
// a folder sent only when its scrubbed files changed, and sent again after a refusal or once a
// secret newly known changes what leaves.

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_cloud.hpp"
#include "knowledge/knowledge.hpp"
#include "redact/names.hpp"
#include "redact/spelling.hpp"

namespace corvane::knowledge {
namespace {

namespace asio = boost::asio;

// Stands in a file's text first and joins the known secrets later.
const std::string planted = "Zq8vR2mX9kLw4TnB";
// The path a delivery for the fixture's folder is posted to.
const std::string reading = "/machine/knowledge/folders/res_1/reading";

// Each test gets its own cloud, secrets and io context. Folders objects made here call back into
// the fixture, so they must not outlive it.
class FoldersTest : public ::testing::Test {
protected:
  std::unique_ptr<Folders> made(std::string cloud) {
    auto credentials = std::make_shared<cloud::machine::Credentials>(
        home::Credential{"mch_x", "c-credential", std::move(cloud)});
    // The callback builds a new redactor from the secrets as they are at that moment, so a secret
    // added after this call still takes effect.
    return std::make_unique<Folders>(credentials, [this] {
      std::lock_guard hold(secrets_lock);
      return std::make_shared<const redact::Redactor>(redact::Redactor::of_secrets(
          secrets, {}, redact::spelling::scrub_rules(), redact::names::names()));
    });
  }

  template <class T> T ran(asio::awaitable<T> work) {
    // Once run() has used up its work the context counts as stopped. Without the restart a second
    // call would return at once, and get() would wait for a result that never comes.
    io.restart();
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return future.get();
  }

  std::expected<void, std::string> delivered(Folders& folders, std::vector<File> files) {
    return ran(folders.deliver(folder, std::move(files)));
  }

  // Keeps the order of arrival, so back() is the latest delivery. Listing requests are left out of
  // the count.
  std::vector<fakes::Logged> posts() {
    std::vector<fakes::Logged> out;
    for (auto& request : fake.requests())
      if (request.method == "POST")
        out.push_back(std::move(request));
    return out;
  }

  // The braces are, in order, the resource id, the folder, the globs, the ignore list and the file
  // types.
  const Folder folder{"res_1", "~/notes", {}, {}, {"md"}};
  // Guards secrets, which the redactor callback reads and a test may change.
  std::mutex secrets_lock;
  std::vector<std::string> secrets;
  fakes::FakeCloud fake{fakes::FakeCloud::Mode::Plain};
  asio::io_context io{1};
};

TEST_F(FoldersTest, ReadsTheListingStrictly) {
  auto folders = made(fake.url());
  struct Row {
    std::string name;
    fakes::Scripted scripted;
    std::expected<std::vector<Folder>, std::string> listed;
  };
  // Strict about what is missing, not about what is extra: the unknown member "more" is passed
  // over, but one entry without fileTypes fails the whole listing. An empty list is a success and
  // not an error.
  const std::vector<Row> rows = {
      {"two folders in order",
       fakes::reply(200, R"({"folders":[
         {"resourceId":"b","folder":"/x","globs":["*.md"],"ignore":["a"],"fileTypes":["md"],"more":1},
         {"resourceId":"a","folder":"~/y","globs":[],"ignore":[],"fileTypes":[]}]})"),
       std::vector<Folder>{{"b", "/x", {"*.md"}, {"a"}, {"md"}}, {"a", "~/y", {}, {}, {}}}},
      {"none", fakes::reply(200, R"({"folders":[]})"), std::vector<Folder>{}},
      {"an entry without fileTypes",
       fakes::reply(200, R"({"folders":[{"resourceId":"a","folder":"/x","globs":[],"ignore":[]}]})"),
       std::unexpected(std::string("the folder list is unreadable: missing field `fileTypes`"))},
      {"a refusal", fakes::reply(503), std::unexpected(std::string("the cloud answered HTTP 503"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.script("GET", "/machine/knowledge/folders", row.scripted);
    auto got = ran(folders->listed());
    // The two branches differ in that an unexpected failure also prints its message.
    if (row.listed)
      EXPECT_EQ(got, row.listed) << (got ? "" : got.error());
    else
      EXPECT_EQ(got, row.listed);
  }
  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer c-credential");
  // A listing that does not read at all.
  fake.script("GET", "/machine/knowledge/folders", fakes::reply(200, "[1]"));
  auto got = ran(folders->listed());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("the folder list is unreadable: ")) << got.error();
}

TEST_F(FoldersTest, SendsAFolderOnlyWhenWhatLeavesChanged) {
  fake.script("POST", reading, fakes::reply(200));
  auto folders = made(fake.url());
  const std::vector<File> files = {{"a.md", "text/markdown", "one"}};
  ASSERT_TRUE(delivered(*folders, files));
  // The second delivery of the same files succeeds without posting anything.
  ASSERT_TRUE(delivered(*folders, files));
  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, reading);
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer c-credential");
  // Compares parsed values, so spacing and member order in the body do not matter.
  EXPECT_EQ(json::parse(sent[0].body).value(),
            json::parse(R"({"files":[{"path":"a.md","mime":"text/markdown","text":"one"}]})")
                .value());

  struct Row {
    std::string name;
    std::vector<File> files;
    std::size_t posts; // in all, after this row's delivery
  };
  // The rows share one Folders and build on the post already made above, so their order matters. A
  // new path with the same text counts as a change, and so does going from two files to none.
  const std::vector<Row> rows = {
      {"a changed text", {{"a.md", "text/markdown", "two"}}, 2},
      {"the same again", {{"a.md", "text/markdown", "two"}}, 2},
      {"a renamed file", {{"b.md", "text/markdown", "two"}}, 3},
      {"a file added", {{"b.md", "text/markdown", "two"}, {"c.md", "text/markdown", ""}}, 4},
      {"no files, still delivered", {}, 5},
      {"no files again", {}, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(delivered(*folders, row.files));
    EXPECT_EQ(posts().size(), row.posts);
  }
  EXPECT_EQ(json::parse(posts().back().body).value(), json::parse(R"({"files":[]})").value());
}

TEST_F(FoldersTest, ARefusedDeliveryIsSentAgain) {
  // Refuses the first post and accepts the next.
  fake.script("POST", reading, fakes::reply(500).then(200));
  auto folders = made(fake.url());
  const std::vector<File> files = {{"a.md", "text/markdown", "one"}};
  // Three calls make two posts: the refused one is not remembered as sent, so the second call
  // sends again, and the third finds nothing changed.
  EXPECT_EQ(delivered(*folders, files), std::unexpected(std::string("the cloud answered HTTP 500")));
  EXPECT_TRUE(delivered(*folders, files));
  EXPECT_TRUE(delivered(*folders, files));
  EXPECT_EQ(posts().size(), 2u);
}

TEST_F(FoldersTest, ScrubsEachTextAndDigestsItAsSent) {
  fake.script("POST", reading, fakes::reply(200));
  auto folders = made(fake.url());
  const std::vector<File> files = {{"a.md", "text/markdown", "key " + planted + " here"}};
  ASSERT_TRUE(delivered(*folders, files));
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_NE(posts()[0].body.find(planted), std::string::npos); // not yet a known secret
  {
    // The lock must be released before the delivery below, because the redactor callback takes the
    // same mutex and would block on it.
    std::lock_guard hold(secrets_lock);
    secrets.push_back(planted);
  }
  // The same files: what leaves changed, so the folder goes again, scrubbed.
  ASSERT_TRUE(delivered(*folders, files));
  ASSERT_EQ(posts().size(), 2u);
  EXPECT_EQ(posts()[1].body.find(planted), std::string::npos);
  // The words around the secret still go out.
  EXPECT_NE(posts()[1].body.find("key "), std::string::npos);
  // Nothing is sent this time, so the comparison is with the scrubbed text last delivered and not
  // with the files as given.
  ASSERT_TRUE(delivered(*folders, files));
  EXPECT_EQ(posts().size(), 2u);
}

// The id is the cloud's, but it names one folder's reading: whatever it holds, the files go to
// that reading and to no other path of the cloud.
TEST_F(FoldersTest, TheIdStaysOneSegmentOfTheReadingsPath) {
  struct Row {
    std::string id;
    std::string target;
  };
  // Letters, digits, "_", "-" and "~" stay as they are and the rest is percent-encoded byte by
  // byte, so é becomes %C3%A9. Dots are encoded as well, which keeps "../.." from climbing out of
  // the folder's path.
  const std::vector<Row> rows = {
      {"res_1-A~z", "/machine/knowledge/folders/res_1-A~z/reading"},
      {"../../report?x#", "/machine/knowledge/folders/%2E%2E%2F%2E%2E%2Freport%3Fx%23/reading"},
      {"a b%é", "/machine/knowledge/folders/a%20b%25%C3%A9/reading"},
  };
  auto folders = made(fake.url());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    fake.script("POST", row.target, fakes::reply(200));
    Folder named = folder;
    named.resource_id = row.id;
    // No files are given in any row, yet each one posts, so what was last sent is remembered by id
    // and not for the object as a whole.
    ASSERT_TRUE(ran(folders->deliver(named, {})));
    ASSERT_FALSE(posts().empty());
    EXPECT_EQ(posts().back().target, row.target);
  }
  EXPECT_EQ(posts().size(), rows.size());
  // Ids a URL would read as no segment, or as the folder above, send nothing.
  for (const std::string id : {"", ".", ".."}) {
    SCOPED_TRACE(id);
    Folder named = folder;
    named.resource_id = id;
    // These are refused with an error instead of being skipped as a success.
    EXPECT_FALSE(ran(folders->deliver(named, {})));
  }
  EXPECT_EQ(posts().size(), rows.size());
}

TEST_F(FoldersTest, AnUnusableAddressFailsBothCalls) {
  // The address is accepted when the object is made; the failure shows in the calls, and both give
  // the same message.
  auto folders = made("ftp://nowhere");
  const std::string unusable = "the cloud address is not usable";
  EXPECT_EQ(ran(folders->listed()), std::unexpected(unusable));
  EXPECT_EQ(delivered(*folders, {}), std::unexpected(unusable));
  EXPECT_TRUE(fake.requests().empty());
}

} // namespace
} // namespace corvane::knowledge
