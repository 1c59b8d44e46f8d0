// Lines where bash and the grammar part ways: the reading follows bash, or refuses the line,
// or names why a program it runs cannot be told.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guard/shell/programs.hpp"
#include "guard/shell/shell.hpp"
#include "scripts.hpp"

namespace shell = corvane::guard::shell;
namespace programs = corvane::guard::shell::programs;
using shell::testing::programs_of;
using shell::testing::Strings;

namespace {

TEST(ShellAsBash, LinesReadApartDoNotRead) {
  for (std::string line : {
           // Carriage return, vertical tab and form feed are letters to bash.
           "echo a\r#; rm z",
           "rm z\r",
           "echo a\v#; rm z",
           "echo a\f; rm z",
           "echo \"$(echo a\r#; rm z)\"",
           "cat <<EOF\n$(echo a\r#; rm z)\nEOF",
           // Here-documents bash does not end where the grammar does.
           "cat <<EOF\n  EOF\nrm z\nEOF",
           "cat <<EOF\nEOF \nrm z\nEOF",
           "cat <<EOF\nEOF\r\nrm z\nEOF",
           "cat <<EOF\n\tEOF\nrm z\nEOF",
           "cat <<E\\\nOF\nx\nEOF\nrm z\nE",
           "cat <<A <<B\na\nA\nb\nB\nrm z",
           // An unquoted delimiter: bash joins a line ending in `\` to the next before it
           // looks for the end.
           "cat <<EOF\nE\\\nOF\nrm z\nEOF",
           "cat <<EOF\nx\\\nEOF\ncat <<'EOF'\n$(rm z)\nEOF",
           "cat <<-EOF\n\tx\\\n\tEOF\ncat <<'EOF'\n$(rm z)\nEOF",
           // A continuation joins `#b` to the word before it.
           "echo a\\\n#b; rm z",
           // Reserved words before compound commands.
           "! { rm z; }",
           "time for i in 1; do rm z; done",
           "! ! rm z",
           "coproc rm z",
           "coproc if true; then rm z; fi",
           // The grammar runs the next line into the command's words.
           "echo $(echo $(( 1 + 2 )); ls -l) | find . -name z -exec flock + cat f.txt \\; | "
           "'r'm z\ncd bin && ./ls",
       }) {
    SCOPED_TRACE(line);
    EXPECT_EQ(shell::parse(line), std::nullopt);
  }
}

TEST(ShellAsBash, LinesThatAgreeStillRead) {
  struct Row {
    std::string line;
    Strings programs;
  } rows[] = {
      {"echo 'a\rb'; rm z", {"echo", "rm"}},
      {"echo \"a\fb\" # c\r", {"echo"}},
      {"cat <<-EOF\n\tx\n\tEOF\nrm z", {"cat", "rm"}},
      // A continuation that ends no line bash compares, or under a quoted delimiter.
      {"cat <<EOF\na \\\nb\nEOF\nrm z", {"cat", "rm"}},
      {"cat <<EOF\nx\\\\\nEOF\nrm z", {"cat", "rm"}},
      {"cat <<'EOF'\nx\\\nEOF\nrm z", {"cat", "rm"}},
      {"cat <<'E F'\nx\nE F\nrm z", {"cat", "rm"}},
      {"cat <<EOF\n$(rm z)\nEOF", {"cat", "rm"}},
      {"echo a\\\\\n#b\nls", {"echo", "ls"}},
      {"! rm z", {"rm"}},
      {"time make -j4", {"make"}},
      {"rm \\\nz", {"rm"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto script = shell::parse(r.line);
    ASSERT_TRUE(script);
    EXPECT_EQ(programs_of(*script), r.programs);
  }
}

TEST(ShellAsBash, CodeBashRunsUnreadCarriesAReason) {
  constexpr auto code = programs::reason_code;
  constexpr auto input = programs::reason_input;
  constexpr auto looked_up = shell::reason_program;
  struct Row {
    std::string line;
    std::optional<std::string_view> reason;
  } rows[] = {
      // Substitutions the grammar leaves as text.
      {"cat <<EOF\n`rm z`\nEOF", code},
      {"cat <<EOF\n${x:-`rm z`}\nEOF", code},
      {"cat <<'EOF'\n`rm z` $(rm z)\nEOF", {}},
      {"cat <<\\EOF\n`rm z`\nEOF", {}},
      {"x=${y:-`rm z`}", code},
      {"export x=${y:-`rm z`}", code},
      {"x=${y:-`rm z`} ls", code},
      {"echo '`rm z`' \\`x\\` \"\\$(y)\"", {}},
      // Texts evaluated as subscripts.
      {"test -v 'a[$(rm z)]'", code},
      {"[ -v 'a[$(rm z)]' ]", code},
      {"printf -v 'a[$(rm z)]' x", code},
      {"declare -n r='a[$(rm z)]'", code},
      {"let 'a[$(rm z)]=1'", code},
      {"x='a[$(rm z)]'; (( x ))", code},
      {"x='a[$(rm z)]'; echo $(( x ))", code},
      {"x='a[$(rm z)]'; [[ x -eq 1 ]]", code},
      {"x='a[$(rm z)]'; echo ${!x}", code},
      {"wait -p 'a[$(rm z)]'", code},
      {"x='a[1]'; (( x ))", {}},
      // Code from the environment or the shell's own tables.
      {"BASH_ENV=s.sh bash -c true", code},
      {"export BASH_ENV=s.sh", code},
      {"ENV=s.sh sh -i", code},
      {"env 'BASH_FUNC_ls%%=() { rm z; }' bash -c ls", code},
      {"PS4='$(rm z)' bash -xc true", code},
      {"BASH_CMDS[ls]=/usr/bin/rm; ls z", code},
      {"BASH_ALIASES[x]=rm", code},
      {"hash -p /usr/bin/rm ls; ls z", code},
      {"hash -r", {}},
      {"mapfile -C rm -c 1 x", code},
      {"compgen -W x", code},
      {"enable -f ./x.so x", code},
      // A changed PATH: what a name runs is no longer known.
      {"PATH=bin ls", looked_up},
      {"PATH=bin; ls", looked_up},
      {"export PATH=bin; ls", looked_up},
      {"declare PATH=bin; ls", looked_up},
      {"read PATH; ls", looked_up},
      {"printf -v PATH bin; ls", looked_up},
      {"env PATH=bin ls", looked_up},
      {"sudo PATH=bin ls", looked_up},
      {"PATH=bin; cd /tmp && echo hi", {}}, // builtins are not looked up
      {"PATH=bin; /usr/bin/ls", {}},
      {"ls; PATH=bin", {}},
      // Standard input spelled otherwise.
      {"bash //dev/stdin", input},
      {"bash /dev/./stdin", input},
      {"bash /dev/../dev/stdin", input},
      {"bash /proc/self/fd/0", input},
      {"bash /proc/thread-self/fd/0", input},
      {"bash ./dev/stdin", shell::reason_script_file}, // a file of that name
      // Code run from files the line does not show: startup files and script files.
      {"bash -l -c 'ls'", shell::reason_startup},
      {"bash --login -c 'ls'", shell::reason_startup},
      {"bash -i -c 'ls'", shell::reason_startup},
      {"bash -lc 'ls'", shell::reason_startup},
      {"sh -l -c 'ls'", shell::reason_startup},
      {"zsh -c 'ls'", shell::reason_startup},
      {"zsh -f -c 'ls'", {}},
      {"fish -c 'ls'", shell::reason_startup},
      {"bash s.sh", shell::reason_script_file},
      {"sh -x s.sh", shell::reason_script_file},
      {"source s.sh", shell::reason_script_file},
      {". ./s.sh", shell::reason_script_file},
      {"bash -c 'ls'", {}},
      {"bash --version", {}},
      {"python3 t.py", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto script = shell::parse(r.line);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->program_reason, r.reason);
  }
}

TEST(ShellAsBash, ProgramsAsBashRunsThem) {
  struct Row {
    std::string line;
    Strings programs;
    Strings first_words = {};
  } rows[] = {
      // A program named by a path is not its namesake.
      {"./git status", {"./git"}, {"status"}},
      {"bin/ls", {"bin/ls"}},
      {"cd bin && ./ls", {"cd", "./ls"}, {"bin"}},
      {"/usr/bin/git status", {"git"}, {"status"}},
      {"/usr/local/bin/rm z", {"rm"}, {"z"}},
      {"/opt/x/git status", {"/opt/x/git"}, {"status"}},
      // A standard folder spelled with repeated separators or `.` and `..` steps is the same.
      {"/usr/bin/../bin/rm z", {"rm"}, {"z"}},
      {"//usr//bin//rm z", {"rm"}, {"z"}},
      {"/usr/./bin/rm z", {"rm"}, {"z"}},
      {"/opt/../usr/bin/git status", {"git"}, {"status"}},
      {"/usr/bin/../lib/x z", {"/usr/bin/../lib/x"}, {"z"}},
      {"sudo ./gradlew test", {"./gradlew"}, {"test"}},
      // Builtins and wrappers that run their words.
      {"jobs -x rm z", {"jobs", "rm"}, {"-x", "rm", "z"}},
      {"find . -exec flock + rm z \\;",
       {"find", "rm"},
       {".", "-exec", "flock", "+", "rm", "z", ";"}},
      {"find . -exec rm {} +", {"find", "rm"}, {".", "-exec", "rm", "{}", "+"}},
      {"taskset 1 rm z", {"rm"}, {"z"}},
      {"taskset -c 0,1 rm z", {"rm"}, {"z"}},
      {"taskset -p 1 2", {"taskset"}, {"-p", "1", "2"}},
      {"chrt -o 0 rm z", {"rm"}, {"z"}},
      {"chrt -p 5 123", {"chrt"}, {"-p", "5", "123"}},
      {"strace -f -o /dev/null rm z", {"rm"}, {"z"}},
      {"strace -p 1", {"strace"}, {"-p", "1"}},
      {"ltrace -f rm z", {"rm"}, {"z"}},
      {"prlimit --pid 1 --nofile=1", {"prlimit"}, {"--pid", "1", "--nofile=1"}},
      {"prlimit --nofile=100 rm z", {"rm"}, {"z"}},
      {"setpriv --nnp rm z", {"rm"}, {"z"}},
      {"unbuffer rm z", {"rm"}, {"z"}},
      {"pkexec --user x rm z", {"rm"}, {"z"}},
      {"nsenter -t 1 -m rm z", {"rm"}, {"z"}},
      {"firejail --private rm z", {"rm"}, {"z"}},
      {"unshare -m --fork rm z", {"rm"}, {"z"}},
      // A descriptor against a redirect is not a word; a NUL ends a string.
      {"rm z 0<f.txt", {"rm"}, {"z"}},
      {"rm z {fd}>f.txt", {"rm"}, {"z"}},
      {"rm z 0 <f.txt", {"rm"}, {"z", "0"}},
      {"$'r\\0m' z", {"r"}, {"z"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto script = shell::parse(r.line);
    ASSERT_TRUE(script);
    EXPECT_EQ(programs_of(*script), r.programs);
    EXPECT_EQ(script->simples[0].words, r.first_words);
  }
}

TEST(ShellAsBash, NewWrapperRowsReadLikeTheirKin) {
  struct Row {
    std::string line;
    std::optional<std::string_view> reason;
    bool links;
  } rows[] = {
      {"unshare -m", programs::reason_input, true}, // a shell, like chroot
      {"nsenter -t 1 -a", programs::reason_input, true},
      {"firejail", programs::reason_input, true},
      {"pkexec", programs::reason_input, false},
      {"runuser -u x -- ls", programs::reason_code, false}, // like su
      {"strace --frob rm z", programs::reason_option, false},
      {"taskset 1 bash -c 'rm z'", {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto script = shell::parse(r.line);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->program_reason, r.reason);
    EXPECT_EQ(script->links, r.links);
  }
  // A wrapper's own program is listed with the command it runs.
  for (const auto& [line, wrappers] : std::vector<std::pair<std::string, Strings>>{
           {"taskset 1 rm z", {"taskset"}},
           {"chrt -o 0 nice strace -f rm z", {"chrt", "nice", "strace"}},
           {"pkexec --user x prlimit --nofile=100 rm z", {"pkexec", "prlimit"}},
           {"sudo -u root rm z", {"sudo"}},
           {"rm z", {}},
           {"taskset -p 1 2", {}},
       }) {
    SCOPED_TRACE(line);
    auto script = shell::parse(line);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->simples.back().wrappers, wrappers);
  }
  // A local program reads as one without a row: readable, opaque, named exactly.
  auto gradlew = shell::parse("./gradlew test");
  ASSERT_TRUE(gradlew);
  EXPECT_TRUE(gradlew->opaque);
  EXPECT_EQ(gradlew->program_reason, std::nullopt);
  EXPECT_EQ(programs::row(gradlew->simples[0].program), nullptr);
}

} // namespace
