/*
 * Finds credential-shaped spans in one left-to-right pass that tries a fixed order of shapes at a
 * position; the first shape to record a span wins and the pass resumes after it. Key/value and
 * netrc finds go through value_from, which tells a finished value from none and from one that may
 * still arrive, and the last kind lowers open_from. The same pass then runs over a percent-decoded
 * copy, with its spans mapped back to the original offsets. All state lives within a call and the
 * names table is only read.
 */
#include "redact/shapes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "redact/names.hpp"
#include "text/text.hpp"

namespace corvane::redact {

namespace {

// Must stay equal to replacement_text in redactor.hpp: value_from compares against it to leave an
// already scrubbed value alone.
constexpr std::string_view replacement = "[redacted by Corvane]";
constexpr std::string_view begin_armour = "-----BEGIN ";
constexpr std::string_view end_armour = "-----END ";
constexpr std::string_view hyphens = "-----";

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// Hyphen and underscore belong to a word, so a token prefix directly after one of them is not at a
// word start and is not tried.
bool is_word(char c) {
  return is_alnum(c) || c == '_' || c == '-';
}
bool is_ws(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_key_char(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_';
}
// The backslash counts as part of a quote run so that escaped quotes, as in JSON held within a
// JSON string, are stepped over together with their backslashes.
bool is_quote_run(char c) {
  return c == '"' || c == '\'' || c == '\\';
}
bool is_bearer_char(char c) {
  return is_alnum(c) || c == '-' || c == '+' || c == '.' || c == '/' || c == '=' || c == '_' ||
         c == '~';
}
// Only `a` is folded, so `b` has to be given in lower case.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i])
      return false;
  }
  return true;
}

// The patterns run over bytes, where \s and \d are ASCII. Wider white space and decimal
// digits are written as as many ASCII spaces or zeros as they take bytes, so offsets hold
// and the classes read as Unicode ones would.
std::string unicode_classes_as_ascii(std::string_view line) {
  std::string out(line);
  const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto n = static_cast<std::int32_t>(line.size());
  std::int32_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    // Ill-formed bytes stay as they are; U8_NEXT has already moved past them.
    if (c < 0)
      continue;
    char fill = 0;
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
      fill = ' ';
    else if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER)
      fill = '0';
    // Filling the whole byte range keeps the length: a no-break space (two bytes) becomes two
    // spaces.
    if (fill)
      std::fill(out.begin() + start, out.begin() + i, fill);
  }
  return out;
}

bool has_high_byte(std::string_view line) {
  std::size_t i = 0;
  // Tests eight bytes at once: the mask picks the top bit of every byte, which is set only outside
  // ASCII. The copy through memcpy avoids an unaligned read.
  for (; i + 8 <= line.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, line.data() + i, 8);
    if (word & 0x8080808080808080ULL)
      return true;
  }
  for (; i < line.size(); ++i)
    if (static_cast<unsigned char>(line[i]) >= 0x80)
      return true;
  return false;
}

// `p` must be the start of a line. The patterns are tried in table order and the first that
// matches with its "secret" group set settles the line, so their order matters.
void line_shapes(const names::CredentialNames& n, std::string_view text, std::size_t p,
                 std::vector<Span>& spans) {
  std::size_t end = text.find('\n', p);
  if (end == std::string_view::npos)
    end = text.size();
  else if (end > p && text[end - 1] == '\r')
    --end;
  std::string_view line = text.substr(p, end - p);
  std::string widened;
  // `line` becomes a view of `widened`, which therefore has to outlive the loop. Both have the
  // same length, so match offsets can be added to `p` directly.
  if (has_high_byte(line)) {
    widened = unicode_classes_as_ascii(line);
    line = widened;
  }
  for (auto& re : n.line_shapes) {
    const auto& groups = re->NamedCapturingGroups();
    auto it = groups.find("secret");
    if (it == groups.end())
      continue;
    const int group = it->second;
    const re2::StringPiece whole(line.data(), line.size());
    // Matching alone runs on the automaton; the groups are only worked out on a match.
    if (!re->Match(whole, 0, line.size(), RE2::UNANCHORED, nullptr, 0))
      continue;
    // Entry 0 is the whole match, hence one entry more than the group's number.
    std::vector<re2::StringPiece> found(static_cast<std::size_t>(group) + 1);
    if (!re->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                   found.data(), group + 1))
      continue;
    const auto& secret = found[static_cast<std::size_t>(group)];
    // The pattern matched by a branch that leaves the group out, so the next pattern gets its
    // turn. An empty group is different: it records nothing but still ends the search.
    if (secret.data() == nullptr)
      continue;
    const auto start = static_cast<std::size_t>(secret.data() - line.data());
    if (secret.size() > 0)
      spans.emplace_back(p + start, p + start + secret.size());
    return;
  }
}

std::size_t word_run(std::string_view text, std::size_t from) {
  std::size_t j = from;
  while (j < text.size() && is_word(text[j]))
    ++j;
  return j - from;
}

} // namespace

// `after_label` must not exceed the text's size, or the unsigned subtraction wraps. The label in
// the closing armour is not compared with the opening one.
std::optional<std::size_t> key_block_close(std::string_view text,
                                           std::size_t after_label) noexcept {
  const std::size_t n = text.size();
  // 9 is the length of the closing armour's start; the 5 further down is that of its final
  // hyphens.
  if (n - after_label < 9)
    return std::nullopt;
  const std::size_t e = text.find(end_armour, after_label);
  if (e == std::string_view::npos || n - (e + end_armour.size()) < 5)
    return std::nullopt;
  const std::size_t close = text.find(hyphens, e + end_armour.size());
  if (close == std::string_view::npos)
    return std::nullopt;
  return close + hyphens.size();
}

// `at` must point at a '[', which makes the depth 1 before a ']' can lower it. "[a,[b]],c" gives
// 7. Brackets inside quoted strings count too, and an unclosed list takes the rest of the text.
std::size_t bracketed(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] == '[') {
      ++depth;
    } else if (text[i] == ']') {
      if (--depth == 0)
        return i + 1 - at;
    }
  }
  return text.size() - at;
}

ValueAt value_from(std::string_view text, std::size_t at, bool header, std::size_t origin,
                   std::optional<QuoteContext> quote) {
  const std::size_t n = text.size();
  // Nothing follows the key yet, so the value is pending rather than absent, and the caller keeps
  // the text open from `origin`.
  if (at >= n)
    return ValueAt{ValueAt::Kind::Pending, 0, 0, origin, false};
  if (text.substr(at, replacement.size()) == replacement)
    return {};
  std::size_t end = n;
  // A quote context takes precedence over the header rule, and a quoted value ends at the line
  // feed at the latest.
  if (quote) {
    std::size_t line_end = text.find('\n', at);
    if (line_end == std::string_view::npos)
      line_end = n;
    end = line_end;
    const std::size_t k = quote->depth;
    for (std::size_t i = at; i < line_end; ++i) {
      if (text[i] != quote->quote)
        continue;
      std::size_t m = 0;
      while (i - m > at && text[i - m - 1] == '\\')
        ++m;
      // `k` is the number of backslashes before the opening quote, `m` the number before this one.
      // At depth 0 an even `m` closes: in a\"b" the first quote has 1 and is passed, the last has
      // 0. At depth 1 the closing quote has 1 (mod 4), while an inner quote with 3 is passed.
      // Ending at `i - k` leaves the closing quote's own backslashes out of the span.
      if (m % (2 * k + 2) == k) {
        end = i - k;
        break;
      }
    }
  } else if (header) {
    // Header values may hold blanks, commas and semicolons, so only a line end, a quote or a
    // backslash stops them.
    for (std::size_t i = at; i < n; ++i) {
      const char c = text[i];
      if (c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '\\') {
        end = i;
        break;
      }
    }
  } else if (text[at] == '[') {
    end = at + bracketed(text, at);
  } else if (text[at] == '{') {
    // An object is not taken as one value; the scan walks on into it and meets its keys one by
    // one.
    return {};
  } else {
    for (std::size_t i = at; i < n; ++i) {
      const char c = text[i];
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\'' || c == ',' ||
          c == ';' || c == '\\' || c == ']' || c == '}') {
        end = i;
        break;
      }
    }
  }
  if (end <= at)
    return {};
  // A value touching the text's end may be cut short there, which `reaches_end` passes on to the
  // scan.
  return ValueAt{ValueAt::Kind::Found, at, end, origin, end == n};
}

// Looks back from the field at `at` for what makes it part of a netrc entry: a lone field right
// before it, or a paired field with its value. If "login" is a paired field, "login bob password"
// with `at` 10 gives start 0.
NetrcContext netrc_context(std::string_view text, std::size_t at, Names n) {
  if (!n)
    return {};
  std::size_t i = at;
  while (i > 0 && is_ws(text[i - 1]))
    --i;
  std::size_t j = i;
  while (j > 0 && !is_ws(text[j - 1]))
    --j;
  if (j == i)
    return {};
  if (n->netrc.is_lone_field(text.substr(j, i - j)))
    return {true, j};
  if (j == 0)
    return {};
  std::size_t k = j;
  while (k > 0 && is_ws(text[k - 1]))
    --k;
  if (k == 0)
    return {};
  std::size_t w = k;
  // Walks back over letters and digits only, so a field name still counts right after a quote or
  // other punctuation.
  while (w > 0 && is_alnum(text[w - 1]))
    --w;
  if (w < k && n->netrc.is_paired_field(text.substr(w, k - w)))
    return {true, w};
  return {};
}

// Finds where an entry that may go on past `length` begins, or returns `length` if none is open.
// Three endings keep it open: a secret field with its context, a paired field with its value, and
// a bare field name. If "login" is paired, "login bob" gives 0 and "x login" gives 2.
std::size_t netrc_open_from(std::string_view text, std::size_t length, Names n) {
  if (!n || length == 0)
    return 0;
  std::size_t i = length;
  while (i > 0 && is_ws(text[i - 1]))
    --i;
  if (i == 0)
    return length;
  std::size_t j = i;
  while (j > 0 && !is_ws(text[j - 1]))
    --j;
  const std::string_view last = text.substr(j, i - j);
  if (n->netrc.is_secret_field(last)) {
    if (auto context = netrc_context(text, j, n); context.yes)
      return context.start;
  }
  std::size_t k = j;
  while (k > 0 && is_ws(text[k - 1]))
    --k;
  if (k > 0) {
    std::size_t w = k;
    while (w > 0 && !is_ws(text[w - 1]))
      --w;
    if (n->netrc.is_paired_field(text.substr(w, k - w)))
      return w;
  }
  if (n->netrc.is_paired_field(last) || n->netrc.is_lone_field(last))
    return j;
  return length;
}

Scanned scanned(std::string_view text, Names names) {
  Scanned out;
  const std::size_t n = text.size();
  if (n == 0)
    return out;
  // The text's size means nothing is open; later finds can only lower it.
  out.open_from = n;
  // Nothing in the table needs a first byte of the token prefixes at most word starts.
  static constexpr std::array<bool, 256> no_leads{};
  const std::array<bool, 256>& leads = names ? names->prefix_leads : no_leads;
  // Logs and documents repeat their keys: each is judged once per scan.
  std::unordered_map<std::string_view, bool> judged;
  // Reads `names` without a check, so call it only where `names` is known to be set. The map's
  // keys are views into `text`, which outlives it.
  auto credential = [&](std::string_view key) {
    // A key without letters can only match entries without letters.
    if (!names->letterless_keys && std::none_of(key.begin(), key.end(), [](char x) {
          return (x >= 'a' && x <= 'z') || (x >= 'A' && x <= 'Z');
        }))
      return false;
    auto [it, fresh] = judged.try_emplace(key, false);
    if (fresh)
      it->second = names->is_credential_key(key);
    return it->second;
  };
  std::size_t p = 0;
  while (p < n) {
    std::size_t next = p + 1;
    bool recorded = false;
    // A span can start well after `p`, as a URL password does. The maximum makes sure the scan
    // moves forward.
    auto record = [&](std::size_t start, std::size_t end) {
      out.spans.emplace_back(start, end);
      next = std::max(p + 1, end);
      recorded = true;
    };
    // What a key/value or netrc value found at p does.
    auto take = [&](const ValueAt& v) {
      if (v.kind == ValueAt::Kind::Found) {
        record(v.start, v.end);
        out.pairs.emplace_back(v.origin, v.end);
        if (v.reaches_end)
          out.open_from = std::min(out.open_from, v.origin);
      } else if (v.kind == ValueAt::Kind::Pending) {
        out.open_from = std::min(out.open_from, v.origin);
      }
    };
    const char c = text[p];
    // These spans bypass `record`, so the scan still walks through the line and may add spans that
    // overlap them.
    if (names && (p == 0 || text[p - 1] == '\n'))
      line_shapes(*names, text, p, out.spans);

    if (c == ':' && p != 0 && n - p >= 3 && text[p + 1] == '/' && text[p + 2] == '/' &&
        is_alnum(text[p - 1])) {
      const std::size_t a0 = p + 3;
      std::size_t a1 = a0;
      while (a1 < n) {
        const char x = text[a1];
        if (x == '\t' || x == '\n' || x == '\f' || x == '\r' || x == ' ' || x == '"' || x == '#' ||
            x == '\'' || x == '/' || x == '?' || x == '\\')
          break;
        ++a1;
      }
      const std::string_view authority = text.substr(a0, a1 - a0);
      const std::size_t at = authority.rfind('@');
      if (at != std::string_view::npos && at != 0) {
        const std::size_t colon = authority.substr(0, at).find(':');
        if (colon != std::string_view::npos && at - colon >= 2)
          record(a0 + colon + 1, a0 + at);
      }
    }
    const bool word_start = p == 0 || !is_word(text[p - 1]);
    // Every later shape starts with a key character or a token prefix.
    if (!recorded && word_start && (is_key_char(c) || leads[static_cast<unsigned char>(c)])) {
      if (names && leads[static_cast<unsigned char>(c)]) {
        for (auto& row : names->key_prefixes) {
          if (row.prefix.empty() || text.substr(p, row.prefix.size()) != row.prefix)
            continue;
          const std::size_t run = word_run(text, p + row.prefix.size());
          if (run >= row.min_chars)
            record(p, p + row.prefix.size() + run);
          // The first prefix that fits decides, even when its run is too short. A prefix that
          // begins with another must therefore stand before it in the table.
          break;
        }
      }
      if (!recorded && names && leads[static_cast<unsigned char>(c)]) {
        for (auto& prefix : names->aws_prefixes) {
          if (prefix.empty() || text.substr(p, prefix.size()) != prefix)
            continue;
          const std::size_t from = p + prefix.size();
          std::size_t j = from;
          // Stopping at `aws_chars` lets the next check see whether the word goes on; a longer run
          // is not an id and is refused.
          while (j < n && j - from < names->aws_chars &&
                 ((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= '0' && text[j] <= '9')))
            ++j;
          if (j - from == names->aws_chars && (j == n || !is_word(text[j])))
            record(p, j);
          break;
        }
      }
      if (!recorded && names && c == '-' && n - p > 10 &&
          text.substr(p, begin_armour.size()) == begin_armour &&
          n - (p + begin_armour.size()) >= 5) {
        const std::size_t label_start = p + begin_armour.size();
        const std::size_t close = text.find(hyphens, label_start);
        if (close != std::string_view::npos) {
          const std::string_view label = text.substr(label_start, close - label_start);
          for (auto& ending : names->private_key_label_ends) {
            if (label.ends_with(ending)) {
              // A block without its closing armour is taken to the end of the text, so a key cut
              // off midway is still covered.
              record(p, key_block_close(text, close + hyphens.size()).value_or(n));
              break;
            }
          }
        }
      }
      // "eyJ" is how base64 writes an opening brace, a quote and an ASCII letter, the usual start
      // of a token's JSON header. All three dot-separated parts need at least 8 characters. No
      // names are needed here.
      if (!recorded && c == 'e' && n - p > 2 && text.substr(p, 3) == "eyJ") {
        const std::size_t r1 = word_run(text, p);
        if (r1 > 7 && p + r1 < n && text[p + r1] == '.') {
          const std::size_t q1 = p + r1 + 1;
          const std::size_t r2 = word_run(text, q1);
          if (r2 > 7 && q1 + r2 < n && text[q1 + r2] == '.') {
            const std::size_t q2 = q1 + r2 + 1;
            const std::size_t r3 = word_run(text, q2);
            if (r3 > 7)
              record(p, q2 + r3);
          }
        }
      }
      if (!recorded && (c == 'b' || c == 'B') && n - p >= 6 &&
          ascii_iequals(text.substr(p, 6), "bearer") && (p + 6 == n || !is_word(text[p + 6]))) {
        std::size_t q = p + 6;
        while (q < n && is_blank(text[q]))
          ++q;
        std::size_t e = q;
        while (e < n && is_bearer_char(text[e]))
          ++e;
        // Dots at the end are taken as the sentence's and stay outside the span.
        while (e > q && text[e - 1] == '.')
          --e;
        if (q > p + 6 && e > q && names) {
          std::string_view trimmed = text.substr(q, e - q);
          // Padding is dropped only for the comparison with ordinary words: for "bearer abc=." the
          // span is "abc=" while "abc" is looked up.
          while (!trimmed.empty() && (trimmed.back() == '=' || trimmed.back() == '.'))
            trimmed.remove_suffix(1);
          if (!names->is_bearer_prose(trimmed))
            record(q, e);
        }
      }
      if (!recorded && names) {
        std::size_t k = p;
        while (k < n && is_key_char(text[k]))
          ++k;
        const std::size_t key_len = k - p;
        const std::string_view key = text.substr(p, key_len);
        // Assumes a netrc field until the key proves to be a credential key; from then on the
        // netrc step is closed to it, even if no value is found.
        bool to_netrc = key_len > 0 && key_len <= names->max_chars;
        if (to_netrc) {
          std::size_t x = k;
          while (x < n && is_quote_run(text[x]))
            ++x;
          while (x < n && is_blank(text[x]))
            ++x;
          // The separator is looked at before the key is judged: judging is the costly part,
          // and without a separator the key leads nowhere but to the netrc step.
          const bool at_end = x == n;
          const bool separator = !at_end && (text[x] == ':' || text[x] == '=');
          if (at_end || separator) {
            // Query keys count only right after a character that can precede a parameter, since
            // such names may be ordinary words elsewhere.
            const bool after_query = p > 0 && (text[p - 1] == '?' || text[p - 1] == '&' ||
                                               text[p - 1] == ';' || text[p - 1] == '#');
            const bool qualifies = (after_query && names->is_query_key(key)) || credential(key);
            if (qualifies) {
              to_netrc = false;
              if (at_end) {
                // The text stops before any separator, so the key itself has to stay open until
                // more arrives.
                out.open_from = std::min(out.open_from, p);
              } else {
                const bool colon = text[x] == ':';
                ++x;
                // Accepts "::" and "=>" as separators too.
                if (x < n && text[x] == (colon ? ':' : '>'))
                  ++x;
                bool schemed = false;
                bool header = false;
                if (colon) {
                  schemed = names::CredentialNames::is_joined_in(names->max_chars, key,
                                                                 names->schemed_headers);
                  header = !schemed && names::CredentialNames::is_joined_in(names->max_chars, key,
                                                                            names->header_names);
                }
                while (x < n && is_blank(text[x]))
                  ++x;
                const std::size_t run_start = x;
                while (x < n && is_quote_run(text[x]))
                  ++x;
                std::optional<QuoteContext> quote;
                // The depth is the number of backslashes right before the last quote of the run:
                // \" gives 1 and a plain quote 0. A run that ends in a backslash opens no quote.
                if (x > run_start && text[x - 1] != '\\') {
                  std::size_t depth = 0;
                  while (x - 1 - depth > run_start && text[x - 2 - depth] == '\\')
                    ++depth;
                  quote = QuoteContext{text[x - 1], depth};
                }
                if (schemed) {
                  std::size_t w = x;
                  while (w < n &&
                         ((text[w] >= 'a' && text[w] <= 'z') || (text[w] >= 'A' && text[w] <= 'Z')))
                    ++w;
                  std::size_t b = w;
                  while (b < n && is_blank(text[b]))
                    ++b;
                  // Steps over a known scheme word so that it stays readable and only what follows
                  // it is scrubbed. A word with no blank after it is taken as the value itself.
                  if (w > x && b > w && names->is_scheme(text.substr(x, w - x)))
                    x = b;
                }
                take(value_from(text, x, header || schemed, p, quote));
              }
            }
          }
        }
        // The length and first-byte tests are cheap and spare most words the table lookup.
        if (to_netrc && !recorded && key_len <= names->longest_secret_field &&
            names->secret_field_leads[static_cast<unsigned char>(c)] && p > 0 &&
            is_ws(text[p - 1]) && names->netrc.is_secret_field(key)) {
          if (auto context = netrc_context(text, p, names); context.yes) {
            if (k < n && is_ws(text[k])) {
              // White space includes line feeds here, so the value may stand on the next line. The
              // origin is the entry's start, so an unfinished entry is held back whole.
              std::size_t x = k;
              while (x < n && is_ws(text[x]))
                ++x;
              take(value_from(text, x, false, context.start, std::nullopt));
            }
          }
        }
      }
    }
    if (recorded) {
      p = next;
    } else if (word_start && is_word(c)) {
      // Inside a run of word characters no position is a word start, a line start or a ":".
      p += word_run(text, p);
    } else {
      ++p;
    }
  }
  return out;
}

std::vector<Span> decoded_shapes(std::string_view text, Names names) {
  if (text.find('%') == std::string_view::npos)
    return {};
  std::string decoded;
  // For each decoded byte, the offset in `text` where its source begins. "a%3Db" decodes to "a=b"
  // with offsets 0, 1 and 4, so the decoded span 2 to 3 maps back to 4 to 5.
  std::vector<std::size_t> from;
  decoded.reserve(text.size());
  from.reserve(text.size());
  bool any = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%' && i + 2 < text.size() && text::hex_value(text[i + 1]) >= 0 &&
        text::hex_value(text[i + 2]) >= 0) {
      decoded.push_back(
          static_cast<char>(text::hex_value(text[i + 1]) * 16 + text::hex_value(text[i + 2])));
      from.push_back(i);
      i += 3;
      any = true;
    } else {
      decoded.push_back(text[i]);
      from.push_back(i);
      ++i;
    }
  }
  // With no valid escape the copy equals the text, and a second scan would only repeat the first.
  if (!any)
    return {};
  std::vector<Span> out;
  // A span's end maps to the start of the next source character, so an escape at its edge is
  // covered whole; an end past the last byte maps to the text's size.
  auto back = [&](std::size_t i) { return i < from.size() ? from[i] : text.size(); };
  for (auto [s, e] : scanned(decoded, names).spans)
    out.emplace_back(back(s), back(e));
  return out;
}

// The two lists are simply joined: a secret seen by both scans appears twice, and the result is
// neither sorted nor free of overlaps.
std::vector<Span> shapes(std::string_view text, Names names) {
  auto out = scanned(text, names).spans;
  auto decoded = decoded_shapes(text, names);
  out.insert(out.end(), decoded.begin(), decoded.end());
  return out;
}

// A credential key still waiting for its value has no span and does not count.
bool carries_a_secret(std::string_view text, Names names) {
  return !shapes(text, names).empty();
}

} // namespace corvane::redact
