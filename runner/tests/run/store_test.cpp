// The store's records, carries, errors and bookkeeping operations.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "run/checkpoint/objects.hpp"

namespace corvane::run::checkpoint {
namespace {

using namespace testing;

// These sentences reach the user as notes and are stored as refusal reasons, so they are compared
// in full. A new variant needs a row here.
TEST(CheckpointError, EachVariantSaysItsSentence) {
  // Its message becomes the tail after the last colon in the rows that carry a cause.
  const auto io = owner::IoError::invalid_input("not a plain folder");
  const struct {
    CheckpointError error;
    std::string_view text;
  } rows[] = {
      {CheckpointError::session(),
       "the checkpoint names no Corvane session of the contract's shape"},
      {CheckpointError::unreadable("/w", io),
       "the folder /w cannot be read for a checkpoint: not a plain folder"},
      {CheckpointError::too_many(100000), "the folder holds more than 100000 entries its ignore "
                                          "files leave in, too many to keep a checkpoint of"},
      {CheckpointError::too_large(1073741824),
       "the folder holds more than 1073741824 bytes its ignore files leave in, too large to keep a "
       "checkpoint of"},
      {CheckpointError::no_checkpoint(4), "this session has no checkpoint for turn 4"},
      {CheckpointError::no_copy(4, "the store holds none"),
       "turn 4 kept no copy of its folder: the store holds none"},
      {CheckpointError::ignore_file("/w/.gitignore", io),
       "the ignore file /w/.gitignore could not be put back, so the rewind removed nothing: not a "
       "plain folder"},
      {CheckpointError::no_root("/w"),
       "the folder /w is under no root the user registered on this machine"},
      {CheckpointError::no_conversation("this session has no turn yet"),
       "no conversation is open to summarise: this session has no turn yet"},
      {CheckpointError::failed("/s", io), "the checkpoint store failed at /s: not a plain folder"},
      {CheckpointError::garbled("/s/t.json", "missing field `prompt`"),
       "the checkpoint at /s/t.json is unreadable: missing field `prompt`"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.error.message(), row.text);
  // at(path) returns a function that turns an IoError into the same error as failed(path, error),
  // so a caller can name the path first and supply the cause later.
  EXPECT_EQ(at("/x")(io).message(), "the checkpoint store failed at /x: not a plain folder");
}

// The four ids differ from an accepted one in a single respect each: a first character of 8,
// capital letters, another prefix, and too few characters. They are refused with a Session error
// before a store exists.
TEST(Store, OpensOnlyPublicAgentIds) {
  Room room;
  for (std::string_view bad : {"agt_81hz3k4m5n6p7q8r9s0t1v2w3x", "agt_01HZ3k4m5n6p7q8r9s0t1v2w3x",
                               "ses_01hz3k4m5n6p7q8r9s0t1v2w3x", "agt_01hz"}) {
    auto store = Store::of(room.home, bad);
    ASSERT_FALSE(store) << bad;
    EXPECT_EQ(store.error().kind(), CheckpointError::Kind::Session);
  }
  auto store = room.store();
  // Turn numbers are padded to 20 digits, the width of the largest 64-bit value, so that sorting
  // by name equals sorting by number: turn 1 becomes nineteen zeros and a 1.
  EXPECT_EQ(store.turn_path(1).filename(), "00000000000000000001.json");
  EXPECT_EQ(store.turn_path(UINT64_MAX).filename(), "18446744073709551615.json");
  EXPECT_FALSE(fs::exists(room.home.path() / "checkpoints")) << "opening touches nothing";
}

// Pins the key order and the spelling of the stored JSON. Records already on disk are read back by
// the same code, so a changed key or variant name would make them unreadable.
TEST(Checkpoint, RecordsAreWrittenByteExact) {
  Checkpoint bare;
  bare.turn = 7;
  bare.at = "2026-01-02T03:04:05.678Z";
  bare.folder = "/w";
  bare.engine = engine::Engine::Codex;
  bare.prompt = "p";
  // Unset optional fields and an empty change list are left out altogether, not written as null or
  // [].
  EXPECT_EQ(
      json::compact(bare.to_json()),
      R"({"turn":7,"at":"2026-01-02T03:04:05.678Z","folder":"/w","engine":"codex","prompt":"p"})");

  Checkpoint full = bare;
  full.turn = UINT64_MAX;
  full.native = "n1";
  full.answer = "a";
  // The exchange has no answer, so its object must carry no answer key, while the summary is told
  // apart by its kind.
  full.carried = Carry{{Said{Said::Exchange{"q", std::nullopt}}, Said{Said::Summary{"s"}}}};
  Snapshot snap;
  // A double cannot hold this number and would give it back ending in 992, so the check fails if
  // the value passes through floating point. UINT64_MAX above tests the same for the turn.
  snap.taken = 9'007'199'254'740'993; // above 2^53
  snap.tree = objects::of("x");
  snap.left = {{"big", walk::Left::TooLarge}, {"x", walk::Left::Unnamed}};
  snap.excluded = "build/\n";
  full.files = snap;
  full.refused = "r";
  full.changes = {{"a", event::Change::Added}, {"b", event::Change::Removed}};
  const std::string text = json::compact(full.to_json());
  EXPECT_EQ(
      text,
      R"({"turn":18446744073709551615,"at":"2026-01-02T03:04:05.678Z","folder":"/w","engine":"codex","prompt":"p","native":"n1","answer":"a","carried":{"said":[{"kind":"exchange","prompt":"q"},{"kind":"summary","text":"s"}]},"files":{"taken":9007199254740993,"tree":")" +
          objects::hex(snap.tree) +
          R"(","left":{"big":"tooLarge","x":"unnamed"},"excluded":"build/\n"},"refused":"r","changes":[{"path":"a","change":"added"},{"path":"b","change":"removed"}]})");
  // Reading the text back must give an equal record, so nothing is lost between to_json and
  // checkpoint_of.
  auto back = checkpoint_of(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
}

// The first five rows are refused for a missing field, a repeated field (at the top level and
// inside files), an unknown variant and an entry without a kind. The last row reads, although it
// has an unknown field and names the path a twice.
TEST(Checkpoint, ReadingIsStrictButALeftPathGivenTwiceKeepsTheLater) {
  const std::string tree = objects::hex(objects::of("x"));
  const struct {
    std::string text;
    std::string error; // empty: reads
  } rows[] = {
      {R"({"turn":1,"at":"t","folder":"/w","engine":"codex"})", "missing field `prompt`"},
      {R"({"turn":1,"turn":2,"at":"t","folder":"/w","engine":"codex","prompt":"p"})",
       "duplicate field `turn`"},
      {R"({"turn":1,"at":"t","folder":"/w","engine":"codex","prompt":"p","files":{"tree":")" +
           tree + R"(","tree":")" + tree + R"("}})",
       "duplicate field `tree`"},
      {R"({"turn":1,"at":"t","folder":"/w","engine":"codex","prompt":"p","files":{"tree":")" +
           tree + R"(","left":{"a":"weird"}}})",
       "unknown variant"},
      {R"({"turn":1,"at":"t","folder":"/w","engine":"codex","prompt":"p","carried":{"said":[{"prompt":"q"}]}})",
       "missing field `kind`"},
      {R"({"turn":1,"at":"t","folder":"/w","engine":"codex","prompt":"p","extra":1,"files":{"tree":")" +
           tree + R"(","left":{"a":"tooLarge","a":"unreadable"}}})",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = checkpoint_of(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      // The path a is given as tooLarge and then as unreadable; the second wins. The absent
      // changes key reads as an empty list.
      EXPECT_EQ(read->files->left.at("a"), walk::Left::Unreadable);
      EXPECT_TRUE(read->changes.empty());
    } else {
      ASSERT_FALSE(read);
      // Searched for, not compared whole, because the message may hold more around the reason.
      EXPECT_NE(read.error().message().find(row.error), std::string::npos)
          << read.error().message();
    }
  }
}

// A name counts as a record only if it is exactly 20 digits and .json, and the number fits in 64
// bits. 99999999999999999999 has the right width but is above 18446744073709551615, so it is
// skipped, as is the dot-prefixed name.
TEST(Store, ListsOnlyTwentyDigitRecordNames) {
  Room room;
  auto store = room.store();
  const fs::path turns = store.root() / "turns";
  for (std::string_view name :
       {"7.json", "0007.json", "notes.json", "+8.json", "00000000000000000003.json",
        "00000000000000000012.json", "99999999999999999999.json", ".00000000000000000004.json-x"})
    write(turns / name, "{}");
  auto listed = store.turns();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::uint64_t>{3, 12}));
  // Both 7.json and 0007.json exist, yet turn 7 has no checkpoint, since load looks only for the
  // padded name.
  auto missing = store.load(7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "this session has no checkpoint for turn 7");
  // The file holds {}, which lacks the required fields: a damaged record is reported as Garbled,
  // not as absent.
  auto garbled = store.load(3);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind(), CheckpointError::Kind::Garbled);
}

TEST(Store, SavesPrivatelyAndForgetsAndHolds) {
  Room room;
  auto store = room.store();
  Checkpoint record;
  record.turn = 1;
  record.at = "t";
  record.folder = room.work.string();
  record.prompt = "p";
  ASSERT_TRUE(store.save(record));
  struct stat st {};
  ASSERT_EQ(::stat(store.turn_path(1).c_str(), &st), 0);
  // Prompts, answers and folder contents are kept here, so the record is readable by its owner
  // alone and the store's folder is closed to others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(store.root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_EQ(*store.load(1), record);

  Checkpoint bad = record;
  // The byte 0xff cannot occur in UTF-8, so this folder name has no JSON form. Saving must refuse
  // it, not write a record that could not be read back.
  bad.folder = "/w/\xff";
  auto refused = store.save(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CheckpointError::Kind::Garbled);

  // Held: each session once, strangers' names left out.
  fs::create_directories(room.home.path() / "session-homes" / std::string(session));
  // This session has a home but no checkpoints, and is still held. The first session has both and
  // must be listed once; notes is not a session id and is left out.
  fs::create_directories(room.home.path() / "session-homes/agt_11hz3k4m5n6p7q8r9s0t1v2w3x");
  fs::create_directories(room.home.path() / "checkpoints/notes");
  auto held = Store::held(room.home);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held,
            (std::vector<std::string>{std::string(session), "agt_11hz3k4m5n6p7q8r9s0t1v2w3x"}));

  // Deletes the path it is given and reports whether something was there, which forget takes into
  // account in its own answer.
  const HomesForgotten forgotten = [](const fs::path& p) -> std::expected<bool, owner::IoError> {
    std::error_code ec;
    return fs::remove_all(p, ec) > 0;
  };
  EXPECT_EQ(*store.forget(forgotten), true);
  EXPECT_FALSE(fs::exists(store.root()));
  // Forgetting again succeeds with false: nothing was left to remove.
  EXPECT_EQ(*store.forget(forgotten), false);
  // A plain file in the store's place must go too, and counts as something forgotten.
  write(store.root(), "a plain file where the folder was");
  EXPECT_EQ(*store.forget(forgotten), true);
  EXPECT_FALSE(fs::exists(store.root()));

  // Unlike a second forget, discarding a turn of a store that is gone is an error.
  auto gone = store.discard(1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), CheckpointError::Kind::Failed);
}

// The opening text is what the engine reads ahead of the user's message, so its wording and blank
// lines are compared exactly. The rest checks the two size limits: bounded() for a whole carry and
// cut() for one text.
TEST(Carry, OperationsAndTexts) {
  Carry empty;
  // An empty carry still says that a rewind took place, but has no list of what was said.
  EXPECT_EQ(empty.opening("hi"), "This conversation was rewound to its start.\n\nhi");
  Carry two{{Said{Said::Exchange{"q", std::nullopt}}, Said{Said::Summary{"s"}}}};
  EXPECT_EQ(two.opening("hi"),
            "This conversation was rewound. What was said before this message, oldest first:\n\n"
            "<user>\nq\n</user>\n<assistant>\n(no answer was recorded)\n</assistant>\n\n"
            "<summary>\ns\n</summary>\n\nThe user's message now:\n\nhi");
  Carry big;
  // Seven summaries of 10,000 bytes are over the limit and six are within it, so the oldest, made
  // of 'a', is dropped and 'b' comes first. The newest survive.
  for (int i = 0; i < 7; ++i)
    big.said.push_back(Said{Said::Summary{std::string(10'000, char('a' + i))}});
  auto bounded = Carry(big).bounded();
  ASSERT_EQ(bounded.said.size(), 6u);
  EXPECT_EQ(std::get<Said::Summary>(bounded.said.front().said).text[0], 'b');
  // An entry over the limit by itself is dropped whole, not shortened, so the result is empty.
  Carry huge{{Said{Said::Summary{std::string(70'000, 'x')}}}};
  EXPECT_TRUE(std::move(huge).bounded().said.empty());

  // Exactly 8192 bytes is still within the limit and gets no ellipsis.
  EXPECT_EQ(cut(std::string(8192, 'a')), std::string(8192, 'a'));
  // Cutting at 8192 bytes would split the é, so the cut moves back to 8191 and the ellipsis
  // follows. The result has 8191 + 3 = 8194 bytes.
  const std::string across = std::string(8191, 'a') + "é" + "z"; // é spans bytes 8191 and 8192
  EXPECT_EQ(cut(across), std::string(8191, 'a') + "…");
  EXPECT_EQ(*carry_of("{}"), Carry{});
}

TEST(Carry, RewindAndSummaryOverRecords) {
  Room room;
  auto store = room.store();
  // The ASSERT inside returns from this lambda only, not from the test. Prompts and answers carry
  // the turn number so that the entries can be told apart below.
  auto record = [&](std::uint64_t turn, std::optional<Carry> carried = std::nullopt) {
    Checkpoint c;
    c.turn = turn;
    c.at = "t";
    c.folder = room.work.string();
    c.prompt = "p" + std::to_string(turn);
    c.answer = "a" + std::to_string(turn);
    c.carried = std::move(carried);
    ASSERT_TRUE(store.save(c));
  };
  // No pending carry is a success holding an empty optional, not an error.
  EXPECT_EQ(store.carry()->has_value(), false);
  record(1);
  record(2);
  record(3, Carry{{Said{Said::Summary{"before three"}}}});
  record(4);
  record(5);
  // Record 3 has a carry of its own, which replaces everything before it, so turns 1 and 2 do not
  // appear. The result is that carry, then the exchanges of turns 3 and 4; turn 5 itself is left
  // out.
  auto history = store.history_before(5);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->said.size(), 3u);
  EXPECT_EQ(std::get<Said::Summary>(history->said[0].said).text, "before three");
  EXPECT_EQ(std::get<Said::Exchange>(history->said[1].said).prompt, "p3");
  EXPECT_EQ(std::get<Said::Exchange>(history->said[2].said).prompt, "p4");
  EXPECT_EQ(store.history_before(2)->said.size(), 1u);
  EXPECT_EQ(store.history_before(1)->said.size(), 0u);

  // Summarising sets the pending carry and removes no record. The text of 10,000 bytes is cut to
  // at most 8192 plus the three bytes of the ellipsis, 8195 in all.
  ASSERT_TRUE(store.summarise_from(2, std::string(10'000, 's')));
  auto pending = store.carry();
  ASSERT_TRUE(pending && *pending);
  EXPECT_LE(std::get<Said::Summary>((*pending)->said.back().said).text.size(), 8195u);
  EXPECT_EQ(store.turns()->size(), 5u);

  // Going back to turn 4 returns its prompt and removes records 4 and 5. The carry is rebuilt from
  // the records that remain and takes the place of the pending summary.
  auto prompt = store.rewind_conversation(4);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, "p4");
  EXPECT_EQ(*store.turns(), (std::vector<std::uint64_t>{1, 2, 3}));
  // Record 3's own carry, then record 3's exchange.
  EXPECT_EQ((*store.carry())->said.size(), 2u);
  ASSERT_FALSE(store.rewind_conversation(9));
  // Called twice on purpose: clearing a carry that is not there succeeds.
  ASSERT_TRUE(store.clear_carry());
  ASSERT_TRUE(store.clear_carry());
  EXPECT_FALSE(*store.carry());
  // A damaged carry must be an error; reading it as empty would silently lose the conversation.
  write(store.carry_path(), "{\"said\":[{\"kind\":\"odd\"}]}");
  auto garbled = store.carry();
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind(), CheckpointError::Kind::Garbled);
}

} // namespace
} // namespace corvane::run::checkpoint
