/*
 * Reads a prompt's images from a remote store and leaves them as numbered files under the
 * session's folder. The entry point checks the count and the origin, then takes the images in
 * turn: the URL is matched against the pinned origin, the host is resolved and its addresses
 * vetted, and the body is read over TLS under time and size limits. Bytes stay in memory until the
 * last image has passed, and only then is the old folder replaced, so a failed download leaves the
 * earlier files alone. Failures travel as ImageError values, whose kind picks the text shown to
 * the user.
 */
#include "run/images.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "cloud/address.hpp"
#include "cloud/sockets.hpp"
#include "cloud/tls.hpp"
#include "owner/owner.hpp"
#include "owner/unix.hpp"
#include "sandbox/session.hpp"

namespace corvane::run::images {

using namespace asio::experimental::awaitable_operators;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Kind = ImageError::Kind;

namespace {

// The lookup has 10 s of its own. The 30 s of request_limit span connect, handshake, request and
// body, with the connect also held to 10 s of them. One image can thus take about 40 s, and four
// read in turn about 160 s.
constexpr auto resolve_limit = std::chrono::seconds(10);
constexpr auto connect_limit = std::chrono::seconds(10);
constexpr auto request_limit = std::chrono::seconds(30);

struct Named {
  Media media;
  std::string_view mime;
  std::string_view extension;
};
// Names and extensions are looked up here in both directions. A new Media value needs a row here
// and a signature in recognised(); without the row, of() would answer with the PNG one.
constexpr Named named[] = {
    {Media::Png, "image/png", "png"},
    {Media::Jpeg, "image/jpeg", "jpg"},
    {Media::Webp, "image/webp", "webp"},
    {Media::Gif, "image/gif", "gif"},
};

const Named& of(Media media) noexcept {
  for (const auto& row : named)
    if (row.media == media)
      return row;
  return named[0];
}

ImageError refused(std::string reason) {
  return ImageError(Kind::Refused, std::move(reason));
}
ImageError unreadable(std::string reason) {
  return ImageError(Kind::Unreadable, std::move(reason));
}

std::string errno_text(int code) {
  return owner::IoError::os(code).message();
}

// Removes the folder `name` in `parent` with all it holds, by descriptor, following no link.
bool removed_tree(int parent, const char* name, int& failure) {
  // The caller saw a folder here, but the entry may have changed since; O_NOFOLLOW makes the open
  // fail on a link, so the walk stays inside the tree.
  int opened = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) {
    failure = errno;
    return false;
  }
  // On success the stream owns the descriptor and closedir closes it; until then `opened` still
  // serves as the base for the calls below. On failure ownership stays here, hence the explicit
  // close.
  DIR* folder = ::fdopendir(opened);
  if (folder == nullptr) {
    failure = errno;
    ::close(opened);
    return false;
  }
  bool whole = true;
  while (whole) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
    // errno has to be zero beforehand to tell the two apart.
    errno = 0;
    dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) {
        failure = errno;
        whole = false;
      }
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
      continue;
    struct stat found {};
    if (::fstatat(opened, entry->d_name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
      failure = errno;
      whole = false;
    } else if (S_ISDIR(found.st_mode)) {
      // A failure deeper down has already put its errno in `failure`, and the false result ends
      // this loop too. One descriptor stays open per level of nesting.
      whole = removed_tree(opened, entry->d_name, failure);
    } else if (::unlinkat(opened, entry->d_name, 0) != 0) {
      failure = errno;
      whole = false;
    }
  }
  ::closedir(folder);
  // The first failure ends the walk, and whatever went before it stays removed. The folder itself
  // comes last because AT_REMOVEDIR takes only an empty one.
  if (!whole)
    return false;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) {
    failure = errno;
    return false;
  }
  return true;
}

// Clears whatever stands at `images` beneath the own folder, a link itself and not its target.
std::expected<void, ImageError> cleared(const Path& own) {
  owner::Fd folder(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    // No own folder, or no `images` in it, means there is nothing to clear and counts as success.
    if (errno == ENOENT)
      return {};
    return std::unexpected(ImageError(Kind::NotKept, errno_text(errno)));
  }
  struct stat found {};
  // Without following links, a link to a folder is not S_ISDIR here, so it goes to the plain
  // unlinkat below, which removes the link and leaves its target.
  if (::fstatat(folder.get(), "images", &found, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return {};
    return std::unexpected(ImageError(Kind::NotKept, errno_text(errno)));
  }
  int failure = 0;
  if (S_ISDIR(found.st_mode)) {
    if (!removed_tree(folder.get(), "images", failure))
      return std::unexpected(ImageError(Kind::NotKept, errno_text(failure)));
  } else if (::unlinkat(folder.get(), "images", 0) != 0) {
    return std::unexpected(ImageError(Kind::NotKept, errno_text(errno)));
  }
  return {};
}

std::expected<void, ImageError> written(const Path& own, const Path& relative,
                                        std::string_view bytes) {
  auto file = owner::unix::made_beneath(own, relative);
  if (!file)
    return std::unexpected(ImageError(Kind::NotKept, file.error().message()));
  if (auto put = owner::write_all(file->get(), bytes); !put)
    return std::unexpected(ImageError(Kind::NotKept, errno_text(put.error().code())));
  // Write errors can surface as late as the flush or the close, so both results are checked before
  // the file is reported as kept.
  if (::fdatasync(file->get()) != 0)
    return std::unexpected(ImageError(Kind::NotKept, errno_text(errno)));
  // release() gives up ownership first, so the descriptor is closed once, here, where its result
  // can be seen.
  if (::close(file->release()) != 0)
    return std::unexpected(ImageError(Kind::NotKept, errno_text(errno)));
  return {};
}

using Fetched = Result<std::pair<Media, std::string>>;

// The GET itself, on vetted endpoints, within the caller's time limit.
asio::awaitable<Fetched> requested(asio::ssl::context& context,
                                   const std::vector<tcp::endpoint>& endpoints,
                                   const std::string& host, const text::url::Url& url, Media media,
                                   std::uint64_t declared_size) {
  auto executor = co_await asio::this_coro::executor;
  asio::ssl::stream<beast::tcp_stream> stream(executor, context);
  if (!cloud::tls::prepared(stream, host))
    co_return std::unexpected(unreadable("the TLS layer refused the host's name"));

  asio::steady_timer connect_timer(executor, connect_limit);
  // Whichever side finishes first cancels the other. Index 0 holds the connect result, index 1
  // means the timer ran out.
  auto reached =
      co_await (cloud::sockets::connected(beast::get_lowest_layer(stream).socket(), endpoints) ||
                connect_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (reached.index() == 1)
    co_return std::unexpected(unreadable(fmt::format(
        "the store did not answer: it took longer than {} s to connect", connect_limit.count())));
  if (auto& connected = std::get<0>(reached); !connected)
    co_return std::unexpected(
        unreadable(fmt::format("the store did not answer: {}", connected.error().message())));

  // From here on there is no timer of its own; the caller's request_limit cancels the handshake,
  // the write or the reads if they stall.
  auto [shake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                       asio::as_tuple(asio::use_awaitable));
  if (shake_error)
    co_return std::unexpected(unreadable(fmt::format(
        "the store did not answer: {}",
        cloud::tls::causes(cloud::tls::handshake_failure(stream.native_handle(), shake_error)))));

  std::string target = url.pathname() + url.search();
  // The 11 is Beast's notation for HTTP/1.1, which requires the Host header set below.
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, target, 11};
  request.set(bhttp::field::host, url.host());
  request.set(bhttp::field::user_agent, "corvane/" CORVANE_VERSION);
  auto [write_error, sent] =
      co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_error)
    co_return std::unexpected(
        unreadable(fmt::format("the store did not answer: {}", write_error.message())));

  // Shared by both reads: the header read may already pull in the start of the body, which the
  // second read then takes from this buffer.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // The declared size is an upper bound. With 1000 declared, a body of 1001 bytes ends as
  // TooLarge, while one of 900 passes.
  parser.body_limit(declared_size);
  auto [header_error, header_read] = co_await bhttp::async_read_header(
      stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // A stated length past the limit fails while the header is read, once the status is known.
  bool too_long = header_error == bhttp::error::body_limit && parser.is_header_done();
  if (header_error && !too_long)
    co_return std::unexpected(
        unreadable(fmt::format("the store did not answer: {}", header_error.message())));
  unsigned status = parser.get().result_int();
  // The status is judged before the length, so a 404 with a long error page is reported as 404 and
  // not as an image that is too large.
  if (status != 200)
    co_return std::unexpected(unreadable(fmt::format("the store answered {}", status)));
  if (too_long)
    co_return std::unexpected(ImageError(Kind::TooLarge));
  auto [body_error, body_read] =
      co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (body_error == bhttp::error::body_limit)
    co_return std::unexpected(ImageError(Kind::TooLarge));
  // A store that closes without TLS's closing message has still sent the whole body.
  if (body_error && !(body_error == asio::ssl::error::stream_truncated && parser.is_done()))
    co_return std::unexpected(unreadable(fmt::format("it broke off: {}", body_error.message())));
  std::string bytes = parser.release().body();
  // The type is taken from the leading bytes, not from the response's Content-Type: a JPEG
  // declared as image/png fails here with "image/png" as the detail.
  if (recognised(bytes) != media)
    co_return std::unexpected(ImageError(Kind::NotDeclared, std::string(mime_name(media))));
  co_return std::pair{media, std::move(bytes)};
}

} // namespace

std::string_view mime_name(Media media) noexcept {
  return of(media).mime;
}

std::string_view extension(Media media) noexcept {
  return of(media).extension;
}

std::optional<Media> declared(std::string_view mime) noexcept {
  for (const auto& row : named)
    if (row.mime == mime)
      return row.media;
  return std::nullopt;
}

std::optional<Media> recognised(std::string_view bytes) noexcept {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv))
    return Media::Png;
  if (bytes.starts_with("\xFF\xD8\xFF"sv))
    return Media::Jpeg;
  if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv))
    return Media::Gif;
  // A RIFF file has its tag in bytes 0 to 3, a length in 4 to 7 and its form in 8 to 11. The size
  // check comes first because substr throws past the end, which would terminate in a noexcept
  // function.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv)
    return Media::Webp;
  return std::nullopt;
}

std::string ImageError::message() const {
  switch (kind_) {
  case Kind::TooMany:
    return fmt::format("a prompt carries at most {} images", images_max);
  case Kind::Refused:
    return fmt::format("an image of this prompt names an address Corvane reads no image from: {}",
                       detail_);
  case Kind::NoOrigin:
    return "this machine has not learned where Corvane keeps images, so it reads none: update "
           "Corvane on this machine and let it reconnect";
  case Kind::Unreadable:
    return fmt::format("an image of this prompt could not be read: {}", detail_);
  case Kind::TooLarge:
    return fmt::format("an image of this prompt is larger than it declared or than {} bytes",
                       bytes_max);
  case Kind::NotDeclared:
    return fmt::format("an image of this prompt is not the {} it declares", detail_);
  case Kind::NotKept:
    return fmt::format(
        "Corvane could not keep an image of this prompt in the session's own home: {}", detail_);
  }
  // The switch returns for each named Kind; this covers a value outside the enumeration.
  return {};
}

Seams Seams::system() {
  Seams seams;
  // The lambda captures nothing and takes its strings by value, so the coroutine's frame holds
  // what it needs across the suspension.
  seams.resolve =
      [](std::string host,
         std::string port) -> asio::awaitable<std::expected<std::vector<Address>, std::string>> {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [error, results] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (error)
      co_return std::unexpected(error.message());
    std::vector<Address> addresses;
    for (const auto& entry : results)
      addresses.push_back(entry.endpoint().address());
    co_return addresses;
  };
  seams.vet = [](const Address& address) { return cloud::address::is_public(address); };
  return seams;
}

std::optional<text::url::Url> pinned_origin(std::string_view origin) {
  auto parsed = text::url::parse(origin);
  if (!parsed || parsed->scheme() != "https" || parsed->origin() != origin)
    return std::nullopt;
  return std::move(*parsed);
}

Result<text::url::Url> admitted(std::string_view url, const text::url::Url& origin) {
  auto parsed = text::url::parse(url);
  if (!parsed)
    return std::unexpected(refused(parsed.error().message()));
  if (parsed->scheme() != "https")
    return std::unexpected(refused("an image is read over https only"));
  // An origin leaves out user name and password, so the origin comparison below would not notice
  // them.
  if (!parsed->username().empty() || !parsed->password().empty())
    return std::unexpected(refused("it carries a sign-in of its own"));
  // Scheme, host and port must all match the pinned origin; path and query are free.
  if (parsed->origin() != origin.origin())
    return std::unexpected(refused(
        fmt::format("it is not on {}, the one place Corvane keeps images", origin.origin())));
  return std::move(*parsed);
}

asio::awaitable<Result<std::pair<Media, std::string>>>
downloaded(const text::url::Url& url, const cloud::protocol::RunImage& image, const Seams& seams) {
  std::string host = url.hostname();
  if (host.empty())
    co_return std::unexpected(refused("it names no host"));
  // A URL writes an IPv6 host in brackets, but the resolver and the TLS name want it bare:
  // "[2001:db8::1]" becomes "2001:db8::1". The Host header keeps the URL's own form.
  while (!host.empty() && host.front() == '[')
    host.erase(0, 1);
  while (!host.empty() && host.back() == ']')
    host.pop_back();
  auto port = url.effective_port();
  if (!port)
    co_return std::unexpected(refused("it names no port"));

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer resolve_timer(executor, resolve_limit);
  const std::string port_text = std::to_string(*port);
  // Index 1 means the timer won and the lookup was cancelled; index 0 carries the addresses or the
  // resolver's error text.
  auto lookup = co_await (seams.resolve(host, port_text) ||
                          resolve_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (lookup.index() == 1)
    co_return std::unexpected(
        unreadable(fmt::format("{} did not resolve in time: the lookup took longer than {} s", host,
                               resolve_limit.count())));
  auto& resolved = std::get<0>(lookup);
  if (!resolved)
    co_return std::unexpected(
        unreadable(fmt::format("{} did not resolve: {}", host, resolved.error())));
  std::vector<tcp::endpoint> endpoints;
  // One address that fails the vet refuses the whole host. If the second of three fails, the loop
  // stops with one endpoint against three addresses, and the size comparison below refuses.
  for (const auto& address : *resolved) {
    if (!seams.vet(address))
      break;
    endpoints.emplace_back(address, *port);
  }
  if (resolved->empty() || endpoints.size() != resolved->size())
    co_return std::unexpected(refused(fmt::format("{} is no public address", host)));

  auto media = declared(image.media_type);
  if (!media)
    co_return std::unexpected(ImageError(Kind::NotDeclared, image.media_type));
  // This bounds what the cloud declared; the parser then holds the body to that declared size, so
  // no accepted body exceeds bytes_max.
  if (image.byte_size > bytes_max)
    co_return std::unexpected(ImageError(Kind::TooLarge));

  auto context = cloud::tls::client_config();
  if (!context)
    co_return std::unexpected(unreadable(context.error().message()));
  asio::steady_timer request_timer(executor, request_limit);
  // Connects to the endpoints vetted above instead of resolving the name again, which could give
  // other addresses. The arguments passed by reference live in this frame until the await ends.
  auto answered = co_await (requested(*context, endpoints, host, url, *media, image.byte_size) ||
                            request_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (answered.index() == 1)
    co_return std::unexpected(unreadable(
        fmt::format("the store did not answer: it took longer than {} s", request_limit.count())));
  co_return std::move(std::get<0>(answered));
}

Result<std::vector<Image>> kept(const Path& own,
                                std::vector<std::pair<Media, std::string>> images) {
  // Clearing comes first so that a shorter set leaves no stale file: after three images, a turn
  // with one must not still show image-2.
  if (auto clear = cleared(own); !clear)
    return std::unexpected(clear.error());
  std::vector<Image> made;
  std::size_t number = 0;
  for (auto& [media, bytes] : images) {
    ++number;
    // A PNG followed by a JPEG becomes images/image-1.png and images/image-2.jpg. If a write
    // fails, the files before it remain until the next call clears them.
    Path relative = Path("images") / fmt::format("image-{}.{}", number, extension(media));
    if (auto write = written(own, relative, bytes); !write)
      return std::unexpected(write.error());
    // The bytes are moved out only after they were written from the same string.
    made.push_back(Image{own / relative, std::move(bytes), media});
  }
  return made;
}

// The session is held by reference across the awaits, so the caller must keep it alive until the
// result is there; the other arguments are owned by the coroutine.
asio::awaitable<Result<std::vector<Image>>> fetched(std::optional<std::string> origin,
                                                    std::vector<cloud::protocol::RunImage> images,
                                                    const sandbox::session::SessionHome& session,
                                                    Seams seams) {
  if (images.size() > images_max)
    co_return std::unexpected(ImageError(Kind::TooMany));
  // A prompt without images still clears those of an earlier turn, and does so before the origin
  // is looked at, so it needs none.
  if (images.empty())
    co_return kept(session.own, {});
  if (!origin)
    co_return std::unexpected(ImageError(Kind::NoOrigin));
  auto pinned = pinned_origin(*origin);
  if (!pinned)
    co_return std::unexpected(ImageError(Kind::NoOrigin));
  // Holds the downloads until all have passed, at most 4 times 5,242,880 bytes, or 20,971,520.
  std::vector<std::pair<Media, std::string>> read;
  for (const auto& image : images) {
    auto url = admitted(image.url, *pinned);
    if (!url)
      co_return std::unexpected(url.error());
    auto one = co_await downloaded(*url, image, seams);
    if (!one)
      co_return std::unexpected(one.error());
    read.push_back(std::move(*one));
  }
  co_return kept(session.own, std::move(read));
}

} // namespace corvane::run::images
