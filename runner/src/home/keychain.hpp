#pragma once

// The platform keychain as the credential store sees it: items addressed by the service
// "corvane-runner" and an account, each holding a block of bytes.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::home::keychain {

inline constexpr std::string_view service = "corvane-runner";

class KeychainError {
public:
  enum class Kind {
    Absent,  // no keychain the runner can reach
    Refused, // the keychain refused the runner
  };

  [[nodiscard]] static KeychainError absent(std::string text) {
    return KeychainError(Kind::Absent, std::move(text));
  }
  [[nodiscard]] static KeychainError refused(std::string text) {
    return KeychainError(Kind::Refused, std::move(text));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::string message() const;

private:
  KeychainError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// A failure of the keychain layer, before it is sorted onto the two kinds.
struct Failure {
  enum class Kind {
    Status,      // a failure status of the keychain: `status` and its text
    Undecodable, // item data that cannot be decoded
    TooLong,     // an attribute longer than the keychain allows: `attribute`, `limit`
    Other,       // anything else (an invalid service or account, several matching items)
  };
  Kind kind = Kind::Other;
  int status = 0;
  std::string text;
  std::string attribute;
  std::size_t limit = 0;

  [[nodiscard]] static Failure of_status(int status, std::string text) {
    Failure f;
    f.kind = Kind::Status;
    f.status = status;
    f.text = std::move(text);
    return f;
  }
  [[nodiscard]] static Failure undecodable() {
    Failure f;
    f.kind = Kind::Undecodable;
    return f;
  }
  [[nodiscard]] static Failure too_long(std::string attribute, std::size_t limit) {
    Failure f;
    f.kind = Kind::TooLong;
    f.attribute = std::move(attribute);
    f.limit = limit;
    return f;
  }
  [[nodiscard]] static Failure other(std::string text) {
    Failure f;
    f.text = std::move(text);
    return f;
  }
};

// The keychain failure statuses that deny access to the keychain store itself; they are
// reported as refusals.
inline constexpr int not_available = -25291;
inline constexpr int read_only = -25292;
inline constexpr int no_such_keychain = -25294;
inline constexpr int invalid_keychain = -25295;

[[nodiscard]] KeychainError failed(const Failure& failure);

// The three operations every backend offers, by service and account.
class Keychain {
public:
  virtual ~Keychain() = default;
  // The item's data, or none when there is no item.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, KeychainError>
  find(std::string_view service, std::string_view account) = 0;
  // Makes the bytes the item's data, adding the item when there is none.
  [[nodiscard]] virtual std::expected<void, KeychainError>
  store(std::string_view service, std::string_view account, std::string_view data) = 0;
  // Deletes the item; false when there was none.
  [[nodiscard]] virtual std::expected<bool, KeychainError> remove(std::string_view service,
                                                                  std::string_view account) = 0;
};

// This host's keychain. On Linux there is none: every call answers `Absent`.
[[nodiscard]] Keychain& platform() noexcept;
// Whether `platform` has a backend; where it has none, a credential has no keychain to go to.
[[nodiscard]] bool has_platform() noexcept;

// The item of the runner's service and the account, through `keychain` (the platform's when
// not given).
[[nodiscard]] std::expected<std::optional<std::string>, KeychainError>
read(std::string_view account, Keychain& keychain = platform());
[[nodiscard]] std::expected<void, KeychainError>
write(std::string_view account, std::string_view bytes, Keychain& keychain = platform());
// True when an item was deleted, false when there was none.
[[nodiscard]] std::expected<bool, KeychainError> forget(std::string_view account,
                                                        Keychain& keychain = platform());

} // namespace corvane::home::keychain
