/*
 * Signs a payload once the owner has typed a random code back at the terminal, checks such
 * signatures later, and deletes the keys they rest on. Sealing runs in a fixed order: label check,
 * dialogue, key generation, signing, key storage. A failure at one of these steps returns an error
 * in place of the signature. Only the public half reaches the disk, in a file named by the label's
 * 32 hex digits, and verifying and forgetting find it by the same digits. The private half lives
 * only within the sealing call, so a key signs one payload.
 */
#include "trust/presence/typed.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "home/home.hpp"
#include "owner/unix.hpp"
#include "text/text.hpp"
#include "text/try.hpp"
#include "trust/shown.hpp"

namespace corvane::trust::presence {

// The result is a view into `label` and is valid only as long as the label's bytes are. Since only
// hex digits pass, the result can serve as a file name: it holds no slash and no dot.
std::optional<std::string_view> label_digits(std::string_view label) {
  if (!label.starts_with(label_lead))
    return std::nullopt;
  std::string_view digits = label.substr(label_lead.size());
  if (digits.size() != 32)
    return std::nullopt;
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return std::nullopt;
  return digits;
}

} // namespace corvane::trust::presence

namespace corvane::trust::presence::typed {

namespace {

// Every kept key starts with these bytes: the SubjectPublicKeyInfo header of an uncompressed
// P-256 point, so the 65 bytes after it are the point itself.
constexpr std::array<unsigned char, 26> key_prefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Six letters out of 26 give 26^6 = 308,915,776 possible codes.
constexpr std::size_t code_length = 6;
// Both the size of one read and the most bytes that may gather without a newline.
constexpr std::size_t line_max = 256;

// Lets a unique_ptr own the OpenSSL key, so an early return frees it too.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Md = std::unique_ptr<EVP_MD_CTX, MdFree>;

TrustError failed(std::string why) {
  return TrustError(TrustError::Kind::PresenceFailed, std::move(why));
}

TrustError declined() {
  return TrustError(TrustError::Kind::Declined);
}

std::string system_text(int code) {
  return owner::IoError::os(code).message();
}

// A rejected byte leaves the code as it was, and the loop draws again until six letters stand.
// Byte 27 gives 27 % 26 = 1, the letter b; byte 240 is thrown away.
std::expected<std::string, TrustError> random_code() {
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
  std::string code;
  while (code.size() < code_length) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1)
      return std::unexpected(failed("no random bytes for the code"));
    // 26 * 9 = 234: bytes above it would favour the first letters.
    if (byte < 234)
      code += letters[byte % letters.size()];
  }
  return code;
}

// The daemon started in the background of this very terminal would be stopped by SIGTTIN at
// its first read: it gives the terminal up as its controlling one instead. Ignoring SIGTTIN is
// no way out, since every child would inherit it.
void not_controlling(int terminal) {
  // A session leader is left alone: TIOCNOTTY from a leader sends SIGHUP to the foreground process
  // group and takes the terminal from the whole session. From another process it detaches that
  // process only.
  pid_t session = ::getsid(0);
  if (session < 0 || session == ::getpid())
    return;
  // On failure tcgetsid gives -1, which cannot equal `session`, since negative values returned
  // above.
  if (::tcgetsid(terminal) == session)
    (void)::ioctl(terminal, TIOCNOTTY);
}

// One line from the terminal, or why none came.
std::expected<std::string, TrustError> line_from(const Terminal& terminal,
                                                 std::chrono::milliseconds wait) {
  // The deadline is set once, so interrupted polls and partial lines use up the same wait instead
  // of starting it anew.
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string line;
  for (;;) {
    // Rounded down to whole milliseconds: with 0.4 ms left the count is 0 and the wait is over.
    // The test below also keeps a negative value from poll, which would take it as no time limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(declined());
    std::array<pollfd, 2> watched{};
    watched[0] = {terminal.terminal, POLLIN, 0};
    watched[1] = {terminal.connection, POLLRDHUP, 0};
    // A negative connection means there is none to watch, and poll then sees the terminal alone.
    nfds_t count = terminal.connection >= 0 ? 2 : 1;
    int ready = ::poll(watched.data(), count, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return std::unexpected(failed(system_text(errno)));
    if (ready == 0)
      return std::unexpected(declined());
    // Tested before the terminal, so a line that arrives together with the connection's hang-up is
    // not taken as an answer.
    if (count == 2 && (watched[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
      return std::unexpected(declined());
    // Input still waiting is read even if the terminal has hung up as well; the hang-up counts
    // only once POLLIN is clear.
    if ((watched[0].revents & POLLIN) == 0) {
      if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
        return std::unexpected(declined());
      continue;
    }
    char buffer[line_max];
    ssize_t got = ::read(terminal.terminal, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    // A terminal whose other side went away reads as an I/O error: a hang-up.
    if (got < 0 && errno == EIO)
      return std::unexpected(declined());
    if (got < 0)
      return std::unexpected(failed(system_text(errno)));
    // End of input, such as Ctrl-D on an empty line.
    if (got == 0)
      return std::unexpected(declined());
    // Bytes gather across reads, so a line may come in pieces: "abc" and then "def\n" give
    // "abcdef".
    line.append(buffer, static_cast<std::size_t>(got));
    if (auto end = line.find('\n'); end != std::string::npos) {
      // Drops the newline and whatever was read after it.
      line.resize(end);
      return line;
    }
    // Reached only when no newline has come: 256 bytes may still wait for one, 257 end the
    // dialogue.
    if (line.size() > line_max)
      return std::unexpected(TrustError(TrustError::Kind::NotConfirmed));
  }
}

// Blanks inside the text stay, so "abc def" does not match the code "abcdef". The carriage return
// is trimmed so that a line ending in CR LF still matches.
std::string_view blank_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Signs in two calls: the first, without a buffer, gives the greatest size a signature may have,
// and the second writes it. ECDSA signatures vary in length, so the string is then cut to the size
// written; otherwise zero bytes would trail the signature.
std::expected<std::string, TrustError> signed_by(EVP_PKEY* key, std::string_view payload) {
  Md md(EVP_MD_CTX_new());
  std::size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, bytes, payload.size()) != 1)
    return std::unexpected(failed("the signing key cannot sign"));
  std::string signature(size, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes,
                     payload.size()) != 1)
    return std::unexpected(failed("the signing key cannot sign"));
  signature.resize(size);
  return signature;
}

// The public key of a point, or none.
Pkey from_point(const unsigned char* point, std::size_t size) {
  // The array holds pointers, not copies, so `point` must stay valid until EVP_PKEY_fromdata
  // returns. The size 0 makes OpenSSL measure the group name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char*>(point),
                                        size),
      OSSL_PARAM_construct_end(),
  };
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  return Pkey(key);
}

} // namespace

// The terminal is given up as the controlling one before the first read. Old input is flushed
// before the question is written, not after, so a quick answer to the question is not lost.
std::expected<void, TrustError> confirmed(const Terminal& terminal, std::string_view reason,
                                          std::chrono::milliseconds wait) {
  not_controlling(terminal.terminal);
  CORVANE_TRY(code, random_code());
  // What was typed before the question was asked answers nothing.
  if (::tcflush(terminal.terminal, TCIFLUSH) != 0)
    return std::unexpected(failed(system_text(errno)));
  std::string question =
      fmt::format("Corvane asks you to approve: {}\nType {} and Enter, or Enter alone to decline: ",
                  shown(reason), code);
  if (auto asked = owner::write_all(terminal.terminal, question); !asked)
    return std::unexpected(failed(system_text(asked.error().code())));
  CORVANE_TRY(line, line_from(terminal, wait));
  std::string_view typed = blank_trimmed(line);
  // A line of blanks alone is empty after trimming and so declines, while a wrong code gives
  // NotConfirmed. The comparison is exact, so capitals do not match.
  if (typed.empty())
    return std::unexpected(declined());
  if (typed != code)
    return std::unexpected(TrustError(TrustError::Kind::NotConfirmed));
  return {};
}

std::expected<std::string, TrustError> Typed::seal(std::string_view label, std::string_view reason,
                                                   std::string_view payload,
                                                   const std::optional<Terminal>& terminal) const {
  // The label is checked before the dialogue because its digits name the key's file; a malformed
  // one fails without troubling the owner.
  auto digits = label_digits(label);
  if (!digits)
    return std::unexpected(failed(fmt::format("{} is not the label of a key", shown(label))));
  if (!terminal)
    return std::unexpected(TrustError(TrustError::Kind::TypeToConfirm));
  // No key exists until the owner has confirmed, so a declined request leaves nothing to clean up.
  if (auto owner = confirmed(*terminal, reason, wait_); !owner)
    return std::unexpected(std::move(owner.error()));
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key)
    return std::unexpected(failed("no P-256 key can be made"));
  CORVANE_TRY(signature, signed_by(key.get(), payload));
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer, which both paths below must free. Its
  // failure values are not positive, so one comparison catches an error as well as an encoding of
  // another length.
  int size = i2d_PUBKEY(key.get(), &der);
  if (size != static_cast<int>(public_key_size)) {
    OPENSSL_free(der);
    return std::unexpected(failed("the new key's public half has an unexpected form"));
  }
  std::string kept(reinterpret_cast<const char*>(der), public_key_size);
  OPENSSL_free(der);
  if (auto made = owner::unix::folder(folder()); !made)
    return std::unexpected(
        failed(fmt::format("cannot prepare {}: {}", shown_path(folder()), made.error().message())));
  // The signature is returned only after its public key is stored; handed out without the key, it
  // could never verify.
  if (auto written = home::write_private(folder() / std::string(*digits), kept); !written)
    return std::unexpected(failed(written.error().message()));
  return signature;
}

bool Typed::verify(std::string_view label, std::string_view payload,
                   std::string_view signature) const {
  auto digits = label_digits(label);
  if (!digits)
    return false;
  auto fd = owner::unix::opened_beneath(home_, Path("presence") / std::string(*digits));
  if (!fd)
    return false;
  // One byte longer than a key, so an overlong file reads as 92 bytes and fails the size test
  // instead of passing on its first 91.
  std::array<unsigned char, public_key_size + 1> der{};
  auto size = owner::read_into(fd->get(), der.data(), der.size());
  // The fixed prefix ties the file to one algorithm, curve and point form, so the file's content
  // cannot select another.
  if (!size || *size != public_key_size ||
      std::memcmp(der.data(), key_prefix.data(), key_prefix.size()) != 0)
    return false;
  // 91 - 26 = 65 bytes: the format byte and two coordinates of 32 bytes.
  Pkey key = from_point(der.data() + key_prefix.size(), public_key_size - key_prefix.size());
  if (!key)
    return false;
  Md md(EVP_MD_CTX_new());
  // The digest must stay the one signed_by uses. Each result is compared with 1 because OpenSSL
  // may report an error as a negative number, which would count as true.
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                          payload.size()) == 1;
}

std::expected<void, TrustError> Typed::forget(std::string_view label) const {
  auto digits = label_digits(label);
  if (!digits)
    return {};
  // Used in the error text alone; the removal below goes by the opened folder.
  Path key = folder() / std::string(*digits);
  // The folder is opened without following a link, so no other file is removed in its name.
  owner::Fd keys(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!keys) {
    // A folder that was never made holds no key, so there is nothing to forget.
    if (errno == ENOENT)
      return {};
    return std::unexpected(failed(fmt::format("{}: {}", shown_path(folder()), system_text(errno))));
  }
  // The name is resolved in the folder already opened, so replacing the folder's path in the
  // meantime does not redirect the removal. ENOENT passes, which makes a repeated call succeed.
  if (::unlinkat(keys.get(), std::string(*digits).c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(failed(fmt::format("{}: {}", shown_path(key), system_text(errno))));
  return {};
}

} // namespace corvane::trust::presence::typed
