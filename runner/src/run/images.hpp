#pragma once

// A prompt's images: read over HTTPS from the one image origin the cloud named, only from
// public addresses, held to their declared type and size, and kept as files in the session's
// own folder for the engine.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "cloud/protocol.hpp"
#include "text/url.hpp"

namespace corvane::sandbox::session {
struct SessionHome;
}

namespace corvane::run::images {

namespace asio = boost::asio;
using Path = std::filesystem::path;

constexpr std::size_t images_max = 4;
constexpr std::uint64_t bytes_max = 5'242'880;

enum class Media : std::uint8_t { Png, Jpeg, Webp, Gif };

[[nodiscard]] std::string_view mime_name(Media media) noexcept;
[[nodiscard]] std::string_view extension(Media media) noexcept;
// The media of a MIME name, matched exactly.
[[nodiscard]] std::optional<Media> declared(std::string_view mime) noexcept;
// The media the bytes begin as, if any of the four.
[[nodiscard]] std::optional<Media> recognised(std::string_view bytes) noexcept;

struct Image {
  Path path;
  std::string bytes;
  Media media;
  friend bool operator==(const Image&, const Image&) = default;
};

class ImageError {
public:
  enum class Kind { TooMany, Refused, NoOrigin, Unreadable, TooLarge, NotDeclared, NotKept };
  explicit ImageError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  [[nodiscard]] std::string message() const;

private:
  Kind kind_;
  std::string detail_; // the reason, media text or file error of the variants that carry one
};

template <class T> using Result = std::expected<T, ImageError>;

using Address = asio::ip::address;
// A host's addresses, or the resolver's error text.
using Resolve = std::function<asio::awaitable<std::expected<std::vector<Address>, std::string>>(
    std::string host, std::string port)>;
using Vet = std::function<bool(const Address&)>;

// What the fetch reaches the network through; the caller chooses both.
struct Seams {
  Resolve resolve;
  Vet vet;
  // The system's resolver and `cloud::address::is_public`.
  [[nodiscard]] static Seams system();
};

// The origin of a canonical https origin text ("https://host[:port]", nothing more); else none.
[[nodiscard]] std::optional<text::url::Url> pinned_origin(std::string_view origin);
// The image's URL when it may be read from the pinned origin, else the refusal.
[[nodiscard]] Result<text::url::Url> admitted(std::string_view url, const text::url::Url& origin);

// The media and bytes of one admitted image.
[[nodiscard]] asio::awaitable<Result<std::pair<Media, std::string>>>
downloaded(const text::url::Url& url, const cloud::protocol::RunImage& image, const Seams& seams);

// Replaces the kept images beneath the own folder with these, numbered from 1.
[[nodiscard]] Result<std::vector<Image>> kept(const Path& own,
                                              std::vector<std::pair<Media, std::string>> images);

// Fetches the order's images one after another and keeps them in the session's own folder.
[[nodiscard]] asio::awaitable<Result<std::vector<Image>>>
fetched(std::optional<std::string> origin, std::vector<cloud::protocol::RunImage> images,
        const sandbox::session::SessionHome& session, Seams seams);

} // namespace corvane::run::images
