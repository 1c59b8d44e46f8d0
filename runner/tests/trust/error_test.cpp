/*
 * Checks the wording of trust errors by building a TrustError for each row of a table and
 * comparing its message() with a literal sentence. Most rows pass a kind and a detail such as a
 * pin, a folder or a cause, which shows where the detail lands in the text. The last rows wrap a
 * LayerError instead, and for those the wrapped error is asked for its text as well. The strings
 * are what a person reads, so a change of wording has to be made here and in the error together.
 */
#include "trust/error.hpp"

#include <gtest/gtest.h>

namespace corvane::trust {
namespace {

using K = TrustError::Kind;

TEST(TrustTexts, EveryVariantReadsExactly) {
  // A pin of full length, 64 characters, shows that NoPending prints what it was given without
  // shortening it.
  const std::string pin(64, 'a');
  // Not every detail reaches the text: the PinLength row is given "whatever was typed" and expects
  // a sentence that leaves it out. The store row goes through TrustError::store, which puts a
  // fixed lead-in before the cause.
  const struct {
    TrustError error;
    std::string text;
  } rows[] = {
      {TrustError(K::NoPending, pin),
       "no pending harness resource has the pin " + pin + ": run `corvane approve` to list them"},
      {TrustError(K::Ambiguous, "abcdef0123456789"),
       "the pin abcdef0123456789 names more than one pending resource: give more of it"},
      {TrustError(K::NotListed, "abcdef0123456789"),
       "the pin abcdef0123456789 was not in the last list of pending resources: run `corvane "
       "approve` to list them again"},
      {TrustError(K::PinLength, "whatever was typed"), "a pin is 16 to 64 hex characters"},
      {TrustError(K::NotFolder, "/w/x"), "/w/x is not a folder on this machine"},
      {TrustError(K::TooWide, "/"),
       "/ is the whole disk, the user's home or a folder above it, which is never a root: "
       "register a project folder"},
      {TrustError(K::HoldsKept, "/usr"),
       "/usr holds or sits in a place the runner keeps from every run (its own home, a "
       "toolchain, a secret or the `corvane` command), which is never a root: register a "
       "project folder"},
      {TrustError(K::KeptUnknown, "no home"),
       "Corvane grants no root while it cannot name every place a root must never hold: no "
       "home"},
      {TrustError(K::NoPresence),
       "this machine cannot confirm that you are present: approve in the Corvane app"},
      {TrustError(K::PresenceFailed, "no key"),
       "this machine could not confirm that you are present: no key"},
      {TrustError(K::Declined), "the approval was declined"},
      {TrustError(K::Busy), "another approval is waiting for you: finish it first"},
      {TrustError(K::Cooling), "an approval was just declined: wait a moment before asking again"},
      {TrustError(K::NeedsRoot, "sudo corvane grant root /w"),
       "a grant on this machine needs root: run `sudo corvane grant root /w` in your own "
       "terminal"},
      {TrustError::store("narrowed.json: too large"),
       "the grants on this machine cannot be read or written: narrowed.json: too large"},
      {TrustError(K::RootOnly),
       "a grant on this machine needs root: run it with sudo in your own terminal"},
      {TrustError(K::NoSudoUser),
       "a grant is written for the user who ran sudo or pkexec, and none is named"},
      {TrustError(K::RootHelper),
       "a grant on this machine is written by `corvane grant`, the helper that runs as root"},
      {TrustError(K::TypeToConfirm),
       "a grant is confirmed by typing in your own terminal, so nothing was written"},
      {TrustError(K::NotConfirmed), "the grant was not confirmed, so nothing was written"},
      // A layer error is shown as itself, with no lead-in.
      {TrustError(LayerError::not_plain("/w/.codex")),
       "/w/.codex is not a plain .codex folder, and Corvane never lets Codex load it"},
      {TrustError(LayerError::too_large("/w/.codex")),
       "the Codex layer at /w/.codex is too large for Corvane to pin"},
      {TrustError(LayerError::own_place("/h/.codex")),
       "/h/.codex is a Codex, Claude, agents or Corvane place of this user, never a project "
       "layer"},
      {TrustError(LayerError::credential("/w/.codex/a/auth.json")),
       "/w/.codex/a/auth.json holds a CLI credential, so Corvane never reads it as a layer"},
      {TrustError(LayerError::unreadable("/w/.codex", "Permission denied (os error 13)")),
       "cannot read the Codex layer at /w/.codex: Permission denied (os error 13)"},
  };
  for (const auto& row : rows) {
    // The rows share the same assertions, so without this trace a failure would not say which
    // error it came from.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.error.message(), row.text);
    // For an error that wraps a LayerError, both objects must give the row's text. A lead-in added
    // by the wrapper alone would pass neither this pair of checks nor the rule that the two read
    // alike.
    if (row.error.layer()) {
      EXPECT_EQ(row.error.layer()->message(), row.text);
    }
  }
}

} // namespace
} // namespace corvane::trust
