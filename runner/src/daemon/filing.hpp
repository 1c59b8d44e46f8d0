#pragma once

// The cloud's file orders: at most 64 carried at once, one per session and file id, each run in
// the file host of its session and folder and answered with one "files.done".

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cloud/link/link.hpp"
#include "cloud/protocol.hpp"
#include "files/host.hpp"

namespace corvane::daemon {

class Daemon;

namespace files {

using corvane::files::FilesError;

// The file orders being carried, and the daemon's file hosts once made.
class Filing {
public:
  // A slot for the order: its abort, or why there is none (repeated, crowded).
  [[nodiscard]] std::expected<std::shared_ptr<corvane::files::Abort>, FilesError>
  held(const std::string& session, const std::string& file_id);
  void released(const std::string& session, const std::string& file_id);
  // Fires the abort of a carried order; false when none is carried under the pair.
  [[nodiscard]] bool aborted(const std::string& session, const std::string& file_id);

  // The hosts if made.
  [[nodiscard]] std::shared_ptr<corvane::files::FileHosts> made() const;
  // Whether this caller makes the hosts now; false while another does, or once they are made.
  [[nodiscard]] bool claimed();
  // Ends the making: the hosts made, or none after a failure, so that the next order tries.
  void settled(std::shared_ptr<corvane::files::FileHosts> hosts);

private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<corvane::files::Abort>> held_;
  std::shared_ptr<corvane::files::FileHosts> hosts_;
  bool making_ = false;
};

// Turns a read answer whose data the link would scrub into the read refusal "secret": scrubbed
// bytes no longer match their version, and a commit built on them would overwrite the secret.
// Whether it did.
bool scrubbed(const redact::Redactor& redactor, json::Value& answer);

// "files.done" for the outcome, fitted to one frame of the link.
[[nodiscard]] corvane::cloud::protocol::Outgoing
fitted(std::string file_id, std::string session_id, corvane::cloud::protocol::FileOutcome outcome);

} // namespace files

// The daemon's file hosts, made by the first order that needs them.
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::shared_ptr<corvane::files::FileHosts>, corvane::files::FilesError>>
file_hosts(std::shared_ptr<Daemon> daemon);
// Carries one file order and sends its "files.done".
[[nodiscard]] boost::asio::awaitable<void>
take_files(std::shared_ptr<Daemon> daemon, std::string file_id, std::string session_id,
           corvane::cloud::protocol::FileRequest request);
// The router's "files.abort": fires the carried order's abort and logs what it found.
void abort_files(Daemon& daemon, const std::string& file_id, const std::string& session_id);

} // namespace corvane::daemon
