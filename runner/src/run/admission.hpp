#pragma once

// Admission of the cloud's orders before the runner acts on them: the order's shape, its
// folder under a registered root, and every value that would reach an engine's command line.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cloud/protocol.hpp"

namespace corvane::trust::grants {
struct Grants;
}

namespace corvane::run::admission {

// Why an order was refused. The code is the kind's position; only the folder kinds carry the
// folder as the order named it.
class AdmissionError {
public:
  enum class Kind {
    NotPublic,
    Engine,
    NotOwnEngine,
    Folder,
    NoPrompt,
    PromptTooLarge,
    Model,
    Native,
    Unrooted,
    Tool,
  };

  explicit AdmissionError(Kind kind, std::filesystem::path folder = {})
      : kind_(kind), folder_(std::move(folder)) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] int code() const noexcept { return static_cast<int>(kind_); }
  [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }
  [[nodiscard]] std::string message() const;

  friend bool operator==(const AdmissionError&, const AdmissionError&) = default;

private:
  Kind kind_;
  std::filesystem::path folder_;
};

// The most bytes a prompt may hold.
inline constexpr std::size_t prompt_limit = 1'048'576;

using Admitted = std::expected<std::filesystem::path, AdmissionError>;

// The canonical folder of a run order, or why it is refused; the order is not changed.
[[nodiscard]] Admitted admit(const cloud::protocol::RunOrder& order,
                             const trust::grants::Grants& grants);
// The same for a file order, which only the runner's own engine may make.
[[nodiscard]] Admitted admit_files(const cloud::protocol::FileOrder& order,
                                   const trust::grants::Grants& grants);
// Whether the text may be handed to an engine's command line as a model or a tool name:
// 1 to 128 bytes, an ASCII letter or digit first, then letters, digits, "-", ".", ":", "_".
[[nodiscard]] bool is_model(std::string_view text) noexcept;

} // namespace corvane::run::admission
