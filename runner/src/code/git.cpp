#include "code/git.hpp"

#include "text/text.hpp"

namespace corvane::code::git {

namespace {

bool plain_byte(char c) {
  static constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_-./:=@%+,";
  return plain.find(c) != std::string_view::npos;
}

// Where the run of an authority that starts at `from` ends.
std::size_t authority_end(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '/' || c == '"' || c == '\'' || c == '<' || c == '>')
      break;
    const auto scalar = text::decode_at(text, at);
    if (text::is_white_space(scalar.point))
      break;
    at += scalar.length;
  }
  return at;
}

} // namespace

std::string quoted(std::string_view text) {
  bool plain = !text.empty();
  for (char c : text)
    plain = plain && plain_byte(c);
  if (plain)
    return std::string(text);
  return text::single_quoted(text);
}

std::string Call::line() const {
  std::string out = quoted("git");
  for (const auto& arg : args) {
    out += ' ';
    out += quoted(arg);
  }
  return out;
}

std::string Call::shown() const {
  return unsecret(line());
}

std::string unsecret(std::string_view text) {
  static constexpr std::string_view separator = "://";
  std::string out;
  std::size_t copied = 0; // what of the text is in `out` already
  std::size_t search = 0;
  for (;;) {
    const std::size_t found = text.find(separator, search);
    if (found == std::string_view::npos)
      break;
    const std::size_t start = found + separator.size();
    const std::size_t end = authority_end(text, start);
    const std::string_view run = text.substr(start, end - start);
    const std::size_t at = run.rfind('@');
    if (at == std::string_view::npos) {
      search = start;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out += "***";
    copied = start + at;
    search = copied;
  }
  out.append(text.substr(copied));
  return out;
}

Tail tail(std::string_view text, std::size_t most) {
  if (text.size() <= most)
    return {std::string(text), false};
  std::size_t from = text.size() - most;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
    ++from;
  return {std::string(text.substr(from)), true};
}

} // namespace corvane::code::git
