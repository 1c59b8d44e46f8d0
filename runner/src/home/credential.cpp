/*
 * Keeps the machine credential in one of two slots, current or pending, and each slot either as a
 * keychain item or as a private file in the home. A small store file per slot holds the word that
 * says which of the two counts, so reading and forgetting both start from that word. Keeping a
 * credential writes the record, then the word, then clears the other place; forgetting removes the
 * word last. Failures come back as HomeError, with separate kinds for the keychain and for files.
 */
#include <fmt/format.h>

#include "home/home.hpp"
#include "owner/unix.hpp"
#include "text/text.hpp"

namespace corvane::home {
namespace {

struct Slot {
  std::string_view record;
  std::string_view store;
};

constexpr Slot current_slot{"credential.json", "credential-store"};
constexpr Slot pending_slot{"pending-credential.json", "pending-credential-store"};

constexpr const Slot& slot(bool pending) {
  return pending ? pending_slot : current_slot;
}

// Absent gets its own kind because that message tells the user to pair with a file store instead;
// other keychain failures show the keychain's own message.
HomeError from_keychain(KeychainError error) {
  if (error.kind() == KeychainError::Kind::Absent)
    return HomeError::no_keychain(std::move(error));
  return HomeError::keychain(std::move(error));
}

} // namespace

json::Result<Credential> Credential::from_json(const json::Value& v) {
  CORVANE_TRY(fields, json::Fields::of(v, "struct Credential"));
  CORVANE_TRY(machine_id, fields.required<std::string>("machineId"));
  CORVANE_TRY(credential, fields.required<std::string>("credential"));
  CORVANE_TRY(cloud, fields.required<std::string>("cloud"));
  return Credential{std::move(machine_id), std::move(credential), std::move(cloud)};
}

json::Ordered Credential::to_json() const {
  return json::Writer()
      .field("machineId", machine_id)
      .field("credential", credential)
      .field("cloud", cloud)
      .done();
}

// The mark is derived from the home's path text, so homes at different paths keep separate items
// in one user's keychain.
std::string Home::keychain_account() const {
  return "machine-" + mark();
}

// The suffix keeps the two slots apart: writing "machine-<mark>-pending" leaves "machine-<mark>"
// untouched.
std::string Home::account_of(bool pending) const {
  return pending ? keychain_account() + "-pending" : keychain_account();
}

// An empty optional means that the slot has no store file. That is no error here: held_in turns it
// into NotPaired, while forget_in carries on and clears leftovers.
std::expected<std::optional<CredentialStore>, HomeError> Home::store_in(bool pending) const {
  std::string_view name = slot(pending).store;
  auto text = read_state(name);
  if (!text)
    return std::unexpected(HomeError::read(path_ / name, text.error()));
  if (!*text)
    return std::optional<CredentialStore>{};
  // keep_in ends the word with a newline, so "file\n" has to be trimmed before it can match.
  auto word = corvane::text::trimmed(**text);
  if (const auto named = corvane::text::from_word<CredentialStore>(word))
    return named;
  return std::unexpected(HomeError::unknown_store(
      path_ / name, fmt::format("no credential store is named {}: keychain or file", word)));
}

std::expected<Credential, HomeError> Home::held_in(bool pending) const {
  CORVANE_TRY(store, store_in(pending));
  // The word decides, not the record: a credential.json without its store file still counts as not
  // paired.
  if (!store)
    return std::unexpected(HomeError::not_paired());
  if (*store == CredentialStore::Keychain) {
    auto bytes = keychain::read(account_of(pending), *keychain_);
    if (!bytes)
      return std::unexpected(from_keychain(bytes.error()));
    if (!*bytes)
      return std::unexpected(HomeError::not_paired());
    auto value = json::parse(**bytes);
    if (!value)
      return std::unexpected(HomeError::keychain_corrupt(value.error()));
    auto credential = json::read<Credential>(*value);
    if (!credential)
      return std::unexpected(HomeError::keychain_corrupt(credential.error()));
    return *credential;
  }
  Path record = path_ / slot(pending).record;
  auto text = read_state(slot(pending).record);
  if (!text)
    return std::unexpected(HomeError::read(record, text.error()));
  if (!*text)
    return std::unexpected(HomeError::not_paired());
  auto value = json::parse(**text);
  if (!value)
    return std::unexpected(HomeError::corrupt(record, value.error()));
  auto credential = json::read<Credential>(*value);
  if (!credential)
    return std::unexpected(HomeError::corrupt(record, credential.error()));
  return *credential;
}

// The new copy is written first, then the store word, and only then the old copy in the other
// store is removed: a refused write never leaves the slot without its credential.
std::expected<void, HomeError> Home::keep_in(bool pending, const Credential& credential,
                                             CredentialStore store) const {
  std::string bytes = json::pretty(credential.to_json(), 2);
  Path record = path_ / slot(pending).record;
  Path store_file = path_ / slot(pending).store;
  if (store == CredentialStore::Keychain) {
    if (auto kept = keychain::write(account_of(pending), bytes, *keychain_); !kept)
      return std::unexpected(from_keychain(kept.error()));
  } else {
    // write_private leaves checking the folder to its caller.
    if (auto ready = ensure(); !ready)
      return ready;
    if (auto written = write_private(record, bytes); !written)
      return written;
  }
  // On the keychain path nothing has made the home folder yet, and the store word needs it even
  // there.
  if (auto ready = ensure(); !ready)
    return ready;
  if (auto named = write_private(store_file, fmt::format("{}\n", to_word(store))); !named)
    return named;
  // A failure from here on is reported although the new credential already counts: the word names
  // the new store and only the old copy is left over.
  if (store == CredentialStore::Keychain) {
    if (auto gone = forget(record); !gone)
      return std::unexpected(gone.error());
  } else {
    if (auto gone = forget_keychain(pending); !gone)
      return std::unexpected(gone.error());
  }
  return {};
}

std::expected<void, HomeError> Home::can_store(CredentialStore store) const {
  if (store == CredentialStore::File)
    return ensure();
  // Reading is the probe, as it changes nothing; a keychain that answers without holding an item
  // passes.
  if (auto found = keychain::read(keychain_account(), *keychain_); !found)
    return std::unexpected(from_keychain(found.error()));
  return {};
}

std::expected<bool, HomeError> Home::forget_in(bool pending) const {
  CORVANE_TRY(store, store_in(pending));
  CORVANE_TRY(removed_file, forget(path_ / slot(pending).record));
  bool deleted_item = false;
  // Here the word says the credential is in the keychain, so an absent keychain is an error rather
  // than passed over as in forget_keychain.
  if (store == CredentialStore::Keychain) {
    auto deleted = keychain::forget(account_of(pending), *keychain_);
    if (!deleted)
      return std::unexpected(from_keychain(deleted.error()));
    deleted_item = *deleted;
  } else {
    CORVANE_TRY(deleted, forget_keychain(pending));
    deleted_item = deleted;
  }
  // Removed last, so that after a failed keychain deletion the word still names the keychain and a
  // second call tries there again.
  if (auto gone = forget(path_ / slot(pending).store); !gone)
    return std::unexpected(gone.error());
  return removed_file || deleted_item;
}

std::expected<bool, HomeError> Home::forget_keychain(bool pending) const {
  auto deleted = keychain::forget(account_of(pending), *keychain_);
  if (!deleted) {
    if (deleted.error().kind() == KeychainError::Kind::Absent)
      return false;
    return std::unexpected(HomeError::keychain(deleted.error()));
  }
  return *deleted;
}

} // namespace corvane::home
