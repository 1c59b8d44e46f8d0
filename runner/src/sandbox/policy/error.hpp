#pragma once

// Why a box policy cannot be built or its settings written: each case carries the one text
// that stands in its sentence.

#include <string>
#include <utility>

namespace corvane::sandbox::policy {

class PolicyError {
public:
  enum class Kind {
    Unnameable,    // a place a run must never write cannot be named
    NotPublicHost, // a reached host is no public host name
    NotWritable,   // a written folder is not an existing folder outside the protected places
    NotPlain,      // a kept or hidden path is not a plain absolute path
    BadRead,       // a boxed server's read
    BadConnect,    // a boxed server's connect
    KnownSocket,   // a socket through which a program acts as the user outside the box
    Unplannable,   // the box cannot be planned whole
  };

  PolicyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::string message() const;

  bool operator==(const PolicyError&) const = default;

private:
  Kind kind_;
  std::string text_;
};

} // namespace corvane::sandbox::policy
