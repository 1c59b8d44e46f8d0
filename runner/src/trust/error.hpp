#pragma once

// The errors of trust and grants: every refusal the owner reads when an approval, a root or a
// Codex layer cannot be had, each one fixed sentence.

#include <optional>
#include <string>
#include <utility>

namespace corvane::trust {

// A Codex project layer that cannot be pinned or approved. Paths are carried as display text.
class LayerError {
public:
  enum class Kind {
    NotPlain,   // path
    TooLarge,   // the layer folder
    OwnPlace,   // the folder asked about
    Credential, // the credential file's path
    Unreadable, // path, the system's message
  };

  [[nodiscard]] static LayerError not_plain(std::string path) {
    return {Kind::NotPlain, std::move(path), {}};
  }
  [[nodiscard]] static LayerError too_large(std::string folder) {
    return {Kind::TooLarge, std::move(folder), {}};
  }
  [[nodiscard]] static LayerError own_place(std::string folder) {
    return {Kind::OwnPlace, std::move(folder), {}};
  }
  [[nodiscard]] static LayerError credential(std::string path) {
    return {Kind::Credential, std::move(path), {}};
  }
  [[nodiscard]] static LayerError unreadable(std::string path, std::string reason) {
    return {Kind::Unreadable, std::move(path), std::move(reason)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
  [[nodiscard]] std::string message() const;

  friend bool operator==(const LayerError&, const LayerError&) = default;

private:
  LayerError(Kind kind, std::string path, std::string reason)
      : kind_(kind), path_(std::move(path)), reason_(std::move(reason)) {}

  Kind kind_;
  std::string path_;
  std::string reason_;
};

class TrustError {
public:
  enum class Kind {
    NoPending,      // the full pin
    Ambiguous,      // the pin text, trimmed and lower-cased
    NotListed,      // the pin text, trimmed and lower-cased
    PinLength,      //
    NotFolder,      // folder text
    TooWide,        // folder text
    HoldsKept,      // folder text
    KeptUnknown,    // reason
    NoPresence,     //
    PresenceFailed, // reason
    Declined,       //
    Busy,           //
    Cooling,        //
    NeedsRoot,      // command text
    Store,          // reason
    RootOnly,       //
    NoSudoUser,     //
    RootHelper,     //
    TypeToConfirm,  //
    NotConfirmed,   //
    Layer,          // a layer error
  };

  // A variant that carries nothing, or one text.
  explicit TrustError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  // Layer.
  TrustError(LayerError layer) : kind_(Kind::Layer), layer_(std::move(layer)) {} // NOLINT

  [[nodiscard]] static TrustError store(std::string reason) {
    return TrustError(Kind::Store, std::move(reason));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const std::optional<LayerError>& layer() const noexcept { return layer_; }
  [[nodiscard]] std::string message() const;

  friend bool operator==(const TrustError&, const TrustError&) = default;

private:
  Kind kind_;
  std::string text_;
  std::optional<LayerError> layer_;
};

// The shortest and longest pin text an owner may type.
constexpr std::size_t typed_pin_min = 16;
constexpr std::size_t typed_pin_max = 64;

} // namespace corvane::trust
