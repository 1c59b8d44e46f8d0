#include "cloud/tls.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace corvane::cloud::tls {

namespace ssl = boost::asio::ssl;

std::string TlsError::message() const {
  switch (kind_) {
  case Kind::Context:
    return fmt::format("the TLS settings cannot be made: {}", detail_);
  case Kind::Bundle:
    return fmt::format("the certificates of CORVANE_CA_BUNDLE {} cannot be read: {}", path_,
                       detail_);
  }
  return detail_;
}

std::expected<ssl::context, TlsError> client_config() {
  boost::system::error_code error;
  ssl::context context(ssl::context::tls_client);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1,
                      error);
  if (!error)
    context.set_verify_mode(ssl::verify_peer, error);
  if (!error)
    context.set_default_verify_paths(error);
  if (error)
    return std::unexpected(TlsError::context(error.message()));
  if (const char* bundle = std::getenv("CORVANE_CA_BUNDLE"); bundle && *bundle) {
    context.load_verify_file(bundle, error);
    if (error)
      return std::unexpected(TlsError::bundle(bundle, error.message()));
  }
  return context;
}

} // namespace corvane::cloud::tls
