/*
 * Pins how a command's words are read against the table of known programs: which row a name finds,
 * what code or inner command the words lead to, which folders they name, and how options and
 * operands are split. The tests go from the table itself, through whole readings, down to the
 * low-level scans. For the code tables a helper cuts a plain line into words, takes the first as
 * the program, and turns the resulting code back into a short text to compare. The cutting knows
 * no quotes or escapes, so a row cannot hold a word with a blank in it. Several checks use fixed
 * indexes and therefore depend on the order of the table.
 */
#include "guard/shell/programs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace programs = corvane::guard::shell::programs;
using corvane::guard::shell::of_words;
using corvane::guard::shell::Word;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Splits at blanks; a piece holding `$` stands for a word that is not fixed.
std::vector<Word> words_of(std::string_view line) {
  std::vector<Word> out;
  // The braces matter: with parentheses this would declare a function taking a string called
  // `line`, not a stream.
  std::istringstream in{std::string(line)};
  // Runs of blanks give no empty words. One `$` anywhere makes the whole word not fixed, so `-x$V`
  // is a single word that cannot be told. The last member stays false even for a piece like
  // `~/.bashrc`.
  for (std::string piece; in >> piece;)
    out.push_back(Word{piece, piece.find('$') == std::string::npos, false});
  return out;
}

// The reading of a line's first word as the program, the other words as its words.
programs::Reading reading_of(std::string_view line) {
  // The line must hold at least one word, since front() on an empty list is undefined.
  auto words = words_of(line);
  // Copied before the erase below, which shifts the next word into the front slot. For `git -C
  // repo status` the name is `git` and the words are `-C`, `repo`, `status`, so the program itself
  // is not among them.
  std::string name = words.front().text;
  words.erase(words.begin());
  return programs::read(name, words);
}

// An empty list becomes `[]`, which is why a wrapper without words of its own shows as
// `wrapped:[][ls]`.
std::string joined(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i)
    out += (i ? "," : "") + texts[i];
  return out + "]";
}

// The `~` is appended to the text, so a fixed word that itself ends in `~` would look the same as
// one that is not fixed; keep such words out of the rows.
std::string words_text(const std::vector<Word>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i)
    out += (i ? "," : "") + words[i].text + (words[i].fixed ? "" : "~");
  return out + "]";
}

// A short description of a code, for table rows: words not fixed are marked with `~`.
std::string described(const programs::Code& code) {
  using namespace programs;
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        // The branches must be `if constexpr`: the alternatives have different members, and only
        // the discarded branches may name members that `c` lacks. The last `else` catches whatever
        // is left, so a new alternative needs its own branch unless it has the members of a
        // wrapped command.
        if constexpr (std::is_same_v<C, Nothing>)
          return "nothing";
        else if constexpr (std::is_same_v<C, File>)
          return "file";
        else if constexpr (std::is_same_v<C, Text>)
          return "text:" + c.code;
        else if constexpr (std::is_same_v<C, Unreadable>) {
          // Three reasons get short labels so that rows need not repeat their wording; any other
          // reason is printed in full below.
          if (c.reason == reason_code)
            return "unreadable:code";
          if (c.reason == reason_input)
            return "unreadable:input";
          if (c.reason == reason_option)
            return "unreadable:option";
          return "unreadable:" + std::string(c.reason);
        } else if constexpr (std::is_same_v<C, Commands>) {
          std::string out = "commands:";
          for (const auto& list : c.lists)
            out += words_text(list);
          return out;
        } else {
          // The two suffixes appear only when their flags are set, so a row without them, such as
          // `wrapped:[5][cmd]`, also checks that both flags are false.
          return "wrapped:" + joined(c.own) + words_text(c.inner) +
                 (c.assignments ? " assignments" : "") + (c.more_words ? " more" : "");
        }
      },
      code);
}

TEST(KnownPrograms, TableReadsWhole) {
  ASSERT_EQ(programs::table_error(), std::nullopt);
  auto rows = programs::rows();
  // Fatal on purpose: the fixed indexes below, up to 21, would run out of range on a shorter
  // table.
  ASSERT_EQ(rows.size(), 67u);
  // The loop stops one short of the end, so the total covers the first 66 rows. The last row,
  // which RowLookup uses for the python names, is left out of the count.
  std::size_t names = 0;
  for (std::size_t i = 0; i + 1 < rows.size(); ++i)
    names += rows[i].names.size();
  EXPECT_EQ(names, 198u);
  EXPECT_EQ(rows[0].names.size(), 96u);
  EXPECT_EQ(rows[21].reason, programs::reason_code);
}

// Lookup is compared by address, not by content, so row() has to return pointers into the same
// storage that rows() shows; a copy with equal contents would fail.
TEST(KnownPrograms, RowLookup) {
  auto rows = programs::rows();
  const programs::Row* python = &rows.back();
  // Names match by exact case, and a lower-case `.exe` is dropped before the lookup: `git.exe`
  // finds git's row while `git.EXE` finds none. Version endings count for python, so
  // `python3.12.exe` is found, but `python3-config` is not.
  struct Case {
    std::string_view name;
    const programs::Row* row;
  } cases[] = {
      {"git", &rows[53]},     {"git.exe", &rows[53]},
      {"GIT", nullptr},       {"Git.exe", nullptr},
      {"git.EXE", nullptr},   {"python3", python},
      {"python3.12", python}, {"python3.12.exe", python},
      {"pypy", python},       {"pypy3.10", python},
      {"python", python},     {"python3-config", nullptr},
      {"pythonw", nullptr},   {"py", nullptr},
      {".exe", nullptr},      {"[", &rows[0]},
      {".", &rows[20]},       {"times", &rows[0]},
      {"gmake", &rows[50]},   {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(programs::row(c.name), c.row);
  }
}

TEST(ProgramWords, CodeEachFamilyRuns) {
  // Missing pieces count as unreadable, not as nothing: `bash -c` without code, or a find `-exec`
  // without its closing `;` or `+`. An unknown option is unreadable when it could take the next
  // word as its value, as in `node --foo app.js`; `--foo=1` carries its own, so `app.js` is still
  // seen as the file.
  struct Case {
    std::string_view line;
    // Written in the form described() produces. The `{}` in the find rows goes in as a fixed word
    // but comes back as `{}~`, because find puts a path in its place.
    std::string code;
  } cases[] = {
      // shells
      {"bash -c ls", "text:ls"},
      {"bash -c $X", "unreadable:code"},
      {"bash -c", "unreadable:code"},
      {"bash", "unreadable:input"},
      {"bash -s x", "unreadable:input"},
      {"bash run.sh", "file"},
      {"bash /dev/stdin", "unreadable:input"},
      {"bash -", "unreadable:input"},
      {"bash /dev/fd/3", "unreadable:input"},
      {"bash --version", "nothing"},
      {"bash +x -o pipefail run.sh", "file"},
      {"bash --bogus run.sh", "unreadable:option"},
      // interpreters
      {"python -c x", "unreadable:code"},
      {"node -e x", "unreadable:code"},
      {"python -m json.tool", "file"},
      {"python t.py", "file"},
      {"python", "unreadable:input"},
      {"python -i t.py", "unreadable:input"},
      {"python --version", "nothing"},
      {"python3 -VV", "nothing"},
      {"awk {print} f", "unreadable:code"},
      {"awk -f p.awk f", "file"},
      {"node --foo=1 app.js", "file"},
      {"node --foo app.js", "unreadable:option"},
      {"node --test", "file"},
      {"perl -l0 -ne print", "unreadable:code"},
      {"perl -i.bak -p x.pl f", "file"},
      {"ruby -e puts", "unreadable:code"},
      {"php -S localhost:8000", "file"},
      {"fish -c ls", "unreadable:code"},
      {"source", "unreadable:input"},
      {"source ~/.bashrc", "file"},
      {". -", "unreadable:input"},
      {"eval x", "unreadable:code"},
      {"alias ll=ls", "unreadable:code"},
      // git
      {"git -C repo status", "nothing"},
      {"git status2", "nothing"},
      {"git $X", "unreadable:code"},
      {"git", "nothing"},
      {"git -c core.pager=x log", "unreadable:code"},
      {"git --exec-path=/x status", "unreadable:code"},
      {"git fetch -u cmd", "unreadable:code"},
      {"git push --receive-pack=x origin", "unreadable:code"},
      {"git config alias.x y", "unreadable:code"},
      {"git config --get a.b", "nothing"},
      {"git config --add a.b", "unreadable:code"},
      {"git rebase -x make", "unreadable:code"},
      {"git difftool --extcmd=vim", "unreadable:code"},
      {"git submodule foreach ls", "unreadable:code"},
      {"git submodule update", "nothing"},
      {"git filter-branch", "unreadable:code"},
      {"git bisect run make test", "commands:[make,test]"},
      {"git bisect good", "nothing"},
      // find
      {"find . -name x -exec rm {} ;", "commands:[rm,{}~]"},
      {"find . -exec rm {}", "unreadable:code"},
      {"find . -exec", "unreadable:code"},
      {"find . -exec ;", "unreadable:code"},
      {"find . -ok rm {} + -execdir ls ;", "commands:[rm,{}~][ls]"},
      {"find . -name x", "nothing"},
      // power shell
      {"pwsh -File a.ps1", "file"},
      {"pwsh -Command x", "unreadable:code"},
      {"pwsh -ec abc", "unreadable:code"},
      {"pwsh a.ps1", "unreadable:code"},
      {"pwsh", "unreadable:code"},
      {"pwsh -ExecutionPolicy Bypass -File a.ps1", "file"},
      // runners
      {"npm run build", "file"},
      {"npm --cal x", "unreadable:code"},
      {"npm --call=x", "unreadable:code"},
      {"npx -c x", "unreadable:code"},
      {"deno eval x", "unreadable:code"},
      {"bun --print=1", "unreadable:code"},
      {"make -f- x", "unreadable:code"},
      {"make --eval=x", "unreadable:code"},
      {"make -C sub", "file"},
      // ordinary and unknown
      {"ls -la", "nothing"},
      {"mytool --flag", "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(described(reading_of(c.line).code), c.code);
  }
}

TEST(ProgramWords, WrappersGiveTheirInnerCommand) {
  // The first bracket holds the wrapper's own words, operands included: in `timeout -s KILL 5 cmd`
  // the duration 5 belongs to timeout and `cmd` starts the inner command. A word that is not fixed
  // ends the wrapper's part, so `env A=$X cmd` gives `[][A=$X~,cmd]`. Plain watch joins its words
  // into one text for a shell, while `watch -x` keeps them as a word list.
  struct Case {
    std::string_view line;
    std::string code;
  } cases[] = {
      {"sudo -u root rm -rf x", "wrapped:[-u,root][rm,-rf,x] assignments"},
      {"sudo --us root ls", "wrapped:[--us,root][ls] assignments"},
      {"sudo -s", "unreadable:input"},
      {"sudo -i", "unreadable:input"},
      {"sudo", "nothing"},
      {"sudo --p x ls", "unreadable:option"}, // `--p` could be --preserve-env, --prompt, …
      {"env -i A=1 - B=2 cmd x", "wrapped:[-i,A=1,-,B=2][cmd,x] assignments"},
      {"env -S a", "unreadable:code"},
      {"env --split-string=a", "unreadable:code"},
      {"env A=$X cmd", "wrapped:[][A=$X~,cmd] assignments"},
      {"timeout 5 cmd", "wrapped:[5][cmd]"},
      {"timeout -s KILL 5 cmd", "wrapped:[-s,KILL,5][cmd]"},
      {"timeout 5", "nothing"},
      {"timeout", "nothing"},
      {"nice -10 cmd", "wrapped:[-10][cmd]"},
      {"nice -n 5 cmd", "wrapped:[-n,5][cmd]"},
      {"nice --adj=5 cmd", "wrapped:[--adj=5][cmd]"},
      {"command -v ls", "nothing"},
      {"command ls", "wrapped:[][ls]"},
      {"exec -a name ls", "wrapped:[-a,name][ls]"},
      {"nohup ls", "wrapped:[][ls]"},
      {"chroot /srv", "unreadable:input"},
      {"chroot /srv ls", "wrapped:[/srv][ls]"},
      {"flock /tmp/l -c make", "text:make"},
      {"flock -c make /tmp/l", "text:make"},
      {"flock /tmp/l -c $X", "unreadable:code"},
      {"flock /tmp/l make", "wrapped:[/tmp/l][make]"},
      {"watch ls -l", "text:ls -l"},
      {"watch ls $X", "unreadable:code"},
      {"watch -x ls -l", "wrapped:[-x][ls,-l]"},
      {"xargs -I{} cp {} out", "wrapped:[-I{}][cp,{}~,out] more"},
      {"xargs -I {} cp {} out", "wrapped:[-I,{}][cp,{}~,out] more"},
      {"xargs -i echo {}", "wrapped:[-i][echo,{}~] more"},
      {"xargs rm", "wrapped:[][rm] more"},
      {"xargs -Q rm", "unreadable:option"},
      {"doas -s", "unreadable:input"},
      {"doas ls", "wrapped:[][ls]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(described(reading_of(c.line).code), c.code);
  }
}

TEST(ProgramWords, FoldersClearnessAndLinks) {
  struct Case {
    std::string_view line;
    // In the order found. Where a spelling can be read two ways both results are listed, as `make
    // -C=dir` gives `dir` and `=dir`; a bare `cd` gives `~`.
    std::vector<std::string> folders;
    // Has to be read together with the folders: `ls -la` and `cd a b` both list none, but only the
    // first is clear. Unknown programs, unknown subcommands and words that are not fixed are not
    // clear.
    bool clear;
    // Depends on the options as well as the program: `cp x y` is false, `cp -a x y` is true.
    bool links;
  } cases[] = {
      {"tar xvf a.tar -C out", {"out"}, true, true},
      {"tar -x$V", {}, false, false},
      {"tar -czf a.tgz --dir=src .", {"src"}, true, false},
      {"tar --one-top-level -xf a.tar", {}, true, true},
      {"git -C repo status", {"repo"}, true, false},
      {"git status2", {}, false, false},
      {"git log -C x", {"x"}, true, false},
      {"cd", {"~"}, true, false},
      {"cd /tmp", {"/tmp"}, true, false},
      {"cd a b", {}, false, false},
      {"pushd", {}, true, false},
      {"pushd x", {"x"}, true, false},
      {"popd +1", {}, false, false},
      {"dirs", {}, true, false},
      {"cargo build -p x", {}, false, false},
      {"cargo -C sub build", {"sub"}, true, false},
      {"cargo build --workspace", {}, false, false},
      {"sort --co x", {}, false, false},
      {"sort -u x", {}, true, false},
      {"rg --pre=cat x", {}, false, false},
      {"terraform -chdir=infra plan", {"infra"}, true, false},
      {"terraform --chdir=infra plan", {"infra"}, true, false},
      {"terraform plan2", {}, false, false},
      {"make -C=dir", {"dir", "=dir"}, true, false},
      {"make -C sub all", {"sub"}, true, false},
      {"npm -C web run build", {"web"}, true, false},
      {"npm --workspace a test", {}, false, false},
      {"npm install", {}, false, false},
      {"pnpm --dir app test", {"app"}, true, false},
      {"yarn --cwd app test", {"app"}, true, false},
      {"docker run -w /src img", {"/src"}, true, false},
      {"just -d sub build", {"sub"}, true, false},
      {"ln -s a b", {}, true, true},
      {"cp -a x y", {}, true, true},
      {"cp x y", {}, true, false},
      {"cp --preserve=mode x y", {}, true, true},
      {"sudo -D /srv -u me ls", {"/srv"}, true, false},
      {"sudo -R /jail ls", {}, true, true},
      {"env -C /w ls", {"/w"}, true, false},
      {"chroot /srv ls", {}, true, true},
      {"xargs rm", {}, false, false},
      {"ls -la", {}, true, false},
      {"mytool --flag", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = reading_of(c.line);
    EXPECT_EQ(r.folders, c.folders);
    EXPECT_EQ(r.clear, c.clear);
    EXPECT_EQ(r.links, c.links);
  }
}

TEST(ProgramWords, ParsedOptionsAndOperands) {
  const programs::Row& tar = *programs::row("tar");
  // The bundle `xvf` is read without a dash. It yields x, v and f, and f takes `a.tar` from the
  // next word; `-C` with `out` is the fourth option, which leaves index 4, `src`, as the only
  // operand.
  auto p = programs::parsed(tar, of_words({"xvf", "a.tar", "-C", "out", "src"}));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->opts.size(), 4u);
  EXPECT_EQ(p->opts[0].first, programs::Opt::short_flag('x'));
  EXPECT_EQ(p->opts[2].second, Word::fixed_word("a.tar"));
  EXPECT_THAT(p->operands, ElementsAre(4u));
  EXPECT_EQ(p->end, 5u); // mixed: options may follow operands
  EXPECT_THAT(p->values("C", {}), ElementsAre("out"));

  const programs::Row& git = *programs::row("git");
  // Options end at the first operand here, unlike tar: `log` at index 3 stops them, so the later
  // `-p` is an operand and not an option.
  p = programs::parsed(git, of_words({"--no-pager", "-C", "r", "log", "-p"}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->end, 3u);
  EXPECT_THAT(p->operands, ElementsAre(3u, 4u));
  EXPECT_TRUE(p->has("C"));
  EXPECT_FALSE(p->has("c"));
  // An unknown option, or one whose value is missing, makes the whole parse fail instead of giving
  // a partial result.
  EXPECT_EQ(programs::parsed(git, of_words({"-q", "status"})), std::nullopt);
  EXPECT_EQ(programs::parsed(git, of_words({"-C"})), std::nullopt);

  // The end is the index just past `--`, and what follows is an operand even with a leading dash.
  p = programs::parsed(git, of_words({"--", "-x"}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->end, 1u);
  EXPECT_THAT(p->operands, ElementsAre(1u));

  const programs::Row& make = *programs::row("make");
  // A word that is not fixed might turn out to be an option, so it fails the parse; after `--` it
  // can only be an operand and is accepted.
  EXPECT_EQ(programs::parsed(make, std::vector<Word>{Word{"$T", false, false}}), std::nullopt);
  p = programs::parsed(make, std::vector<Word>{Word::fixed_word("--"), Word{"$T", false, false}});
  ASSERT_TRUE(p);
  EXPECT_THAT(p->operands, ElementsAre(1u));
}

TEST(ProgramWords, RawScans) {
  // Long names may be shortened, so `--dir` matches `--directory`, and a value after `=` is
  // ignored. With the last argument true, `-chdir` is found with one dash or two; with no dash it
  // is not.
  std::vector<std::string> longs{"--directory", "-chdir"};
  EXPECT_TRUE(programs::spelled(longs, "--dir", false));
  EXPECT_TRUE(programs::spelled(longs, "--dir=x", false));
  EXPECT_TRUE(programs::spelled(longs, "--d", false));
  EXPECT_FALSE(programs::spelled(longs, "--=x", false)); // a name of two characters or fewer
  EXPECT_FALSE(programs::spelled(longs, "-dir", false));
  EXPECT_TRUE(programs::spelled(longs, "-chdir=x", true));
  EXPECT_TRUE(programs::spelled(longs, "--chdir", true));
  EXPECT_FALSE(programs::spelled(longs, "chdir", true));

  // The result is the index just past the letter: in `-vCdir` the C is at 2, so 3 is where its
  // attached value `dir` begins.
  EXPECT_EQ(programs::clustered("C", "-vCdir"), 3u);
  EXPECT_EQ(programs::clustered("C", "--C"), std::nullopt);
  EXPECT_EQ(programs::clustered("C", "-"), std::nullopt);

  // Collects attached and separate values alike. The final `-C` has no word after it and adds
  // nothing.
  EXPECT_THAT(
      programs::scanned_moves(of_words({"-Cx", "--directory", "y", "-C"}), "C", longs, false),
      ElementsAre("x", "y"));
  EXPECT_THAT(programs::scanned_moves(of_words({"a"}), "C", longs, false), IsEmpty());

  EXPECT_TRUE(programs::reads_input(Word::fixed_word("/proc/self/fd/0")));
  // Any word that is not fixed counts as reading input, since it could expand to such a path.
  EXPECT_TRUE(programs::reads_input(Word{"x", false, false}));
  EXPECT_FALSE(programs::reads_input(Word::fixed_word("/dev/fdx")));
}

TEST(ShellWords, FixedWordsOnly) {
  EXPECT_THAT(of_words({}), IsEmpty());
  auto words = of_words({"~/x", "a"});
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], (Word{"~/x", true, false})); // only words read from a line are homed
  EXPECT_EQ(words[1], Word::fixed_word("a"));
}

} // namespace
