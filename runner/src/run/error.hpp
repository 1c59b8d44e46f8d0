#pragma once

// The error of a turn: every way a run order can end without the engine's own outcome.

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "engine/engine.hpp"
#include "run/admission.hpp"

namespace corvane::run::checkpoint {
class CheckpointError;
}

namespace corvane::run {

class RunError {
public:
  enum class Kind {
    Admission,
    Missing,
    TooOld,
    Package,
    NoNative,
    Untrusted,
    Unreachable,
    Start,
    Process,
    Interrupted,
    Sandbox,
    Unheard,
    Unboxable,
    Unapproved,
    Layer,
    Checkpoint,
    Image,
    Home,
    Updating,
    Draining,
    Crowded,
  };

  [[nodiscard]] static RunError admission(admission::AdmissionError error);
  [[nodiscard]] static RunError missing(engine::Engine engine);
  // The found version (none when unreadable) and the lowest admitted one.
  [[nodiscard]] static RunError too_old(std::optional<std::string> found, std::string required);
  // The packaging or launch error's message, carried unchanged.
  [[nodiscard]] static RunError package(std::string message);
  [[nodiscard]] static RunError no_native(engine::Engine engine);
  [[nodiscard]] static RunError untrusted();
  [[nodiscard]] static RunError unreachable(std::string problem);
  [[nodiscard]] static RunError start(std::string program, std::error_code error);
  [[nodiscard]] static RunError process(std::error_code error);
  // The failure of a blocking task, by its text.
  [[nodiscard]] static RunError interrupted(std::string failure);
  // The box's or its policy's error message, carried unchanged.
  [[nodiscard]] static RunError sandbox(std::string message);
  [[nodiscard]] static RunError unheard(std::string reason);
  [[nodiscard]] static RunError unboxable(std::string text);
  [[nodiscard]] static RunError unapproved(std::string layer);
  // The layer error's and the image error's messages, carried unchanged.
  [[nodiscard]] static RunError layer(std::string message);
  [[nodiscard]] static RunError checkpoint(const checkpoint::CheckpointError& error);
  [[nodiscard]] static RunError image(std::string message);
  // The session home's I/O error, by its text.
  [[nodiscard]] static RunError home(std::string error);
  [[nodiscard]] static RunError updating() { return RunError(Kind::Updating, {}, {}); }
  [[nodiscard]] static RunError draining() { return RunError(Kind::Draining, {}, {}); }
  // As many orders as `bound` wait already for the session's turn, or for any turn.
  [[nodiscard]] static RunError crowded(std::size_t bound, bool of_session);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The admission error an `Admission` error carries.
  [[nodiscard]] const std::optional<admission::AdmissionError>& admitted() const noexcept {
    return admission_;
  }
  [[nodiscard]] std::string message() const;

private:
  RunError(Kind kind, std::string first, std::string second)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  // The variant's texts in the order its message takes them; a carried error's own message.
  std::string first_;
  std::string second_;
  std::optional<admission::AdmissionError> admission_;
};

} // namespace corvane::run
