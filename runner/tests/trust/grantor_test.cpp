/*
 * Checks the ceremony through which a person approves something: one at a time, with a cool-down
 * after a decline, and with declined pins kept on disk. A scripted store stands behind the
 * Grantor, answers as each test tells it, and records the reasons and revocations that reach it.
 * Tests can thus tell a refusal by the Grantor, which leaves no trace in the store, from one by
 * the store. One test holds the store open from a second thread, so the store's mutex and
 * condition variable decide the order of events there.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "scratch.hpp"
#include "support.hpp"
#include "trust/grantor.hpp"

namespace corvane::trust {
namespace {

using namespace std::chrono_literals;
using grantor::Grantor;
using grants::Grant;

// A store whose grant answers as told, and can be held open until the test lets it go.
class Scripted : public store::Store {
public:
  // Built anew from the granted list at each call, so a load after a successful grant includes it.
  std::expected<grants::Grants, TrustError> load() override { return grants::Grants::of(granted); }
  std::optional<store::Stamp> stamp() const override { return std::nullopt; }
  std::expected<void, TrustError> grant(const Grant& grant, std::string_view reason,
                                        const std::optional<presence::Terminal>&) override {
    std::unique_lock hold(lock);
    // Recorded before the answer is looked at, so the list counts the ceremonies that reached the
    // store, refused ones included.
    reasons.push_back(std::string(reason));
    entered = true;
    changed.notify_all();
    // Waiting gives up the mutex, which lets let_go() and wait_entered() take it while the grant
    // is held open. When holding is already false the wait ends at once.
    changed.wait(hold, [&] { return !holding; });
    if (answer)
      return std::unexpected(*answer);
    granted.push_back(grant);
    return {};
  }
  std::expected<void, TrustError> revoke(const Grant& grant) override {
    std::lock_guard hold(lock);
    revoked.push_back(grant);
    return {};
  }
  void let_go() {
    std::lock_guard hold(lock);
    holding = false;
    // Both kinds of waiter, the held grant and wait_entered(), share one condition variable, so
    // they are all woken and each tests its own predicate.
    changed.notify_all();
  }
  void wait_entered() {
    std::unique_lock hold(lock);
    // The flag is not reset after a grant, so this waits for the first grant on a store and
    // returns at once from then on.
    changed.wait(hold, [&] { return entered; });
  }

  std::mutex lock;
  std::condition_variable changed;
  bool holding = false;
  bool entered = false;
  std::optional<TrustError> answer;
  std::vector<Grant> granted;
  std::vector<Grant> revoked;
  std::vector<std::string> reasons;
};

std::vector<Executable> two_hooks() {
  return {testing::hook(R"({"kind":"hook","moment":"before-tool","command":"lint one"})"),
          testing::hook(R"({"kind":"hook","moment":"before-tool","command":"lint two"})")};
}

// The order of the members matters, since they are initialised as declared: home is resolved from
// dir, and grantor takes store and home.
struct Fixture {
  corvane::testing::Scratch dir;
  std::shared_ptr<Scripted> store = std::make_shared<Scripted>();
  home::Home home = *home::Home::resolve(dir.path());
  Grantor grantor{store, home, 10s};
};

TEST(Grantor, ADeclinedCeremonyCoolsEveryCeremonyForTheCoolDown) {
  Fixture f;
  auto executables = two_hooks();
  grants::Grants none;
  ASSERT_EQ(f.grantor.pending(executables, none).size(), 2U);
  f.store->answer = TrustError(TrustError::Kind::Declined);
  auto first = f.grantor.admit(executables, none, executables[0].pin(), std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), TrustError::Kind::Declined);
  // From here the store would say yes, so the Cooling errors below can come from nowhere but the
  // Grantor.
  f.store->answer.reset();
  auto cooling = f.grantor.admit(executables, none, executables[1].pin(), std::nullopt);
  ASSERT_FALSE(cooling);
  EXPECT_EQ(cooling.error().kind(), TrustError::Kind::Cooling);
  // The cool-down is not tied to the pin or the kind of grant: a root is refused after a declined
  // hook.
  EXPECT_EQ(f.grantor.ceremony(Grant(Grant::Root{"/w"}), "r", std::nullopt).error().kind(),
            TrustError::Kind::Cooling);
  // One reason for three attempts shows that the two cooled ones were turned away before the store
  // was asked.
  EXPECT_EQ(f.store->reasons.size(), 1U);
  EXPECT_EQ(f.store->reasons[0], "pin " + executables[0].pin().substr(0, 16) + " \u00b7 Approve " +
                                     executables[0].display());

  // Moving the decline back by the full ten seconds ends the cool-down without making the test
  // sleep.
  f.grantor.declined_at(Grantor::Clock::now() - 10s);
  EXPECT_TRUE(f.grantor.admit(executables, none, executables[1].pin(), std::nullopt));
}

TEST(Grantor, ASecondApprovalDuringACeremonyIsBusyAndOtherFailuresDoNotCool) {
  Fixture f;
  f.store->holding = true;
  // The ceremony blocks inside the scripted store, so it needs a thread of its own. A deferred
  // launch would not start until get() and wait_entered() would hang.
  auto running = std::async(std::launch::async, [&] {
    return f.grantor.ceremony(Grant(Grant::Admit{"aa"}), "r", std::nullopt);
  });
  // Without this wait the second ceremony could start first, and the Busy error would fall on the
  // wrong one.
  f.store->wait_entered();
  auto second = f.grantor.ceremony(Grant(Grant::Admit{"bb"}), "r", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), TrustError::Kind::Busy);
  // Has to come before running.get(), which otherwise waits for a grant that nobody releases.
  f.store->let_go();
  EXPECT_TRUE(running.get());

  // A ceremony that ended for want of a typed confirmation is not a decline, so the next attempt
  // goes straight through to the store.
  f.store->answer = TrustError(TrustError::Kind::TypeToConfirm);
  EXPECT_EQ(f.grantor.ceremony(Grant(Grant::Admit{"cc"}), "r", std::nullopt).error().kind(),
            TrustError::Kind::TypeToConfirm);
  f.store->answer.reset();
  EXPECT_TRUE(f.grantor.ceremony(Grant(Grant::Admit{"cc"}), "r", std::nullopt));
}

TEST(Grantor, DeclineKeepsThePinAsideInDeclinesJson) {
  Fixture f;
  auto executables = two_hooks();
  grants::Grants none;
  ASSERT_EQ(f.grantor.pending(executables, none).size(), 2U);
  // Sixteen digits are enough because pending() has just shown this pin.
  auto declined = f.grantor.decline(executables, none, executables[0].pin().substr(0, 16));
  ASSERT_TRUE(declined) << declined.error().message();
  std::ifstream in(f.dir / "declines.json");
  std::stringstream text;
  text << in.rdbuf();
  // The file holds the full pin although a short one was typed, so a later resource that shares
  // the first 16 digits is not declined with it.
  EXPECT_EQ(text.str(), "[\"" + executables[0].pin() + "\"]");
  auto listed = f.grantor.pending(executables, none);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].pin(), executables[1].pin());
  // A short pin names only what the last list showed; the full pin still reaches it.
  EXPECT_EQ(f.grantor.chosen(executables, none, executables[0].pin().substr(0, 16)).error().kind(),
            TrustError::Kind::NotListed);
  EXPECT_TRUE(f.grantor.chosen(executables, none, executables[0].pin()));
  // Declining asks for no ceremony, so the store has not been called at all.
  EXPECT_TRUE(f.store->reasons.empty());
  // A restart reads them back.
  Grantor again(f.store, f.home, 10s);
  EXPECT_EQ(again.waiting(executables, none).size(), 1U);
  // Fifteen digits, one below the shortest pin accepted.
  EXPECT_EQ(f.grantor.chosen(executables, none, "0123456789abcde").error().kind(),
            TrustError::Kind::PinLength);
}

TEST(Grantor, RemoveRootMatchesTheStoredCanonicalRoot) {
  Fixture f;
  std::filesystem::create_directories(f.dir / "proj");
  std::filesystem::create_directory_symlink(f.dir / "proj", f.dir / "link");
  grants::Grants held;
  held.roots = {f.dir / "proj"};
  // Removing a root that is not held is a success with the value false, and nothing is revoked.
  // The folder does not exist either, and that is no error.
  auto none = f.grantor.remove_root(held, f.dir / "other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(f.store->revoked.empty());
  // The folder is given through a symbolic link but the store must be told the root as it was
  // granted, or the revocation would match no record.
  auto removed = f.grantor.remove_root(held, f.dir / "link");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  ASSERT_EQ(f.store->revoked.size(), 1U);
  EXPECT_EQ(f.store->revoked[0], Grant(Grant::Root{f.dir / "proj"}));
}

} // namespace
} // namespace corvane::trust
