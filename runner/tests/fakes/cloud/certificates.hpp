#pragma once

// Certificates a test makes for itself: a fresh authority and a server certificate it signs.

#include <string>
#include <vector>

namespace corvane::fakes {

struct Certificates {
  std::string authority;   // the authority's certificate, PEM: what CORVANE_CA_BUNDLE names
  std::string certificate; // the server's certificate, PEM
  std::string key;         // the server's private key, PEM
};

// A new authority, and a server certificate it signs for the given names and addresses.
[[nodiscard]] Certificates made_for(const std::vector<std::string>& names,
                                    const std::vector<std::string>& addresses);

// Certificates for 127.0.0.1 and localhost.
[[nodiscard]] inline Certificates for_loopback() {
  return made_for({"localhost"}, {"127.0.0.1"});
}

} // namespace corvane::fakes
