#include "cloud/tls.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace corvane::cloud::tls {

namespace ssl = boost::asio::ssl;

namespace {

constexpr std::string_view bundle_variable = "CORVANE_CA_BUNDLE";

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// The oldest queued OpenSSL error as text, the queue cleared.
std::string openssl_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return "the TLS layer gave no reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

TlsError bundle_error(std::string_view path, std::string detail) {
  return TlsError::general(
      fmt::format("the CA bundle {} names at {} {}", bundle_variable, path, detail));
}

// The bundle's certificates, or its detail.
std::expected<std::vector<Certificate>, TlsError> bundle_at(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file)
    return std::unexpected(bundle_error(
        path, fmt::format("cannot be read: {}", std::generic_category().message(errno))));
  std::string bytes(bundle_limit + 1, '\0');
  std::size_t held = 0;
  while (held < bytes.size()) {
    std::size_t got = std::fread(bytes.data() + held, 1, bytes.size() - held, file.get());
    if (got == 0)
      break;
    held += got;
  }
  if (std::ferror(file.get()))
    return std::unexpected(bundle_error(
        path, fmt::format("cannot be read: {}", std::generic_category().message(errno))));
  if (held > bundle_limit)
    return std::unexpected(
        bundle_error(path, fmt::format("is larger than {} bytes", bundle_limit)));
  bytes.resize(held);

  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio)
    return std::unexpected(TlsError::general(openssl_text()));
  std::vector<Certificate> certificates;
  for (;;) {
    Certificate next(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (next) {
      certificates.push_back(std::move(next));
      continue;
    }
    // The end of the text reads as "no start line"; anything else is a malformed entry.
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      break;
    }
    return std::unexpected(
        bundle_error(path, fmt::format("is not PEM certificates: {}", openssl_text())));
  }
  if (certificates.empty())
    return std::unexpected(bundle_error(path, "holds no certificate"));
  return certificates;
}

} // namespace

std::expected<ssl::context, TlsError> client_config() {
  std::vector<Certificate> extra;
  if (const char* bundle = std::getenv(bundle_variable.data()); bundle && *bundle) {
    auto read = bundle_at(bundle);
    if (!read)
      return std::unexpected(std::move(read.error()));
    extra = std::move(*read);
  }
  boost::system::error_code error;
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  if (!SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION))
    return std::unexpected(TlsError::general(openssl_text()));
  context.set_verify_mode(ssl::verify_peer, error);
  if (!error)
    context.set_default_verify_paths(error);
  if (error)
    return std::unexpected(TlsError::general(error.message()));
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  for (const auto& certificate : extra) {
    // The platform's store may already hold a certificate of the bundle.
    if (!X509_STORE_add_cert(store, certificate.get())) {
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
        return std::unexpected(TlsError::general(openssl_text()));
      ERR_clear_error();
    }
  }
  return context;
}

std::string causes(const Causes& chain) {
  std::string line;
  for (const auto& cause : chain) {
    if (!line.empty())
      line += ": ";
    line += cause.text;
  }
  return line;
}

bool rejected_certificate(const Causes& chain) noexcept {
  for (const auto& cause : chain)
    if (cause.certificate)
      return true;
  return false;
}

Causes handshake_failure(SSL* ssl, const boost::system::error_code& error) {
  Causes chain{{error.message(), false}};
  long verdict = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verdict != X509_V_OK)
    chain.push_back({X509_verify_cert_error_string(verdict), true});
  return chain;
}

namespace detail {

bool names_by_name(std::string_view host) noexcept {
  boost::system::error_code not_address;
  (void)boost::asio::ip::make_address(host, not_address);
  return static_cast<bool>(not_address);
}

} // namespace detail

} // namespace corvane::cloud::tls
