/*
 * Builds the one-line text of a hook error: the kind picks the sentence, and the text, number,
 * host or pool error that the kind's factory stored fills it in.
 */
#include "daemon/hooks/error.hpp"

#include <fmt/format.h>

#include "daemon/in_force.hpp"

namespace corvane::daemon::hooks {

// The text kinds pass their source's words on bare, so a caller that wants more around them wraps
// them in another error: `posted` turns a resolver's "host not found" into "example.org did not
// resolve: host not found".
std::string HookError::message() const {
  switch (kind_) {
  case Kind::HandLate:
    return "the Corvane cloud did not answer in time";
  case Kind::HandUnnamed:
    return "the Corvane cloud named no session";
  case Kind::BuiltinFailed:
    // `builtin_failed` is the one factory that fills the optional pool error, so it is tested
    // before it is read.
    return fmt::format("{} ({})", in_force::could_not_judge, pool_ ? pool_->message() : text_);
  case Kind::HandFailed:
  case Kind::Io:
  case Kind::Box:
  case Kind::Cloud:
  case Kind::Resolver:
  case Kind::Tls:
    return text_;
  case Kind::NoBox:
    return "no box launcher is set";
  case Kind::Signalled:
    return "it was stopped by a signal";
  case Kind::Exited:
    return fmt::format("it exited with {}", number_);
  case Kind::NotJson:
    return fmt::format("its answer is not JSON: {}", text_);
  case Kind::NoOutput:
    return "a 2xx answer carries JSON or nothing";
  case Kind::Address:
    return fmt::format("its address is unreadable: {}", text_);
  case Kind::NotHttps:
    return "a hook posts over https only";
  case Kind::NoHost:
    return "its address names no host";
  case Kind::NoPort:
    return "its address names no port";
  case Kind::LateLookup:
    return fmt::format("{} did not resolve in time: the time-out ran out", host_);
  case Kind::Unresolved:
    return fmt::format("{} did not resolve: {}", host_, text_);
  case Kind::NoAddress:
    return fmt::format("{} did not resolve: it has no address", host_);
  case Kind::NotPublic:
    return fmt::format("{} is no public address, and a hook only reaches the internet", host_);
  case Kind::Unanswered:
    return fmt::format("the endpoint did not answer: {}", text_);
  case Kind::Status:
    return fmt::format("the endpoint answered {}", number_);
  case Kind::TooLong:
    // The cap travels in the same field as an exit code or an HTTP status: `too_long(65536)` reads
    // "its answer is past 65536 bytes".
    return fmt::format("its answer is past {} bytes", number_);
  case Kind::BrokeOff:
    return fmt::format("its answer broke off: {}", text_);
  case Kind::NotText:
    return "its answer is not text: it is not valid UTF-8";
  }
  return text_;
}

} // namespace corvane::daemon::hooks
