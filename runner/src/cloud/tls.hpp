#pragma once

// The runner's TLS client settings: the platform's roots plus the certificates of the file
// CORVANE_CA_BUNDLE names, peers verified.

#include <expected>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace corvane::cloud::tls {

class TlsError {
public:
  enum class Kind {
    Context, // the TLS layer's text
    Bundle,  // the bundle's path, the TLS layer's text
  };

  static TlsError context(std::string detail) { return {Kind::Context, {}, std::move(detail)}; }
  static TlsError bundle(std::string path, std::string detail) {
    return {Kind::Bundle, std::move(path), std::move(detail)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // "the TLS settings cannot be made: {}", "the certificates of CORVANE_CA_BUNDLE {} cannot be
  // read: {}"
  [[nodiscard]] std::string message() const;

private:
  TlsError(Kind kind, std::string path, std::string detail)
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}
  Kind kind_;
  std::string path_;
  std::string detail_;
};

// A client context that verifies its peers against those roots.
[[nodiscard]] std::expected<boost::asio::ssl::context, TlsError> client_config();

} // namespace corvane::cloud::tls
