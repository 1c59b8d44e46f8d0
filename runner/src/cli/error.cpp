/*
 * Turns a command's failure into the text shown to the user. Some kinds set the carried detail in
 * a sentence that says what could not be done; the others already carry a full sentence and pass
 * it on unchanged.
 */
#include "cli/error.hpp"

#include <fmt/format.h>

namespace corvane::cli {

std::string no_home_text(const std::string& variable) {
  return fmt::format("this machine names no home folder for its user ({} is not set)", variable);
}

std::string CliError::message() const {
  switch (kind_) {
  case Kind::NoHome:
    return no_home_text(detail_);
  case Kind::Report:
    return fmt::format("cannot print the report: {}", detail_);
  case Kind::CloudRuntime:
    return fmt::format("cannot start the runtime the cloud call runs on: {}", detail_);
  case Kind::RunnerRuntime:
    return fmt::format("cannot start the runner's runtime: {}", detail_);
  case Kind::ProgramPlace:
    return fmt::format("cannot tell where this corvane runs from: {}", detail_);
  case Kind::DoctorFailed:
    return "a doctor check failed: each line marked FAIL names its fix";
  // These are listed one by one with no default, so a compiler that checks switches can point out
  // a kind added later.
  case Kind::Home:
  case Kind::Pair:
  case Kind::Box:
  case Kind::Gateway:
  case Kind::Package:
  case Kind::Trust:
  case Kind::Local:
  case Kind::Update:
  case Kind::Sandbox:
  case Kind::Service:
  case Kind::Message:
    break;
  }
  return detail_;
}

} // namespace corvane::cli
