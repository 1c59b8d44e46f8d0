#pragma once

// The cloud's import order: the Claude Code setup offered from the blocking pool.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "cloud/protocol.hpp"
#include "import/import.hpp"

namespace corvane::daemon {

class Daemon;

// The order's answer: "import.found" with what the offer found, or "import.refused".
[[nodiscard]] corvane::cloud::protocol::Outgoing answer_of(std::string import_id,
                                                           import::Offer offer);
[[nodiscard]] corvane::cloud::protocol::Outgoing refusal_of(std::string import_id);

// Reads the folder the order names on the blocking pool and sends the answer; a read that
// stops is logged and answered with nothing.
[[nodiscard]] boost::asio::awaitable<void>
offer_import(std::shared_ptr<Daemon> daemon, corvane::cloud::protocol::ImportOrder order);

} // namespace corvane::daemon
