#include "home/keychain.hpp"

#include <fmt/format.h>

namespace corvane::home::keychain {
namespace {

// Linux has no platform keychain the runner uses; every call answers as a host without one.
class NoKeychain final : public Keychain {
public:
  std::expected<std::optional<std::string>, KeychainError> find(std::string_view,
                                                                std::string_view) override {
    return std::unexpected(absent());
  }
  std::expected<void, KeychainError> store(std::string_view, std::string_view,
                                           std::string_view) override {
    return std::unexpected(absent());
  }
  std::expected<bool, KeychainError> remove(std::string_view, std::string_view) override {
    return std::unexpected(absent());
  }

private:
  static KeychainError absent() {
    return KeychainError::absent("this build keeps no credential in a Linux keychain");
  }
};

} // namespace

std::string KeychainError::message() const {
  switch (kind_) {
  case Kind::Absent:
    return fmt::format("this machine has no keychain the runner can reach ({})", text_);
  case Kind::Refused:
    return fmt::format("the keychain refused the runner ({})", text_);
  }
  return text_;
}

KeychainError failed(const Failure& failure) {
  switch (failure.kind) {
  case Failure::Kind::Status:
    // No access to the keychain store (unavailable, read-only, missing, damaged) is a refusal
    // shown with its own text. Any other status, such as a locked keychain that may not ask
    // (a host reached over SSH), counts as no keychain: its message points to the file store.
    switch (failure.status) {
    case not_available:
    case read_only:
    case no_such_keychain:
    case invalid_keychain:
      return KeychainError::refused(failure.text);
    default:
      return KeychainError::absent(failure.text);
    }
  case Failure::Kind::Undecodable:
    return KeychainError::refused("the entry is not what the runner wrote");
  case Failure::Kind::TooLong:
    return KeychainError::refused(
        fmt::format("its {} holds at most {} bytes", failure.attribute, failure.limit));
  case Failure::Kind::Other:
    break;
  }
  return KeychainError::refused(failure.text);
}

Keychain& platform() noexcept {
  static NoKeychain none;
  return none;
}

bool has_platform() noexcept {
  return false;
}

std::expected<std::optional<std::string>, KeychainError> read(std::string_view account,
                                                              Keychain& keychain) {
  return keychain.find(service, account);
}

std::expected<void, KeychainError> write(std::string_view account, std::string_view bytes,
                                         Keychain& keychain) {
  return keychain.store(service, account, bytes);
}

std::expected<bool, KeychainError> forget(std::string_view account, Keychain& keychain) {
  return keychain.remove(service, account);
}

} // namespace corvane::home::keychain
