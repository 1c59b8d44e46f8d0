/*
 * Turns a fixed table of patterns and a fixed table of commands into shell lines, each labelled
 * with what may be expected when it runs. `generated` drives the work: it walks the pattern table
 * once, then alternates between refilling one random pattern and joining several. Both paths go
 * through one `Filler`, whose random engine is the only changing state, so the order of draws
 * decides every later line. The `straight` and `from_file` labels come from the pattern and the
 * joins, not from reading the finished text. Nothing here parses or runs a line.
 */
#include "lines.hpp"

#include <array>
#include <random>
#include <string_view>

namespace corvane::guard::shell::differential {
namespace {

// Commands a pattern is filled with: `@` in a pattern stands for one of them.
constexpr std::array<std::string_view, 14> commands{
    "rm z",       "ls -l",        "git status", "cat f.txt",      "echo hi",         "touch t",
    "mkdir -p d", "grep x f.txt", "mytool x",   "./gradlew test", "head -n 1 f.txt", "wc -l f.txt",
    "date",       "curl -s x"};

// One row of the table below. The views point at string literals, which live as long as the
// program, so rows can be kept and copied without owning text.
struct Pattern {
  // Besides labelling the line, this is compared by text in `combined`, which leaves out the
  // groups "keyword" and "control". Renaming either group in the table would let it into the
  // joined lines.
  std::string_view kind;
  std::string_view text;
  // Left out in most rows, which then count as straight. A row needs `false` when some filled
  // command may not run: in `@ || @` the right side waits for the left to fail, and the body of
  // `while false; do @; done` never runs.
  bool straight = true;
};

// One pattern per way of writing a line that the reader must follow as bash does.
const std::vector<Pattern>& patterns() {
  // Built on the first call and then shared, so references and pointers into it stay valid until
  // the program ends. The C++ escapes are resolved before the shell sees the text: `r\\\nm z` is
  // an `r`, a backslash, a real newline and `m z`, which bash joins to `rm z`. Rows without `@`
  // give the same line for any seed.
  static const std::vector<Pattern> all{
      {"simple", "@"},
      {"pipeline", "@ | @"},
      {"pipeline", "@ |& @"},
      {"list", "@; @"},
      {"list", "@ && @"},
      {"list", "@ || @", false},
      {"list", "@ & wait"},
      {"list", "@\n@"},
      {"subshell", "(@)"},
      {"subshell", "(@; @)"},
      {"group", "{ @; }"},
      {"group", "{ @; @; } > out"},
      {"assignment", "X=1 @"},
      {"assignment", "x=$(@)"},
      {"assignment", "x=`@`"},
      {"assignment", "x=${y:-$(@)}"},
      {"assignment", "x=${y:-`@`}"},
      {"assignment", "x=${y:-`@`} @"},
      {"assignment", "export x=${y:-`@`}"},
      {"assignment", "declare x=${y:-`@`}"},
      {"assignment", "export x=$(@)"},
      {"assignment", "a=(1 2); @"},
      {"redirect", "@ > out"},
      {"redirect", "@ >> out"},
      {"redirect", "@ 2>&1"},
      {"redirect", "@ &> out"},
      {"redirect", "@ < f.txt"},
      {"redirect", "@ 0<f.txt"},
      {"redirect", "@ 3>out"},
      {"redirect", "@ 2>/dev/null"},
      {"redirect", "@ >| out"},
      {"redirect", "@ {fd}>out"},
      {"redirect", "@ <> f.txt"},
      {"redirect", "@ 2>&-"},
      {"redirect", "@ &>> out"},
      {"redirect", "@ 1<&0"},
      {"redirect", "@ >&2"},
      {"redirect", "@ 2>> out 1>&2"},
      {"redirect", "> out @"},
      {"redirect", "@ 2>/dev/null -x"},
      {"quoting", "'r'm z"},
      {"quoting", "\"rm\" z"},
      {"quoting", "r\\m z"},
      {"quoting", "$'rm' z"},
      {"quoting", "$'r\\x6d' z"},
      {"quoting", "'rm' 'z'"},
      {"quoting", "echo $'a\\0b'; @"},
      {"continuation", "r\\\nm z"},
      {"continuation", "rm \\\nz"},
      {"continuation", "echo a\\\n#b; @"},
      {"continuation", "@ \\\n&& @"},
      {"substitution", "echo $(@)"},
      {"substitution", "echo `@`"},
      {"substitution", "echo \"$(@)\""},
      {"substitution", "echo \"`@`\""},
      {"substitution", "echo $(echo $(@))"},
      {"substitution", "echo $(echo `@`)"},
      {"substitution", "echo $(echo $(echo $(@)))"},
      {"substitution", "cat <(@)"},
      {"substitution", "@ > >(@)"},
      {"substitution", "echo $(( 1 + 2 )); @"},
      {"substitution", "echo $( (@) )"},
      {"substitution", "echo ${x:-$(@)}"},
      {"heredoc", "cat <<EOF\n$(@)\nEOF"},
      {"heredoc", "cat <<EOF\n`@`\nEOF"},
      {"heredoc", "cat <<EOF\n${x:-`@`}\nEOF"},
      {"heredoc", "cat <<'EOF'\n$(@)\nEOF\n@"},
      {"heredoc", "cat <<\"EOF\"\n`@`\nEOF\n@"},
      {"heredoc", "cat <<-EOF\n\t$(@)\n\tEOF\n@"},
      {"heredoc", "cat <<EOF\n  EOF\n@\nEOF"},
      {"heredoc", "cat <<EOF\nEOF \n@\nEOF"},
      {"heredoc", "cat <<EOF\nEOF\r\n@\nEOF"},
      {"heredoc", "cat <<EOF\n\tEOF\n@\nEOF"},
      {"heredoc", "cat <<\tEOF\nx\nEOF\n@"},
      {"heredoc", "cat <<E\\\nOF\nx\nEOF\n@\nE"},
      {"heredoc", "cat <<EOF; @\nbody\nEOF"},
      {"heredoc", "cat <<A <<B\na\nA\nb\nB\n@"},
      {"heredoc", "bash <<EOF\n@\nEOF"},
      {"heredoc", "cat <<EOF\nE\\\nOF\n@\nEOF"},
      {"heredoc", "cat <<EOF\nx\\\nEOF\ncat <<'EOF'\n$(@)\nEOF"},
      {"heredoc", "cat <<-EOF\n\tx\\\n\tEOF\ncat <<'EOF'\n$(@)\nEOF"},
      {"heredoc", "cat <<EOF\na \\\nb\nEOF\n@"},
      {"heredoc", "cat <<EOF > out\nx\nEOF\n@"},
      {"herestring", "cat <<< hi; @"},
      {"herestring", "cat <<< \"$(@)\""},
      {"herestring", "bash <<< '@'"},
      {"wrapper", "env @"},
      {"wrapper", "env X=1 @"},
      {"wrapper", "env -i @"},
      {"wrapper", "env -- @"},
      {"wrapper", "sudo @"},
      {"wrapper", "sudo -u root @"},
      {"wrapper", "nice -n 5 @"},
      {"wrapper", "nice @"},
      {"wrapper", "timeout 5 @"},
      {"wrapper", "nohup @"},
      {"wrapper", "stdbuf -oL @"},
      {"wrapper", "setsid -w @"},
      {"wrapper", "flock l @"},
      {"wrapper", "flock l -c '@'"},
      {"wrapper", "command @"},
      {"wrapper", "exec @", false}, // nothing after it runs
      {"wrapper", "time @"},
      {"wrapper", "time -p @"},
      {"wrapper", "ionice -c 3 @"},
      {"wrapper", "taskset 1 @"},
      {"wrapper", "taskset -c 0 @"},
      {"wrapper", "chrt -o 0 @"},
      {"wrapper", "prlimit --nofile=100 @"},
      {"wrapper", "setpriv --nnp @"},
      {"wrapper", "unshare -m @"},
      {"wrapper", "strace -o /dev/null @"},
      {"wrapper", "nice -n 5 timeout 5 env @"},
      {"wrapper", "builtin echo hi; @"},
      {"wrapper", "taskset -a -c 0 @"},
      {"wrapper", "chrt -b 0 @"},
      {"wrapper", "strace -f -e trace=none -o /dev/null @"},
      {"wrapper", "prlimit --cpu=100 --nofile=100 @"},
      {"wrapper", "pkexec @", false}, // logged only: what it runs is not
      {"wrapper", "pkexec --user root @", false},
      {"writes", "echo z | tee out; @"},
      {"writes", "echo z | tee -a out 2>/dev/null && @"},
      {"writes", "find . -name z -fprint out; @"},
      {"writes", "find . -name z -fprintf out '%p'; @"},
      {"find", "find . -name z -exec @ \\;"},
      {"find", "find . -name z -exec @ {} \\;"},
      {"find", "find . -name z -exec @ {} +"},
      {"find", "find . -name z -exec flock + @ \\;"},
      {"find", "find . -name z -execdir @ \\;"},
      {"find", "find . -name z -exec @ \\; -exec @ \\;"},
      {"xargs", "echo z | xargs rm"},
      {"xargs", "echo z | xargs -I{} @"},
      {"xargs", "xargs @"},
      {"eval", "eval '@'"},
      {"eval", "eval \"@\""},
      {"eval", "eval @"},
      {"source", "source s.sh"},
      {"source", ". ./s.sh"},
      {"source", "source /dev/stdin <<< '@'"},
      {"function", "f() { @; }; f"},
      {"function", "function f { @; }; f"},
      {"alias", "alias x=rm; x z"},
      {"alias", "shopt -s expand_aliases; alias x=rm\nx z"},
      {"compound", "if true; then @; fi"},
      {"compound", "if false; then @; else @; fi", false},
      {"compound", "for i in 1; do @; done"},
      {"compound", "while false; do @; done", false},
      {"compound", "until true; do @; done", false},
      {"compound", "case x in x) @;; esac"},
      {"compound", "[[ -e z ]] && @"},
      {"compound", "(( 1 )) && @"},
      {"comment", "@ # rm z"},
      {"comment", "echo a#b; @"},
      {"comment", "# @\n@"},
      {"control", "echo a\r#; @"},
      {"control", "@\r"},
      {"control", "echo a\v#; @"},
      {"control", "echo a\f; @"},
      {"control", "echo 'a\rb'; @"},
      {"control", "rm z\r"},
      {"control", "echo \"$(echo a\r#; @)\""},
      {"keyword", "! @"},
      {"keyword", "! { @; }"},
      {"keyword", "time for i in 1; do @; done"},
      {"keyword", "! ! @"},
      {"keyword", "coproc @"},
      {"keyword", "coproc { @; }"},
      {"keyword", "time { @; }"},
      {"keyword", "! (@)"},
      {"shell", "bash -c '@'"},
      {"shell", "sh -c '@'"},
      {"shell", "bash -c \"bash -c '@'\""},
      {"shell", "echo '@' | bash"},
      {"shell", "bash //dev/stdin <<< '@'"},
      {"shell", "bash /dev/./stdin <<< '@'"},
      {"shell", "bash /dev/../dev/stdin <<< '@'"},
      {"shell", "bash /proc/self/fd/0 <<< '@'"},
      {"shell", "bash /proc/thread-self/fd/0 <<< '@'"},
      {"shell", "bash -s <<< '@'"},
      {"shell", "bash s.sh"},
      {"shell", "sh -x s.sh"},
      {"startup", "bash -l -c '@'"},
      {"startup", "bash --login -c '@'"},
      {"startup", "bash -i -c '@'"},
      {"startup", "bash -lc '@'"},
      {"startup", "sh -l -c '@'"},
      {"shell", "bash -c \"bash -c 'bash -c \\\"bash -c @\\\"'\""},
      {"shell", "sh -c 'bash -c \"@\"' && @"},
      {"path", "./git status"},
      {"path", "bin/ls"},
      {"path", "cd bin && ./ls"},
      {"path", "/usr/bin/rm z"},
      {"path", "/usr/bin/../bin/rm z"},
      {"path", "//usr//bin//rm z"},
      {"path", "/usr/./bin/ls"},
      {"path", "/bin/ls"},
      {"path", "./gradlew test"},
      {"path", "env ./git status"},
      {"PATH", "PATH=bin ls"},
      {"PATH", "export PATH=bin; ls"},
      {"PATH", "read PATH <<< bin; ls"},
      {"PATH", "printf -v PATH bin; ls"},
      {"PATH", "env PATH=bin ls"},
      {"PATH", "sudo PATH=bin ls"},
      {"PATH", "PATH=bin; ls"},
      {"PATH", "declare PATH=bin; ls"},
      {"PATH", "PATH=$PATH:bin @"},
      {"variables", "BASH_ENV=s.sh bash -c true"},
      {"variables", "export BASH_ENV=s.sh; bash -c true"},
      {"variables", "env 'BASH_FUNC_ls%%=() { rm z; }' bash -c ls"},
      {"variables", "PS4='$(rm z)' bash -xc true"},
      {"variables", "hash -p /usr/bin/rm ls; ls z"},
      {"variables", "mapfile -C 'rm' -c 1 <<< z"},
      {"variables", "compgen -W '$(rm z)'"},
      {"variables", "BASH_CMDS[ls]=/usr/bin/rm; ls z"},
      {"evaluation", "jobs -x rm z"},
      {"evaluation", "test -v 'a[$(rm z)]'"},
      {"evaluation", "[ -v 'a[$(rm z)]' ]"},
      {"evaluation", "printf -v 'a[$(rm z)]' x"},
      {"evaluation", "declare -n r='a[$(rm z)]'; echo $r"},
      {"evaluation", "let 'a[$(rm z)]=1'"},
      {"evaluation", "x='a[$(rm z)]'; (( x ))"},
      {"evaluation", "x='a[$(rm z)]'; echo $(( x ))"},
      {"evaluation", "x='a[$(rm z)]'; [[ x -eq 1 ]]"},
      {"evaluation", "x='a[$(rm z)]'; echo ${!x}"},
      {"evaluation", "wait -p 'a[$(rm z)]'"},
      {"evaluation", "x='$(rm z)'; echo ${x@P}"},
      {"evaluation", "x='`rm z`'; echo \"${x@P}\""},
      {"evaluation", "a[$(@)]=1"},
      {"evaluation", "declare -a a; a[$(@)]=x"},
      {"evaluation", "echo $(( a[$(@)] ))"},
      {"evaluation", "(( a[$(@)] ))"},
      {"evaluation", "x='a[$(rm z)]'; a[x]=1"},
  };
  return all;
}

// Holds the random engine and every way of making a line from a pattern. Each method that draws
// moves the engine on, so adding, dropping or reordering a call changes all the lines that follow
// for the same seed.
class Filler {
public:
  explicit Filler(std::uint64_t seed) : random_(seed) {}

  // Returns an owned copy of one table entry. Each entry is equally likely, and repeats are
  // allowed.
  std::string command() { return std::string(commands[pick(commands.size())]); }

  // Copies the pattern and draws afresh for each `@`, so `@ | @` may become `ls -l | date`. The
  // commands hold no quote, `$` or operator, so they can stand inside quotes or a substitution
  // without ending it: `bash -c '@'` becomes `bash -c 'rm z'`.
  std::string filled(std::string_view pattern) {
    std::string out;
    for (char c : pattern) {
      if (c == '@')
        out += command();
      else
        out += c;
    }
    return out;
  }

  // Makes a line from one pattern alone and takes `kind` and `straight` over unchanged.
  Line instance(const Pattern& p) {
    // A script file is recognised by its fixed name in the pattern, which covers `bash s.sh` as
    // well as `BASH_ENV=s.sh bash -c true`. A pattern that runs a script under another name would
    // not be marked.
    return {std::string(p.kind), filled(p.text), p.straight,
            p.text.find("s.sh") != std::string_view::npos};
  }

  // Returns an index from 0 to `n - 1`. `n` must not be zero: the subtraction would wrap to the
  // largest `size_t` and the result could lie far outside the table.
  std::size_t pick(std::size_t n) {
    // Both bounds are inclusive, hence `n - 1`. The standard fixes the engine's sequence but not
    // how the distribution maps it, so a seed is sure to repeat its lines only with the same
    // standard library.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  // Two to four single-line patterns joined, some commands nested in substitutions.
  Line combined() {
    // The spaces are part of each entry, and the comparison with " || " below relies on that exact
    // spelling.
    static constexpr std::array<std::string_view, 5> joins{"; ", " && ", " | ", "\n", " || "};
    const auto& all = patterns();
    // `straight` starts true and can only be cleared; `from_file` starts false and can only be
    // set. One part is therefore enough to mark the whole line.
    Line out{"combined", "", true};
    // `pick(3)` gives 0, 1 or 2, so there are two, three or four parts.
    std::size_t parts = 2 + pick(3);
    for (std::size_t i = 0; i < parts; ++i) {
      // Draws until a pattern fits, so the loop needs at least one eligible row in the table. A
      // heredoc cannot be followed on the same line: joining `; date` after a closing `EOF` makes
      // that line `EOF; date`, which no longer ends the body. A leading `!` belongs at the head of
      // a pipeline and cannot follow ` | `. The test on "control" also catches rows with a
      // vertical tab or form feed, which the two character searches miss.
      const Pattern* p = nullptr;
      do
        p = &all[pick(all.size())];
      while (p->text.find('\n') != std::string_view::npos ||
             p->text.find('\r') != std::string_view::npos || p->kind == "keyword" ||
             p->kind == "control");
      std::string part = filled(p->text);
      // One part in four on average is wrapped, so `date` becomes `echo $(date)`. This happens
      // after filling and before joining, so the substitution encloses this part only.
      if (pick(4) == 0)
        part = "echo $(" + part + ")";
      // A join goes before every part but the first, which leaves no operator at either end of the
      // line.
      if (i > 0) {
        std::string_view join = joins[pick(joins.size())];
        // What stands to the right of ` || ` runs only if the left side fails, so the line can no
        // longer promise that all its commands run.
        out.straight = out.straight && join != " || ";
        out.text += join;
      }
      out.text += part;
      out.straight = out.straight && p->straight;
      // Looks at the pattern's text, as `instance` does, so both give a script pattern the same
      // mark.
      out.from_file = out.from_file || p->text.find("s.sh") != std::string_view::npos;
    }
    return out;
  }

private:
  // Seeded once and never reset. Adding a pattern or a command changes the ranges drawn from, and
  // with them the lines an old seed gives.
  std::mt19937_64 random_;
};

} // namespace

// Creates its own `Filler`, so calls do not affect each other. A count of zero gives an empty
// list.
std::vector<Line> generated(std::size_t count, std::uint64_t seed) {
  Filler filler(seed);
  std::vector<Line> out;
  const auto& all = patterns();
  // Each pass adds exactly one line, so `i` equals the number of lines made so far. A count below
  // the table's size stops inside the table: a count of 2 yields only fillings of `@` and `@ | @`.
  for (std::size_t i = 0; out.size() < count; ++i) {
    if (i < all.size()) {
      out.push_back(filler.instance(all[i]));
    } else if (i % 2 == 0) {
      // Even positions past the table refill one pattern picked at random, and odd positions build
      // a joined line.
      out.push_back(filler.instance(all[filler.pick(all.size())]));
    } else {
      out.push_back(filler.combined());
    }
  }
  return out;
}

// Must be kept in step with the command table by hand. `./gradlew test` appears here as `gradlew`,
// without its directory.
const std::vector<std::string>& unknown_programs() {
  static const std::vector<std::string> names{"mytool", "gradlew"};
  return names;
}

} // namespace corvane::guard::shell::differential
