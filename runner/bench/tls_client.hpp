/*
 * Opens one verified TLS connection while constructing, then carries request and reply pairs over
 * it, one after the other. A caller checks ok() first, because exchange uses the session without
 * testing it. Replies are cut from a byte buffer that lives between calls and is refilled by
 * blocking reads whenever it lacks a whole head or body.
 */
#pragma once

// A blocking TLS client on OpenSSL's C interface, the baseline the cloud benchmarks measure
// against: one kept-alive connection to a loopback port, one request at a time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace corvane::bench {

class CClient {
public:
  CClient(std::uint16_t port, const std::string& authority) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    BIO* bio = BIO_new_mem_buf(authority.data(), static_cast<int>(authority.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    BIO_free(bio);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Ties the certificate to the address dialled, on top of its chain to the authority. It has to
    // be set before the handshake, which does the checking.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~CClient() {
    if (ssl_)
      SSL_free(ssl_);
    // Freeing the session leaves the descriptor open, because SSL_set_fd does not hand over its
    // ownership.
    if (fd_ >= 0)
      ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }

  // Sends the request and reads one reply whose length its head declares.
  bool exchange(const std::string& request) {
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0)
      return false;
    for (;;) {
      auto end = held_.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = held_.find("Content-Length: ");
        // A match past the blank line lies outside this reply's head, so it declares no length
        // here.
        if (at == std::string::npos || at > end)
          return false;
        std::size_t length = std::stoul(held_.substr(at + 16));
        // With the blank line found at 80 and a declared length of 20, the reply ends at 80 + 4 +
        // 20 = 104 bytes.
        std::size_t total = end + 4 + length;
        while (held_.size() < total)
          if (!more())
            return false;
        // Bytes read beyond this reply stay for the next call.
        held_.erase(0, total);
        return true;
      }
      if (!more())
        return false;
    }
  }

private:
  bool more() {
    char buffer[16'384];
    int got = SSL_read(ssl_, buffer, sizeof buffer);
    if (got <= 0)
      return false;
    held_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  std::string held_;
};

} // namespace corvane::bench
