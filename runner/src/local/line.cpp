#include "local/line.hpp"

#include "local/quick.hpp"

namespace corvane::local::line {

namespace {

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

} // namespace

void Cut::took(std::string_view bytes) {
  if (auto feed = bytes.find('\n'); feed != std::string_view::npos) {
    line_.append(bytes.substr(0, feed + 1));
    rest_.append(bytes.substr(feed + 1));
    done_ = true;
  } else {
    line_.append(bytes);
    done_ = line_.size() > limit;
  }
}

std::expected<std::string, LocalError> Cut::line() && {
  if (line_.size() > limit)
    return std::unexpected(LocalError::too_large());
  if (!quick::is_utf8(line_))
    return std::unexpected(LocalError::socket_failed(
        owner::IoError::invalid_data("stream did not contain valid UTF-8")));
  if (blank(line_))
    return std::unexpected(LocalError::no_answer());
  return std::move(line_);
}

json::Result<json::Value> read(std::string_view line) {
  if (auto quick = quick::parsed(line))
    return std::move(*quick);
  return json::parse(line);
}

std::expected<std::string, LocalError> encoded(const json::Ordered& value) {
  std::string out;
  out.reserve(256);
  if (quick::written(value, out)) {
    out += '\n';
    return out;
  }
  // The strict writer has the last word, and the message for text that is not UTF-8.
  try {
    std::string out = value.dump(-1, ' ', false, json::Ordered::error_handler_t::strict);
    out += '\n';
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(
        LocalError::not_contract(json::JsonError::invalid(json::library_text(e))));
  }
}

} // namespace corvane::local::line
