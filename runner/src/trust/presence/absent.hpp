#pragma once

// No presence at all: nothing is sealed and nothing verifies, so no grant ever holds.

#include "trust/presence.hpp"

namespace corvane::trust::presence::absent {

class Absent {
public:
  [[nodiscard]] std::expected<std::string, TrustError>
  seal(std::string_view, std::string_view, std::string_view, const std::optional<Terminal>&) const {
    return std::unexpected(TrustError(TrustError::Kind::NoPresence));
  }
  [[nodiscard]] bool verify(std::string_view, std::string_view, std::string_view) const {
    return false;
  }
  [[nodiscard]] std::expected<void, TrustError> forget(std::string_view) const { return {}; }
};

static_assert(Presence<Absent>);

} // namespace corvane::trust::presence::absent
