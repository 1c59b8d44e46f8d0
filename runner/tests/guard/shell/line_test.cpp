/*
 * Checks what `shell::parse` reports about a line of shell text without running it: the simple
 * commands, the paths written, the text fed in, the declarations, and the marks for what cannot be
 * known. Most tests pass a table of lines to `run`, which parses each and hands the result to that
 * line's own check. Others loop over small rows where one or two facts per line are enough. The
 * last tests cover lines that give no script at all, whether broken, nested too deep or too long.
 */
#include "guard/shell/shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "scripts.hpp"

namespace shell = corvane::guard::shell;
using shell::Script;
using shell::Simple;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using shell::testing::programs_of;
using shell::testing::Strings;

// Pairs a line with the check of its result. The check runs only once the line has been read, so
// it may use the script without testing for that.
struct Case {
  std::string line;
  std::function<void(const Script&)> check;
};

// A line that does not read ends the whole table, because `ASSERT_TRUE` returns from this
// function. An `ASSERT_` inside a check leaves only that lambda, and the loop goes on to the next
// case.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the shell line to any failure message; the checks would otherwise report only a
    // position in this source.
    SCOPED_TRACE(c.line);
    auto script = shell::parse(c.line);
    // Must come before the dereference below, since reading an empty optional is undefined.
    ASSERT_TRUE(script) << "does not read";
    c.check(*script);
  }
}

TEST(ShellLine, RedirectsAndWrittenPaths) {
  run({
      {"echo hi > out.txt",
       [](const Script& s) {
         // The count is asserted, not just expected, since the lines below index into `simples`
         // and an index past the end is undefined.
         ASSERT_EQ(s.simples.size(), 1u);
         EXPECT_EQ(s.simples[0].program, "echo");
         EXPECT_THAT(s.simples[0].words, ElementsAre("hi"));
         EXPECT_THAT(s.written, ElementsAre("out.txt"));
         // `exact` spells the command with its redirects, the operator and its target being
         // separate entries. `words` above holds only the arguments, without program or redirect.
         EXPECT_EQ(s.simples[0].exact, (Strings{"echo", "hi", ">", "out.txt"}));
         EXPECT_FALSE(s.opaque);
         EXPECT_EQ(s.word_reason, std::nullopt);
       }},
      {"ls 2>&1 >/dev/null",
       [](const Script& s) {
         // `2>&1` copies a descriptor and names no file, and `/dev/null` does not count as a
         // written path.
         EXPECT_THAT(s.written, IsEmpty());
         // The descriptor number stays with its operator, giving `2>&` and then `1`. Closing a
         // descriptor has no target, so `2>&-` in the next case is a single entry.
         EXPECT_EQ(s.simples[0].exact, (Strings{"ls", "2>&", "1", ">", "/dev/null"}));
       }},
      {"make 2>&- < in.txt",
       [](const Script& s) {
         EXPECT_THAT(s.written, IsEmpty());
         EXPECT_EQ(s.simples[0].exact, (Strings{"make", "2>&-", "<", "in.txt"}));
       }},
      {"make >& log.txt", [](const Script& s) { EXPECT_THAT(s.written, ElementsAre("log.txt")); }},
      {"ls &>> all.log >| x 1>&2",
       [](const Script& s) { EXPECT_THAT(s.written, ElementsAre("all.log", "x")); }},
      {"echo > \"$OUT\"",
       [](const Script& s) {
         // A target that needs expanding is still listed, but as its source text with the quotes
         // kept. The unknown value also sets `word_reason` and leaves the command without an exact
         // spelling.
         EXPECT_THAT(s.written, ElementsAre("\"$OUT\""));
         EXPECT_EQ(s.word_reason, shell::reason_word);
         EXPECT_EQ(s.simples[0].exact, std::nullopt);
       }},
      {"echo > ~/notes",
       [](const Script& s) {
         EXPECT_THAT(s.written, ElementsAre("~/notes"));
         EXPECT_EQ(s.simples[0].exact, std::nullopt); // a homed redirect cannot be spelled
       }},
      {"{ a; b; } > f",
       [](const Script& s) {
         ASSERT_EQ(s.simples.size(), 2u);
         // The group's redirect is added to each command inside it, so both `a` and `b` carry `>
         // f`.
         EXPECT_EQ(s.simples[0].exact, (Strings{"a", ">", "f"}));
         EXPECT_EQ(s.simples[1].exact, (Strings{"b", ">", "f"}));
         EXPECT_TRUE(s.opaque); // a brace group is not a modelled shape
       }},
      {"echo $(cat in) > out",
       [](const Script& s) {
         ASSERT_EQ(s.simples.size(), 2u);
         EXPECT_EQ(s.simples[1].program, "cat");
         // The command in the substitution comes after the one that holds it, and `> out` stays
         // with `echo` alone.
         EXPECT_EQ(s.simples[1].exact, (Strings{"cat", "in"}));
       }},
      // Words after a redirect's target are the command's own.
      {"rm 2>/dev/null -rf /home",
       [](const Script& s) {
         EXPECT_THAT(s.simples[0].words, ElementsAre("-rf", "/home"));
         // In the exact form the words come first and the redirects after them, whatever their
         // order in the line.
         EXPECT_EQ(s.simples[0].exact, (Strings{"rm", "-rf", "/home", "2>", "/dev/null"}));
         EXPECT_THAT(s.written, IsEmpty());
       }},
      {"a && b > f x",
       [](const Script& s) {
         ASSERT_EQ(s.simples.size(), 2u);
         EXPECT_THAT(s.simples[0].words, IsEmpty());
         // `&&` separates the two commands, so both the redirect and the later word `x` belong to
         // `b`, and `a` gets neither.
         EXPECT_EQ(s.simples[1].exact, (Strings{"b", "x", ">", "f"}));
         EXPECT_THAT(s.written, ElementsAre("f"));
       }},
      {"cat <<EOF -n /etc/passwd\nx\nEOF",
       [](const Script& s) {
         // A heredoc takes four entries: operator, opening delimiter, body and closing delimiter.
         // The body `x\n` keeps its final newline, and `-n /etc/passwd` after the delimiter still
         // counts as words of `cat`.
         EXPECT_EQ(s.simples[0].exact,
                   (Strings{"cat", "-n", "/etc/passwd", "<<", "EOF", "x\n", "EOF"}));
       }},
      {"cat <<EOF > /dev/null /etc/shadow\nx\nEOF",
       [](const Script& s) {
         EXPECT_THAT(s.simples[0].words, ElementsAre("/etc/shadow"));
         EXPECT_THAT(s.written, IsEmpty());
       }},
      {"a <<< hello", [](const Script& s) { EXPECT_THAT(s.fed, ElementsAre("hello")); }},
      {"a <<<\"$x\"",
       [](const Script& s) {
         // Only text known in full is listed as fed. A body with a variable adds nothing to `fed`
         // and is reported through `word_reason` instead.
         EXPECT_THAT(s.fed, IsEmpty());
         EXPECT_EQ(s.word_reason, shell::reason_word);
       }},
  });
}

// For a patch command the written paths come from the patch body rather than the arguments. In the
// `patch` cases the names follow `---` and `+++`, end at the tab before a timestamp, and keep
// their `a/` and `b/` prefixes even with `-p1`; `/dev/null` is dropped.
TEST(ShellLine, HeredocsAndPatches) {
  run({
      {"cat > notes.md <<'EOF'\n# Notes\nsome $text\nEOF",
       [](const Script& s) {
         EXPECT_THAT(s.written, ElementsAre("notes.md"));
         // The quoted delimiter makes the body literal, so `$text` is plain text here and sets no
         // reason.
         EXPECT_THAT(s.fed, ElementsAre("# Notes\nsome $text\n"));
         EXPECT_EQ(s.word_reason, std::nullopt);
         // The opening delimiter keeps its quotes and the closing one has none, as in the line
         // itself.
         EXPECT_EQ(s.simples[0].exact, (Strings{"cat", ">", "notes.md", "<<", "'EOF'",
                                                "# Notes\nsome $text\n", "EOF"}));
       }},
      {"cat <<EOF > out\nhi $USER\nEOF",
       [](const Script& s) {
         EXPECT_THAT(s.written, ElementsAre("out"));
         // With a bare delimiter the shell expands `$USER`, so the body has no fixed text. The
         // target `out` is known all the same and is still listed.
         EXPECT_THAT(s.fed, IsEmpty());
         EXPECT_EQ(s.word_reason, shell::reason_word);
         EXPECT_EQ(s.simples[0].exact, std::nullopt);
       }},
      {"apply_patch <<'EOF'\n*** Begin Patch\n*** Update File: src/a.rs\n@@\n-x\n+y\n"
       "*** Add File: b.txt\n+new\n*** End Patch\nEOF",
       [](const Script& s) {
         EXPECT_THAT(s.written, ElementsAre("src/a.rs", "b.txt"));
         EXPECT_EQ(s.word_reason, std::nullopt);
       }},
      {"/usr/local/bin/apply_patch <<'EOF'\nno headers here\nEOF",
       [](const Script& s) {
         EXPECT_THAT(s.written, IsEmpty());
         // The program is recognised by its last path component too. A patch without any file
         // header gives its own reason, so an empty `written` is not taken to mean that nothing is
         // written.
         EXPECT_EQ(s.word_reason, shell::reason_patch);
       }},
      {"patch -p1 <<'EOF'\n--- a/x.c\t2024-01-01 10:00\n+++ b/x.c\t2024-01-02 10:00\n@@ -1 +1 @@\n"
       "-a\n+b\nEOF",
       [](const Script& s) { EXPECT_THAT(s.written, ElementsAre("a/x.c", "b/x.c")); }},
      {"patch <<'EOF'\n--- /dev/null\n+++ b/new.c\n@@ -0,0 +1 @@\n+x\nEOF",
       [](const Script& s) { EXPECT_THAT(s.written, ElementsAre("b/new.c")); }},
      {"patch < fix.diff",
       [](const Script& s) { EXPECT_EQ(s.word_reason, std::nullopt); }}, // nothing fed in
      {"patch <<< \"$P\"", [](const Script& s) { EXPECT_EQ(s.word_reason, shell::reason_patch); }},
  });
}

TEST(ShellLine, WordsAsTheShellWillUseThem) {
  struct Row {
    std::string line;
    std::string text;
    // True when the word's value is known without running the shell. One flag serves two checks
    // below: a fixed word has an exact spelling and no `word_reason`, and any other word has the
    // reverse.
    bool fixed;
  } rows[] = {
      {"x $'\\x41\\tB'", "A\tB", true},
      {"x $'\\xff'", "\xc3\xbf", true},
      {"x $'\\u00e9\\U0001F600'", "\xc3\xa9\xf0\x9f\x98\x80", true},
      {"x $'\\101\\0'", "A", true}, // the shell ends the string at the NUL
      {"x $'r\\0m'z", "rz", true},
      {"x $'\\q'", "\\q", true},
      {"x $'it\\'s'", "it's", true},
      {"x $'\\e[0m\\a'", "\x1b[0m\x07", true},
      {"x $'\\c'", "$'\\c'", false},
      {"x $'\\x'", "$'\\x'", false},
      {"x $'\\ud800'", "$'\\ud800'", false},
      {"x $'\\U00110000'", "$'\\U00110000'", false},
      {"x \"a\\b\"", "ab", true},
      {"x 'a\\b'", "a\\b", true},
      {"x a*", "a*", false},
      {"x [ab]", "[ab]", false},
      {"x a\\*", "a*", true},
      {"x {a,b}", "{a,b}", false},
      {"x a{1..3}", "a{1..3}", false},
      {"x pre\"mid\"'post'", "premidpost", true},
      {"x \"$y\"z", "\"$y\"z", false},
      {"x ~/x", "~/x", true},
      {"x \"~/x\"", "~/x", true},
      {"x ${HOME:-/tmp}", "${HOME:-/tmp}", false},
      {"x `date`", "`date`", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    shell::Script script;
    // `read_into` fills a script that the caller owns, so each row starts with a fresh one and
    // nothing carries over from the row before.
    ASSERT_TRUE(shell::read_into(r.line, 0, script));
    // At least one rather than exactly one, because a substitution in the argument adds its own
    // command: the last row lists `date` beside `x`.
    ASSERT_GE(script.simples.size(), 1u);
    ASSERT_EQ(script.simples[0].words.size(), 1u);
    EXPECT_EQ(script.simples[0].words[0], r.text);
    EXPECT_EQ(script.simples[0].exact.has_value(), r.fixed);
    EXPECT_EQ(script.word_reason.has_value(), !r.fixed);
  }
}

// A home tilde outside quotes leaves a redirect that cannot be spelled.
TEST(ShellLine, HomedRedirectTargets) {
  // The shell expands a tilde at the start of a word, and the rows expect the same after `=` and
  // `:`. Inside quotes or in the middle of a word, as in `x~y`, it is an ordinary character and
  // the target can be spelled.
  struct Row {
    std::string line;
    bool spelled;
  } rows[] = {
      {"ls > ~/x", false},    {"ls > a=~/x", false}, {"ls > b:~/x", false},
      {"ls > \"~/x\"", true}, {"ls > x~y", true},    {"ls > '~'", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto script = shell::parse(r.line);
    ASSERT_TRUE(script);
    // The word test reads `~/x` and `"~/x"` to the same text; for a redirect target, whether
    // `exact` is present tells the two apart.
    EXPECT_EQ(script->simples[0].exact.has_value(), r.spelled);
  }
}

// `opaque` and `word_reason` are separate marks. A shape that is not modelled, such as a loop,
// sets the first; a word whose value is unknown sets the second; a line can have both, one or
// neither.
TEST(ShellLine, DeclarationsAndShapes) {
  run({
      {"",
       [](const Script& s) {
         // An empty line, like a lone comment, reads as a script without commands. That differs
         // from a line that does not read, which gives no script.
         EXPECT_THAT(s.simples, IsEmpty());
         EXPECT_FALSE(s.opaque);
       }},
      {"# only a comment",
       [](const Script& s) {
         EXPECT_THAT(s.simples, IsEmpty());
         EXPECT_FALSE(s.opaque);
         EXPECT_THAT(s.declared, IsEmpty());
       }},
      {"A=1",
       [](const Script& s) {
         EXPECT_THAT(s.simples, IsEmpty());
         // An assignment on its own is a declaration and not a command. In front of a command, as
         // in the next case, it goes to that command's `assignments` and `declared` stays empty.
         EXPECT_THAT(s.declared, ElementsAre("A=1"));
       }},
      {"FOO=1 ls",
       [](const Script& s) {
         ASSERT_EQ(s.simples.size(), 1u);
         EXPECT_THAT(s.simples[0].assignments, ElementsAre("FOO=1"));
         EXPECT_THAT(s.declared, IsEmpty());
       }},
      {"FOO=1 rm -rf /",
       [](const Script& s) {
         ASSERT_EQ(s.simples.size(), 1u);
         EXPECT_EQ(s.simples[0].program, "rm");
         EXPECT_THAT(s.simples[0].words, ElementsAre("-rf", "/"));
         // The leading assignment is left out of the exact spelling, so `FOO=1 rm -rf /` is
         // spelled like plain `rm -rf /`. `FOO` does not make the line opaque, while `HOME` in the
         // same place does.
         EXPECT_EQ(s.simples[0].exact, (Strings{"rm", "-rf", "/"}));
         EXPECT_FALSE(s.opaque);
       }},
      {"HOME=/tmp ls", [](const Script& s) { EXPECT_TRUE(s.opaque); }},
      {"export PATH=/x",
       [](const Script& s) {
         EXPECT_THAT(s.simples, IsEmpty());
         // A declaration that sets a value is listed twice, first as the whole statement and then
         // as the bare assignment.
         EXPECT_THAT(s.declared, ElementsAre("export PATH=/x", "PATH=/x"));
         EXPECT_FALSE(s.opaque);
       }},
      {"export HOME=/x", [](const Script& s) { EXPECT_TRUE(s.opaque); }},
      {"declare -x A; unset -f B; readonly C=1",
       [](const Script& s) {
         // Only `readonly C=1` carries a value, so it alone adds a second entry and three
         // statements give four.
         EXPECT_THAT(s.declared, ElementsAre("declare -x A", "unset -f B", "readonly C=1", "C=1"));
         EXPECT_FALSE(s.opaque);
       }},
      {"declare -n A", [](const Script& s) { EXPECT_TRUE(s.opaque); }},
      {"unset CDPATH", [](const Script& s) { EXPECT_TRUE(s.opaque); }},
      {"for f in *; do rm \"$f\"; done",
       [](const Script& s) {
         EXPECT_TRUE(s.opaque);
         // Commands inside an opaque shape are still listed, so the mark does not hide the `rm`.
         EXPECT_THAT(programs_of(s), ElementsAre("rm"));
         EXPECT_EQ(s.word_reason, shell::reason_word);
       }},
      {"ls ${HOME:-/tmp}",
       [](const Script& s) {
         EXPECT_FALSE(s.opaque);
         // A plain default only leaves the value unknown. `${x:=1}` in the next case also assigns
         // to `x`, and that makes the line opaque.
         EXPECT_EQ(s.word_reason, shell::reason_word);
       }},
      {"ls ${x:=1}", [](const Script& s) { EXPECT_TRUE(s.opaque); }},
      {"ls ${#x}", [](const Script& s) { EXPECT_TRUE(s.opaque); }},
      {"ls ${1}", [](const Script& s) { EXPECT_FALSE(s.opaque); }},
      {"ls $((1+2))", [](const Script& s) { EXPECT_TRUE(s.opaque); }},
      {"if true; then ls; fi", [](const Script& s) { EXPECT_TRUE(s.opaque); }},
      {"! ls | grep x && (cd sub; ls) || echo no",
       [](const Script& s) {
         // Programs are listed in the order they are written, including those in the subshell.
         // Negation, pipes, `&&`, `||` and subshells are all modelled, so the line is not opaque.
         EXPECT_THAT(programs_of(s), ElementsAre("ls", "grep", "cd", "ls", "echo"));
         EXPECT_FALSE(s.opaque);
       }},
      {"ec\\\nho hi",
       [](const Script& s) {
         ASSERT_EQ(s.simples.size(), 1u);
         // A backslash before a newline vanishes together with the newline, even inside a word, so
         // `ec` and `ho` form one name.
         EXPECT_EQ(s.simples[0].program, "echo");
         EXPECT_THAT(s.simples[0].words, ElementsAre("hi"));
       }},
      {"ls a \\\n  b",
       [](const Script& s) { EXPECT_THAT(s.simples[0].words, ElementsAre("a", "b")); }},
      {"diff <(sort a) b",
       [](const Script& s) { EXPECT_THAT(programs_of(s), ElementsAre("diff", "sort")); }},
  });
}

// An open quote, loop, substitution or heredoc, or a stray `)`, fails the whole line: the result
// is no script rather than one with the commands read so far.
TEST(ShellLine, LinesThatDoNotRead) {
  for (std::string line : {"echo 'unterminated", "for x in a; do ls", "echo $(", "ls )", "echo \"a",
                           "cat <<EOF\nno end"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(shell::parse(line), std::nullopt);
  }
  // Bytes that are not UTF-8 read as no value: the word is not fixed.
  auto script = shell::parse("rm \xff\xfe");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->word_reason, shell::reason_word);
}

// Writes `open` `depth` times, then `inner`, then `close` `depth` times: a depth of 2 turns `(`,
// `ls`, `)` into `((ls))`. A depth of zero gives `inner` alone.
std::string nested(std::string_view open, std::string_view inner, std::string_view close,
                   int depth) {
  std::string line;
  for (int i = 0; i < depth; ++i)
    line += open;
  line += inner;
  for (int i = 0; i < depth; ++i)
    line += close;
  return line;
}

TEST(ShellLine, DeepNestingIsUnreadableNotACrash) {
  // 100,000 levels in 200 kB: an arithmetic expression nested that deep parses without error
  // and only the walk's own bound stops it.
  std::string parens = nested("(", "ls", ")", 100'000);
  // The line is 100,000 + 2 + 100,000 = 200,002 bytes. It has to be within the length limit, or
  // the refusal below would say nothing about depth.
  ASSERT_LE(parens.size(), shell::line_limit);
  EXPECT_EQ(shell::parse(parens), std::nullopt);
  // The first half is 100,001 bytes: every opening parenthesis and the `l`, with nothing closed.
  EXPECT_EQ(shell::parse(parens.substr(0, parens.size() / 2)), std::nullopt);
  // 60,000 nested subshells, and a chain of 3,000 commands, which nests the tree as deep.
  EXPECT_EQ(shell::parse(nested("( ", "ls", " )", 60'000)), std::nullopt);
  std::string chain = "ls";
  for (int i = 0; i < 3'000; ++i)
    chain += " && ls";
  EXPECT_EQ(shell::parse(chain), std::nullopt);
  // Longer than a line may be.
  EXPECT_EQ(shell::parse(nested("echo $(", "ls", ")", 100'000)), std::nullopt);

  // Within the bounds, nesting reads.
  auto script = shell::parse(nested("( ", "ls", " )", 300));
  ASSERT_TRUE(script);
  // Subshells add depth but no commands, so 300 of them around `ls` still give one.
  EXPECT_EQ(script->simples.size(), 1u);
  chain = "ls";
  for (int i = 0; i < 300; ++i)
    chain += " && ls";
  script = shell::parse(chain);
  ASSERT_TRUE(script);
  // The first `ls` plus the 300 joined to it.
  EXPECT_EQ(script->simples.size(), 301u);
  // The bound counts the words of the deepest command too: under 1,020 subshells its words lie
  // at the last depth that reads, under 1,021 one past it.
  EXPECT_TRUE(shell::parse(nested("( ", "ls -la", " )", 1'020)));
  EXPECT_EQ(shell::parse(nested("( ", "ls -la", " )", 1'021)), std::nullopt);
  // Each level adds one `echo` and the innermost `ls` is one more, so one level less than the
  // limit gives exactly as many commands as the limit. Were the limit 3, the line would be `echo
  // $(echo $(ls))`. One more level, below, gives no script at all.
  script = shell::parse(nested("echo $(", "ls", ")", shell::command_nesting_limit - 1));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->simples.size(), shell::command_nesting_limit);
  EXPECT_EQ(shell::parse(nested("echo $(", "ls", ")", shell::command_nesting_limit)), std::nullopt);

  // `echo ` takes 5 bytes, so the line is exactly `line_limit` long. The limit itself is allowed,
  // and the one byte added below is refused.
  std::string longest = "echo " + std::string(shell::line_limit - 5, 'x');
  EXPECT_TRUE(shell::parse(longest));
  EXPECT_EQ(shell::parse(longest + "x"), std::nullopt);
}

} // namespace
