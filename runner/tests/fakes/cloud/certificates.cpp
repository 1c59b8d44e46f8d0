/*
 * Makes a throwaway certificate authority and a server certificate signed by it, all in memory,
 * and returns both with the server's key as PEM text. `made_for` drives the work: a certificate is
 * filled in, given its extensions and signed last, because the signature covers everything before
 * it. OpenSSL objects are held by owning pointers, so they are freed when `must` throws. The
 * authority's key is dropped on return, so no further certificate can be signed by the same
 * authority.
 */
#include "certificates.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvane::fakes {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void must(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("cannot make the test certificates: ") + what);
}

Key fresh_key() {
  Key key(EVP_EC_gen("P-256"));
  must(key != nullptr, "no key");
  return key;
}

// Adds one extension given in OpenSSL's configuration syntax. The context names issuer and subject
// because values such as `hash` and `keyid` are worked out from those certificates, so the
// subject's public key must be set beforehand.
void extend(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  must(extension != nullptr, "an extension");
  // The certificate takes a copy, so the extension is still ours to free. The -1 appends it at the
  // end.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// Returns the certificate unsigned, so the caller can still add extensions. Without an issuer it
// names itself as its issuer, as a root does.
Cert certificate(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* signer) {
  Cert cert(X509_new());
  must(cert != nullptr, "no certificate");
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  must(RAND_bytes(serial, sizeof serial) == 1, "no serial");
  // With the top bit clear, the serial needs no leading zero byte to stay positive and fits in 16
  // bytes: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs a little
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86'400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  (void)signer;
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  must(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key is written unencrypted and can be loaded without
  // a prompt.
  must(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
       "PEM key");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

Certificates made_for(const std::vector<std::string>& names,
                      const std::vector<std::string>& addresses) {
  Key authority_key = fresh_key();
  Cert authority = certificate(authority_key.get(), "Corvane test authority", nullptr, nullptr);
  extend(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
  extend(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // This has to be in place before the server's `keyid` extension is made, which copies the
  // identifier from the authority.
  extend(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
  must(X509_sign(authority.get(), authority_key.get(), EVP_sha256()) > 0, "signing the authority");

  Key key = fresh_key();
  // The common name is the first name, else the first address, else `server`.
  std::string common = names.empty() ? (addresses.empty() ? "server" : addresses[0]) : names[0];
  Cert server = certificate(key.get(), common, authority.get(), authority_key.get());
  // Names `a` and `b` with one address X give `DNS:a,DNS:b,IP:X`. Both loops look at the whole
  // string, so the first entry gets no comma even when there are no names.
  std::string alternatives;
  for (const auto& name : names)
    alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& address : addresses)
    alternatives += (alternatives.empty() ? "IP:" : ",IP:") + address;
  extend(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  extend(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
  extend(server.get(), authority.get(), NID_authority_key_identifier, "keyid");
  if (!alternatives.empty())
    extend(server.get(), authority.get(), NID_subject_alt_name, alternatives);
  // Signed with the authority's key, not the server's own, so a client that trusts the authority
  // accepts it.
  must(X509_sign(server.get(), authority_key.get(), EVP_sha256()) > 0, "signing the server");
  return {pem_of(authority.get()), pem_of(server.get()), pem_of(key.get())};
}

} // namespace corvane::fakes
