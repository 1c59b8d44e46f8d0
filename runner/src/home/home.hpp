#pragma once

// The runner's home folder: the one folder in which the runner keeps its state for one
// pairing, the paths of its entries, the names it gives to things outside it (the runner
// lock, the box bridges, the keychain account), its small state files, the machine
// credential's store and the runner log.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "home/keychain.hpp"
#include "moment/moment.hpp"
#include "owner/owner.hpp"
#include "text/words.hpp"
#include "json/json.hpp"

namespace corvane::harness {
class Harness;
struct Remembered;
} // namespace corvane::harness

namespace corvane::home {

using Path = std::filesystem::path;
using keychain::KeychainError;

class HomeError {
public:
  enum class Kind {
    NoUserHome,      // the variable that is not set
    NoCurrentFolder, // I/O error
    Prepare,         // path, I/O error
    Write,           // path, I/O error
    NotPaired,       //
    Read,            // path, I/O error
    Corrupt,         // path, JSON error
    NoKeychain,      // keychain error
    Keychain,        // keychain error
    KeychainCorrupt, // JSON error
    UnknownStore,    // path, reason
  };

  [[nodiscard]] static HomeError no_user_home(std::string variable);
  [[nodiscard]] static HomeError no_current_folder(owner::IoError source);
  [[nodiscard]] static HomeError prepare(Path path, owner::IoError source);
  [[nodiscard]] static HomeError write(Path path, owner::IoError source);
  [[nodiscard]] static HomeError not_paired();
  [[nodiscard]] static HomeError read(Path path, owner::IoError source);
  [[nodiscard]] static HomeError corrupt(Path path, json::JsonError source);
  [[nodiscard]] static HomeError no_keychain(KeychainError error);
  [[nodiscard]] static HomeError keychain(KeychainError error);
  [[nodiscard]] static HomeError keychain_corrupt(json::JsonError error);
  [[nodiscard]] static HomeError unknown_store(Path path, std::string reason);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The path of Prepare, Write, Read, Corrupt and UnknownStore.
  [[nodiscard]] const std::optional<Path>& path() const noexcept { return path_; }
  // The I/O error of NoCurrentFolder, Prepare, Write and Read.
  [[nodiscard]] const std::optional<owner::IoError>& io() const noexcept { return io_; }
  // The JSON error of Corrupt and KeychainCorrupt.
  [[nodiscard]] const std::optional<json::JsonError>& json() const noexcept { return json_; }
  // The keychain error of NoKeychain and Keychain.
  [[nodiscard]] const std::optional<KeychainError>& keychain_error() const noexcept {
    return keychain_;
  }
  // The variable of NoUserHome, the reason of UnknownStore.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  [[nodiscard]] std::string message() const;

private:
  explicit HomeError(Kind kind) : kind_(kind) {}
  static HomeError with_io(Kind kind, std::optional<Path> path, owner::IoError source);
  static HomeError with_json(Kind kind, std::optional<Path> path, json::JsonError source);
  static HomeError with_text(Kind kind, std::optional<Path> path, std::string text);

  Kind kind_;
  std::optional<Path> path_;
  std::optional<owner::IoError> io_;
  std::optional<json::JsonError> json_;
  std::optional<KeychainError> keychain_;
  std::string text_;
};

// What forgetting the machine's runner state does with one layout entry.
enum class Fate : std::uint8_t {
  Credentials = 0,  // forgotten through the credential store
  Packaging = 1,    // taken back by packaging's own uninstall
  CommandLink = 2,  // removed with the command link
  AccountState = 3, // removed after the working entries
  Working = 4,      // removed first, in layout order
  Log = 5,          // kept
};

struct LayoutEntry {
  Path path;
  Fate fate;
  bool operator==(const LayoutEntry&) const = default;
};

inline constexpr std::size_t layout_size = 27;

// The runner log is moved aside under this name, in place of the earlier one, when a line would
// take it past `log_limit`: a cloud that floods the log costs at most twice the limit on disk.
inline constexpr std::string_view earlier_log = "runner.log.1";
inline constexpr std::uint64_t log_limit = 4'194'304;
// A longer message is cut.
inline constexpr std::size_t log_message_limit = 65'536;
// The key a daemon proves its answers on the runner socket with, fresh at each start.
inline constexpr std::string_view runner_key_name = "runner-key";

// The machine credential the cloud issued at pairing.
struct Credential {
  std::string machine_id; // "machineId"
  std::string credential; // "credential"
  std::string cloud;      // "cloud"

  [[nodiscard]] static json::Result<Credential> from_json(const json::Value& v);
  [[nodiscard]] json::Ordered to_json() const;
  bool operator==(const Credential&) const = default;
};

// Where a slot's record is kept; the words are "keychain" and "file".
enum class CredentialStore : std::uint8_t { Keychain, File };
inline constexpr text::Word<CredentialStore> credential_store_words[] = {
    {"keychain", CredentialStore::Keychain},
    {"file", CredentialStore::File},
};
constexpr text::Words<CredentialStore> enum_words(CredentialStore) noexcept {
  return {credential_store_words};
}
using text::to_word;

class Home {
public:
  // The home: `given` (the command line's --home), else a non-empty CORVANE_HOME, else
  // $HOME/.corvane; a relative path is joined to the current folder exactly as written.
  // Nothing is created.
  [[nodiscard]] static std::expected<Home, HomeError> resolve(std::optional<Path> given);

  [[nodiscard]] const Path& path() const noexcept { return path_; }

  // 24 lower-case hex digits: the first 12 bytes of the SHA-256 of the path's text.
  [[nodiscard]] std::string mark() const;

  // The home is a private folder of this user (made when missing).
  [[nodiscard]] std::expected<void, HomeError> ensure() const;

  [[nodiscard]] std::array<LayoutEntry, layout_size> layout() const;

  // "<runtime folder>/<mark>.lock".
  [[nodiscard]] Path runner_lock() const;
  // "<mark>-", the start of every bridge entry of this home in the box folders.
  [[nodiscard]] std::string bridges_named() const;
  // "<runtime folder>/box", where the sandbox runtime keeps each box's bridge sockets, and
  // "<short runtime folder>-box", where each box keeps the short temp folder it writes: outside
  // the runtime folder, which no box may write, and short enough for the unix sockets an
  // engine's own sandbox makes in its temp folder.
  [[nodiscard]] static std::array<Path, 2> bridge_folders();
  // "<home>/packages/claude/corvane".
  [[nodiscard]] Path claude_plugin() const;

  [[nodiscard]] std::optional<std::string> image_origin() const;
  [[nodiscard]] std::expected<void, HomeError> store_image_origin(std::string_view origin) const;
  // The moments whose hooks the relay holds back when no runner answers: none without the file,
  // every moment (logged) when it cannot be read as the list; never fails.
  [[nodiscard]] std::vector<moment::Moment> holds() const;

  // The harness cache and the remembered rules.
  [[nodiscard]] harness::Harness harness() const;
  [[nodiscard]] std::expected<void, HomeError> store_harness(const harness::Harness& harness) const;
  [[nodiscard]] std::expected<void, HomeError>
  store_remembered(const std::vector<harness::Remembered>& rules) const;

  // Appends "<time> <message>\n" to runner.log in one write, every control character of the
  // message escaped; a failure goes to standard error.
  void log(std::string_view message) const;
  // Why runner.log cannot take a line now (a link or something else in its place, no right to
  // write it), or none; a missing log is none, since the first line makes it. Never fails.
  [[nodiscard]] std::optional<std::string> log_trouble() const;

  // The machine credential, in the current slot or the pending one.
  [[nodiscard]] std::string keychain_account() const;
  [[nodiscard]] std::string account_of(bool pending) const;
  [[nodiscard]] std::expected<std::optional<CredentialStore>, HomeError>
  store_in(bool pending) const;
  [[nodiscard]] std::expected<Credential, HomeError> held_in(bool pending) const;
  [[nodiscard]] std::expected<void, HomeError> keep_in(bool pending, const Credential& credential,
                                                       CredentialStore store) const;
  [[nodiscard]] std::expected<void, HomeError> can_store(CredentialStore store) const;
  // Whether a record was removed from the file or the keychain.
  [[nodiscard]] std::expected<bool, HomeError> forget_in(bool pending) const;
  // Whether a keychain item was deleted; an unreachable keychain is passed over.
  [[nodiscard]] std::expected<bool, HomeError> forget_keychain(bool pending) const;

  // The same home with its credentials kept through another keychain (tests, other hosts).
  [[nodiscard]] Home using_keychain(keychain::Keychain& keychain) const;

  bool operator==(const Home& other) const noexcept { return path_ == other.path_; }

private:
  explicit Home(Path path);

  // Reads a file directly in the home without following a link or waiting on a pipe; none
  // when it does not exist.
  [[nodiscard]] std::expected<std::optional<std::string>, owner::IoError>
  read_state(std::string_view name) const;

  Path path_;
  keychain::Keychain* keychain_;
};

// Writes the bytes to the target privately and whole (`owner::unix::write_whole` with mode 0600)
// through a sibling temporary file named from the process id. The caller checks the folder first.
// Fails with Write naming the target.
[[nodiscard]] std::expected<void, HomeError> write_private(const Path& target,
                                                           std::string_view bytes);

// The temporary sibling `write_private` writes the target through: the extension replaced by
// "tmp-<pid>" ("harness.json" -> "harness.tmp-4242", "image-origin" -> "image-origin.tmp-4242").
[[nodiscard]] Path temporary_of(const Path& target);

// Removes one file: true when it was there, false when nothing was.
[[nodiscard]] std::expected<bool, HomeError> forget(const Path& path);

} // namespace corvane::home
