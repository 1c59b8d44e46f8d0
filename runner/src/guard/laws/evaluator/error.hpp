#pragma once

// The failures of the law engine: its thread, its runtime and the calls into it.

#include <string>

namespace corvane::guard::laws::evaluator {

class EvaluatorError {
public:
  enum class Kind {
    DidNotStart, // a text
    Failed,      // a text
    Stopped,     //
    Busy,        //
    TimedOut,    //
  };

  [[nodiscard]] static EvaluatorError did_not_start(std::string text) {
    return {Kind::DidNotStart, std::move(text)};
  }
  [[nodiscard]] static EvaluatorError failed(std::string text) {
    return {Kind::Failed, std::move(text)};
  }
  [[nodiscard]] static EvaluatorError stopped() { return {Kind::Stopped, {}}; }
  [[nodiscard]] static EvaluatorError busy() { return {Kind::Busy, {}}; }
  [[nodiscard]] static EvaluatorError timed_out() { return {Kind::TimedOut, {}}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The engine's or the system's own text, for the variants that carry one.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::string message() const;

private:
  EvaluatorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

} // namespace corvane::guard::laws::evaluator
