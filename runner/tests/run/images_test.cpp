// Prompt images fetched from a loopback TLS store through the resolver seam: the origin and
// address rules, the size and type checks, and how they are kept in the session's own folder.

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "certificates.hpp"
#include "run/images.hpp"
#include "sandbox/session.hpp"
#include "scratch.hpp"

namespace corvane::run::images {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using cloud::protocol::RunImage;
using Kind = ImageError::Kind;

// The length is passed because these bytes are not plain text. The first eight are the full PNG
// signature, and a cut to seven is no longer recognised further down.
const std::string png("\x89PNG\r\n\x1a\n-png-body", 18);
const std::string jpeg = "\xFF\xD8\xFF-jpeg";
const std::string gif = "GIF89a-gif";
// The zero bytes would end a string built from the pointer alone after five bytes. The count takes
// in four of RIFF, the four after it and the eight of "WEBPVP8 ", 16 in all.
const std::string webp("RIFF\x10\0\0\0WEBPVP8 ", 16);

// A loopback store whose certificate names "images.test", answering each path as told.
class Store {
public:
  // An aggregate, so a test names only what it needs: {200, png} leaves chunked false, and the
  // reply then states its length.
  struct Answer {
    unsigned status = 200;
    std::string body;
    bool chunked = false;
  };

  // Sets up the certificate and the listening socket before the thread starts, so a client can
  // connect as soon as the constructor returns. The bundle's path goes into the process
  // environment, so it holds for the whole test process until it is unset.
  explicit Store(const fs::path& folder) {
    auto made = fakes::made_for({"images.test"}, {});
    bundle_ = folder / "authority.pem";
    std::ofstream(bundle_) << made.authority;
    tls_.use_certificate_chain(asio::buffer(made.certificate));
    tls_.use_private_key(asio::buffer(made.key), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which port() reads back from the socket, so test
    // processes running side by side do not collide.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
    ::setenv("CORVANE_CA_BUNDLE", bundle_.c_str(), 1);
  }
  ~Store() {
    ::unsetenv("CORVANE_CA_BUNDLE");
    // The flag must be set before the connection below. serve() sits in a blocking accept, and if
    // it woke with the flag still false it would start a handshake with a socket that never
    // speaks, and join() would hang.
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    // This connection only wakes the accept. Its error is ignored because the thread may already
    // have left after a failed accept.
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  // Keyed by the whole request target, query included, so "/b?v=1" and "/b" are different answers.
  // A second call for the same path replaces the first.
  void answer(const std::string& path, Answer a) {
    std::lock_guard hold(mutex_);
    answers_[path] = std::move(a);
  }
  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] std::string origin() const { return fmt::format("https://images.test:{}", port()); }
  [[nodiscard]] std::string url(std::string_view path) const {
    return origin() + std::string(path);
  }
  // Counts requests read in full, not connections: a client that fails the handshake leaves the
  // count as it was.
  [[nodiscard]] int requests() const { return requests_.load(); }
  [[nodiscard]] std::string last_agent() {
    std::lock_guard hold(mutex_);
    return agent_;
  }

private:
  // Serves one connection at a time, with one request on each, using blocking calls, so io_ is
  // never run. A failed handshake or read drops that connection and goes back to accepting, which
  // lets a test provoke a TLS failure without ending the store.
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_)
        return;
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(asio::ssl::stream_base::server, error);
      if (error)
        continue;
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> request;
      beast::http::read(stream, buffer, request, error);
      if (error)
        continue;
      ++requests_;
      // A path no test has set is answered 404 with an empty body.
      Answer a{404, "", false};
      {
        // Held only while the answer is copied out. The write below can block on a slow client,
        // and answer() must not wait for it.
        std::lock_guard hold(mutex_);
        agent_ = std::string(request[beast::http::field::user_agent]);
        if (auto at = answers_.find(std::string(request.target())); at != answers_.end())
          a = at->second;
      }
      beast::http::response<beast::http::string_body> response{
          static_cast<beast::http::status>(a.status), 11};
      // The redirect carries a real Location, so a client that followed it would leave this path
      // instead of reporting the 302.
      if (a.status == 302)
        response.set(beast::http::field::location, "https://images.test/elsewhere");
      response.body() = a.body;
      response.prepare_payload();
      // Chunked encoding takes the place of the length set by prepare_payload, so the client
      // cannot learn the size before it reads the body.
      if (a.chunked)
        response.chunked(true);
      // The result is not looked at: a client that hangs up partway through a body ends only this
      // connection.
      beast::http::write(stream, response, error);
      stream.shutdown(error);
    }
  }

  // Declared before acceptor_, which is constructed from it and must be destroyed first.
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  fs::path bundle_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  // Guards answers_ and agent_, which the test's thread and the serving thread both touch.
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::string agent_;
};

// Names resolve as given; every address passes unless a vet is given.
Seams resolving(
    std::vector<std::string> addresses, Vet vet = [](const Address&) { return true; }) {
  Seams seams;
  // The address list belongs to this function object, not to the coroutine it starts, so the Seams
  // must outlive the awaited call. Host and port are ignored. An empty list is a successful answer
  // with no addresses, and a text that is no address throws.
  seams.resolve = [addresses](std::string, std::string)
      -> asio::awaitable<std::expected<std::vector<Address>, std::string>> {
    std::vector<Address> found;
    for (const auto& text : addresses)
      found.push_back(asio::ip::make_address(text));
    co_return found;
  };
  seams.vet = std::move(vet);
  return seams;
}

// Each test has its own store, session and scratch folder, while several fetches within one test
// share them, as the turns of one session do.
class Images : public ::testing::Test {
protected:
  // The session home lays out its own folder before a turn fetches anything.
  void SetUp() override { fs::create_directories(session.own); }
  // Runs the coroutine to its end on the calling thread. The parameters stay alive in this frame
  // until then.
  Result<std::vector<Image>> fetch(std::optional<std::string> origin, std::vector<RunImage> images,
                                   Seams seams) {
    asio::io_context io;
    auto done = asio::co_spawn(io, fetched(std::move(origin), std::move(images), session, seams),
                               asio::use_future);
    // Must come before get(): nothing else runs this context, so waiting on the future first would
    // never return.
    io.run();
    return done.get();
  }
  // The usual case: the store's own origin is the pinned one and its name resolves to loopback,
  // which passes only because the default vet lets every address through.
  Result<std::vector<Image>> fetch(std::vector<RunImage> images) {
    return fetch(store.origin(), std::move(images), resolving({"127.0.0.1"}));
  }
  // The default of 1000 is well above the small bodies used here, so size matters only in tests
  // that pass their own.
  RunImage image(std::string_view path, std::string media, std::uint64_t size = 1000) {
    return RunImage{store.url(path), std::move(media), size};
  }
  // The detail must match exactly, so "" demands that there is none. The first assertion leaves
  // only this helper, before error() is read from a result that has none.
  void expect_refused(const Result<std::vector<Image>>& got, Kind kind, std::string_view detail) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), kind) << got.error().message();
    EXPECT_EQ(got.error().detail(), detail);
  }

  // Order matters: the store writes its bundle into the scratch folder, so it is built after it
  // and stopped before it goes.
  testing::Scratch scratch;
  Store store{scratch.path()};
  sandbox::session::SessionHome session{
      scratch / "s/home", scratch / "s/own", {}, engine::Engine::Codex};
};

TEST_F(Images, ThreeImagesAreKeptNumberedWithTheirExtensions) {
  store.answer("/a", {200, png});
  store.answer("/b?v=1", {200, jpeg, true});
  store.answer("/c", {200, gif});
  // The three differ on purpose: a reply with a stated length, a chunked one behind a query, and a
  // declared size that equals the body exactly.
  auto got = fetch({image("/a", "image/png"), image("/b?v=1", "image/jpeg"),
                    image("/c", "image/gif", gif.size())});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const std::pair<std::string, const std::string*> expected[] = {
      {"image-1.png", &png}, {"image-2.jpg", &jpeg}, {"image-3.gif", &gif}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto path = session.own / "images" / expected[i].first;
    EXPECT_EQ((*got)[i].path, path);
    EXPECT_EQ((*got)[i].bytes, *expected[i].second);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *expected[i].second);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(session.own / "images").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(store.last_agent(), "corvane/" CORVANE_VERSION);

  // The next turn replaces them, and a turn without images clears them.
  store.answer("/w", {200, webp});
  // The session is the same, so this is its second turn. Numbering starts again at 1, and
  // image-2.jpg must be gone although nothing new takes its number.
  got = fetch({image("/w", "image/webp")});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(fs::exists(session.own / "images/image-2.jpg"));
  EXPECT_TRUE(fs::exists(session.own / "images/image-1.webp"));
  // With no images a missing origin is no error; the call still succeeds and clears the folder.
  got = fetch(std::nullopt, {}, resolving({}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(fs::exists(session.own / "images"));
}

TEST_F(Images, FiveAreRefusedBeforeAnyRequestAndFourAreRead) {
  store.answer("/a", {200, png});
  // The same URL five times: repeats count towards the limit and are not merged, so four of them
  // later give four images.
  std::vector<RunImage> five(5, image("/a", "image/png"));
  expect_refused(fetch(five), Kind::TooMany, "");
  EXPECT_EQ(store.requests(), 0);
  five.pop_back();
  auto got = fetch(five);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 4u);
}

TEST_F(Images, AnOriginMustBeLearnedAndCanonical) {
  store.answer("/a", {200, png});
  auto one = std::vector<RunImage>{image("/a", "image/png")};
  expect_refused(fetch(std::nullopt, one, resolving({"127.0.0.1"})), Kind::NoOrigin, "");
  // A trailing slash alone is enough to make the origin unusable, and it is not trimmed.
  expect_refused(fetch(store.origin() + "/", one, resolving({"127.0.0.1"})), Kind::NoOrigin, "");
  EXPECT_EQ(store.requests(), 0);
  for (auto text : {"https://img.example", "https://img.example:8443", "https://[::1]:4"})
    EXPECT_TRUE(pinned_origin(text)) << text;
  // Each text is refused rather than normalised, even where only the case of the host or a
  // written-out default port is off.
  for (auto text : {"https://img.example/", "https://img.example/p", "https://Img.example",
                    "https://img.example:443", "http://img.example", "img.example", "",
                    "https://user@img.example"})
    EXPECT_FALSE(pinned_origin(text)) << text;
}

TEST_F(Images, OnlyHttpsUrlsOfTheOriginWithoutASignInAreRead) {
  auto origin = *pinned_origin("https://img.example");
  EXPECT_TRUE(admitted("https://img.example/a.png?x=1", origin));
  // Unlike the origin, an image's URL is compared after normalising: host case and the default
  // port 443 make no difference.
  EXPECT_TRUE(admitted("https://IMG.example:443/a.png", origin));
  // Each row departs from an admitted URL in one respect, so the reason can be tied to it. The
  // third has an empty user name and only a password.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"http://img.example/a.png", "an image is read over https only"},
      {"https://me@img.example/a.png", "it carries a sign-in of its own"},
      {"https://:secret@img.example/a.png", "it carries a sign-in of its own"},
      {"https://img.example:8443/a.png",
       "it is not on https://img.example, the one place Corvane keeps images"},
      {"https://other.example/a.png",
       "it is not on https://img.example, the one place Corvane keeps images"},
  };
  for (const auto& [url, reason] : rows) {
    auto got = admitted(url, origin);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind(), Kind::Refused);
    EXPECT_EQ(got.error().detail(), reason) << url;
  }
  auto unparsed = admitted("no url", origin);
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().kind(), Kind::Refused);
  EXPECT_FALSE(unparsed.error().detail().empty());
}

TEST_F(Images, EveryResolvedAddressMustBePublic) {
  store.answer("/a", {200, png});
  auto one = std::vector<RunImage>{image("/a", "image/png")};
  Vet real = Seams::system().vet;
  // One public address does not make up for a private one beside it.
  expect_refused(fetch(store.origin(), one, resolving({"8.8.8.8", "10.0.0.1"}, real)),
                 Kind::Refused, "images.test is no public address");
  expect_refused(fetch(store.origin(), one, resolving({"127.0.0.1"}, real)), Kind::Refused,
                 "images.test is no public address");
  // A check that every address passes would hold for an empty list, so this case has to be refused
  // on its own.
  expect_refused(fetch(store.origin(), one, resolving({})), Kind::Refused,
                 "images.test is no public address");
  Seams failing;
  failing.resolve =
      [](std::string,
         std::string) -> asio::awaitable<std::expected<std::vector<Address>, std::string>> {
    co_return std::unexpected("no such host");
  };
  failing.vet = real;
  // A failed lookup is Unreadable and carries the resolver's reason, while an address that fails
  // the vet is Refused.
  expect_refused(fetch(store.origin(), one, failing), Kind::Unreadable,
                 "images.test did not resolve: no such host");
  EXPECT_EQ(store.requests(), 0);
}

TEST_F(Images, DeclaredTypesAndSizesAreHeld) {
  store.answer("/png", {200, png});
  store.answer("/long", {200, std::string(2000, 'x')});
  // The signature is right and no length is stated, so only counting while reading can find that
  // the body passes 100 bytes.
  store.answer("/long-chunked", {200, png + std::string(2000, 'x'), true});
  store.answer("/moved", {302, ""});
  store.answer("/gone", {404, ""});
  store.answer("/text", {200, "plain text"});
  // Refused on the declared size alone: the body behind the path is small.
  expect_refused(fetch({image("/png", "image/png", bytes_max + 1)}), Kind::TooLarge, "");
  expect_refused(fetch({image("/png", "image/jpg")}), Kind::NotDeclared, "image/jpg");
  EXPECT_EQ(store.requests(), 0) << "both refused before any request";
  expect_refused(fetch({image("/png", "image/jpeg")}), Kind::NotDeclared, "image/jpeg");
  expect_refused(fetch({image("/text", "image/gif")}), Kind::NotDeclared, "image/gif");
  // The body is not a PNG either, but the size is what gets reported.
  expect_refused(fetch({image("/long", "image/png", 100)}), Kind::TooLarge, "");
  expect_refused(fetch({image("/long-chunked", "image/png", 100)}), Kind::TooLarge, "");
  expect_refused(fetch({image("/moved", "image/png")}), Kind::Unreadable, "the store answered 302");
  expect_refused(fetch({image("/gone", "image/png", 1)}), Kind::Unreadable,
                 "the store answered 404");
  // The declared size is an inclusive limit.
  auto exact = fetch({image("/png", "image/png", png.size())});
  EXPECT_TRUE(exact) << exact.error().message();
}

TEST_F(Images, AFailedFetchLeavesTheKeptImagesAsTheyWere) {
  store.answer("/a", {200, png});
  ASSERT_TRUE(fetch({image("/a", "image/png")}));
  // The first image can be read and the second cannot. Nothing of the failed turn is kept, and the
  // folder of the turn before is not cleared.
  expect_refused(fetch({image("/a", "image/png"), image("/missing", "image/png")}),
                 Kind::Unreadable, "the store answered 404");
  EXPECT_TRUE(fs::exists(session.own / "images/image-1.png"));
  EXPECT_FALSE(fs::exists(session.own / "images/image-2.png"));
}

TEST_F(Images, AStoreThatIsNotThereOrNotTrustedIsUnreadable) {
  auto one = std::vector<RunImage>{RunImage{"https://images.test:1/a", "image/png", 10}};
  // The origin matches the URL, so the origin check passes and the failure comes from connecting.
  auto got = fetch("https://images.test:1", one, resolving({"127.0.0.1"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::Unreadable);
  EXPECT_TRUE(got.error().detail().starts_with("the store did not answer: "))
      << got.error().detail();
  ::unsetenv("CORVANE_CA_BUNDLE");
  // With the bundle unset the store's authority is unknown to the client, so the connection fails
  // although the store is running and has an answer.
  store.answer("/a", {200, png});
  got = fetch({image("/a", "image/png")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::Unreadable);
  EXPECT_TRUE(got.error().detail().starts_with("the store did not answer: "))
      << got.error().detail();
}

TEST_F(Images, ALinkWhereTheFolderBelongsIsRemovedItselfNotFollowed) {
  auto elsewhere = scratch / "elsewhere";
  fs::create_directories(elsewhere / "deep");
  std::ofstream(elsewhere / "deep" / "keep.txt") << "kept";
  fs::create_directories(session.own);
  fs::create_directory_symlink(elsewhere, session.own / "images");
  store.answer("/a", {200, png});
  auto got = fetch({image("/a", "image/png")});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(fs::is_symlink(session.own / "images"));
  EXPECT_TRUE(fs::exists(elsewhere / "deep" / "keep.txt"));
  // Nothing was written through the link into the folder it pointed to.
  EXPECT_FALSE(fs::exists(elsewhere / "image-1.png"));

  // A folder of images holding a link: the link goes, its target stays.
  fs::create_directory_symlink(elsewhere, session.own / "images" / "inner");
  // Nested folders with a file at the bottom make the clearing go all the way down, next to a link
  // it must not enter.
  fs::create_directories(session.own / "images" / "sub" / "deeper");
  std::ofstream(session.own / "images" / "sub" / "deeper" / "f") << "x";
  ASSERT_TRUE(fetch(std::nullopt, {}, resolving({})));
  EXPECT_FALSE(fs::exists(session.own / "images"));
  EXPECT_TRUE(fs::exists(elsewhere / "deep" / "keep.txt"));

  // A plain file there goes too.
  std::ofstream(session.own / "images") << "file";
  ASSERT_TRUE(fetch({image("/a", "image/png")}));
  EXPECT_TRUE(fs::is_directory(session.own / "images"));
}

TEST(ImageMedia, BytesAreRecognisedByTheirSignatures) {
  // Near misses stand beside the matches: a PNG signature one byte short, a JPEG without its third
  // byte, GIF88a between the two real versions, and a RIFF container that holds WAVE.
  const std::pair<std::string, std::optional<Media>> rows[] = {
      {png, Media::Png},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {jpeg, Media::Jpeg},
      {"\xFF\xD8", std::nullopt},
      {"GIF87a", Media::Gif},
      {"GIF88a", std::nullopt},
      {webp, Media::Webp},
      {std::string("RIFF\x10\0\0\0WEBP", 12), Media::Webp},
      {std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, media] : rows)
    EXPECT_EQ(recognised(bytes), media) << bytes;
  EXPECT_EQ(declared("image/png"), Media::Png);
  EXPECT_EQ(declared("image/webp"), Media::Webp);
  // Names are matched exactly: case counts, and image/jpg is no alias of image/jpeg.
  EXPECT_FALSE(declared("image/PNG"));
  EXPECT_FALSE(declared("image/jpg"));
}

TEST(ImageErrors, EachKindSaysItsSentence) {
  // The kinds built without a detail have sentences that stand alone; the others place it in the
  // text. The limit of 5242880 bytes is 5 * 1024 * 1024.
  const std::pair<ImageError, std::string_view> rows[] = {
      {ImageError(Kind::TooMany), "a prompt carries at most 4 images"},
      {ImageError(Kind::Refused, "why"),
       "an image of this prompt names an address Corvane reads no image from: why"},
      {ImageError(Kind::NoOrigin),
       "this machine has not learned where Corvane keeps images, so it reads none: update "
       "Corvane on this machine and let it reconnect"},
      {ImageError(Kind::Unreadable, "why"), "an image of this prompt could not be read: why"},
      {ImageError(Kind::TooLarge),
       "an image of this prompt is larger than it declared or than 5242880 bytes"},
      {ImageError(Kind::NotDeclared, "image/png"),
       "an image of this prompt is not the image/png it declares"},
      {ImageError(Kind::NotKept, "disk full"),
       "Corvane could not keep an image of this prompt in the session's own home: disk full"},
  };
  for (const auto& [error, sentence] : rows)
    EXPECT_EQ(error.message(), sentence);
}

} // namespace
} // namespace corvane::run::images
