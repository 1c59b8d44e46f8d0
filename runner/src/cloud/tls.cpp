#include "cloud/tls.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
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

struct StoreFree {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// What a file's metadata says of its content: a file replaced or written again stamps
// differently. Absent files stamp alike.
struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const Stamp& a, const Stamp& b) noexcept {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

Stamp stamp_of(const std::string& path) {
  struct stat facts {};
  if (path.empty() || ::stat(path.c_str(), &facts) != 0)
    return {};
  return {facts.st_dev, facts.st_ino, facts.st_size, facts.st_mtim, facts.st_ctim};
}

// The places a store reads, each with its stamp: the platform's file and folder (as OpenSSL's
// own variables move them) and the bundle CORVANE_CA_BUNDLE names.
struct Sources {
  std::string file;
  Stamp file_stamp;
  std::string folder;
  Stamp folder_stamp;
  std::string bundle;
  Stamp bundle_stamp;

  friend bool operator==(const Sources&, const Sources&) = default;
};

std::string variable_or(const char* name, const char* fallback) {
  const char* value = name ? std::getenv(name) : nullptr;
  return value ? value : (fallback ? fallback : "");
}

Sources sources_now() {
  Sources now;
  now.file = variable_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  now.file_stamp = stamp_of(now.file);
  now.folder = variable_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  now.folder_stamp = stamp_of(now.folder);
  if (const char* bundle = std::getenv(bundle_variable.data()); bundle && *bundle) {
    now.bundle = bundle;
    now.bundle_stamp = stamp_of(now.bundle);
  }
  return now;
}

std::expected<Store, TlsError> store_of(const Sources& sources) {
  std::vector<Certificate> extra;
  if (!sources.bundle.empty()) {
    auto read = bundle_at(sources.bundle);
    if (!read)
      return std::unexpected(std::move(read.error()));
    extra = std::move(*read);
  }
  ERR_clear_error();
  Store store(X509_STORE_new());
  if (!store)
    return std::unexpected(TlsError::general(openssl_text()));
  if (X509_STORE_set_default_paths(store.get()) != 1) {
    const boost::system::error_code error(static_cast<int>(ERR_get_error()),
                                          boost::asio::error::get_ssl_category());
    ERR_clear_error();
    return std::unexpected(TlsError::general(error.message()));
  }
  for (const auto& certificate : extra) {
    // The platform's store may already hold a certificate of the bundle.
    if (!X509_STORE_add_cert(store.get(), certificate.get())) {
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
        return std::unexpected(TlsError::general(openssl_text()));
      ERR_clear_error();
    }
  }
  return store;
}

// The trusted certificates, read once while their files stay as they were: the platform's
// bundle alone is some 150 certificates, and OpenSSL takes a good part of a millisecond over
// each, so a daemon making its clients at start spent seconds of CPU reading it again for each.
// The store is shared by every context made from it, as OpenSSL lets a store be.
std::expected<Store, TlsError> shared_store() {
  static std::mutex lock;
  static std::optional<Sources> read_from;
  static Store held;
  const Sources now = sources_now();
  const std::lock_guard guard(lock);
  if (!held || read_from != now) {
    auto made = store_of(now);
    if (!made)
      return std::unexpected(std::move(made.error()));
    held = std::move(*made);
    read_from = now;
  }
  if (X509_STORE_up_ref(held.get()) != 1)
    return std::unexpected(TlsError::general(openssl_text()));
  return Store(held.get());
}

} // namespace

std::expected<ssl::context, TlsError> client_config() {
  auto store = shared_store();
  if (!store)
    return std::unexpected(std::move(store.error()));
  boost::system::error_code error;
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  if (!SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION))
    return std::unexpected(TlsError::general(openssl_text()));
  context.set_verify_mode(ssl::verify_peer, error);
  if (error)
    return std::unexpected(TlsError::general(error.message()));
  // The context takes its own reference; ours goes with `store`.
  SSL_CTX_set1_cert_store(native, store->get());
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
