/*
 * Reads an absolute URL into its components and writes them back as text. `parse` decodes the
 * input strictly, drops line breaks and tabs, trims the ends and hands the code points to
 * `Parser::run`, a state machine that walks them with one index and fills a `Url`. Host text goes
 * through `parse_host`, which settles on an IPv6 address, an IPv4 address, a domain or an opaque
 * host. Components are percent-encoded as they are stored, so the views on `Url` only join
 * strings. The first failure ends the parse with a `UrlError` that says why.
 */
#include "text/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "text/text.hpp"

namespace corvane::text::url {

namespace {

using Points = std::u32string;
// Lies above U+10FFFF, so no decoded point can equal it, and the ASCII tests below all answer
// false for it.
constexpr char32_t eof = std::numeric_limits<char32_t>::max();

bool ascii_alpha(char32_t c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char32_t c) noexcept {
  return c >= '0' && c <= '9';
}
bool ascii_hex(char32_t c) noexcept {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lowered(char32_t c) noexcept {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// Compares lower-case names exactly, so a scheme has to be lowered before it is asked about.
bool special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The percent-encode sets a component is written with; every byte outside printable ASCII is
// encoded in all of them.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// "%" is in none of the sets, so an escape already in the input passes through unchanged instead
// of being encoded twice.
bool encodes(Set set, unsigned char b) noexcept {
  if (b < 0x20 || b > 0x7e)
    return true;
  const auto among = [b](std::string_view chars) { return chars.find(char(b)) != chars.npos; };
  switch (set) {
  case Set::C0:
    return false;
  case Set::Fragment:
    return among(" \"<>`");
  case Set::Query:
    return among(" \"#<>");
  case Set::SpecialQuery:
    // The single quote is the one difference from the plain query set.
    return among(" \"#<>'");
  case Set::Path:
    return among(" \"#<>?`{}");
  case Set::Userinfo:
    return among(" \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

// Works on the point's UTF-8 bytes, so "é" is written as "%C3%A9".
void encode(std::string& out, char32_t point, Set set) {
  std::string bytes;
  (void)append_utf8(bytes, point); // the input was decoded strictly: every point is a scalar
  for (unsigned char b : bytes) {
    if (encodes(set, b))
      out += fmt::format("%{:02X}", b);
    else
      out.push_back(char(b));
  }
}

std::string utf8_of(const Points& points) {
  std::string out;
  for (char32_t c : points)
    (void)append_utf8(out, c);
  return out;
}

// "%" is allowed here because an opaque host keeps its escapes. The domain test below refuses it,
// since a domain has been decoded by then.
bool forbidden_host(char32_t c) noexcept {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
bool forbidden_domain(char32_t c) noexcept {
  return forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// A space takes the U+ form as well, since it would be hard to see between quotes.
std::string shown(char32_t c) {
  if (c > 0x20 && c < 0x7f)
    return fmt::format("\"{}\"", char(c));
  return fmt::format("U+{:04X}", std::uint32_t(c));
}

// Accepts "C:" and the older "C|"; the path state rewrites the second form to the first.
bool drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && ascii_alpha(char32_t(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) noexcept {
  return drive_letter(s) && s[1] == ':';
}

// Segments are stored without decoding, so the escaped spellings of a dot have to be recognised
// here and in `double_dot`. Otherwise "%2e%2e" would stay in the path as a name.
bool single_dot(std::string_view s) {
  return s == "." || ascii_lower(s) == "%2e";
}
bool double_dot(std::string_view s) {
  const std::string lower = ascii_lower(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// ---- IPv4 ----------------------------------------------------------------------------------

// Numbers past 2^32 only ever fail, so they saturate there.
constexpr std::uint64_t beyond = std::uint64_t(1) << 33;

// Gives at least one part, so `back()` is valid on the result: "" gives one empty part, and "a."
// gives "a" and "". The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == s.npos)
      return parts;
    s.remove_prefix(dot + 1);
  }
}

std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  int radix = 10;
  // "0x10" is 16 and "010" is 8. "0x" alone leaves no digits and reads as 0, and a single "0" is
  // too short for either prefix and stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int digit = hex_value(c);
    // `hex_value` takes all hexadecimal digits, so the radix check does the refusing: "08" is no
    // number.
    if (digit < 0 || digit >= radix || (radix == 10 && !ascii_digit(char32_t(c))))
      return std::nullopt;
    // Capping at each step keeps the product far below 64 bits however many digits follow.
    value = std::min(value * std::uint64_t(radix) + std::uint64_t(digit), beyond);
  }
  return value;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1)
      return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Plain digits count even when they form no valid number: "a.09" answers true, so the host is
  // refused as a bad IPv4 address rather than accepted as a domain.
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return ascii_digit(char32_t(c)); }))
    return true;
  return ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlError> ipv4(std::string_view s) {
  const auto fail = [](std::string why) {
    return std::unexpected(UrlError(UrlError::Kind::Ipv4, why));
  };
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1)
    parts.pop_back();
  if (parts.size() > 4)
    return fail("it has more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number)
      return fail("a part is no number");
    numbers.push_back(*number);
  }
  // Every part but the last stands for exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255)
      return fail("a part is past 255");
  // The last part fills all the bytes the others leave. "127.1" has two parts, so the last must be
  // below 2^24.
  if (numbers.back() >= std::uint64_t(1) << (8 * (5 - numbers.size())))
    return fail("its last part is too large");
  std::uint64_t address = numbers.back();
  // The earlier parts go in from the top byte down: for "127.1" this is 1 + (127 << 24), which is
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    address += numbers[i] << (8 * (3 - i));
  return std::uint32_t(address);
}

std::string ipv4_text(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

// ---- IPv6 ----------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. Pieces are written from the front as they are read, and
// `compress` remembers the index just after a "::" so that the pieces behind it can be moved to
// the end afterwards.
std::expected<Ipv6, UrlError> ipv6(const Points& in) {
  const auto fail = [](std::string why) {
    return std::unexpected(UrlError(UrlError::Kind::Ipv6, why));
  };
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives `eof`, which lets the checks below look ahead without testing the
  // size.
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : eof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':')
      return fail("it starts with a single \":\"");
    p += 2;
    // The "::" itself takes up one piece, which stays zero, so it stands for at least one.
    compress = ++piece;
  }
  while (at(p) != eof) {
    if (piece == 8)
      return fail("it has more than eight pieces");
    if (at(p) == ':') {
      if (compress)
        return fail("it compresses zeros twice");
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    // Stops after four digits; a fifth is then met as an unexpected character and refused.
    while (length < 4 && ascii_hex(at(p))) {
      value = value * 16 + std::uint32_t(hex_value(char(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0)
        return fail("its IPv4 part is written wrong");
      // The digits just read were the first decimal number, not a hexadecimal piece, so they are
      // read again.
      p -= length;
      // The four numbers fill two pieces, so the latest place they can start is piece 6.
      if (piece > 6)
        return fail("its IPv4 part comes too late");
      int seen = 0;
      while (at(p) != eof) {
        std::optional<std::uint32_t> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return fail("its IPv4 part is written wrong");
        }
        if (!ascii_digit(at(p)))
          return fail("its IPv4 part is written wrong");
        while (ascii_digit(at(p))) {
          const std::uint32_t digit = at(p) - '0';
          if (!part)
            part = digit;
          else if (*part == 0)
            return fail("its IPv4 part has a leading zero");
          else
            part = *part * 10 + digit;
          // Checked at each digit, so the value cannot overflow.
          if (*part > 255)
            return fail("its IPv4 part is past 255");
          ++p;
        }
        // Two numbers share one piece: 192 and 168 give 0xC0A8. The index moves on after the
        // second and the fourth.
        address[piece] = std::uint16_t(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4)
          ++piece;
      }
      if (seen != 4)
        return fail("its IPv4 part is written wrong");
      // The inner loop read to the end of the input, so an IPv4 part can only come last.
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == eof)
        return fail("it ends in a single \":\"");
    } else if (at(p) != eof) {
      return fail(fmt::format("it holds {}", shown(at(p))));
    }
    address[piece++] = std::uint16_t(value);
  }
  // Moves the pieces after "::" to the end, last one first, leaving zeros in between. For "::1",
  // `compress` is 1 and `piece` is 2, so one swap carries the 1 from index 1 to index 7.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail("it has fewer than eight pieces");
  }
  return address;
}

std::string ipv6_text(const Ipv6& address) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
  // keeps the first of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // A piece before the run has already written one colon, so a single one completes the "::";
      // at the very start both are needed. Thus 1, six zeros, 1 gives "1::1".
      out += i == 0 ? "::" : ":";
      // The loop's own increment supplies the last step past the run.
      i += best - 1;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7)
      out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- domains -------------------------------------------------------------------------------

const UIDNA* uts46() {
  // Immutable once open, so shared by every thread.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    // The result is kept for the life of the process, so a failed open is not tried again and each
    // later domain that needs the tables is refused.
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

// Several bits may be set at once; the first match in table order is the one reported, and a bit
// not listed is shown as a number.
std::string idna_refusal(std::uint32_t errors) {
  constexpr std::pair<std::uint32_t, std::string_view> named[] = {
      {UIDNA_ERROR_DISALLOWED, "it holds a character domain names may not hold"},
      {UIDNA_ERROR_PUNYCODE, "a label's \"xn--\" form is no valid Punycode"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "a label's \"xn--\" form does not name a valid label"},
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "a label starts with a combining mark"},
      {UIDNA_ERROR_BIDI, "a label breaks the rules for right-to-left text"},
      {UIDNA_ERROR_CONTEXTJ, "a joiner stands where none may"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "a label holds a dot"},
  };
  for (const auto& [bit, text] : named)
    if (errors & bit)
      return std::string(text);
  return fmt::format("the international domain name check failed (0x{:x})", errors);
}

// Domain to ASCII with CheckHyphens, VerifyDnsLength and the STD3 rules off.
std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return (unsigned char)c < 0x80; });
  if (ascii) {
    // An ASCII domain without a Punycode label only lowers, as the check would give it.
    std::string lower = ascii_lower(domain);
    bool punycode = false;
    for (auto label : split_dots(lower))
      punycode = punycode || label.starts_with("xn--");
    if (!punycode)
      return lower;
  }
  const UIDNA* idna = uts46();
  if (!idna)
    return std::unexpected(
        UrlError(UrlError::Kind::Domain, "the international domain name tables did not open"));
  std::string out(std::max<std::size_t>(domain.size() * 4, 64), '\0');
  // When the buffer is too small, ICU reports the length it needs, and the second round runs with
  // exactly that.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), std::int32_t(domain.size()), out.data(),
                               std::int32_t(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(std::size_t(length), '\0');
      continue;
    }
    if (U_FAILURE(status))
      return std::unexpected(UrlError(UrlError::Kind::Domain, u_errorName(status)));
    // ICU reports these problems whatever the options say, so leaving the checks off means masking
    // their bits out of the result.
    constexpr std::uint32_t turned_off =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (const std::uint32_t errors = info.errors & ~turned_off)
      return std::unexpected(UrlError(UrlError::Kind::Domain, idna_refusal(errors)));
    out.resize(std::size_t(length));
    // Some characters are dropped by the mapping, so a host made of soft hyphens alone ends up
    // empty.
    if (out.empty())
      return std::unexpected(UrlError(UrlError::Kind::Domain, "it maps to nothing"));
    return out;
  }
  return std::unexpected(UrlError(UrlError::Kind::Domain, "it does not fit"));
}

struct Host {
  HostKind kind;
  std::string text;
};

// `special` picks the rules: a special scheme's host is decoded, mapped to ASCII and may become an
// IPv4 address, while any other scheme's host is kept as written apart from encoding. Brackets
// mean IPv6 for both.
std::expected<Host, UrlError> parse_host(const Points& in, bool special) {
  if (!in.empty() && in.front() == '[') {
    // Also catches a lone "[", so the text has at least two characters when both brackets are cut
    // off.
    if (in.back() != ']')
      return std::unexpected(UrlError(UrlError::Kind::Ipv6, "it has no closing \"]\""));
    auto address = ipv6(in.substr(1, in.size() - 2));
    if (!address)
      return std::unexpected(address.error());
    return Host{HostKind::Ipv6, ipv6_text(*address)};
  }
  if (!special) {
    std::string opaque;
    for (char32_t c : in) {
      if (forbidden_host(c))
        return std::unexpected(UrlError(UrlError::Kind::HostCharacter, shown(c)));
      encode(opaque, c, Set::C0);
    }
    // Braces evaluate their members from left to right, so the emptiness test runs before the text
    // is moved out.
    return Host{opaque.empty() ? HostKind::Empty : HostKind::Opaque, std::move(opaque)};
  }
  // Escapes are decoded before the mapping, so "%41" and "A" name the same host.
  auto ascii = domain_to_ascii(lossy_utf8(percent_decoded(utf8_of(in))));
  if (!ascii)
    return std::unexpected(ascii.error());
  // Checked after the mapping, which can itself bring in a forbidden character: the full-width
  // percent sign U+FF05 turns into "%".
  for (char c : *ascii)
    if (forbidden_domain(char32_t((unsigned char)c)))
      return std::unexpected(UrlError(UrlError::Kind::HostCharacter, shown(char32_t(c))));
  // Comes last, on the lowered and mapped text, so "0X7F.1" is read as 127.0.0.1.
  if (ends_in_number(*ascii)) {
    auto address = ipv4(*ascii);
    if (!address)
      return std::unexpected(address.error());
    return Host{HostKind::Ipv4, ipv4_text(*address)};
  }
  return Host{HostKind::Domain, std::move(*ascii)};
}

} // namespace

// ---- the parser ----------------------------------------------------------------------------

class Parser {
public:
  static std::expected<Url, UrlError> run(const Points& in);
};

// Each round handles one code point in the current state. A state that wants its successor to see
// the same point steps `p` back, and the loop's increment restores it.
std::expected<Url, UrlError> Parser::run(const Points& in) {
  enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };
  using Kind = UrlError::Kind;
  Url url;
  State state = State::SchemeStart;
  // Holds raw points for the scheme, the credentials, the host or the port in turn; a state
  // empties it before handing over.
  Points buffer;
  std::string segment; // the path state's buffer, already percent-encoded
  bool at_seen = false, inside_brackets = false, password_seen = false;
  bool special = false;
  // Signed, because states move `p` backwards and compare it with the size.
  const auto size = std::ptrdiff_t(in.size());
  // Stores a parsed host in `url`, or hands back its error for the state to return.
  const auto set_host = [&](std::expected<Host, UrlError> host) -> std::optional<UrlError> {
    if (!host)
      return host.error();
    url.host_kind_ = host->kind;
    url.host_ = std::move(host->text);
    return std::nullopt;
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = p < size ? in[std::size_t(p)] : eof;
    const auto next_is = [&](char32_t x) { return p + 1 < size && in[std::size_t(p + 1)] == x; };
    // A backslash counts as a slash for special schemes only.
    const bool ends_authority =
        c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
    case State::SchemeStart:
      if (!ascii_alpha(c))
        return std::unexpected(UrlError(Kind::NoScheme));
      buffer.push_back(ascii_lowered(c));
      state = State::Scheme;
      break;

    case State::Scheme:
      if (ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer.push_back(ascii_lowered(c));
      } else if (c == ':') {
        url.scheme_ = utf8_of(buffer);
        special = special_scheme(url.scheme_);
        buffer.clear();
        if (url.scheme_ == "file") {
          state = State::File;
        } else if (special) {
          state = State::SpecialAuthoritySlashes;
        } else if (next_is('/')) {
          state = State::PathOrAuthority;
          ++p;
        } else {
          url.opaque_path_ = true;
          // An opaque path is one string in element 0; the OpaquePath state appends to it and
          // `pathname` reads it, so the element must exist even when nothing follows the colon.
          url.path_ = {""};
          state = State::OpaquePath;
        }
      } else {
        // Without a scheme the text is relative, and there is no base to resolve it against.
        return std::unexpected(UrlError(Kind::NoScheme));
      }
      break;

    case State::SpecialAuthoritySlashes:
      state = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && next_is('/'))
        ++p;
      else
        --p;
      break;

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state = State::Authority;
        --p;
      }
      break;

    case State::PathOrAuthority:
      if (c == '/') {
        state = State::Authority;
      } else {
        state = State::Path;
        --p;
      }
      break;

    case State::Authority:
      // Whether text is credentials or a host is known only once an "@" or the end of the
      // authority is met, so it is buffered until then.
      if (c == '@') {
        // An earlier "@" belonged to the credentials after all and is put back in escaped form:
        // "a@b@h" gives the user name "a%40b" and the host "h".
        if (at_seen)
          buffer.insert(0, U"%40");
        at_seen = true;
        for (char32_t point : buffer) {
          // The first ":" splits name from password; later ones are part of the password and are
          // written "%3A".
          if (point == ':' && !password_seen) {
            password_seen = true;
            continue;
          }
          encode(password_seen ? url.password_ : url.username_, point, Set::Userinfo);
        }
        buffer.clear();
      } else if (ends_authority) {
        if (at_seen && buffer.empty())
          return std::unexpected(UrlError(Kind::NoHost));
        p -= std::ptrdiff_t(buffer.size()) + 1;
        buffer.clear();
        state = State::Host;
      } else {
        buffer.push_back(c);
      }
      break;

    case State::Host:
      // Colons inside brackets belong to an IPv6 address and do not start a port.
      if (c == ':' && !inside_brackets) {
        if (buffer.empty())
          return std::unexpected(UrlError(Kind::NoHost));
        if (auto error = set_host(parse_host(buffer, special)))
          return std::unexpected(*error);
        buffer.clear();
        state = State::Port;
      } else if (ends_authority) {
        --p;
        if (special && buffer.empty())
          return std::unexpected(UrlError(Kind::NoHost));
        if (auto error = set_host(parse_host(buffer, special)))
          return std::unexpected(*error);
        buffer.clear();
        state = State::PathStart;
      } else {
        if (c == '[')
          inside_brackets = true;
        if (c == ']')
          inside_brackets = false;
        buffer.push_back(c);
      }
      break;

    case State::Port:
      if (ascii_digit(c)) {
        buffer.push_back(c);
      } else if (ends_authority) {
        if (!buffer.empty()) {
          std::uint32_t port = 0;
          // Stops growing at 65536, so a long row of digits cannot wrap round to a valid port.
          for (char32_t digit : buffer)
            port = std::min<std::uint32_t>(port * 10 + (digit - '0'), 65'536);
          if (port > 65'535)
            return std::unexpected(UrlError(Kind::PortTooLarge, utf8_of(buffer)));
          if (default_port(url.scheme_) == port)
            url.port_.reset();
          else
            url.port_ = std::uint16_t(port);
          buffer.clear();
        }
        state = State::PathStart;
        --p;
      } else {
        return std::unexpected(UrlError(Kind::PortNotNumber));
      }
      break;

    case State::File:
      url.scheme_ = "file";
      url.host_kind_ = HostKind::Empty;
      url.host_.clear();
      if (c == '/' || c == '\\') {
        state = State::FileSlash;
      } else {
        state = State::Path;
        --p;
      }
      break;

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state = State::FileHost;
      } else {
        state = State::Path;
        --p;
      }
      break;

    case State::FileHost:
      if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
        // The ending point is read again by the next state. After a drive letter, that is what
        // makes the Path state close the segment "C:".
        --p;
        const std::string written = utf8_of(buffer);
        if (drive_letter(written)) {
          // "file://C:/x" names the drive, not a host: the letter goes on as the path's start.
          segment = written;
          state = State::Path;
        } else if (buffer.empty()) {
          url.host_kind_ = HostKind::Empty;
          url.host_.clear();
          state = State::PathStart;
        } else {
          auto host = parse_host(buffer, true);
          if (host && host->kind == HostKind::Domain && host->text == "localhost")
            host = Host{HostKind::Empty, ""};
          if (auto error = set_host(std::move(host)))
            return std::unexpected(*error);
          state = State::PathStart;
        }
        buffer.clear();
      } else {
        buffer.push_back(c);
      }
      break;

    case State::PathStart:
      if (special) {
        state = State::Path;
        if (c != '/' && c != '\\')
          --p;
      } else if (c == '?') {
        url.query_.emplace();
        state = State::Query;
      } else if (c == '#') {
        url.fragment_.emplace();
        state = State::Fragment;
      } else if (c != eof) {
        state = State::Path;
        if (c != '/')
          --p;
      }
      break;

    case State::Path:
      if (c == eof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
        // Tells a segment that is followed by another from the last one, which decides how dots
        // are resolved below.
        const bool slash = c == '/' || (special && c == '\\');
        auto& path = url.path_;
        if (double_dot(segment)) {
          // A drive letter is the root of a file path: ".." stops there.
          if (!(url.scheme_ == "file" && path.size() == 1 && normalized_drive_letter(path[0])) &&
              !path.empty())
            path.pop_back();
          // Dots at the end name a folder, so an empty segment keeps the trailing slash: "/a/b/.."
          // becomes "/a/".
          if (!slash)
            path.emplace_back();
        } else if (single_dot(segment)) {
          if (!slash)
            path.emplace_back();
        } else {
          if (url.scheme_ == "file" && path.empty() && drive_letter(segment))
            segment[1] = ':';
          path.push_back(segment);
        }
        segment.clear();
        if (c == '?') {
          // Makes the query present though still empty, a difference that `href` keeps and
          // `search` does not.
          url.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::Fragment;
        }
      } else {
        encode(segment, c, Set::Path);
      }
      break;

    case State::OpaquePath:
      if (c == '?') {
        url.query_.emplace();
        state = State::Query;
      } else if (c == '#') {
        url.fragment_.emplace();
        state = State::Fragment;
      } else if (c != eof) {
        // The narrowest set applies here, so spaces and quotes inside an opaque path stay as
        // written.
        encode(url.path_[0], c, Set::C0);
      }
      break;

    case State::Query:
      if (c == '#') {
        url.fragment_.emplace();
        state = State::Fragment;
      } else if (c != eof) {
        encode(*url.query_, c, special ? Set::SpecialQuery : Set::Query);
      }
      break;

    case State::Fragment:
      if (c != eof)
        encode(*url.fragment_, c, Set::Fragment);
      break;
    }
    // Tested after the state ran, so the end is handled as a point of its own. A state that
    // stepped back at the end keeps `p` below the size, and the next one sees the end as well.
    if (p >= size)
      return url;
  }
}

// ---- the record's views --------------------------------------------------------------------

std::string UrlError::message() const {
  // The detail is put in only for kinds that carry one: the character shown, the digits of the
  // port, or the reason a host was refused.
  switch (kind_) {
  case Kind::NotUtf8:
    return "the URL is not UTF-8 text";
  case Kind::NoScheme:
    return "the URL has no scheme";
  case Kind::NoHost:
    return "the URL names no host";
  case Kind::HostCharacter:
    return fmt::format("the host holds {}, which no host may hold", detail_);
  case Kind::Domain:
    return fmt::format("the host is no valid domain name: {}", detail_);
  case Kind::Ipv4:
    return fmt::format("the host is no valid IPv4 address: {}", detail_);
  case Kind::Ipv6:
    return fmt::format("the host is no valid IPv6 address: {}", detail_);
  case Kind::PortNotNumber:
    return "the port is not a number";
  case Kind::PortTooLarge:
    return fmt::format("the port {} is too large", detail_);
  }
  return "the URL is unreadable";
}

// Decodes in one pass, so "%2541" gives "%41" and not "A". A "%" without two hexadecimal digits
// after it is kept. The result is bytes and need not be UTF-8, which is why `parse_host` repairs
// it.
std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      decoded.push_back(char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

// "file" is special but has no default port, so it gives none, as an unknown scheme does.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return std::nullopt;
}

bool Url::is_special() const noexcept {
  return special_scheme(scheme_);
}

std::optional<std::uint16_t> Url::effective_port() const noexcept {
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::href() const {
  std::string out = protocol();
  // An empty host still writes "//"; only a URL without any authority leaves it out.
  if (host_kind_ != HostKind::None) {
    out += "//";
    // A password without a user name still needs the "@", giving ":pw@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty())
        out += ":" + password_;
      out += "@";
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Keeps "a:/.//p" from reading back as the host "p".
    out += "/.";
  }
  out += pathname();
  if (query_)
    out += "?" + *query_;
  if (fragment_)
    out += "#" + *fragment_;
  return out;
}

std::string Url::protocol() const {
  return scheme_ + ":";
}

// Carries the port when one is stored, unlike `hostname`.
std::string Url::host() const {
  return port_ ? host_ + ":" + port() : host_;
}

std::string Url::hostname() const {
  return host_;
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

std::string Url::pathname() const {
  // An opaque path has no leading slash, so "mailto:a" gives "a". For other URLs each segment
  // brings its own slash, and no segments give an empty text.
  if (opaque_path_)
    return path_[0];
  std::string out;
  for (const auto& segment : path_)
    out += "/" + segment;
  return out;
}

std::string Url::search() const {
  // A bare "?" gives an empty text here, as a bare "#" does in `hash`, though `href` writes both
  // back.
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https"))
      return inner->origin();
    return "null";
  }
  // The word "null" is the text of an origin that matches no site; it does not signal an error.
  if (!is_special() || scheme_ == "file")
    return "null";
  return scheme_ + "://" + host();
}

// Every check comes before the first assignment, so a false answer leaves the URL as it was.
bool Url::set_protocol(std::string_view protocol) {
  std::string scheme;
  bool first = true;
  for (std::size_t i = 0; i < protocol.size();) {
    const Scalar s = decode_at(protocol, i);
    i += s.length;
    if (!s.valid)
      return false;
    if (s.point == '\t' || s.point == '\n' || s.point == '\r')
      continue;
    if (s.point == ':')
      break;
    const bool allowed =
        ascii_alpha(s.point) ||
        (!first && (ascii_digit(s.point) || s.point == '+' || s.point == '-' || s.point == '.'));
    if (!allowed)
      return false;
    scheme.push_back(char(ascii_lowered(s.point)));
    first = false;
  }
  // The setter parses the value with ":" appended, so a value without one ends there too.
  if (scheme.empty())
    return false;
  // Host and path were read under the rules of the old kind, so a change between special and other
  // schemes is refused.
  if (special_scheme(scheme) != is_special())
    return false;
  // A file URL has no place for credentials or a port, so one that holds either cannot become
  // "file".
  if (scheme == "file" && (!username_.empty() || !password_.empty() || port_))
    return false;
  // The other special schemes need a host, which this URL does not have.
  if (scheme_ == "file" && host_kind_ == HostKind::Empty)
    return false;
  scheme_ = std::move(scheme);
  if (port_ && port_ == default_port(scheme_))
    port_.reset();
  return true;
}

std::expected<Url, UrlError> parse(std::string_view input) {
  Points points;
  for (std::size_t i = 0; i < input.size();) {
    const Scalar s = decode_at(input, i);
    if (!s.valid)
      return std::unexpected(UrlError(UrlError::Kind::NotUtf8));
    i += s.length;
    // Tabs and line feeds are dropped wherever they stand.
    if (s.point != '\t' && s.point != '\n' && s.point != '\r')
      points.push_back(s.point);
  }
  // Then C0 controls and spaces at either end.
  const auto blank = [](char32_t c) { return c <= 0x20; };
  const auto first = std::find_if_not(points.begin(), points.end(), blank);
  // `base()` turns the reverse position into the one just after the last kept point. In an
  // all-blank text `first` is the end and `last` the beginning, so an empty text is parsed and
  // fails for want of a scheme.
  const auto last = std::find_if_not(points.rbegin(), points.rend(), blank).base();
  return Parser::run(first < last ? Points(first, last) : Points());
}

} // namespace corvane::text::url
