// Loads 1000 sealed records through the grant store over typed presence keys, beside a bare
// loop of OpenSSL verifications of the same payloads with the keys already in memory, turn
// about. Every load reads and parses the file and reads one key file per record, so it may cost
// at most 2.5 times the bare verifications. The run fails when it costs more.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "../tests/support/sealing.hpp"
#include "digest/digest.hpp"
#include "home/home.hpp"
#include "median.hpp"
#include "trust/presence/typed.hpp"
#include "trust/store/sealed.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int records = 1000;
constexpr int rounds = 15;
constexpr double ratio_limit = 2.5;

// Holds what a bare verification needs, so the timed loop reads no files. The key is a raw pointer
// that the struct does not free; main releases it after the last round.
struct Signed {
  EVP_PKEY* key;
  std::string payload;
  std::string signature;
};

// Both calls are compared with 1 because OpenSSL can report an error as a negative number, which
// would count as true. A failed init skips the verify, and the context is still freed.
bool verified(const Signed& one) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool good = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, one.key) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(one.signature.data()),
                               one.signature.size(),
                               reinterpret_cast<const unsigned char*>(one.payload.data()),
                               one.payload.size()) == 1;
  EVP_MD_CTX_free(md);
  return good;
}

} // namespace

int main() {
  char pattern[] = "/tmp/corvane-grants-bench-XXXXXX";
  if (!::mkdtemp(pattern))
    return 2;
  fs::path root(pattern);
  auto home = *home::Home::resolve(root / "home");

  std::vector<Signed> sealed;
  trust::store::SealedFile file;
  file.epoch = records;
  for (int i = 1; i <= records; ++i) {
    // Hashing a different number each time keeps the 1000 grants distinct, as the check after each
    // load expects 1000 admitted.
    trust::grants::Grant grant(trust::grants::Grant::Admit{digest::hex(std::to_string(i))});
    std::string signature;
    EVP_PKEY* key = nullptr;
    auto record =
        testing::sealed_record(home.path(), grant, static_cast<std::uint64_t>(i), &signature, &key);
    // Must come before the push below, which moves the record away.
    std::string payload = *trust::store::sealed_payload(grant, record.serial, record.key);
    file.records.push_back(std::move(record));
    sealed.push_back({key, std::move(payload), std::move(signature)});
  }
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the first load.
  std::ofstream(root / "home/grants.json") << *file.text();

  using trust::presence::typed::Typed;
  // Built once outside the rounds, so its construction is not timed.
  trust::store::sealed::Sealed<Typed> store(home, Typed(home.path()));
  std::vector<double> loads, bare, ratios;
  bool whole = true;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto loaded = store.load();
    double load_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // Once false, this stays false: one failed or short load fails the run whatever the ratio.
    whole = whole && loaded && loaded->admitted.size() == records;
    start = Clock::now();
    int good = 0;
    for (const auto& one : sealed)
      good += verified(one) ? 1 : 0;
    double bare_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    whole = whole && good == records;
    loads.push_back(load_us);
    bare.push_back(bare_us);
    // Paired within the round, so a slowdown lasting the whole round weighs on both sides.
    ratios.push_back(load_us / bare_us);
  }
  for (auto& one : sealed)
    EVP_PKEY_free(one.key);
  fs::remove_all(root);

  // The median of the ratios can differ from the quotient of the printed medians: loads 20, 30, 40
  // over bare 10, 10, 20 give ratios 2, 3, 2 and a median of 2, while the medians give 30 / 10 =
  // 3.
  double ratio = bench::median(ratios);
  bool pass = whole && ratio <= ratio_limit;
  fmt::print("{} records: load {:.0f} us, bare verifications {:.0f} us; ratio {:.2f} (spread "
             "{:.2f} to {:.2f}, limit {}), {}\nratio check: {}\n",
             records, bench::median(loads), bench::median(bare), ratio,
             *std::min_element(ratios.begin(), ratios.end()),
             *std::max_element(ratios.begin(), ratios.end()), ratio_limit, bench::load_average(),
             pass ? "PASS" : (whole ? "FAIL" : "FAIL (a record did not hold)"));
  return pass ? 0 : 1;
}
