/*
 * Turns a file host error into the two forms others see: a sentence, and the refusal sent to the
 * cloud with its code and status. Both switch on the kind, so a new kind needs a case in each. In
 * the other direction, `refusal_of` reads a host's failure object into the `Refused` kind, the one
 * kind whose code and status are not fixed here.
 */
#include "files/error.hpp"

#include <fmt/format.h>

#include "text/text.hpp"

namespace corvane::files {

std::string FilesError::message() const {
  switch (kind_) {
  case Kind::Admission:
  case Kind::Sandbox:
    return text_;
  case Kind::Library:
    return fmt::format("Corvane serves a machine's folder only with its file library beside the "
                       "sandbox runtime, where root alone can change it: {}",
                       text_);
  case Kind::Prepare:
    return fmt::format("cannot prepare the files host: {}", text_);
  case Kind::Refused:
    return fmt::format("the files host refused the call ({}): {}", code_, text_);
  case Kind::Ended:
    return "the files host ended before it answered";
  case Kind::Busy:
    return fmt::format("Corvane holds {} machine folders open at once, and every one is in use",
                       hosts_limit);
  case Kind::Crowded:
    return fmt::format(
        "Corvane carries at most {} file calls at once on this machine; try again when one ends",
        hosts_limit);
  case Kind::Repeated:
    return "a file call with this id is already running";
  }
  return {};
}

cloud::protocol::FileOutcome FilesError::outcome() const {
  auto refused = [&](std::string_view code, std::uint16_t status) {
    return cloud::protocol::FileOutcome::refused(code, message(), status);
  };
  switch (kind_) {
  case Kind::Admission:
    return refused("admission", 403);
  case Kind::Sandbox:
    return refused("sandbox", 503);
  case Kind::Library:
    return refused("library", 503);
  case Kind::Prepare:
    return refused("prepare", 500);
  case Kind::Refused:
    // The host's own words when it gave any.
    if (!text::trimmed(text_).empty())
      return cloud::protocol::FileOutcome::refused(code_, text_, status_);
    // A host that sent no message, or blanks alone, still gives the cloud a sentence, built by
    // `message` around the code.
    return refused(code_, status_);
  case Kind::Ended:
    return refused("ended", 503);
  case Kind::Busy:
    return refused("busy", 503);
  case Kind::Crowded:
    return refused("crowded", 503);
  case Kind::Repeated:
    return refused("repeated", 409);
  }
  return refused("unknown", 500);
}

FilesError refusal_of(const json::Value& failure) {
  // The defaults stand for each field that is missing or of the wrong type, so a null or a
  // non-object still yields a complete refusal.
  std::string code = "unknown";
  std::string message;
  std::uint16_t status = 500;
  if (failure.is_object()) {
    if (auto it = failure.find("code"); it != failure.end() && it->is_string())
      code = it->get<std::string>();
    if (auto it = failure.find("message"); it != failure.end() && it->is_string())
      message = it->get<std::string>();
    if (auto it = failure.find("statusCode"); it != failure.end() && it->is_number_unsigned()) {
      const auto given = it->get<std::uint64_t>();
      // The range is checked before the narrowing to 16 bits: 404 is kept, 200 leaves 500, and
      // 65940 would otherwise wrap round to 404.
      if (given >= 400 && given <= 599)
        status = static_cast<std::uint16_t>(given);
    }
  }
  return FilesError::refused(std::move(code), std::move(message), status);
}

} // namespace corvane::files
