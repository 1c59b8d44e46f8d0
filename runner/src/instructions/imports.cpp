/*
 * Picks the at-sign imports out of instruction text, one line at a time. of() splits the lines and
 * remembers an open fence across them; lines outside a fence go to scan(), which skips inline code
 * spans and has candidate_at() and is_import() cut and judge each candidate. Span state is new for
 * each line, so an unclosed backtick hides no more than the rest of its own line.
 */
#include "instructions/imports.hpp"

#include <cstddef>
#include <optional>

#include "text/text.hpp"

namespace corvane::instructions::imports {

namespace {

// Punctuation that ends a sentence rather than a path.
constexpr std::string_view trailing = ".,;:!?)";
// What a path may begin with besides a letter or a number.
constexpr std::string_view leading = "./~_-";
constexpr std::size_t fence_width = 3;

// The line past its leading white space.
std::string_view body_of(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    const text::Scalar s = text::decode_at(line, at);
    if (!s.valid || !text::is_white_space(s.point))
      break;
    at += s.length;
  }
  return line.substr(at);
}

// The candidate after an at-sign that ends at `from`, up to white space or the line's end.
std::string candidate_at(std::string_view line, std::size_t from) {
  std::string out;
  std::size_t at = from;
  while (at < line.size()) {
    const text::Scalar s = text::decode_at(line, at);
    if (s.valid && text::is_white_space(s.point))
      break;
    if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == ' ') {
      out += ' ';
      at += 2;
      continue;
    }
    out.append(line.substr(at, s.length));
    at += s.length;
  }
  // Strips one character at a time: "notes.md)." ends as "notes.md", and ".." as nothing, which
  // is_import refuses.
  while (!out.empty() && trailing.find(out.back()) != std::string_view::npos)
    out.pop_back();
  return out;
}

bool is_import(std::string_view candidate) {
  if (candidate.empty())
    return false;
  if (leading.find(candidate.front()) != std::string_view::npos)
    return true;
  const text::Scalar first = text::decode_at(candidate, 0);
  return first.valid && text::is_alphanumeric(first.point);
}

void scan(std::string_view line, std::vector<std::string>& found) {
  std::optional<char32_t> previous;
  std::size_t span = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] == '`') {
      std::size_t run = 0;
      while (at < line.size() && line[at] == '`') {
        ++run;
        ++at;
      }
      // Only a run of the same length closes a span, so a single backtick inside a double one is
      // content.
      if (span == 0)
        span = run;
      else if (span == run)
        span = 0;
      previous = U'`';
      continue;
    }
    const text::Scalar s = text::decode_at(line, at);
    // An at-sign counts at the line's start or after white space, which keeps "me@host" out.
    if (line[at] == '@' && span == 0 && (!previous || text::is_white_space(*previous))) {
      std::string candidate = candidate_at(line, at + 1);
      if (is_import(candidate))
        found.push_back(std::move(candidate));
    }
    previous = s.point;
    at += s.length;
  }
}

} // namespace

std::vector<std::string> of(std::string_view text) {
  std::vector<std::string> found;
  // The fence open now: its three characters, empty when none is.
  std::string_view fence;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    const std::string_view body = body_of(line);
    if (!fence.empty()) {
      // A "~~~" line inside a "```" block does not close it; a fence left open hides the rest of
      // the text.
      if (body.size() >= fence_width && body.starts_with(fence))
        fence = {};
    } else if (body.starts_with("```")) {
      fence = "```";
    } else if (body.starts_with("~~~")) {
      fence = "~~~";
    } else {
      scan(line, found);
    }
    if (last)
      break;
    start = end + 1;
  }
  return found;
}

} // namespace corvane::instructions::imports
