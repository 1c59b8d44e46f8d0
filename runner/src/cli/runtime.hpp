#pragma once

// A command's asynchronous runtime (process/runtime.hpp), whose failure to start is the
// command's runtime error.

#include <expected>
#include <utility>

#include "cli/error.hpp"
#include "process/runtime.hpp"

namespace corvane::cli {

template <class Body>
auto on_runtime(Body body)
    -> std::expected<typename decltype(process::on_runtime(std::move(body)))::value_type,
                     CliError> {
  auto done = process::on_runtime(std::move(body));
  if (!done)
    return std::unexpected(CliError(CliError::Kind::CloudRuntime, done.error().message()));
  return std::move(*done);
}

} // namespace corvane::cli
