/*
 * Removes secrets from strings and JSON values by collecting byte spans and putting a fixed text
 * in their place. Spans come from token shapes and from secrets given beforehand, which are held
 * as keyed prints and hashes rather than as text. of_secrets enters the spellings of those secrets
 * and then calls index(), and the searches afterwards are const. They run over folded views of the
 * text, whose hits are mapped back to source offsets. For text still growing, settled() gives the
 * length of a prefix of whole lines that cuts through none of the spans it found.
 */
#include "redact/redactor.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "ids/ids.hpp"
#include "text/text.hpp"

extern char** environ;

namespace corvane::redact {

namespace {

__extension__ using u128 = unsigned __int128;

constexpr std::uint64_t modulus = 0x1fffffffffffffffULL;    // 2^61 - 1
constexpr std::uint64_t base_range = 0x1ffffffffffffdffULL; // 2^61 - 513
constexpr std::size_t bitmap_bits = 1u << 18;

// Since 2^61 is 1 modulo 2^61 - 1, the bits above the low 61 can simply be added to them: 2^60
// times 4 is 2^62, whose upper part is 2 and lower part 0, giving 2. Both factors must be below
// the modulus, so that one subtraction is enough.
std::uint64_t mulmod(std::uint64_t a, std::uint64_t b) noexcept {
  const u128 p = static_cast<u128>(a) * b;
  const auto lo = static_cast<std::uint64_t>(p);
  const auto hi = static_cast<std::uint64_t>(p >> 64);
  std::uint64_t r = ((hi << 3) | (lo >> 61)) + (lo & modulus);
  if (r >= modulus)
    r -= modulus;
  return r;
}

std::uint64_t addmod(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = a + b;
  if (r >= modulus)
    r -= modulus;
  return r;
}

std::uint64_t power_of(std::uint64_t base, std::size_t exponent) noexcept {
  std::uint64_t r = 1;
  for (std::size_t i = 0; i < exponent; ++i)
    r = mulmod(r, base);
  return r;
}

void random_bytes(std::uint8_t* out, std::size_t n) noexcept {
  if (RAND_bytes(out, static_cast<int>(n)) != 1 && getentropy(out, n) != 0) {
    // A guessable key would let a reader test guesses against the prints.
    std::abort();
  }
}

// The high bits: in a product modulo 2^64 they depend on every byte.
std::size_t bit_of(std::uint64_t h) noexcept {
  return static_cast<std::size_t>(h >> 46);
}
static_assert(bitmap_bits == std::size_t{1} << (64 - 46));

} // namespace

std::size_t PrintHash::operator()(const Print& p) const noexcept {
  // A print is HMAC output and already evenly spread, so its first bytes serve as the hash.
  std::size_t h = 0;
  std::memcpy(&h, p.data(), sizeof h);
  return h;
}

Redactor Redactor::of_host(std::span<const std::string> extras) {
  // The environment is read once per process, on the first call; later changes to it are not seen.
  // An entry is cut at its first equals sign, so A=b=c has the value b=c.
  static const std::vector<std::string> host_secrets = [] {
    std::vector<std::pair<std::string, std::string>> environment;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos)
        continue;
      environment.emplace_back(text::lossy_utf8(entry.substr(0, eq)), entry.substr(eq + 1));
    }
    return secrets_of(environment);
  }();
  return of_secrets(extras, host_secrets, spelling::scrub_rules(), names::names());
}

Redactor Redactor::of_secrets(std::span<const std::string> extras,
                              std::span<const std::string> host, Rules rules, Names names) {
  Redactor r;
  r.rules_ = rules;
  r.names_ = names;
  // The key and the base are drawn apart: the base says nothing about the key.
  random_bytes(r.key_.data(), r.key_.size());
  std::uint64_t raw = 0;
  random_bytes(reinterpret_cast<std::uint8_t*>(&raw), sizeof raw);
  // Keeps the base between 256 and 2^61 - 258: above every byte value and below the modulus that
  // mulmod requires.
  r.base_ = raw % base_range + 256;
  random_bytes(reinterpret_cast<std::uint8_t*>(&r.filter_base_), sizeof r.filter_base_);
  // The base must be odd: powers of an even base run to zero modulo 2^64, and the early bytes of a
  // long window would stop counting.
  r.filter_base_ |= 1;
  if (!rules)
    return r;
  // The spellings live only while the redactor is built: the window of the one-pass filter
  // is the shortest of them, known once all are made.
  std::vector<std::pair<std::string, Edges>> pending;
  for (const auto* list : {&extras, &host})
    for (const auto& secret : *list)
      if (text::utf16_length(secret) >= rules->known_secret_min_chars) {
        for (auto& spelling : spelling::spellings(*rules, secret))
          pending.emplace_back(std::move(spelling), Edges{});
        for (auto& core : spelling::base64_cores(secret))
          pending.emplace_back(std::move(core.text), Edges{core.left, core.right});
      }
  std::erase_if(pending, [](const auto& p) { return p.first.empty(); });
  if (pending.empty())
    return r;
  // enter() cuts every spelling to window_ bytes and sets bits in bitmap_, so both must be ready
  // before the loop below.
  r.window_ = std::min_element(pending.begin(), pending.end(), [](const auto& x, const auto& y) {
                return x.first.size() < y.first.size();
              })->first.size();
  r.bitmap_.assign(bitmap_bits / 64, 0);
  for (auto& [spelling, edges] : pending) {
    r.enter(spelling, edges);
    OPENSSL_cleanse(spelling.data(), spelling.size());
  }
  r.index();
  return r;
}

std::uint64_t Redactor::hash(std::string_view bytes) const noexcept {
  std::uint64_t h = 0;
  for (unsigned char b : bytes)
    h = addmod(mulmod(h, base_), b);
  return h;
}

std::uint64_t Redactor::filter_hash(std::string_view bytes) const noexcept {
  std::uint64_t h = 0;
  for (unsigned char b : bytes)
    h = h * filter_base_ + b;
  return h;
}

Print Redactor::print(std::string_view bytes) const {
  Print out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(), &len);
  return out;
}

void Redactor::enter(std::string_view spelling, Edges edges) {
  if (spelling.empty())
    return;
  // An equal spelling entered twice keeps the edges of the later entry.
  prints_[print(spelling)] = edges;
  auto [it, fresh] = rolls_.try_emplace(spelling.size());
  if (fresh)
    it->second.power = power_of(base_, spelling.size() - 1);
  it->second.hashes.insert(hash(spelling));
  const std::uint64_t start = filter_hash(spelling.substr(0, window_));
  bitmap_[bit_of(start) >> 6] |= std::uint64_t{1} << (bit_of(start) & 63);
  starts_[start].push_back(spelling.size());
}

void Redactor::index() {
  if (rolls_.empty())
    return;
  // top is the base to the power window_, because found() multiplies the hash before it subtracts
  // the leaving byte. found_by_length() subtracts first and so uses the power length - 1.
  std::uint64_t top = 1;
  for (std::size_t i = 0; i < window_; ++i)
    top *= filter_base_;
  for (unsigned b = 0; b < 256; ++b)
    leaving_[b] = b * top;
  for (auto& [h, lengths] : starts_) {
    // found() stops at the first length that runs past the text, which is right only for ascending
    // lengths.
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  }
}

std::size_t Redactor::longest() const noexcept {
  return rolls_.empty() ? 0 : rolls_.rbegin()->first;
}

// Widens a hit by the neighbouring characters its edges allow. For a hit at 5 of length 10 with
// both edges, token letters at 4 and 15 and two equals signs after them, the span is 4 to 18.
void Redactor::take(std::string_view bytes, std::size_t at, std::size_t length, Edges edges,
                    std::vector<Span>& out) const {
  std::size_t start = at;
  if (edges.left && at != 0 && spelling::is_token(bytes[at - 1]))
    start = at - 1;
  std::size_t end = at + length;
  if (edges.right) {
    if (end < bytes.size() && spelling::is_token(bytes[end]))
      ++end;
    if (end < bytes.size() && bytes[end] == '=') {
      ++end;
      if (end < bytes.size() && bytes[end] == '=')
        ++end;
    }
  }
  out.emplace_back(start, end);
}

// Rolls one hash over the text for each length, shortest first. The hash only nominates a window;
// the keyed print decides.
std::vector<Span> Redactor::found_by_length(std::string_view bytes) const {
  std::vector<Span> out;
  const std::size_t n = bytes.size();
  for (const auto& [length, roll] : rolls_) {
    if (length > n)
      break;
    std::uint64_t h = hash(bytes.substr(0, length));
    for (std::size_t j = 0;; ++j) {
      if (roll.hashes.contains(h)) {
        auto it = prints_.find(print(bytes.substr(j, length)));
        if (it != prints_.end())
          take(bytes, j, length, it->second, out);
      }
      if (j + length == n)
        break;
      const auto leaving = mulmod(static_cast<unsigned char>(bytes[j]), roll.power);
      h = addmod(mulmod(addmod(h, modulus - leaving), base_),
                 static_cast<unsigned char>(bytes[j + length]));
    }
  }
  return out;
}

// One pass for all lengths. The bitmap rejects most positions cheaply, starts_ then gives the
// lengths that begin with this window, and each candidate must pass the modular hash and finally
// the keyed print.
std::vector<Span> Redactor::found(std::string_view bytes) const {
  std::vector<Span> out;
  const std::size_t n = bytes.size();
  if (window_ == 0 || n < window_)
    return out;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint64_t* bitmap = bitmap_.data();
  const std::uint64_t b = filter_base_;
  std::uint64_t h = filter_hash(bytes.substr(0, window_));
  const std::size_t last = n - window_;
  for (std::size_t j = 0;; ++j) {
    const std::size_t bit = bit_of(h);
    if ((bitmap[bit >> 6] >> (bit & 63)) & 1) [[unlikely]] {
      auto hit = starts_.find(h);
      if (hit != starts_.end()) {
        for (std::size_t length : hit->second) {
          if (j + length > n)
            break;
          const std::string_view window = bytes.substr(j, length);
          auto roll = rolls_.find(length);
          if (roll == rolls_.end() || !roll->second.hashes.contains(hash(window)))
            continue;
          auto it = prints_.find(print(window));
          if (it != prints_.end())
            take(bytes, j, length, it->second, out);
        }
      }
    }
    if (j == last)
      break;
    h = h * b + s[j + window_] - leaving_[s[j]];
  }
  return out;
}

std::vector<Span> Redactor::known(std::string_view text) const {
  if (!rules_ || rolls_.empty())
    return {};
  return known_in(rules_->views(text));
}

std::vector<Span> Redactor::known_in(const std::vector<spelling::Folded>& views) const {
  std::vector<Span> out;
  for (const auto& view : views) {
    for (auto [a, b] : found(view.text))
      out.push_back(view.source_span(a, b));
  }
  return out;
}

bool is_session_id(const json::Value& value) {
  if (value.is_string())
    return ids::is_public("agt", value.get_ref<const std::string&>());
  // An empty array is no session id, so under a credential key it is replaced.
  if (!value.is_array() || value.empty())
    return false;
  return std::all_of(value.begin(), value.end(),
                     [](const json::Value& v) { return is_session_id(v); });
}

void Redactor::string(std::string& s) const {
  // Without rules or names nothing can be judged, so the whole string is replaced.
  if (!rules_ || !names_) {
    s = replacement_text;
    return;
  }
  std::vector<Span> spans = shapes(s, names_);
  // A token a tool coloured in parts is shaped like one only without its escape sequences.
  if (std::memchr(s.data(), '\x1b', s.size()))
    if (auto plain = spelling::Folded::plain(s); !plain.shifts.empty())
      for (auto [a, b] : shapes(plain.text, names_))
        spans.push_back(plain.source_span(a, b));
  auto learned = known(s);
  spans.insert(spans.end(), learned.begin(), learned.end());
  if (spans.empty())
    return;
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(s.size());
  std::size_t c = 0;
  // Overlapping spans share one replacement: for 2 to 6 and 4 to 9, the text is written at 2, the
  // second span only moves c to 9, and copying resumes there.
  for (auto [start, end] : spans) {
    if (end <= c)
      continue;
    if (start >= c) {
      out.append(s, c, start - c);
      out += replacement_text;
    }
    c = end;
  }
  if (c < s.size())
    out.append(s, c, std::string::npos);
  // A span that ended inside a character leaves no valid text: nothing of it goes.
  s = text::is_utf8(out) ? std::move(out) : std::string(replacement_text);
}

void Redactor::value(json::Value& value) const {
  if (value.is_string()) {
    string(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (auto& item : value)
      this->value(item);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      json::Value& member = it.value();
      if (member.is_null())
        continue;
      // Without a names table every key counts as a credential key. Session ids under such a key
      // are kept but still scrubbed as ordinary values; anything else but null, objects and
      // numbers included, is replaced whole.
      if (!names_ || names_->is_credential_key(it.key())) {
        if (is_session_id(member))
          this->value(member);
        else
          member = std::string(replacement_text);
      } else {
        this->value(member);
      }
    }
  }
}

std::size_t Redactor::settled(std::string_view t) const {
  const std::size_t n = t.size();
  const std::size_t last_lf = t.rfind('\n');
  if (n == 0 || last_lf == std::string_view::npos || !rules_)
    return 0;
  const std::size_t a = last_lf + 1;
  // An unfinished known secret can have at most its longest length less one characters present.
  // Each view is walked back that far, not counting whitespace, and the result may not lie beyond
  // that point.
  const std::size_t g = rolls_.empty() ? 0 : rolls_.rbegin()->first - 1;
  const Scanned scan = scanned(t, names_);
  // A private key block still open holds everything from its armour.
  std::size_t k = n;
  if (const std::size_t b = t.rfind("-----BEGIN "); b != std::string_view::npos) {
    const std::size_t label_start = b + 11;
    const std::size_t close = t.find("-----", label_start);
    if (n - label_start <= 4 || close == std::string_view::npos) {
      k = b;
    } else if (names_) {
      const std::string_view label = t.substr(label_start, close - label_start);
      for (auto& ending : names_->private_key_label_ends) {
        if (!label.ends_with(ending))
          continue;
        const bool closed = key_block_close(t, close + 5).has_value();
        k = closed ? n : b;
        break;
      }
    }
  }
  // The earliest of these offsets wins, and none can push the result past the last line feed.
  std::size_t h = std::min(
      {a, scan.open_from, k, netrc_open_from(t, n, names_), netrc_open_from(t, a, names_)});
  const auto views = rules_->views(t);
  if (g > 0) {
    for (const auto& view : views) {
      std::size_t x = view.text.size();
      std::size_t counted = 0;
      while (x > 0 && counted < g) {
        --x;
        const char c = view.text[x];
        if (!(c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '))
          ++counted;
      }
      h = std::min(h, x < view.text.size() ? view.source(x) : n);
    }
  }
  std::vector<Span> spans = scan.spans;
  spans.insert(spans.end(), scan.pairs.begin(), scan.pairs.end());
  auto decoded = decoded_shapes(t, names_);
  spans.insert(spans.end(), decoded.begin(), decoded.end());
  auto learned = known_in(views);
  spans.insert(spans.end(), learned.begin(), learned.end());
  // Moving back to a line start can land inside another span, so both steps repeat until nothing
  // changes. With line feeds at 9 and 19, h at 25 and a span from 15 to 22, h goes to 20, then to
  // 15 and on to 10, where it stays.
  while (true) {
    const std::size_t before = h;
    for (auto [s, e] : spans)
      if (s < h && h < e)
        h = s;
    // At h of zero, h - 1 would wrap round and search the whole text.
    const std::size_t lf = h == 0 ? std::string_view::npos : t.rfind('\n', h - 1);
    h = lf == std::string_view::npos ? 0 : lf + 1;
    if (h == before)
      break;
  }
  return h;
}

std::string url_safe_base64(std::string_view bytes) {
  return spelling::base64(bytes, spelling::url_safe_alphabet);
}

} // namespace corvane::redact
