/*
 * Feeds whole command lines to the parser and checks what comes back: a parsed command with its
 * home folder, or an exit status with the text printed on the way. The helper read builds an
 * argument array as main would receive it, captures both output streams and packs everything into
 * a Read. The tables then cover accepted lines, refused lines, and help and version, which also
 * end without a command but with status zero. The last test calls the single value checks
 * directly. Captured output is global to the process, so each read finishes its capture before the
 * next begins.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/tree.hpp"

namespace corvane::cli {
namespace {

using engine::Engine;
using moment::Moment;

// The outcome of one command line. Either invocation is set and status keeps its -1, or invocation
// is empty and status holds the exit status, so a status of 0 means that help or version was
// printed and not that a command was parsed.
struct Read {
  std::optional<Invocation> invocation;
  int status = -1;
  std::string out;
  std::string err;
};

// Takes the words by value because it adds the program name and hands out writable pointers into
// them. For {"status", "--json"} the parser sees an argument count of 3 and an array of four
// pointers, the last one null.
Read read(std::vector<std::string> words) {
  // Done before any pointer is taken, since inserting at the front moves the strings and would
  // leave earlier pointers dangling.
  words.insert(words.begin(), "corvane");
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  // C promises a null pointer after the last argument, and the count passed to the parser leaves
  // it out.
  argv.push_back(nullptr);
  // Both captures start before the parser runs and are collected right after it, ahead of any
  // check. Google Test allows one capture per stream at a time, so one left open would break the
  // next read.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = invoked(static_cast<int>(words.size()), argv.data());
  Read got;
  got.out = testing::internal::GetCapturedStdout();
  got.err = testing::internal::GetCapturedStderr();
  // The error arm is no failure in itself: it carries the exit status, which is 0 for help and
  // version and 2 for a refusal.
  if (result)
    got.invocation = std::move(*result);
  else
    got.status = result.error();
  return got;
}

Command::Box boxed(boxed::Boxing boxing) {
  return Command::Box{std::move(boxing)};
}

TEST(CommandTree, ReadsEveryCommand) {
  // The three boxings set only what their command line gives, so the comparison also proves that
  // everything else stays at its default.
  boxed::Boxing plain;
  plain.asked.folder = "/p";
  plain.argv = {"ls", "-la"};
  boxed::Boxing printing;
  printing.asked.folder = "/p";
  printing.print_settings = true;
  printing.hold = true;
  boxed::Boxing full;
  // Filled by position, so the order here must follow the declaration of the fields: folder,
  // written paths, reached hosts, kept paths, hidden paths, then two flags. The true one comes
  // from --resident, the only flag on that line.
  full.asked = {"/p", {"/a", "/b"}, {"example.com"}, {"/k"}, {"/h"}, true, false};
  // An entry without an equals sign is accepted and kept as it was typed.
  full.env = {"A=B", "C"};
  // Only the first separator ends the options. The second one belongs to the program, so "-- x --
  // -y" yields x, -- and -y.
  full.argv = {"x", "--", "-y"};
  full.sandbox = "/srt";

  struct Row {
    std::vector<std::string> words;
    Command::Variant command;
    // Kept apart from the command because --home is read alike before and after the command word,
    // and it lands in the invocation and not in the command.
    std::optional<std::string> home;
  };
  // Repeated options such as --write and --register collect their values in the order given. The
  // health ports 1 and 65535 are the two ends of the accepted range, and their refused neighbours,
  // 0 and 65536, stand in the table of refusals.
  const std::vector<Row> rows = {
      {{"hook", "before-tool", "--engine", "codex"},
       Command::Hook{Moment::BeforeTool, Engine::Codex, false},
       std::nullopt},
      {{"hook", "prompt", "--guarded", "--engine", "claude-code", "--home", "/h"},
       Command::Hook{Moment::Prompt, Engine::ClaudeCode, true},
       "/h"},
      {{"--home", "/h", "status", "--json"}, Command::Status{true}, "/h"},
      {{"status", "--home", "rel/dir"}, Command::Status{false}, "rel/dir"},
      {{"doctor"}, Command::Doctor{false}, std::nullopt},
      {{"uninstall", "--purge"}, Command::Uninstall{true}, std::nullopt},
      {{"daemon", "--health", "65535"}, Command::Daemon{std::nullopt, 65535}, std::nullopt},
      {{"daemon", "--sandbox", "/srt", "--health", "1"}, Command::Daemon{"/srt", 1}, std::nullopt},
      {{"box", "--folder", "/p", "--", "ls", "-la"}, boxed(plain), std::nullopt},
      {{"box", "--folder", "/p", "--print-settings", "--hold"}, boxed(printing), std::nullopt},
      {{"box", "--sandbox", "/srt",        "--folder",   "/p", "--write", "/a", "--write",
        "/b",  "--reach",   "example.com", "--keep",     "/k", "--hide",  "/h", "--env",
        "A=B", "--env",     "C",           "--resident", "--", "x",       "--", "-y"},
       boxed(full),
       std::nullopt},
      {{"mcp", "--engine", "codex"}, Command::Mcp{Engine::Codex}, std::nullopt},
      {{"package", "--harness", "h.json", "--register", "a", "--register", "b"},
       Command::Package{"h.json", {"a", "b"}},
       std::nullopt},
      {{"detect"}, Command::Detect{std::nullopt}, std::nullopt},
      {{"detect", "--folder", "/f"}, Command::Detect{"/f"}, std::nullopt},
      {{"unpair"}, Command::Unpair{}, std::nullopt},
      {{"update"}, Command::Update{}, std::nullopt},
      {{"approve"}, Command::Approve{}, std::nullopt},
      {{"approve", "abc"}, Command::Approve{"abc", std::nullopt}, std::nullopt},
      {{"approve", "--layer", "/x"}, Command::Approve{std::nullopt, "/x"}, std::nullopt},
      {{"roots"}, Command::Roots{Command::RootsOperation::List, {}}, std::nullopt},
      {{"roots", "add", "/f"}, Command::Roots{Command::RootsOperation::Add, "/f"}, std::nullopt},
      {{"roots", "remove", "f"},
       Command::Roots{Command::RootsOperation::Remove, "f"},
       std::nullopt},
      {{"grant", "admit", "s"}, Command::Grant{GrantVerb::Admit, "s"}, std::nullopt},
      {{"grant", "unlayer", "s"}, Command::Grant{GrantVerb::Unlayer, "s"}, std::nullopt},
      {{"key", "save"}, Command::KeySave{}, std::nullopt},
      {{"key", "save", "k.txt"}, Command::KeySave{"k.txt"}, std::nullopt},
      {{"service", "unit"}, Command::Service{Command::ServiceAction::UserUnit}, std::nullopt},
      {{"service", "unit", "--system"},
       Command::Service{Command::ServiceAction::SystemUnit},
       std::nullopt},
      {{"service", "install"}, Command::Service{Command::ServiceAction::Install}, std::nullopt},
      {{"service", "remove"}, Command::Service{Command::ServiceAction::Remove}, std::nullopt},
      // Without a keychain backend an absent store is the file store.
      {{"pair"},
       Command::Pair{std::nullopt, std::nullopt, std::nullopt, CredentialStore::File, std::nullopt,
                     std::nullopt},
       std::nullopt},
      {{"pair", "--cloud", "https://c", "--name", "m", "--kind", "server", "--credential-store",
        "file", "--key-file", "-"},
       Command::Pair{"https://c", "m", "server", CredentialStore::File, std::nullopt, "-"},
       std::nullopt},
      {{"pair", "--expect-account", "a"},
       Command::Pair{std::nullopt, std::nullopt, std::nullopt, CredentialStore::File, "a",
                     std::nullopt},
       std::nullopt},
      {{"desktop", "host"}, Command::Desktop{std::nullopt}, std::nullopt},
      {{"desktop", "ask", "approve"}, Command::Desktop{desktop::Asked::Approve}, std::nullopt},
      {{"desktop", "ask", "install-sandbox"},
       Command::Desktop{desktop::Asked::InstallSandbox},
       std::nullopt},
      {{"roots", "add", "/f", "--home", "/h"},
       Command::Roots{Command::RootsOperation::Add, "/f"},
       "/h"},
      // A path need not be UTF-8.
      {{"status", "--home", "/tmp/\xff"}, Command::Status{false}, "/tmp/\xff"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    auto got = read(row.words);
    ASSERT_TRUE(got.invocation) << got.err;
    // Command is compared with its own equality inside EXPECT_TRUE, so a mismatch shows no values
    // and the trace with the words is what identifies the row.
    EXPECT_TRUE(got.invocation->command == Command{row.command});
    // The row holds plain text and the invocation a path. The conversion keeps an absent home
    // distinct from a given one and carries bytes that are not UTF-8 unchanged.
    std::optional<std::filesystem::path> home;
    if (row.home)
      home = *row.home;
    EXPECT_EQ(got.invocation->home, home);
    EXPECT_EQ(got.err, "");
    // A leading option makes the whole tree parse the line: the same command comes out.
    if (!row.home) {
      // Rows that already name a home are left out, because a second --home is refused as given
      // more than once. Only the command is compared here, since the home is now /z.
      auto words = row.words;
      words.insert(words.begin(), {"--home", "/z"});
      auto whole = read(words);
      ASSERT_TRUE(whole.invocation) << whole.err;
      EXPECT_TRUE(whole.invocation->command == Command{row.command});
    }
  }
}

// The parser's refusals: one plain sentence each, the argument spelled as on the command line
// and the accepted words listed; the texts the command line fixes stand as they are.
TEST(CommandTree, RefusesWithStatusTwoAndOneSentence) {
  // The list leaves out desktop, although the parser accepts it as the table above shows. A new
  // public command must be added here in its proper place, because the sentences are compared in
  // full.
  const std::string commands = "pair, key, daemon, service, status, doctor, uninstall, box, hook, "
                               "mcp, package, detect, unpair, update, approve, roots, grant";
  // Follows the refused word, so 0 gives "0 is not a port: a port is a number from 1 to 65535".
  const std::string port = "is not a port: a port is a number from 1 to 65535";
  const std::string moments = "session-start, prompt, before-tool, after-tool, permission, "
                              "turn-end, agent, compact, session-end, notify, other";
  struct Row {
    std::vector<std::string> words;
    std::string sentence;
  };
  // Each sentence is given without the leading "error: ", which the loop adds. Options are named
  // by their long form even when the short one was typed, as the row with -V shows. A dash-led
  // word is never swallowed as a value: in "pair --cloud --name m" the complaint is about --cloud,
  // and --name does not become its value.
  const std::vector<Row> rows = {
      {{}, "corvane needs a command: one of " + commands},
      {{"nosuch"}, "unknown command nosuch: the commands are " + commands},
      {{"--home", "/h", "nosuch", "x"}, "unknown command nosuch: the commands are " + commands},
      {{"help", "nosuch"}, "unknown command nosuch: the commands are " + commands},
      {{"--bogus"}, "unknown option --bogus"},
      {{"key"}, "corvane key needs a command: one of save"},
      {{"grant"},
       "corvane grant needs a command: one of admit, revoke, root, unroot, layer, unlayer"},
      {{"desktop"}, "corvane desktop needs a command: one of host, ask"},
      {{"hook", "before-tool", "--engine", "Codex"},
       "--engine cannot take that value: Corvane drives no engine named Codex: it knows "
       "claude-code and codex"},
      {{"mcp", "--engine", "corvane"},
       "--engine cannot take that value: Corvane drives no engine named corvane: it knows "
       "claude-code and codex"},
      {{"hook", "prompt"}, "--engine is required"},
      {{"hook", "prompt", "--engine"}, "--engine needs a value"},
      {{"hook", "--engine", "codex"}, "<moment> is required"},
      {{"hook", "Prompt", "--engine", "codex"},
       "<moment> cannot take that value: Corvane knows no moment named Prompt: it knows " +
           moments},
      {{"--home", "", "status"},
       "--home cannot take that value: an empty path names no home "
       "folder"},
      {{"hook", "prompt", "--engine", "codex", "--home", ""},
       "--home cannot take that value: an empty path names no home folder"},
      {{"daemon", "--health", "0"}, "--health cannot take that value: 0 " + port},
      {{"daemon", "--health", "65536"}, "--health cannot take that value: 65536 " + port},
      {{"daemon", "--health", "port"}, "--health cannot take that value: port " + port},
      {{"box", "--folder", "/p", "ls"},
       "ls is not an argument of corvane box: the program to run and its arguments follow --"},
      {{"box", "--folder", "/p", "ls", "--", "-la"}, "-la is not an argument of corvane box"},
      {{"box", "--folder", "/p"}, "the program to run is required after --"},
      {{"box", "--folder", "/p", "--"}, "the program to run is required after --"},
      {{"box", "--", "x"}, "--folder is required"},
      {{"box", "--folder", "/p", "--hold", "--", "x"},
       "--hold can be given only together with --print-settings"},
      {{"box", "--folder", "/p", "--sealed", "--reach", "example", "--", "x"},
       "--reach and --sealed cannot be given together"},
      {{"roots", "add"}, "<folder> is required"},
      {{"roots", "list"}, "list is not an argument of corvane roots"},
      {{"grant", "admit"}, "<subject> is required"},
      {{"desktop", "ask", "approved"},
       "<command> cannot take that value: approved is not one of pending, approve, decline, "
       "roots, trees, add-root, remove-root, remove, sandbox, install-sandbox"},
      {{"pair", "--kind", "laptop"},
       "--kind cannot take that value: laptop is not one of device, server"},
      {{"pair", "--credential-store", "vault"},
       "--credential-store cannot take that value: no credential store is named vault: keychain "
       "or file"},
      {{"pair", "--key-file", "f", "--expect-account", "a"},
       "--expect-account and --key-file cannot be given together"},
      {{"pair", "--key", "x", "--key-file", "f"},
       "an enrollment key on the command line is readable by every process on this machine: "
       "write it to a file only you can read and pass --key-file <file>, or pass --key-file - "
       "and give it on standard input"},
      {{"pair", "--cloud", "\xff"}, "--cloud cannot take that value: it is not valid UTF-8"},
      {{"approve", "pin", "--layer", "/x"}, "--layer and <pin> cannot be given together"},
      {{"status", "--json", "--json"}, "--json may be given only once"},
      {{"--home", "a", "status", "--home", "b"}, "--home may be given only once"},
      {{"daemon", "--sandbox", "a", "--sandbox", "b"}, "--sandbox may be given only once"},
      {{"status", "extra"}, "extra is not an argument of corvane status"},
      // Flags take no value: a value would otherwise turn the flag on whatever it says.
      {{"hook", "prompt", "--engine", "codex", "--guarded=false"}, "--guarded takes no value"},
      {{"status", "--json=no"}, "--json takes no value"},
      // The version belongs to the root alone.
      {{"status", "--version"}, "--version is not an argument of corvane status"},
      {{"hook", "prompt", "--engine", "codex", "-V"},
       "--version is not an argument of corvane hook"},
      // An option's value is never the next option or the separator.
      {{"box", "--folder", "--sealed", "--", "x"},
       "--folder needs a value: --sealed begins with a dash and is no value"},
      {{"box", "--folder", "/p", "--write", "--", "x"},
       "--write needs a value: the separator -- is no value"},
      {{"box", "--folder", "/p", "ls", "--env", "--", "--"},
       "--env needs a value: the separator -- is no value"},
      {{"pair", "--cloud", "--name", "m"},
       "--cloud needs a value: --name begins with a dash and is no value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    auto got = read(row.words);
    EXPECT_FALSE(got.invocation);
    EXPECT_EQ(got.status, 2);
    // Only the first line is compared, up to the newline, so the sentence must fit on one line.
    // The usage text that comes with it is merely searched for.
    EXPECT_EQ(got.err.substr(0, got.err.find('\n')), "error: " + row.sentence);
    EXPECT_NE(got.err.find("Usage: corvane"), std::string::npos) << got.err;
    // Refusals belong on the error stream alone, so that a caller reading standard output never
    // takes one for a result.
    EXPECT_EQ(got.out, "");
  }
}

// Help and version come back through the same arm as a refusal, so there is no invocation, but the
// status is 0 and the text goes to standard output. The version also wins over a command after it,
// as in "--version status", while "status --version" is refused above.
TEST(CommandTree, HelpAndVersionPrintAndEndWithZero) {
  struct Row {
    std::vector<std::string> words;
    // A piece of text that must occur somewhere in the output, because the help texts are too long
    // to repeat. For a command's help it is one of its own options or arguments, which shows that
    // the right page was printed.
    std::string shown;
  };
  const std::vector<Row> rows = {
      {{"--version"}, "corvane 1.5767.0\n"},
      {{"-V"}, "corvane 1.5767.0\n"},
      {{"--help"}, "The Corvane runner"},
      {{"--version", "status"}, "corvane 1.5767.0\n"},
      {{"-h"}, "Usage: corvane"},
      {{"help"}, "The Corvane runner"},
      {{"help", "box"}, "--print-settings"},
      {{"help", "roots", "add"}, "folder"},
      {{"box", "--help"}, "--print-settings"},
      {{"hook", "-h"}, "--guarded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    auto got = read(row.words);
    EXPECT_FALSE(got.invocation);
    EXPECT_EQ(got.status, 0);
    EXPECT_NE(got.out.find(row.shown), std::string::npos) << got.out;
    EXPECT_EQ(got.err, "");
  }
  // The loop only searches for the version line. This compares the whole output, so nothing may
  // stand before or after it.
  EXPECT_EQ(read({"--version"}).out, "corvane 1.5767.0\n");
  // The desktop's commands stay out of the help.
  EXPECT_EQ(read({"--help"}).out.find("desktop"), std::string::npos);
}

// Names must match to the letter: "codex " with a trailing space, "File" with a capital and
// "before_tool" with an underscore are all refused. The refusal texts are checked here without the
// option name that the command line puts before them.
TEST(CommandTree, ValueChecksAreExact) {
  EXPECT_EQ(engine_named("claude-code"), Engine::ClaudeCode);
  EXPECT_EQ(engine_named("codex"), Engine::Codex);
  EXPECT_FALSE(engine_named("codex "));
  EXPECT_EQ(store_named("file"), CredentialStore::File);
  EXPECT_EQ(store_named("keychain"), CredentialStore::Keychain);
  EXPECT_EQ(store_named("File").error(), "no credential store is named File: keychain or file");
  // Turning each moment into its word and back must give the same moment, so one whose word the
  // parser does not know is caught without a row of its own.
  for (auto moment : moment::all_moments)
    EXPECT_EQ(moment_named(moment::to_word(moment)), moment);
  EXPECT_EQ(moment_named("before_tool").error(),
            "Corvane knows no moment named before_tool: it knows session-start, prompt, "
            "before-tool, after-tool, permission, turn-end, agent, compact, session-end, notify, "
            "other");
  EXPECT_EQ(port_named("1"), 1);
  EXPECT_EQ(port_named("65535"), 65535);
  // Signs, trailing letters and empty text are refused along with numbers outside the range. The
  // last one does not fit in 32 bits, so it must be refused as too large and not wrap round to
  // some valid port.
  for (const char* refused : {"0", "65536", "-1", "+1", "1x", "", "99999999999"})
    EXPECT_FALSE(port_named(refused)) << refused;
  // Walks the table of words itself, so an entry added there is checked at once. Two entries with
  // the same word but different meanings would fail, since a word can be read back as only one of
  // them.
  for (const auto& [word, asked] : desktop::asked_words)
    EXPECT_EQ(desktop::named(word), asked);
  EXPECT_FALSE(desktop::named("Pending"));
}

} // namespace
} // namespace corvane::cli
