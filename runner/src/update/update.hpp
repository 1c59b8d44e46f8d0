#pragma once

// `corvane update` and the words of an update that goes wrong.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::update {

class UpdateError {
public:
  enum class Kind {
    NoChannel,     //
    KeyUnreadable, // a text
    Cloud,         // the cloud error's message
    NotFetched,    // a text
    Status,        // an HTTP status
    FeedShape,     // a text
    NoBuild,       // a text
    TooLarge,      //
    BadSignature,  //
    SignedAs,      // two texts
    NotInstalled,  // a path, an I/O error
    NotIndexed,    // a text
    PackageCannot, // a text
    NeedsRoot,     //
    Local,         // the local error's message
  };

  explicit UpdateError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
  [[nodiscard]] static UpdateError status(std::uint16_t code) {
    return UpdateError(Kind::Status, std::to_string(code));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

private:
  Kind kind_;
  std::string first_;
  std::string second_;
};

// Why `text` is not a semantic version ("1.5767.0", with an optional pre-release and build);
// none when it is one.
[[nodiscard]] std::optional<std::string> semantic_version_fault(std::string_view text);

} // namespace corvane::update
