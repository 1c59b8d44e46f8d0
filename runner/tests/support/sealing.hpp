#pragma once

// Grant records sealed as the typed presence seals them, made without asking anyone: a fresh
// P-256 key per record, its public half kept in the home's presence folder.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "digest/digest.hpp"
#include "trust/store.hpp"

namespace corvane::testing {

// The record of `grant` under `serial`, its key kept beneath `home`; the signature is also
// given back for callers that verify it themselves.
inline trust::store::SealedRecord sealed_record(const std::filesystem::path& home,
                                                const trust::grants::Grant& grant,
                                                std::uint64_t serial,
                                                std::string* signature_out = nullptr,
                                                EVP_PKEY** key_out = nullptr) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::string label = trust::store::key_label();
  std::string payload = *trust::store::sealed_payload(grant, serial, label);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(md, nullptr, &size, bytes, payload.size());
  std::string signature(size, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &size, bytes,
                 payload.size());
  signature.resize(size);
  EVP_MD_CTX_free(md);
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  std::filesystem::create_directories(home / "presence");
  std::ofstream(home / "presence" / label.substr(trust::presence::label_lead.size()),
                std::ios::binary)
      .write(reinterpret_cast<const char*>(der), length);
  OPENSSL_free(der);
  if (key_out)
    *key_out = key;
  else
    EVP_PKEY_free(key);
  std::string seal = digest::hex(std::string_view(signature));
  if (signature_out)
    *signature_out = std::move(signature);
  return {grant, serial, std::move(label), std::move(seal)};
}

} // namespace corvane::testing
