/*
 * Exercises how a Corvane home keeps, reads, moves and forgets a machine credential, either in a
 * private file or in a keychain. Each of the current and pending slots has a small file naming the
 * store in use, and held_in follows that word to the record. A Fixture joins a scratch home to an
 * in-memory keychain, so tests can plant entries and force failures; one test uses the platform's
 * keychain instead. The last tests pin the sentences of keychain and home errors.
 */
#include <sys/stat.h>

#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../owner/fixtures.hpp"
#include "home/home.hpp"

namespace corvane::home {
namespace {

using corvane::testing::mode_of;
using corvane::testing::read_file;
using corvane::testing::Scratch;
using corvane::testing::write_file;
using keychain::KeychainError;
namespace fs = std::filesystem;

// A keychain held in memory, which can be told to fail every call of one operation.
class MemoryKeychain final : public keychain::Keychain {
public:
  std::map<std::string, std::string> items; // "service/account" -> data
  // While one of these is set, its operation returns that error before touching items, so a failed
  // store or remove leaves the map as it was. Resetting it makes the operation work again.
  std::optional<KeychainError> fail_find, fail_store, fail_remove;

  // A missing item is an empty optional inside a successful result; the error side is kept for a
  // keychain that fails. Callers rely on this to tell not paired from not readable.
  std::expected<std::optional<std::string>, KeychainError> find(std::string_view service,
                                                                std::string_view account) override {
    if (fail_find)
      return std::unexpected(*fail_find);
    auto it = items.find(key(service, account));
    if (it == items.end())
      return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  std::expected<void, KeychainError> store(std::string_view service, std::string_view account,
                                           std::string_view data) override {
    if (fail_store)
      return std::unexpected(*fail_store);
    items[key(service, account)] = std::string(data);
    return {};
  }
  // True means an item was really erased, so removing the same item twice gives true and then
  // false without an error.
  std::expected<bool, KeychainError> remove(std::string_view service,
                                            std::string_view account) override {
    if (fail_remove)
      return std::unexpected(*fail_remove);
    return items.erase(key(service, account)) > 0;
  }
  // Looks into items directly and not through find, so fail_find cannot affect it and a test can
  // inspect the keychain while it is made to fail.
  [[nodiscard]] bool holds(const Home& home, bool pending) const {
    return items.contains(key(keychain::service, home.account_of(pending)));
  }

private:
  static std::string key(std::string_view service, std::string_view account) {
    return fmt::format("{}/{}", service, account);
  }
};

const Credential first{"mch_1", "secret-one", "https://cloud.example"};
const Credential second{"mch_1", "secret-two", "https://cloud.example"};

// The exact bytes of the record file: two-space indentation, machineId before credential before
// cloud, and no newline at the end. KeptInAFile compares against it, and other tests plant it as a
// valid record.
constexpr const char* stored_form = "{\n"
                                    "  \"machineId\": \"mch_1\",\n"
                                    "  \"credential\": \"secret-one\",\n"
                                    "  \"cloud\": \"https://cloud.example\"\n"
                                    "}";

// Members are initialised in the order they are declared, so scratch and keys must stay above
// home, whose initialiser uses both. home works on this very keys object, which is why a failure
// set on keys later reaches it.
struct Fixture {
  Scratch scratch;
  MemoryKeychain keys;
  Home home = Home::resolve(scratch / "home").value().using_keychain(keys);
  [[nodiscard]] fs::path at(const char* name) const { return home.path() / name; }
};

TEST(Credentials, KeptInAFile) {
  Fixture f;
  // An older keychain entry is planted under the same account first, so that keeping the
  // credential in the file has something to clear away.
  f.keys.items["corvane-runner/" + f.home.account_of(false)] = "old copy";
  ASSERT_TRUE(f.home.keep_in(false, first, CredentialStore::File).has_value());
  EXPECT_EQ(read_file(f.at("credential.json")), stored_form);
  // Both the record and the word naming its store must be readable and writable by the owner
  // alone.
  EXPECT_EQ(mode_of(f.at("credential.json")), 0600u);
  EXPECT_EQ(read_file(f.at("credential-store")), "file\n");
  EXPECT_EQ(mode_of(f.at("credential-store")), 0600u);
  EXPECT_FALSE(f.keys.holds(f.home, false)); // the copy in the other store is gone
  EXPECT_EQ(f.home.held_in(false), first);
  // The slots are independent: filling the current one leaves the pending one unpaired.
  EXPECT_EQ(f.home.held_in(true).error().kind(), HomeError::Kind::NotPaired);
}

TEST(Credentials, KeptInTheKeychain) {
  Fixture f;
  ASSERT_TRUE(f.home.keep_in(false, first, CredentialStore::File).has_value());
  // Starting from a credential in the file, this moves the slot to the other store: the record
  // file must go and the store word must change with it.
  ASSERT_TRUE(f.home.keep_in(false, second, CredentialStore::Keychain).has_value());
  EXPECT_FALSE(fs::exists(f.at("credential.json")));
  EXPECT_EQ(read_file(f.at("credential-store")), "keychain\n");
  EXPECT_TRUE(f.keys.holds(f.home, false));
  EXPECT_EQ(f.home.held_in(false), second);
  EXPECT_TRUE(f.home.can_store(CredentialStore::Keychain).has_value());
}

TEST(Credentials, MoveThroughThePendingSlotAndAreForgotten) {
  // The whole life of a credential is run once for each store, with a new Fixture each time,
  // because the outcome must not depend on where the secret lies.
  for (auto store : {CredentialStore::File, CredentialStore::Keychain}) {
    SCOPED_TRACE(to_word(store));
    Fixture f;
    ASSERT_TRUE(f.home.keep_in(false, first, store).has_value());
    // A rotation: the new credential waits in the pending slot of the same store...
    ASSERT_EQ(f.home.store_in(false).value(), std::optional<CredentialStore>(store));
    ASSERT_TRUE(f.home.keep_in(true, second, store).has_value());
    EXPECT_EQ(f.home.held_in(true), second);
    EXPECT_EQ(f.home.held_in(false), first);
    // ...then becomes current, and the pending slot is emptied.
    ASSERT_TRUE(f.home.keep_in(false, *f.home.held_in(true), store).has_value());
    EXPECT_EQ(f.home.forget_in(true), true);
    EXPECT_EQ(f.home.held_in(false), second);
    EXPECT_EQ(f.home.held_in(true).error().kind(), HomeError::Kind::NotPaired);
    EXPECT_FALSE(fs::exists(f.at("pending-credential.json")));
    EXPECT_FALSE(fs::exists(f.at("pending-credential-store")));
    EXPECT_FALSE(f.keys.holds(f.home, true));
    // Unpairing forgets the current slot; a second forgetting finds nothing.
    EXPECT_EQ(f.home.forget_in(false), true);
    EXPECT_EQ(f.home.forget_in(false), false);
    for (auto name : {"credential.json", "credential-store"})
      EXPECT_FALSE(fs::exists(f.at(name)));
    // With the keychain store this shows that both accounts were cleared, not just that the files
    // are gone.
    EXPECT_TRUE(f.keys.items.empty());
    EXPECT_EQ(f.home.held_in(false).error().message(),
              "this machine is not paired: run `corvane pair` first");
  }
}

TEST(Credentials, ARefusedWriteKeepsTheOldCredential) {
  Fixture f;
  ASSERT_TRUE(f.home.keep_in(false, first, CredentialStore::File).has_value());
  // The old credential is in the file and the new one is bound for the keychain. The old record
  // and its store word must outlive the failure, or a refused write would leave the machine
  // unpaired.
  f.keys.fail_store = KeychainError::refused("user denied");
  auto refused = f.home.keep_in(false, second, CredentialStore::Keychain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "the keychain refused the runner (user denied)");
  EXPECT_EQ(f.home.held_in(false), first);

  // The other way: the file cannot be written, the keychain copy stays in use.
  f.keys.fail_store.reset();
  ASSERT_TRUE(f.home.keep_in(false, first, CredentialStore::Keychain).has_value());
  // Moving to the keychain removed credential.json, so a folder of that name can be made. It is
  // not empty, so a file can neither be opened for writing there nor renamed over it, and the
  // write fails even for a privileged user.
  fs::create_directories(f.at("credential.json/blocker"));
  EXPECT_EQ(f.home.keep_in(false, second, CredentialStore::File).error().kind(),
            HomeError::Kind::Write);
  // Reading first again also shows that the store word was not switched to file before the record
  // was written.
  EXPECT_EQ(f.home.held_in(false), first);
  EXPECT_TRUE(f.keys.holds(f.home, false));
}

TEST(Credentials, StoreWords) {
  // Whitespace around the word is ignored, so a file edited by hand with extra spaces or newlines
  // still names its store.
  const std::pair<const char*, std::optional<CredentialStore>> known[] = {
      {"file\n", CredentialStore::File},
      {"  keychain\n\n", CredentialStore::Keychain},
  };
  for (const auto& [text, want] : known) {
    SCOPED_TRACE(text);
    Fixture f;
    // Nothing has been kept in this home yet, so the test makes the folder itself before writing
    // into it.
    fs::create_directory(f.home.path());
    write_file(f.at("credential-store"), text);
    EXPECT_EQ(f.home.store_in(false).value(), want);
  }
  Fixture f;
  // No store word is a successful, empty answer, not an error. An unknown word is an error, as the
  // capitalised Keychain below shows.
  EXPECT_EQ(f.home.store_in(false).value(), std::optional<CredentialStore>{});
  fs::create_directory(f.home.path());
  write_file(f.at("credential-store"), "Keychain\n");
  // The bad word surfaces through held_in, which has to know the store before it can look for a
  // record. The message quotes the word without its newline.
  auto unknown = f.home.held_in(false);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            fmt::format("{}: no credential store is named Keychain: keychain or file; pair again",
                        f.at("credential-store").string()));
  // A record without its store word is no pairing.
  fs::remove(f.at("credential-store"));
  write_file(f.at("credential.json"), stored_form);
  EXPECT_EQ(f.home.held_in(false).error().kind(), HomeError::Kind::NotPaired);
}

TEST(Credentials, Records) {
  Fixture f;
  ASSERT_TRUE(f.home.keep_in(false, first, CredentialStore::File).has_value());
  // An unknown key is ignored, so a record with more fields than these three can still be read.
  write_file(f.at("credential.json"),
             R"({"machineId":"m","credential":"c","cloud":"u","fourth":true})");
  EXPECT_EQ(f.home.held_in(false), (Credential{"m", "c", "u"}));
  // In turn: a missing cloud, a repeated machineId, a number where text is due, and a list instead
  // of an object. Each is Corrupt and not NotPaired, since a record is there. Only the start of
  // the message is checked, leaving the parser's detail free.
  for (const char* bad : {R"({"machineId":"m","credential":"c"})",
                          R"({"machineId":"m","machineId":"m","credential":"c","cloud":"u"})",
                          R"({"machineId":1,"credential":"c","cloud":"u"})", "[]"}) {
    SCOPED_TRACE(bad);
    write_file(f.at("credential.json"), bad);
    auto corrupt = f.home.held_in(false);
    ASSERT_FALSE(corrupt.has_value());
    EXPECT_EQ(corrupt.error().kind(), HomeError::Kind::Corrupt);
    EXPECT_THAT(corrupt.error().message(),
                ::testing::StartsWith(f.at("credential.json").string() +
                                      " is not readable as Corvane wrote it: "));
  }
  // Changing the word alone sends held_in to the keychain, where an entry that is not whole JSON
  // is planted. The message speaks of the keychain and names no file.
  write_file(f.at("credential-store"), "keychain\n");
  f.keys.items["corvane-runner/" + f.home.account_of(false)] = "{";
  EXPECT_THAT(
      f.home.held_in(false).error().message(),
      ::testing::StartsWith("the keychain holds a Corvane credential the runner cannot read: "));
}

TEST(Credentials, ThisHostHasNoKeychain) {
  Scratch s;
  Home home = Home::resolve(s / "home").value(); // the platform's keychain
  // can_store and keep_in must fail with this same sentence, which also tells the user how to pair
  // on such a machine. A failed keep_in must leave no store word behind.
  const std::string sentence =
      "this machine has no keychain the runner can reach (this build keeps no credential in a "
      "Linux keychain); on a host without one, pair with `--credential-store file` to keep the "
      "credential in a file only you can read";
  EXPECT_EQ(home.can_store(CredentialStore::Keychain).error().message(), sentence);
  EXPECT_EQ(home.keep_in(false, first, CredentialStore::Keychain).error().message(), sentence);
  EXPECT_FALSE(fs::exists(home.path() / "credential-store"));
  // The file store passes over the missing keychain.
  ASSERT_TRUE(home.can_store(CredentialStore::File).has_value());
  // Keeping in a file also clears the keychain copy, so a host without a keychain must not turn
  // that clean-up into a failure.
  ASSERT_TRUE(home.keep_in(false, first, CredentialStore::File).has_value());
  EXPECT_EQ(home.held_in(false), first);
  // An absent keychain can hold nothing, so forgetting there reports false and no error; forget_in
  // still gives true because it removed the file.
  EXPECT_EQ(home.forget_keychain(false), false);
  EXPECT_EQ(home.forget_in(false), true);
}

TEST(Credentials, AnUnreachableOrRefusingKeychain) {
  Fixture f;
  ASSERT_TRUE(f.home.keep_in(false, first, CredentialStore::Keychain).has_value());
  // Absent and refused are kept apart: absent becomes NoKeychain, while refused becomes Keychain.
  f.keys.fail_find = KeychainError::absent("gone");
  EXPECT_EQ(f.home.held_in(false).error().kind(), HomeError::Kind::NoKeychain);
  f.keys.fail_find = KeychainError::refused("locked");
  EXPECT_EQ(f.home.held_in(false).error().message(), "the keychain refused the runner (locked)");
  f.keys.fail_remove = KeychainError::refused("locked");
  EXPECT_EQ(f.home.forget_keychain(false).error().kind(), HomeError::Kind::Keychain);
  // A refused removal must not be reported as forgotten, because the credential may still be in
  // the keychain.
  EXPECT_EQ(f.home.forget_in(false).error().kind(), HomeError::Kind::Keychain);
  // fail_find still refuses here, so the false follows from what remove answers: a keychain that
  // is absent has nothing to forget.
  f.keys.fail_remove = KeychainError::absent("gone");
  EXPECT_EQ(f.home.forget_keychain(false), false);
}

TEST(Credentials, StateFilesThatAreNotPlainFilesAreRefusedAtOnce) {
  Fixture f;
  fs::create_directory(f.home.path());
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // plain open would hang the test, so getting an error at all shows that the read does not wait.
  ASSERT_EQ(::mkfifo(f.at("credential-store").c_str(), 0600), 0);
  auto piped = f.home.held_in(false);
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().message(),
            fmt::format("cannot read {}: credential-store is not a file of one name",
                        f.at("credential-store").string()));
  fs::remove(f.at("credential-store"));
  // The link's target holds a valid record, so following it would yield a credential. ELOOP is
  // what open gives when told not to follow a link in the last part of a path, and it must reach
  // the caller through io().
  write_file(f.scratch / "planted.json", stored_form);
  fs::create_symlink(f.scratch / "planted.json", f.at("credential.json"));
  write_file(f.at("credential-store"), "file\n");
  auto linked = f.home.held_in(false);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind(), HomeError::Kind::Read);
  EXPECT_EQ(linked.error().io()->code(), ELOOP);
}

TEST(Keychain, FailuresSortOntoAbsentAndRefused) {
  using keychain::Failure;
  const std::pair<Failure, std::string> cases[] = {
      {Failure::of_status(-25291, "not available"),
       "the keychain refused the runner (not available)"},
      {Failure::of_status(-25292, "read-only"), "the keychain refused the runner (read-only)"},
      {Failure::of_status(-25294, "missing"), "the keychain refused the runner (missing)"},
      {Failure::of_status(-25295, "bad"), "the keychain refused the runner (bad)"},
      {Failure::of_status(-25293, "auth failed"),
       "this machine has no keychain the runner can reach (auth failed)"},
      {Failure::of_status(-25308, "no interaction"),
       "this machine has no keychain the runner can reach (no interaction)"},
      {Failure::of_status(-25299, "another status"),
       "this machine has no keychain the runner can reach (another status)"},
      {Failure::undecodable(), "the keychain refused the runner (the entry is not what "
                               "the runner wrote)"},
      {Failure::too_long("account", 255),
       "the keychain refused the runner (its account holds at most 255 bytes)"},
      {Failure::other("two items match"), "the keychain refused the runner (two items match)"},
  };
  // Each failure is checked by the final sentence, with its detail in parentheses. For too_long
  // the arguments become the detail: "account" and 255 give "its account holds at most 255 bytes".
  for (const auto& [failure, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(keychain::failed(failure).message(), want);
  }
}

TEST(HomeErrors, EverySentence) {
  // The error is built from the code alone, so its text and number, 2 for ENOENT, come from the
  // code and not from a failed call. The paths in the rows need not exist.
  owner::IoError io = owner::IoError::os(ENOENT);
  const std::pair<HomeError, std::string> cases[] = {
      {HomeError::no_current_folder(io),
       "cannot read the current folder to place a relative Corvane home: No such file or "
       "directory (os error 2)"},
      {HomeError::write("/h/x", io), "cannot write /h/x: No such file or directory (os error 2)"},
      {HomeError::read("/h/x", io), "cannot read /h/x: No such file or directory (os error 2)"},
      {HomeError::keychain(KeychainError::refused("no")), "the keychain refused the runner (no)"},
  };
  for (const auto& [error, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(error.message(), want);
  }
}

} // namespace
} // namespace corvane::home
