/*
 * Tests the store that keeps grants in grants.json as an epoch, a list of revoked serials and
 * sealed records. Granting seals a payload made of the grant, its serial and its key label, then
 * writes the file under a raised epoch; loading verifies the records again and admits only those
 * that pass. A bad record is dropped alone, while a file that cannot be read properly is refused
 * whole. A store object also remembers the epoch and revoked serials it has seen, so several tests
 * depend on whether the same object or a fresh one reads the file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "digest/digest.hpp"
#include "scratch.hpp"
#include "terminal.hpp"
#include "trust/presence/absent.hpp"
#include "trust/presence/typed.hpp"
#include "trust/store/sealed.hpp"

namespace corvane::trust {
namespace {

using namespace std::chrono_literals;
using grants::Grant;
using store::sealed::Sealed;

// A presence whose seal is the payload behind a mark, and whose keys are a set the test sees:
// it lets a test write the records it needs by hand.
struct Marked {
  // Held by pointer so that the const methods can change the set, and so that copies of a Marked
  // share one set with the test.
  std::shared_ptr<std::set<std::string>> keys = std::make_shared<std::set<std::string>>();

  // Ignores the reason and the terminal and cannot refuse, which is why the tests can grant with
  // std::nullopt as the terminal.
  std::expected<std::string, TrustError> seal(std::string_view label, std::string_view,
                                              std::string_view payload,
                                              const std::optional<presence::Terminal>&) const {
    keys->insert(std::string(label));
    return "S" + std::string(payload);
  }
  // Both halves matter: dropping the label from the set voids a seal, and so does any change to
  // the payload.
  bool verify(std::string_view label, std::string_view payload, std::string_view signature) const {
    return keys->contains(std::string(label)) && signature == "S" + std::string(payload);
  }
  // Succeeds for an unknown label too, since erasing a missing entry does nothing.
  std::expected<void, TrustError> forget(std::string_view label) const {
    keys->erase(std::string(label));
    return {};
  }
};

home::Home home_at(const std::filesystem::path& path) {
  auto home = home::Home::resolve(path);
  EXPECT_TRUE(home);
  return *home;
}

// Returns the exact bytes, or an empty string when the file cannot be opened.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Writes past the store, replacing the whole content, so a test can put the file into a state the
// store did not produce.
void put(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

Grant admit(std::string pin) {
  return Grant(Grant::Admit{std::move(pin)});
}

// A record line the marked presence accepts, as the file writes it.
std::string record(const Grant& grant, std::uint64_t serial, const std::string& label,
                   std::optional<std::string> seal = std::nullopt) {
  // The payload covers the serial and the label besides the grant, so none of the three can be
  // altered under an existing seal.
  auto payload = store::sealed_payload(grant, serial, label);
  EXPECT_TRUE(payload);
  json::Ordered out = json::Ordered::object();
  out["grant"] = *grant.to_json();
  out["serial"] = serial;
  out["key"] = label;
  // The file holds the seal as hex of the signature bytes. A seal passed in is written as it
  // stands, so a test can supply text that is not valid hex.
  out["seal"] = seal ? *seal : digest::hex(std::string_view("S" + *payload));
  return json::compact(out);
}

TEST(Sealed, AnEmptyObjectReadsAsEpochZeroAndTheFirstGrantIsSerialOne) {
  corvane::testing::Scratch dir;
  Marked marked;
  Sealed<Marked> store(home_at(dir.path()), marked);
  // A missing epoch counts as 0, and missing lists count as empty.
  put(dir / "grants.json", "{}");
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->admitted.empty());
  ASSERT_TRUE(store.grant(admit("aa"), "reason", std::nullopt));
  std::string label = *marked.keys->begin();
  // The label is only known once the grant has been made, so the expected payload and seal are
  // worked out afterwards from the key the presence kept.
  auto payload = store::sealed_payload(admit("aa"), 1, label);
  // Pins the file byte for byte: field order, two-space indent and no newline at the end.
  EXPECT_EQ(
      read(dir / "grants.json"),
      "{\n  \"epoch\": 1,\n  \"revoked\": [],\n  \"records\": [\n    {\n      \"grant\": {\n"
      "        \"kind\": \"admit\",\n        \"pin\": \"aa\"\n      },\n      \"serial\": 1,\n"
      "      \"key\": \"" +
          label + "\",\n      \"seal\": \"" + digest::hex(std::string_view("S" + *payload)) +
          "\"\n    }\n  ]\n}");
  // Fourteen characters of fixed words and 32 digits, the form label_digits accepts.
  EXPECT_EQ(label.size(), 14U + 32U);
  EXPECT_TRUE(presence::label_digits(label));
  loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->admitted, std::set<std::string>{"aa"});
}

TEST(Sealed, RecordsFailingASerialOrSealCheckAloneAreDropped) {
  corvane::testing::Scratch dir;
  Marked marked;
  // L9 is left out on purpose, so the record that uses it below has no key.
  for (auto label : {"L1", "L2", "L3", "L4", "L5", "L6", "L7", "L8"})
    marked.keys->insert(label);
  Sealed<Marked> store(home_at(dir.path()), marked);
  std::string upper = record(admit("p7"), 7, "L7");
  // The text "seal":" with its quotes and colon is 8 characters long, so this lands on the first
  // hex digit. The loop then turns the digits into capitals up to the closing quote, to show that
  // either case is read.
  auto at = upper.find("\"seal\":\"") + 8;
  for (auto i = at; upper[i] != '"'; ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  // With epoch 8, serials from 1 to 8 are in range: 0 and 9 fall outside, and 4 is in the revoked
  // list. "abc" has an odd number of digits and "zz" is not hex. Serial 8 is still in range, so
  // the p8 record fails by its seal alone.
  put(dir / "grants.json",
      "{\"epoch\":8,\"revoked\":[4],\"records\":[" + record(admit("zero"), 0, "L1") + "," +
          record(admit("above"), 9, "L2") + "," + record(admit("good"), 1, "L1") + "," +
          record(admit("revoked"), 4, "L4") + "," +
          // The first of two with one serial claims it even with a broken seal.
          record(admit("first"), 5, "L5", "00") + "," + record(admit("second"), 5, "L5") + "," +
          record(admit("odd"), 6, "L6", "abc") + "," + record(admit("nothex"), 2, "L2", "zz") +
          "," + upper + "," + record(admit("nokey"), 3, "L9") + "," +
          // A record whose grant was changed after it was sealed.
          record(admit("p8"), 8, "L8").replace(record(admit("p8"), 8, "L8").find("p8"), 2, "p0") +
          "]}");
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // "good" and the record with capital hex digits are left; the failures around them did not cost
  // them their place.
  EXPECT_EQ(loaded->admitted, (std::set<std::string>{"good", "p7"}));
}

TEST(Sealed, UnreadableFilesAreRefusedWhole) {
  struct Row {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string inner;
  };
  const Row rows[] = {
      {"link",
       [](const std::filesystem::path& file) {
         // The target would be readable by itself, so the refusal is about the link.
         put(file.parent_path() / "real.json", "{}");
         std::filesystem::create_symlink(file.parent_path() / "real.json", file);
       },
       "is not a plain file"},
      {"folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
       "is not a plain file"},
      {"too large",
       [](const std::filesystem::path& file) { put(file, std::string(4 * 1024 * 1024 + 1, ' ')); },
       "is too large"},
      {"not JSON", [](const std::filesystem::path& file) { put(file, "{"); }, ""},
      {"unknown kind",
       [](const std::filesystem::path& file) {
         // An unknown kind refuses the whole file, unlike a record with a bad seal, which is only
         // dropped.
         put(file,
             R"({"epoch":1,"records":[{"grant":{"kind":"x"},"serial":1,"key":"k","seal":""}]})");
       },
       "unknown variant"},
      {"repeated key",
       [](const std::filesystem::path& file) { put(file, R"({"epoch":1,"epoch":2})"); },
       "duplicate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    corvane::testing::Scratch dir;
    Sealed<Marked> store(home_at(dir.path()), Marked{});
    row.make(dir / "grants.json");
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), TrustError::Kind::Store);
    EXPECT_TRUE(loaded.error().message().starts_with(
        "the grants on this machine cannot be read or written: "));
    EXPECT_NE(loaded.error().message().find(row.inner), std::string::npos)
        << loaded.error().message();
    // Granting reads the file first and gives back the same error, so a grant cannot start afresh
    // over a file that could not be read.
    auto granted = store.grant(admit("aa"), "reason", std::nullopt);
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error(), loaded.error());
  }
  // A file of exactly 4 MiB is read.
  corvane::testing::Scratch dir;
  Sealed<Marked> store(home_at(dir.path()), Marked{});
  // 2 bytes and 4194302 spaces make 4194304, the largest size accepted; the "too large" row has
  // one byte more. Spaces after the object are valid JSON.
  put(dir / "grants.json", "{}" + std::string(4 * 1024 * 1024 - 2, ' '));
  EXPECT_TRUE(store.load());
}

TEST(Sealed, AFileGoneBackIsRefusedUntilAFreshStoreReadsIt) {
  corvane::testing::Scratch dir;
  Marked marked;
  Sealed<Marked> store(home_at(dir.path()), marked);
  ASSERT_TRUE(store.grant(admit("aa"), "reason", std::nullopt));
  // Kept at epoch 1; the next grant takes the store to epoch 2, so putting this text back is a
  // step backwards.
  std::string older = read(dir / "grants.json");
  ASSERT_TRUE(store.grant(admit("bb"), "reason", std::nullopt));
  put(dir / "grants.json", older);
  auto loaded = store.load();
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("went back to an older state, so its grants are refused"),
            std::string::npos);
  // A grant is refused as well and leaves the older file untouched, so the step back is not
  // covered up by a new write.
  EXPECT_FALSE(store.grant(admit("cc"), "reason", std::nullopt));
  EXPECT_EQ(read(dir / "grants.json"), older);

  // What was seen lives in the store object and not on disk, so a new store has nothing to compare
  // epoch 1 with. The key for "aa" still exists, and its record holds.
  Sealed<Marked> fresh(home_at(dir.path()), marked);
  auto again = fresh.load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->admitted, std::set<std::string>{"aa"});
}

TEST(Sealed, ADeletedFileStartsFromWhatWasSeenSoANewGrantHolds) {
  corvane::testing::Scratch dir;
  Marked marked;
  Sealed<Marked> store(home_at(dir.path()), marked);
  ASSERT_TRUE(store.grant(admit("aa"), "reason", std::nullopt));
  ASSERT_TRUE(store.grant(admit("aa"), "reason", std::nullopt)); // replaces serial 1
  ASSERT_TRUE(store.load());
  std::filesystem::remove(dir / "grants.json");
  // A missing file reads as empty and not as an older state, even though this store has already
  // seen epoch 2.
  auto empty = store.load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->admitted.empty());
  // The new epoch must go on from the 2 already seen. Starting again at 1 would make the next load
  // refuse the file as gone back.
  ASSERT_TRUE(store.grant(admit("bb"), "reason", std::nullopt));
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->admitted, std::set<std::string>{"bb"});
  auto file = json::parse(read(dir / "grants.json"));
  ASSERT_TRUE(file);
  // Two grants before the deletion and one after give 3. Serial 1, revoked by the second grant, is
  // written back although the file that listed it is gone.
  EXPECT_EQ((*file)["epoch"], 3);
  EXPECT_EQ((*file)["revoked"], json::Value::parse("[1]"));
}

TEST(Sealed, RegrantRevokeAndARevokedSerialLeftOutOfTheFile) {
  corvane::testing::Scratch dir;
  Marked marked;
  Sealed<Marked> store(home_at(dir.path()), marked);
  ASSERT_TRUE(store.grant(admit("aa"), "reason", std::nullopt));
  std::string first_key = *marked.keys->begin();
  std::string first = read(dir / "grants.json");
  ASSERT_TRUE(store.grant(admit("aa"), "reason", std::nullopt));
  // Granting the same thing again forgets the old record's key, so the old seal cannot verify even
  // if its record returns.
  EXPECT_FALSE(marked.keys->contains(first_key));
  EXPECT_EQ(marked.keys->size(), 1U);
  auto file = json::parse(read(dir / "grants.json"));
  EXPECT_EQ((*file)["epoch"], 2);
  EXPECT_EQ((*file)["revoked"], json::Value::parse("[1]"));
  // The new record takes the next serial, and serial 1 goes to the revoked list in the same write.
  EXPECT_EQ((*file)["records"][0]["serial"], 2);

  // The old record brought back with a high epoch and no revoked list stays revoked here.
  marked.keys->insert(first_key);
  std::string back = first;
  // Epoch 5 is above the 2 this store has seen, so the file is not refused as older. It revokes
  // only serial 2, and the old key is back, so nothing in the file itself speaks against record 1.
  back.replace(back.find("\"epoch\": 1"), 10, "\"epoch\": 5");
  back.replace(back.find("\"revoked\": []"), 13, "\"revoked\": [2]");
  put(dir / "grants.json", back);
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->admitted.empty());

  // A revoke of what has no record still raises the epoch, and writes serial 1 back.
  ASSERT_TRUE(store.revoke(admit("zz")));
  file = json::parse(read(dir / "grants.json"));
  // One more than the 5 read from the file. The revoked list joins the file's 2 with the 1 the
  // store remembered.
  EXPECT_EQ((*file)["epoch"], 6);
  EXPECT_EQ((*file)["revoked"], json::Value::parse("[1,2]"));
  // The record of "aa" is gone too, because its serial 1 is revoked.
  EXPECT_EQ((*file)["records"], json::Value::array());
}

TEST(Sealed, AbsentKeepsNothingAndGrantsNothing) {
  corvane::testing::Scratch dir;
  Marked marked;
  marked.keys->insert("L1");
  put(dir / "grants.json", "{\"epoch\":3,\"records\":[" + record(admit("aa"), 1, "L1") + "]}");
  // The record is good under Marked, but Absent verifies nothing, so it is dropped without making
  // the load fail.
  Sealed<presence::absent::Absent> store(home_at(dir.path()), {});
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->admitted.empty());
  auto granted = store.grant(admit("bb"), "reason", std::nullopt);
  ASSERT_FALSE(granted);
  EXPECT_EQ(granted.error().kind(), TrustError::Kind::NoPresence);
  // Revoking asks for no seal, so it works without a presence: the epoch goes from 3 to 4 and the
  // record leaves the file.
  ASSERT_TRUE(store.revoke(admit("aa")));
  auto file = json::parse(read(dir / "grants.json"));
  EXPECT_EQ((*file)["epoch"], 4);
  EXPECT_EQ((*file)["records"], json::Value::array());
}

TEST(Sealed, AFolderThatIsNotUtf8IsRefusedAfterThePromptAndNothingIsWritten) {
  corvane::testing::Scratch dir;
  Sealed<Marked> store(home_at(dir.path()), Marked{});
  ASSERT_TRUE(store.grant(admit("aa"), "reason", std::nullopt));
  std::string before = read(dir / "grants.json");
  // The byte 0xff is not valid UTF-8, so this path cannot be put into JSON text as it is. The
  // earlier grant gives the file a content to compare with.
  auto granted = store.grant(Grant(Grant::Root{"/srv/\xff"}), "reason", std::nullopt);
  ASSERT_FALSE(granted);
  EXPECT_EQ(granted.error().kind(), TrustError::Kind::Store);
  EXPECT_EQ(read(dir / "grants.json"), before);
}

TEST(Sealed, ATypedGrantHoldsOnlyWhileItsKeyAndRecordAreItsOwn) {
  corvane::testing::Scratch dir;
  corvane::testing::Scratch elsewhere;
  using presence::typed::Typed;
  // The store and its presence share one folder: the records go to grants.json and the keys to the
  // "presence" folder beside it.
  Sealed<Typed> store(home_at(dir.path()), Typed(dir.path(), 5s));
  testing::Pty pty;
  {
    testing::Owner owner(pty, testing::Answer::Code);
    auto granted = store.grant(admit("aa"), "pin aa · Approve x", testing::at(pty));
    ASSERT_TRUE(granted) << granted.error().message();
  }
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->admitted, std::set<std::string>{"aa"});
  std::string good = read(dir / "grants.json");

  // Another home's file and keys hold nothing here, and this home's hold nothing there.
  Sealed<Typed> other(home_at(elsewhere.path()), Typed(elsewhere.path(), 5s));
  // Only the file is copied and not the key, so the other home reads it without error but admits
  // nothing.
  put(elsewhere / "grants.json", good);
  auto there = other.load();
  ASSERT_TRUE(there);
  EXPECT_TRUE(there->admitted.empty());

  // A hand-made record under the good record's key and seal names another pin.
  std::string forged = good;
  // The seal was made over a payload naming "aa", so it does not fit the changed record.
  forged.replace(forged.find("\"aa\""), 4, "\"bb\"");
  put(dir / "grants.json", forged);
  loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->admitted.empty());

  // The record with its key gone.
  put(dir / "grants.json", good);
  auto file = json::parse(good);
  std::string label = (*file)["records"][0]["key"];
  // The label is read from the file, and what follows its first 14 characters is the key file's
  // name. With that file removed, the untouched record no longer holds.
  std::filesystem::remove(dir / "presence" / label.substr(14));
  loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->admitted.empty());
}

TEST(Stamp, ChangesWithTheFileAndIsNoneWithoutIt) {
  corvane::testing::Scratch dir;
  EXPECT_EQ(store::stamp_of(dir / "grants.json"), std::nullopt);
  put(dir / "grants.json", "{}");
  auto first = store::stamp_of(dir / "grants.json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->length, 2U);
  // Three bytes against two, moved over the old name, so the file is replaced and not edited in
  // place.
  put(dir / "other", "{} ");
  std::filesystem::rename(dir / "other", dir / "grants.json");
  EXPECT_NE(store::stamp_of(dir / "grants.json"), first);
  std::filesystem::remove(dir / "grants.json");
  std::filesystem::create_symlink("/nonexistent", dir / "grants.json");
  // The link's target does not exist, yet there is a stamp: the name itself is looked at without
  // following it, so a dangling link does not pass for a missing file.
  EXPECT_TRUE(store::stamp_of(dir / "grants.json"));
}

} // namespace
} // namespace corvane::trust
