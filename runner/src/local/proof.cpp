/*
 * Makes and checks the keyed proof on local answer lines. fresh writes the key that read later
 * loads; asked puts a nonce into a request, sealed appends the build mark and the proof to the
 * answer, and opened takes both off again. Members are spliced in and cut off as text of fixed
 * length, without parsing JSON, so sealed and opened must agree byte for byte on the openings,
 * their order and the digested text.
 */
#include "local/proof.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

// The low-level digest, as digest/digest.cpp uses it: EVP reads the OpenSSL configuration and
// loads its providers on first use, about a millisecond for the relay, which checks a proof at
// every call. HMAC is the standard construction over it (RFC 2104).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "owner/owner.hpp"
#include "text/text.hpp"

namespace corvane::local::proof {

namespace {

constexpr std::size_t block = 64;
constexpr std::size_t nonce_bytes = 16;
constexpr std::string_view nonce_opening = R"(,"nonce":")";
constexpr std::string_view build_opening = R"(,"build":")";
constexpr std::string_view proof_opening = R"(,"proof":")";
constexpr std::size_t hex_size = 64;
// `,"proof":"<64 hex>"}` and `,"build":"<64 hex>"`.
constexpr std::size_t proof_tail = proof_opening.size() + hex_size + 2;
// 10 + 64 + 1 = 75 bytes, ending with the member's closing quote. proof_tail is 10 + 64 + 2 = 76,
// because it also counts the object's closing brace.
constexpr std::size_t build_tail = build_opening.size() + hex_size + 1;

bool filled(void* into, std::size_t size) {
  auto* at = static_cast<unsigned char*>(into);
  auto got =
      owner::moved(size, [&](std::size_t done) { return ::getrandom(at + done, size - done, 0); });
  return got && *got == size;
}

// Asks for exactly two digits a byte; "3f" gives 3 << 4 | 15 = 63. After a false, out may be
// partly filled and must not be used.
template <std::size_t N> bool unhexed(std::string_view text, std::array<unsigned char, N>& out) {
  if (text.size() != 2 * N)
    return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int high = text::hex_value(text[2 * i]);
    const int low = text::hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0)
      return false;
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

// The view returned lies in into, which must have room for two characters a byte and outlive the
// view.
std::string_view hex_of(std::span<const unsigned char> bytes, char* into) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    into[2 * i] = digits[bytes[i] >> 4];
    into[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return {into, 2 * bytes.size()};
}

// The line's object without its closing brace and line feed; none when it is no object with
// members.
std::optional<std::string_view> opened_object(std::string_view line) {
  while (!line.empty() &&
         (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  // The members appended later begin with a comma, which would be wrong right after an opening
  // brace, so the two characters {} are turned down.
  if (line.size() < 3 || line.front() != '{' || line.back() != '}')
    return std::nullopt;
  line.remove_suffix(1);
  return line;
}

// The request line without its line feed, as both sides hold it.
std::string_view unfed(std::string_view line) {
  if (line.ends_with('\n'))
    line.remove_suffix(1);
  return line;
}

} // namespace

home::Path key_path(const home::Home& home) {
  return home.path() / key_name;
}

Digest keyed(const Key& key, std::string_view first, std::string_view second,
             std::string_view third) {
  // A key of 32 bytes fits the 64-byte block of SHA-256, so it is padded with zeros and needs no
  // hashing first.
  std::array<unsigned char, block> pad{};
  std::memcpy(pad.data(), key.data(), key.size());
  for (auto& byte : pad)
    byte ^= 0x36;
  SHA256_CTX inner;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad.data(), pad.size());
  for (std::string_view piece : {first, second, third})
    SHA256_Update(&inner, piece.data(), piece.size());
  Digest inside;
  SHA256_Final(inside.data(), &inner);
  // One pass takes 0x36 off and puts 0x5c on: a key byte 0x01 stands as 0x37 and becomes 0x5d,
  // which is 0x01 ^ 0x5c.
  for (auto& byte : pad)
    byte ^= 0x36 ^ 0x5c;
  SHA256_CTX outer;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad.data(), pad.size());
  SHA256_Update(&outer, inside.data(), inside.size());
  Digest out;
  SHA256_Final(out.data(), &outer);
  OPENSSL_cleanse(pad.data(), pad.size());
  return out;
}

std::expected<Key, LocalError> fresh(const home::Home& home) {
  if (auto ready = home.ensure(); !ready)
    return std::unexpected(LocalError::home_failed(std::move(ready.error())));
  Key key;
  if (!filled(key.data(), key.size()))
    return std::unexpected(
        LocalError::home_failed(home::HomeError::write(key_path(home), owner::IoError::last())));
  auto written = home::write_private(
      key_path(home), std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!written)
    return std::unexpected(LocalError::home_failed(std::move(written.error())));
  return key;
}

std::optional<Key> read(const home::Home& home) {
  // O_NOFOLLOW turns down a symbolic link at the key's name, and O_NONBLOCK keeps the open from
  // waiting on a FIFO there. The checks below use the open descriptor, so they speak of the same
  // file that is then read.
  owner::Fd fd(::open(key_path(home).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::size_t>(st.st_size) != sizeof(Key))
    return std::nullopt;
  Key key;
  // One byte more than a key, to tell a key from a longer file.
  unsigned char bytes[sizeof(Key) + 1];
  auto got = owner::read_into(fd.get(), bytes, sizeof bytes);
  if (!got || *got != sizeof(Key))
    return std::nullopt;
  std::memcpy(key.data(), bytes, key.size());
  return key;
}

std::optional<std::string> nonce() {
  std::array<unsigned char, nonce_bytes> bytes;
  if (!filled(bytes.data(), bytes.size()))
    return std::nullopt;
  char text[2 * nonce_bytes];
  return std::string(hex_of(bytes, text));
}

std::optional<std::string> asked(std::string_view request_line, std::string_view nonce) {
  auto object = opened_object(request_line);
  if (!object)
    return std::nullopt;
  std::string out;
  out.reserve(object->size() + nonce_opening.size() + nonce.size() + 3);
  // The nonce goes in unescaped, so it must be plain text such as the hex digits from nonce():
  // {"a":1} with nonce 0f becomes {"a":1,"nonce":"0f"} and a line feed.
  out.append(*object).append(nonce_opening).append(nonce).append("\"}\n");
  return out;
}

std::string sealed(std::string_view answer_line, const Key& key, std::string_view request_line) {
  auto object = opened_object(answer_line);
  if (!object)
    return std::string(answer_line);
  char text[hex_size];
  std::string out;
  out.reserve(object->size() + build_tail + proof_tail + 1);
  out.append(*object).append(build_opening).append(hex_of(build::mark(), text)).append("\"");
  // At this point out holds the object with its build member but no closing brace. opened digests
  // the same stretch, so the build mark is covered by the proof too.
  const Digest proof = keyed(key, unfed(request_line), "\n", out);
  out.append(proof_opening).append(hex_of(proof, text)).append("\"}\n");
  return out;
}

Opened opened(std::string_view answer_line, std::string_view request_line, const Key* key) {
  Opened out;
  auto object = opened_object(answer_line);
  // 75 bytes of proof without the brace, 75 of build and at least 1 before them make 151. A
  // shorter line cannot hold both members, and the offsets below would run below zero.
  if (!object || object->size() < proof_tail - 1 + build_tail + 1) {
    out.line = answer_line;
    return out;
  }
  // Everything up to the proof member, closing brace and quote dropped.
  const std::string_view before = object->substr(0, object->size() - (proof_tail - 1));
  const std::string_view proof_text =
      object->substr(before.size() + proof_opening.size(), hex_size);
  const std::string_view build_text =
      before.substr(before.size() - build_tail + build_opening.size(), hex_size);
  Digest proof;
  build::Mark mark;
  // The fixed characters around both texts are compared and the texts must be hex; otherwise the
  // line is handed on unchanged, with no build and proven false.
  if (!object->ends_with('"') ||
      object->substr(before.size(), proof_opening.size()) != proof_opening ||
      !before.ends_with('"') ||
      before.substr(before.size() - build_tail, build_opening.size()) != build_opening ||
      !unhexed(proof_text, proof) || !unhexed(build_text, mark)) {
    out.line = answer_line;
    return out;
  }
  // Set with or without a key, so a build alone says nothing about proven.
  out.build = mark;
  if (key) {
    const Digest expected = keyed(*key, unfed(request_line), "\n", before);
    // CRYPTO_memcmp takes the same time wherever the digests differ.
    out.proven = CRYPTO_memcmp(expected.data(), proof.data(), proof.size()) == 0;
  }
  out.line.reserve(before.size() - build_tail + 2);
  out.line.append(before.substr(0, before.size() - build_tail)).append("}\n");
  return out;
}

} // namespace corvane::local::proof
