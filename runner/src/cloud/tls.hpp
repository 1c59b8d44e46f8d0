#pragma once

// The runner's TLS client settings: TLS 1.2 and 1.3, the platform's roots plus the certificates
// of the file CORVANE_CA_BUNDLE names, peers verified by name. Every TLS connection the runner
// opens is set up by `prepared` and reads its handshake failure with `handshake_failure`.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace corvane::cloud::tls {

// The bundle is read up to this many bytes; one more is refused.
constexpr std::size_t bundle_limit = 4'194'304;

class TlsError {
public:
  enum class Kind {
    General, // the message as given: the bundle's detail or the TLS layer's text
  };

  [[nodiscard]] static TlsError general(std::string message) {
    return TlsError(std::move(message));
  }

  [[nodiscard]] Kind kind() const noexcept { return Kind::General; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

private:
  explicit TlsError(std::string message) : message_(std::move(message)) {}
  std::string message_;
};

// Reads CORVANE_CA_BUNDLE on every call, and the bundle and the platform's certificates again
// whenever their files changed since they were last read: blocking work.
[[nodiscard]] std::expected<boost::asio::ssl::context, TlsError> client_config();

// One link of an error's chain of causes; `certificate` marks the verifier's rejection of the
// peer's certificate.
struct Cause {
  std::string text;
  bool certificate = false;

  friend bool operator==(const Cause&, const Cause&) = default;
};
// An error and its causes, outermost first.
using Causes = std::vector<Cause>;

// The chain as one line: each message in turn, joined by ": ".
[[nodiscard]] std::string causes(const Causes& chain);
// Whether any link of the chain is a certificate rejection.
[[nodiscard]] bool rejected_certificate(const Causes& chain) noexcept;

// The failure of a handshake on `ssl`: the TLS layer's text, and when the verifier refused the
// peer, its reason as a certificate rejection.
[[nodiscard]] Causes handshake_failure(SSL* ssl, const boost::system::error_code& error);

namespace detail {

// Asio's name check, with the verifier's reason recorded when the name does not match: Asio
// itself only answers no, which the handshake reports as an unspecified failure.
class NameCheck {
public:
  explicit NameCheck(std::string host) : host_(host), check_(std::move(host)) {}
  bool operator()(bool preverified, boost::asio::ssl::verify_context& context) const {
    if (!preverified)
      return false;
    X509_STORE_CTX* native = context.native_handle();
    if (X509_STORE_CTX_get_error_depth(native) > 0)
      return true;
    if (check_(preverified, context))
      return true;
    boost::system::error_code not_address;
    (void)boost::asio::ip::make_address(host_, not_address);
    X509_STORE_CTX_set_error(native, not_address ? X509_V_ERR_HOSTNAME_MISMATCH
                                                 : X509_V_ERR_IP_ADDRESS_MISMATCH);
    return false;
  }

private:
  std::string host_;
  boost::asio::ssl::host_name_verification check_;
};

[[nodiscard]] bool names_by_name(std::string_view host) noexcept;

} // namespace detail

// Sets a client stream up for `host` (a name or an address literal, without brackets): SNI for
// names only, and the certificate checked against the host. False when the TLS layer refuses
// the name.
template <class Stream> [[nodiscard]] bool prepared(Stream& stream, const std::string& host) {
  if (detail::names_by_name(host) &&
      !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    return false;
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback(detail::NameCheck(host));
  return true;
}

} // namespace corvane::cloud::tls
