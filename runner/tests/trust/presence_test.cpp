/*
 * Drives two kinds of presence through seal, verify and forget: one that asks a person to type a
 * code at a terminal, and one that can seal nothing. Given a terminal, seal blocks the test's
 * thread until an answer, a hang-up or the time limit, so the answering side must already run on a
 * thread of its own. A seal that succeeds leaves a key file named after the label's digits, and
 * later verify calls depend on that file.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "scratch.hpp"
#include "terminal.hpp"
#include "trust/presence/absent.hpp"
#include "trust/presence/typed.hpp"

namespace corvane::trust {
namespace {

using namespace std::chrono_literals;
using presence::typed::Typed;
using testing::Answer;
using testing::Owner;
using testing::Pty;

// The fixed words and their space take 14 characters, so label.substr(14) leaves the 32 hex digits
// that name the key file.
constexpr std::string_view label = "Corvane grant 0123456789abcdef0123456789abcdef";

TEST(Typed, TheTypedCodeSealsAndEveryOtherAnswerRefuses) {
  struct Row {
    Answer answer;
    std::optional<TrustError::Kind> refused;
  };
  const Row rows[] = {
      {Answer::Code, std::nullopt},
      {Answer::Empty, TrustError::Kind::Declined},
      {Answer::EndOfInput, TrustError::Kind::Declined},
      {Answer::HangUp, TrustError::Kind::Declined},
      {Answer::Silent, TrustError::Kind::Declined},
      {Answer::Wrong, TrustError::Kind::NotConfirmed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.answer));
    corvane::testing::Scratch home;
    // The Silent row ends only when this limit runs out, so the limit is short.
    Typed typed(home.path(), 500ms);
    Pty pty;
    // For Answer::Wrong the owner types seven letters while the code has six, so the answer cannot
    // match by chance.
    Owner owner(pty, row.answer);
    auto sealed = typed.seal(label, "pin 0123 · Approve hook", "payload", testing::at(pty));
    owner.joined();
    if (!row.refused) {
      ASSERT_TRUE(sealed) << sealed.error().message();
      EXPECT_TRUE(typed.verify(label, "payload", *sealed));
    } else {
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error().kind(), *row.refused);
      // A refusal must leave no key behind.
      EXPECT_FALSE(std::filesystem::exists(typed.folder() / std::string(label.substr(14))));
    }
  }
}

TEST(Typed, AsksWithTheShownReasonAndIgnoresWhatWasTypedAhead) {
  corvane::testing::Scratch home;
  Typed typed(home.path(), 5s);
  Pty pty;
  // An Enter typed before the question would decline it, were it not dropped.
  pty.type("\n");
  // The echo of that Enter is read off the master before the owner starts; left there, it would
  // stand in front of the question and break the exact comparison below.
  std::this_thread::sleep_for(50ms);
  (void)pty.shown_until("never", 100ms);
  Owner owner(pty, Answer::Code);
  auto sealed = typed.seal(label, "Approve \u200bthis", "payload", testing::at(pty));
  const std::string& shown = owner.joined();
  ASSERT_TRUE(sealed) << sealed.error().message();
  std::string code = testing::code_in(shown);
  // Comparing the whole text also proves the code's length: code_in cuts out exactly six
  // characters, and the words after them must still fit.
  EXPECT_EQ(shown, "Corvane asks you to approve: Approve \\u{200b}this\r\nType " + code +
                       " and Enter, or Enter alone to decline: ");
  for (char c : code)
    EXPECT_TRUE(c >= 'a' && c <= 'z') << code;
}

TEST(Typed, NoTerminalIsTypeToConfirmAndAHungUpConnectionDeclines) {
  corvane::testing::Scratch home;
  Typed typed(home.path(), 5s);
  auto none = typed.seal(label, "reason", "payload", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), TrustError::Kind::TypeToConfirm);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Pty pty;
  // Waits for the question first, so the connection closes while seal is already waiting for its
  // answer.
  std::thread caller([&] {
    (void)pty.shown_until(testing::question_end);
    ::close(pair[1]);
  });
  auto started = std::chrono::steady_clock::now();
  auto gone = typed.seal(label, "reason", "payload", testing::at(pty, pair[0]));
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  caller.join();
  ::close(pair[0]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), TrustError::Kind::Declined);
  // Less than the 5 s limit, so it was the hang-up that ended the wait and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(Typed, VerifiesOnlyItsOwnKeyOverItsOwnPayload) {
  corvane::testing::Scratch home;
  corvane::testing::Scratch other;
  Typed typed(home.path(), 5s);
  Pty pty;
  std::string signature;
  {
    Owner owner(pty, Answer::Code);
    auto sealed = typed.seal(label, "reason", "payload", testing::at(pty));
    ASSERT_TRUE(sealed) << sealed.error().message();
    signature = *sealed;
  }
  auto key = typed.folder() / std::string(label.substr(14));
  struct stat meta {};
  ASSERT_EQ(::stat(key.c_str(), &meta), 0);
  EXPECT_EQ(meta.st_size, 91);
  EXPECT_EQ(meta.st_mode & 0777, 0600);

  EXPECT_TRUE(typed.verify(label, "payload", signature));
  EXPECT_FALSE(typed.verify(label, "payload!", signature));
  // Only the last digit differs, f against e, and no key was made under that label.
  EXPECT_FALSE(
      typed.verify("Corvane grant 0123456789abcdef0123456789abcdee", "payload", signature));
  EXPECT_FALSE(Typed(other.path()).verify(label, "payload", signature));
  EXPECT_FALSE(typed.verify("Corvane grant ../../../../../../etc/passwd", "payload", signature));
  EXPECT_FALSE(
      typed.verify("Corvane grant 0123456789ABCDEF0123456789ABCDEF", "payload", signature));

  // A key moved aside and linked back is not followed.
  std::filesystem::rename(key, home / "moved");
  // The link leads to the very same bytes, so a refusal here can only come from the key being a
  // link.
  std::filesystem::create_symlink(home / "moved", key);
  EXPECT_FALSE(typed.verify(label, "payload", signature));
  std::filesystem::remove(key);
  std::filesystem::rename(home / "moved", key);
  EXPECT_TRUE(typed.verify(label, "payload", signature));

  // A key of the right length but another form.
  {
    std::string bytes(91, '\0');
    std::ifstream(key, std::ios::binary).read(bytes.data(), 91);
    // One flipped bit near the front changes the form while the file keeps its 91 bytes, so a
    // check of the length alone would not notice.
    bytes[3] ^= 1;
    std::ofstream(key, std::ios::binary | std::ios::trunc).write(bytes.data(), 91);
  }
  EXPECT_FALSE(typed.verify(label, "payload", signature));

  ASSERT_TRUE(typed.forget(label));
  // The second call finds no key and must still succeed: forgetting can be repeated.
  ASSERT_TRUE(typed.forget(label));
  EXPECT_FALSE(std::filesystem::exists(key));
  EXPECT_FALSE(typed.verify(label, "payload", signature));
}

TEST(Absent, SealsNothingAndVerifiesNothing) {
  presence::absent::Absent absent;
  auto sealed = absent.seal(label, "reason", "payload", std::nullopt);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().kind(), TrustError::Kind::NoPresence);
  EXPECT_FALSE(absent.verify(label, "payload", "anything"));
  EXPECT_TRUE(absent.forget(label));
}

} // namespace
} // namespace corvane::trust
