#include "sandbox/sandbox.hpp"

#include <fmt/format.h>

namespace corvane::sandbox {

std::string SandboxError::message() const {
  switch (kind_) {
  case Kind::OutsideBox:
    return fmt::format("Corvane runs nothing outside its box, and {}", reason_);
  case Kind::Unprepared:
    return fmt::format("cannot prepare the box: {}", reason_);
  }
  return reason_;
}

std::expected<process::AsyncCommand, SandboxError>
NoBox::command(const Policy&, std::string, std::vector<std::string>, Handoff) const {
  return std::unexpected(SandboxError::outside_box(reason_));
}

std::expected<void, SandboxError> NoBox::ready() const {
  return std::unexpected(SandboxError::outside_box(reason_));
}

} // namespace corvane::sandbox
