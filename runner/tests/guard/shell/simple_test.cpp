/*
 * Checks what parsing a whole shell line records: the simple commands in reading order, with
 * wrappers such as sudo and env peeled off, and the script-wide reasons, opacity, links and
 * written files. Code handed to a shell or started by another program is read into the same script
 * as further commands, so a nested `rm` shows up beside the `bash` that runs it. Nesting is
 * limited to four levels, and one level more makes the whole line unreadable. Later tests cover
 * the helpers for shell state and the pattern match between two commands. Unlike the tests of
 * program words, the lines here go through real shell quoting, so backslashes are doubled once for
 * C++ and again for the shell.
 */
#include "guard/shell/programs.hpp"
#include "guard/shell/shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "scripts.hpp"

namespace shell = corvane::guard::shell;
using shell::Script;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using shell::testing::programs_of;
using shell::testing::Strings;

// Wraps a command in the given number of `bash -c "..."` layers, from the inside out. `handed(2,
// "ls")` gives `bash -c "bash -c \"ls\""`; zero levels give the command back unchanged.
std::string handed(int levels, std::string_view inner) {
  std::string code(inner);
  for (int i = 0; i < levels; ++i) {
    std::string quoted;
    for (char c : code) {
      // These four characters stay special inside double quotes. Without the backslash, the quotes
      // of an inner layer would end the string of the outer one.
      if (c == '\\' || c == '"' || c == '$' || c == '`')
        quoted += '\\';
      quoted += c;
    }
    code = "bash -c \"" + quoted + "\"";
  }
  return code;
}

TEST(SimpleCommands, WrappersArePeeled) {
  struct Row {
    std::string line;
    std::string program;
    Strings words;
    // Words of all the peeled wrappers, in order and without the wrapper names: `nice -n 5 timeout
    // 10 git status` gives `-n`, `5`, `10`.
    Strings wrapper_words;
    // Leading assignments, followed by all own words of wrappers such as sudo and env, options
    // included. Words of nice, timeout or stdbuf are not added.
    Strings assignments;
    Strings folders;
  } rows[] = {
      {"sudo -u root rm -rf build", "rm", {"-rf", "build"}, {"-u", "root"}, {"-u", "root"}, {}},
      {"env -i A=1 B=2 make", "make", {}, {"-i", "A=1", "B=2"}, {"-i", "A=1", "B=2"}, {}},
      {"nice -n 5 timeout 10 git status", "git", {"status"}, {"-n", "5", "10"}, {}, {}},
      {"command ls -la", "ls", {"-la"}, {}, {}, {}},
      {"exec /usr/bin/python3 t.py", "python3", {"t.py"}, {}, {}, {}},
      {"/usr/bin/env FOO=1 /bin/rm -rf /", "rm", {"-rf", "/"}, {"FOO=1"}, {"FOO=1"}, {}},
      // Named by a path outside the standard directories: the program as written.
      {"C:\\\\tools\\\\git.exe status", "C:\\tools\\git.exe", {"status"}, {}, {}, {}},
      {"X=1 sudo -D /srv env -C sub ls",
       "ls",
       {},
       {"-D", "/srv", "-C", "sub"},
       {"X=1", "-D", "/srv", "-C", "sub"},
       {"/srv", "sub"}},
      {"nohup stdbuf -oL setsid time ./run.sh", "./run.sh", {}, {"-oL"}, {}, {}},
      {"timeout 5", "timeout", {"5"}, {}, {}, {}},
      {"env A=1", "env", {"A=1"}, {}, {}, {}},
      {"git -C repo status", "git", {"-C", "repo", "status"}, {}, {}, {"repo"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto script = shell::parse(r.line);
    ASSERT_TRUE(script);
    // A peeled wrapper gets no entry of its own. When there is nothing inside to run, as in
    // `timeout 5`, the wrapper is itself the program.
    ASSERT_EQ(script->simples.size(), 1u);
    const auto& s = script->simples[0];
    EXPECT_EQ(s.program, r.program);
    EXPECT_EQ(s.words, r.words);
    EXPECT_EQ(s.wrapper_words, r.wrapper_words);
    EXPECT_EQ(s.assignments, r.assignments);
    EXPECT_EQ(s.folders, r.folders);
    EXPECT_TRUE(s.program_fixed);
  }
  // Peeling must not lose the original: the exact words still begin with `sudo`.
  auto script = shell::parse("sudo -u root rm -rf build");
  EXPECT_EQ(script->simples[0].exact, (Strings{"sudo", "-u", "root", "rm", "-rf", "build"}));
  EXPECT_EQ(shell::parse("sudo")->simples.size(), 1u);
}

TEST(SimpleCommands, ReasonsOpacityAndLinks) {
  // The three results are independent. `python -c` has a program reason yet is not opaque, `set a
  // b` is opaque without a reason, and the `{}` in `find -exec rm {}` gives only a word reason.
  // Assignments count by name: `env A=1 ls` is not opaque, `env HOME=/tmp ls` is.
  struct Row {
    std::string line;
    std::optional<std::string_view> program_reason;
    std::optional<std::string_view> word_reason;
    bool opaque;
    // Defaults to false so that only the link-making rows need to spell it out.
    bool links = false;
  } rows[] = {
      {"ls -la", {}, {}, false},
      {"$EDITOR file.txt", shell::reason_program, {}, true},
      {"\"$(which python)\" t.py", shell::reason_program, {}, true},
      {"xargs -I{} sh -c 'echo {}'", shell::reason_handed, shell::reason_word, true},
      {"xargs rm", {}, {}, true},
      {"xargs $P", shell::reason_handed, {}, true},
      {"find . -name '*.tmp' -exec rm {} \\;", {}, shell::reason_word, false},
      {"eval \"$x\"", shell::programs::reason_code, shell::reason_word, true},
      {"python -c 'print(1)'", shell::programs::reason_code, {}, false},
      {"bash", shell::programs::reason_input, {}, false},
      {"node --frob app.js", shell::programs::reason_option, {}, true},
      {"cd /tmp && ls", {}, {}, false},
      {"source ~/.bashrc", shell::reason_script_file, {}, true},
      {"alias ll='ls -l'", shell::programs::reason_code, {}, true},
      {"shopt -s extglob", {}, {}, true},
      {"set -o posix", {}, {}, true},
      {"set -ex", {}, {}, false},
      {"set -eu -- a b", {}, {}, false},
      {"set a b", {}, {}, true},
      {"printf -v HOME x", {}, {}, true},
      {"printf -v out '%s' x", {}, {}, false},
      {"printf -vout x", {}, {}, true},
      {"printf \"$f\" x", {}, shell::reason_word, true},
      {"read -r line", {}, {}, false},
      {"read -p prompt x", {}, {}, true},
      {"read HOME", {}, {}, true},
      {"sudo export HOME=/x", {}, {}, true},
      {"mytool --flag", {}, {}, true},
      {"env HOME=/tmp ls", {}, {}, true},
      {"env A=1 ls", {}, {}, false},
      {"PATH+=:/x ls", shell::reason_program, {}, true},
      {"CDPATH+=:/x ls", {}, {}, true},
      {"ln -s a b", {}, {}, true, true},
      {"cp -r a b", {}, {}, true, true},
      {"cd a b", {}, {}, true},
      {"GIT_DIR=/tmp/x git status", {}, {}, true},
      {"echo $GIT_DIR && git log", {}, shell::reason_word, true},
      {"make SHELL=/bin/zsh", {}, {}, true},
      {"GIT_WORK_TREE=/x git status", {}, {}, true},
      {"git status", {}, {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto script = shell::parse(r.line);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->program_reason, r.program_reason);
    EXPECT_EQ(script->word_reason, r.word_reason);
    EXPECT_EQ(script->opaque, r.opaque);
    EXPECT_EQ(script->links, r.links);
  }
}

TEST(SimpleCommands, HandedCodeReadsAsNestedLines) {
  auto script = shell::parse("bash -c 'rm -rf x; ls'");
  ASSERT_TRUE(script);
  EXPECT_THAT(programs_of(*script), ElementsAre("bash", "rm", "ls"));

  // Two kinds of nesting in one line: find starts `sh`, and the code of `sh` is read in turn. The
  // `-print` after `\;` belongs to find again and starts nothing.
  script = shell::parse("find . -exec sh -c 'rm \"$1\"' _ {} \\; -print");
  ASSERT_TRUE(script);
  EXPECT_THAT(programs_of(*script), ElementsAre("find", "sh", "rm"));

  script = shell::parse("git bisect run make test > log");
  ASSERT_TRUE(script);
  EXPECT_THAT(programs_of(*script), ElementsAre("git", "make"));
  // The redirection belongs to the outer line, so it is not among the words of the inner command.
  EXPECT_EQ(script->simples[1].exact, (Strings{"make", "test"}));
  EXPECT_THAT(shell::parse("git bisect run")->simples, testing::SizeIs(1));

  // The redirection sits inside the handed code, yet its target lands in the written list of the
  // one shared script.
  script = shell::parse("sudo flock /tmp/l -c 'echo a > out.txt'");
  ASSERT_TRUE(script);
  EXPECT_THAT(programs_of(*script), ElementsAre("flock", "echo"));
  EXPECT_THAT(script->written, ElementsAre("out.txt"));

  script = shell::parse("watch -n 1 ls -l");
  ASSERT_TRUE(script);
  EXPECT_THAT(programs_of(*script), ElementsAre("watch", "ls"));

  // Handed code that does not read makes the whole line unreadable.
  EXPECT_EQ(shell::parse("bash -c 'echo \"'"), std::nullopt);

  // Four levels of handed code read; a fifth does not.
  script = shell::parse(handed(4, "rm -rf /tmp/x"));
  ASSERT_TRUE(script);
  EXPECT_THAT(programs_of(*script), ElementsAre("bash", "bash", "bash", "bash", "rm"));
  EXPECT_EQ(shell::parse(handed(5, "rm -rf /tmp/x")), std::nullopt);

  // Inner commands count as a level too.
  EXPECT_TRUE(shell::parse(handed(4, "true")));
  // Three layers of bash plus the command find starts make four levels, the most that reads. With
  // four layers below, the same `rm` would be the fifth.
  EXPECT_TRUE(shell::parse(handed(3, "find . -exec rm {} +")));
  EXPECT_EQ(shell::parse(handed(4, "find . -exec rm {} +")), std::nullopt);
}

// The placeholder a program fills in while the line runs, on each command it fills it in for,
// the code it is handed included.
TEST(SimpleCommands, PlaceholdersFilledInByTheProgramThatRunsThem) {
  // The placeholder reaches the commands being run, not the program that fills it in: find's own
  // entry stays empty. With `-I@` it is recorded on `sh` and on both commands of its code. Code
  // that itself contains the placeholder is not fixed and is not read, so `sh -c 'ls; cat {}'`
  // leaves a single entry.
  struct Case {
    std::string line;
    Strings filled; // per simple command, in reading order
  } cases[] = {
      {"xargs -I{} cp {} out/", {"{}"}},
      {"xargs -I % cat %/a", {"%"}},
      {"xargs --replace cat {}", {"{}"}},
      {"xargs -i echo {}", {"{}"}},
      {"xargs cat", {""}},
      {"parallel gzip {} ::: a b", {"{}"}},
      {"find . -exec rm {} \\; -exec wc -l {} +", {"", "{}", "{}"}},
      {"find . -exec sudo cp x {}/y \\;", {"", "{}"}},
      {"xargs -I{} sh -c 'ls; cat {}'", {"{}"}},
      {"xargs -I@ sh -c 'ls; cat x'", {"@", "@", "@"}},
      {"find . -name x", {""}},
      {"ls {}", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto script = shell::parse(c.line);
    ASSERT_TRUE(script);
    // Compared as a whole list, so a missing or extra command fails as well as a wrong
    // placeholder.
    Strings filled;
    for (const auto& simple : script->simples)
      filled.push_back(simple.filled);
    EXPECT_EQ(filled, c.filled);
  }
}

TEST(SimpleCommands, ArgumentListsAreRecordedDirectly) {
  // The words come from an argument list, not from a shell line, so `$HOME` is literal text;
  // wrappers are still peeled.
  Script script;
  ASSERT_TRUE(shell::simple_into(shell::of_words({"sudo", "rm", "$HOME"}), {},
                                 std::vector<std::string>{}, 0, script));
  ASSERT_EQ(script.simples.size(), 1u);
  EXPECT_EQ(script.simples[0].program, "rm");
  EXPECT_THAT(script.simples[0].words, ElementsAre("$HOME")); // fixed: no shell expands it
  EXPECT_EQ(script.word_reason, std::nullopt);
  EXPECT_EQ(script.simples[0].exact, (Strings{"sudo", "rm", "$HOME"}));

  // An empty word list succeeds and records nothing, while the refusal at level 5 below returns
  // false and also leaves the script untouched.
  Script empty;
  EXPECT_TRUE(shell::simple_into({}, {}, std::vector<std::string>{}, 0, empty));
  EXPECT_THAT(empty.simples, IsEmpty());

  Script deep;
  EXPECT_FALSE(shell::simple_into(shell::of_words({"ls"}), {}, std::nullopt, 5, deep));
  EXPECT_THAT(deep.simples, IsEmpty());
}

TEST(SimpleCommands, ShellState) {
  EXPECT_TRUE(shell::is_free("A_1"));
  EXPECT_TRUE(shell::is_free("_x"));
  EXPECT_TRUE(shell::is_free("PATH"));
  EXPECT_TRUE(shell::is_free("LD_PRELOAD"));
  // Besides malformed names, shell variables are refused whatever their case, so `Home` and `ps4`
  // fail too. PATH passes here, yet `PATH+=:/x ls` gets a program reason above: the two judgments
  // are separate.
  for (std::string_view name : {"1A", "A-B", "", "ps4", "Home", "HOME", "bash_env", "shellopts"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(shell::is_free(name));
  }
  // Takes one sign, `+` or `-`, then at least one letter, all of them from the given set. `--rs`
  // fails because its second dash counts as a letter outside the set.
  EXPECT_TRUE(shell::flags_within("-rs", "rsaeE"));
  EXPECT_TRUE(shell::flags_within("+xu", "aAfFglprtux"));
  EXPECT_FALSE(shell::flags_within("-", "rsaeE"));
  EXPECT_FALSE(shell::flags_within("--rs", "rsaeE"));
  EXPECT_FALSE(shell::flags_within("x", "x"));
  EXPECT_FALSE(shell::flags_within("-x", ""));
  // An empty text and no value mean different things here: `unsetenv` is known, while `Declare` is
  // not, since case counts.
  EXPECT_EQ(shell::declarer("unsetenv"), "");
  EXPECT_EQ(shell::declarer("Declare"), std::nullopt);
  EXPECT_EQ(shell::synonym("rm", "--force"), 'f');
  EXPECT_EQ(shell::synonym("mv", "-R"), std::nullopt);
}

TEST(SimpleCommands, PatternsFit) {
  // Uses EXPECT_TRUE because a fatal ASSERT only compiles in a function returning void, and this
  // one returns the command.
  auto command = [](std::string_view line) {
    auto script = shell::parse(line);
    EXPECT_TRUE(script && script->simples.size() == 1) << line;
    return script->simples.at(0);
  };
  // A pattern is parsed as a command too. The line may have more flags and more trailing words
  // than the pattern, but not fewer: `git push origin main` fits `git push origin`, `git push -f`
  // does not. Flags match across bundling and synonyms, so `-R -f` covers `-r`, but `cp -a` does
  // not stand for `-r`.
  struct Row {
    std::string pattern, line;
    bool fits;
  } rows[] = {
      {"rm -r", "rm -rf build", true},
      {"rm -r", "rm -R -f build", true},
      {"rm -rf", "rm -r -f --verbose build", true},
      {"rm --force", "rm -f x", true},
      {"chmod -R", "chmod --recursive 644 d", true},
      {"cp -r", "cp -a", false},
      {"git push origin", "git push origin main", true},
      {"git push origin", "git push upstream", false},
      {"git push origin", "git push -f", false},
      {"git push", "sudo git push", true},
      {"rm -- -x", "rm -- -x y", true},
      {"rm", "rmdir x", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pattern + " / " + r.line);
    // Direction matters: the line is asked whether it fits the pattern, not the reverse.
    EXPECT_EQ(command(r.line).fits(command(r.pattern)), r.fits);
  }
  auto shape = command("cp -a --no-clobber a b").shape();
  EXPECT_EQ(shape.shorts, (std::set<char>{'a'}));
  EXPECT_EQ(shape.longs, (std::set<std::string>{"--no-clobber"}));
  EXPECT_EQ(shape.positional, (Strings{"a", "b"}));
  // The shape does not know which options take values, so the `out` after `-o` counts as
  // positional.
  EXPECT_EQ(command("sort -o out in").shape().positional, (Strings{"out", "in"}));
}

TEST(SimpleCommands, ScriptWords) {
  // For each command the program comes first, then its wrappers' words, then its own; written
  // files follow after all commands, so `log` comes after `ls`. The name `sudo` does not appear.
  auto script = shell::parse("sudo -u me rm -rf x > log; ls");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->words(), (Strings{"rm", "-u", "me", "-rf", "x", "ls", "log"}));
}

// Files a program writes by its own words are in the script's written list; code `${x@P}`
// runs as a prompt is a reason the program cannot be told.
TEST(SimpleCommands, FilesWrittenByTheirProgramsWordsAndPromptExpansion) {
  struct Row {
    std::string line;
    Strings written;
  };
  // Only file names are taken: the format `'%p'` after `-fprintf f` is skipped, and after `--`
  // tee's `-odd` is a file and not an option.
  const std::vector<Row> rows{
      {"echo x | tee out.txt", {"out.txt"}},
      {"echo x | tee -a a.txt b.txt", {"a.txt", "b.txt"}},
      {"echo x | tee -- -odd", {"-odd"}},
      {"find . -name z -fprint f", {"f"}},
      {"find . -fprintf f '%p' -fprint0 g -fls h", {"f", "g", "h"}},
      {"find . -name z -print", {}},
      {"echo x | tee", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto script = shell::parse(r.line);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->written, r.written);
  }
  for (const std::string_view line : {"x='$(rm z)'; echo ${x@P}", "echo \"${PS1@P}\""}) {
    SCOPED_TRACE(line);
    auto script = shell::parse(line);
    ASSERT_TRUE(script);
    EXPECT_TRUE(script->program_reason);
  }
  // Counterpart to the loop above: quoting with `@Q` and a plain expansion run nothing, so they
  // must not give a reason.
  auto plain = shell::parse("echo ${x@Q} ${x}");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->program_reason);
}

} // namespace
