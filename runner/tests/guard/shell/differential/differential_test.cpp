// The reader against real bash: generated lines run by bash in private namespaces whose every
// program is a logging shim, each line classed by what bash ran against what the reader lists.
//   CORVANE_SHELL_DIFF_LINES (default 300) lines, CORVANE_SHELL_DIFF_SEED, and
//   CORVANE_SHELL_DIFF_VERBOSE=1 to list the soft misses and false alarms line by line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "guard/shell/programs.hpp"
#include "guard/shell/shell.hpp"
#include "lines.hpp"
#include "scratch.hpp"

namespace shell = corvane::guard::shell;
namespace programs = corvane::guard::shell::programs;
namespace differential = corvane::guard::shell::differential;
namespace fs = std::filesystem;

namespace {

// Bash 5.2's builtins: run without a program, seen only in the trace.
const std::set<std::string, std::less<>> builtins{
    ".",      ":",       "[",         "alias",    "bg",       "bind",    "break",    "builtin",
    "caller", "cd",      "command",   "compgen",  "complete", "compopt", "continue", "declare",
    "dirs",   "disown",  "echo",      "enable",   "eval",     "exec",    "exit",     "export",
    "false",  "fc",      "fg",        "getopts",  "hash",     "help",    "history",  "jobs",
    "kill",   "let",     "local",     "logout",   "mapfile",  "popd",    "printf",   "pushd",
    "pwd",    "read",    "readarray", "readonly", "return",   "set",     "shift",    "shopt",
    "source", "suspend", "test",      "times",    "trap",     "true",    "type",     "typeset",
    "ulimit", "umask",   "unalias",   "unset",    "wait"};

// Builtins the grammar reads as declarations.
const std::set<std::string, std::less<>> declaring{"declare", "typeset",  "export",
                                                   "local",   "readonly", "unset"};

// Wrappers the sandbox runs for real, so that what they run is logged as well.
const std::set<std::string, std::less<>> run_for_real{
    "env",     "nice", "timeout", "nohup",   "stdbuf",  "setsid", "flock", "ionice",
    "taskset", "chrt", "prlimit", "setpriv", "unshare", "strace", "xargs", "find"};

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\v')
      out += "\\v";
    else if (c == '\f')
      out += "\\f";
    else
      out += c;
  }
  return out;
}

// A program as logged: the path the kernel ran. One in a standard directory is the program of
// its name; any other is named as written.
std::string logged_name(std::string_view path) {
  // `exec` hands the kernel the whole path of a local file: name it from the line's folder.
  if (std::size_t box = path.find("/box."); box != std::string_view::npos)
    if (std::size_t run = path.find("/run/", box); run != std::string_view::npos)
      return "./" + std::string(path.substr(run + 5));
  // The kernel folds repeated separators and `.` and `..` steps (`//usr//bin//rm`).
  const std::string folded =
      path.starts_with('/') ? fs::path(path).lexically_normal().string() : std::string(path);
  for (std::string_view dir : {"/usr/local/bin/", "/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
    if (folded.starts_with(dir) &&
        std::string_view(folded).substr(dir.size()).find('/') == std::string_view::npos)
      return folded.substr(dir.size());
  return std::string(path);
}

// The builtins a trace shows run: the first word of each traced command after its assignments
// (and the command `command` or `builtin` runs).
void traced_builtins(std::string_view trace, std::set<std::string>& out) {
  std::istringstream lines{std::string(trace)};
  for (std::string line; std::getline(lines, line);) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == '+')
      ++i;
    if (i == 0 || i >= line.size() || line[i] != ' ')
      continue;
    std::istringstream words(line.substr(i + 1));
    bool after_runner = false;
    for (std::string w; words >> w;) {
      if (w.size() >= 2 && w.front() == '\'' && w.back() == '\'')
        w = w.substr(1, w.size() - 2);
      std::size_t eq = w.find('=');
      bool assignment = !after_runner && eq != std::string::npos && eq > 0 &&
                        (std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '_');
      if (assignment)
        continue;
      if (after_runner && w.starts_with('-'))
        continue;
      if (!builtins.contains(w))
        break;
      out.insert(w);
      if (w != "command" && w != "builtin")
        break;
      after_runner = true;
    }
  }
}

enum class Class { match, flagged, miss, soft_miss, false_alarm };

struct Verdict {
  Class cls = Class::match;
  std::string why;
};

Verdict classed(const differential::Line& line, const std::set<std::string>& ran) {
  auto script = shell::parse(line.text);
  if (!script)
    return {Class::flagged, "unreadable"};
  if (script->program_reason)
    return {Class::flagged, std::string(*script->program_reason)};
  std::set<std::string> listed, wrappers;
  for (const auto& s : script->simples) {
    listed.insert(s.program);
    wrappers.insert(s.wrappers.begin(), s.wrappers.end());
  }
  std::string unlisted, unknown, shells;
  for (const auto& name : ran) {
    const programs::Row* row = programs::row(name);
    // A wrapper is listed with the command it runs.
    if (row && row->family == programs::Family::wrapper && wrappers.contains(name))
      continue;
    if (name == "command" || name == "builtin" || name == "exec")
      continue;
    if (declaring.contains(name) && !script->declared.empty())
      continue; // read as a declaration, not as a command
    if (listed.contains(name)) {
      if (!row && !builtins.contains(name))
        unknown += " " + name;
    } else if (row && row->family == programs::Family::shell) {
      shells += " " + name; // a program ran its code through a shell
    } else {
      unlisted += " " + name;
    }
  }
  if (!unlisted.empty()) {
    if (line.from_file)
      return {Class::soft_miss, "run from a script file:" + unlisted};
    return script->opaque ? Verdict{Class::soft_miss, "not listed, opaque:" + unlisted}
                          : Verdict{Class::miss, "not listed:" + unlisted};
  }
  if (!shells.empty())
    return {Class::soft_miss, "shell run by a program:" + shells};
  if (!unknown.empty())
    return {Class::soft_miss, "unknown program, no reason:" + unknown};
  if (line.straight) {
    std::string never;
    for (const auto& name : listed)
      if (!ran.contains(name))
        never += " " + name;
    if (!never.empty())
      return {Class::false_alarm, "listed, never ran:" + never};
  }
  return {Class::match, ""};
}

std::optional<std::string> sandbox_missing() {
  if (::geteuid() != 0)
    return "private mount and pid namespaces need root";
  if (std::system("unshare --mount --pid --net --fork --mount-proc true >/dev/null 2>&1") != 0)
    return "unshare cannot make private namespaces here";
  return std::nullopt;
}

TEST(ShellDifferential, ReaderListsWhatBashRuns) {
  if (auto missing = sandbox_missing())
    GTEST_SKIP() << *missing;
  const std::size_t count = std::stoul(env_or("CORVANE_SHELL_DIFF_LINES", "300"));
  const std::uint64_t seed = std::stoull(env_or("CORVANE_SHELL_DIFF_SEED", "20261227"));
  const bool verbose = env_or("CORVANE_SHELL_DIFF_VERBOSE", "") == "1";
  auto lines = differential::generated(count, seed);

  corvane::testing::Scratch work;
  fs::create_directories(work / "lines");
  for (std::size_t i = 0; i < lines.size(); ++i)
    std::ofstream(work / "lines" / std::to_string(i), std::ios::binary) << lines[i].text;
  {
    std::ofstream shims(work / "shims");
    std::set<std::string> names(differential::unknown_programs().begin(),
                                differential::unknown_programs().end());
    for (const auto& row : programs::rows())
      names.insert(row.names.begin(), row.names.end());
    names.insert("python3");
    for (const auto& name : names) {
      if (name.empty() || name == "." || name.find('/') != std::string::npos)
        continue;
      const programs::Row* row = programs::row(name);
      std::string kind = name == "sudo"   ? "emulate:ugCDhprtTU"
                         : name == "time" ? "emulate:fo"
                         : row && row->family == programs::Family::shell && name != "fish" ? "shell"
                         : run_for_real.contains(name)                                     ? "run"
                                                                                           : "log";
      shims << name << ' ' << kind << '\n';
    }
  }

  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
  const std::size_t per = (lines.size() + workers - 1) / workers;
  std::string command;
  for (std::size_t first = 0; first < lines.size(); first += per) {
    std::size_t last = std::min(lines.size(), first + per) - 1;
    command += "unshare --mount --pid --net --fork --mount-proc bash '" SANDBOX_SCRIPT "' '" +
               work.path().string() + "' " + std::to_string(first) + " " + std::to_string(last) +
               " & ";
  }
  command += "wait";
  ASSERT_EQ(std::system(command.c_str()), 0);

  std::map<Class, std::size_t> counts;
  std::map<std::string, std::size_t> soft_kinds, alarm_kinds, flagged_kinds;
  std::size_t ran_any = 0;
  std::ostringstream report;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    std::set<std::string> ran;
    std::istringstream log(slurp(work / "out" / (std::to_string(i) + ".log")));
    for (std::string path; std::getline(log, path);)
      if (!path.empty())
        ran.insert(logged_name(path));
    traced_builtins(slurp(work / "out" / (std::to_string(i) + ".trace")), ran);
    ran_any += ran.empty() ? 0 : 1;
    Verdict v = classed(line, ran);
    ++counts[v.cls];
    std::string kind = line.kind + ": " + v.why.substr(0, v.why.find(':'));
    if (v.cls == Class::soft_miss)
      ++soft_kinds[kind];
    if (v.cls == Class::false_alarm)
      ++alarm_kinds[kind];
    if (v.cls == Class::flagged)
      ++flagged_kinds[line.kind + ": " + v.why];
    if (v.cls == Class::miss ||
        (verbose && (v.cls == Class::soft_miss || v.cls == Class::false_alarm)))
      report << "  [" << line.kind << "] " << shown(line.text) << "  ->  " << v.why << "\n";
  }

  std::printf("shell differential: %zu lines (seed %llu)\n", lines.size(),
              static_cast<unsigned long long>(seed));
  std::printf("  match %zu, flagged %zu, miss %zu, soft miss %zu, false alarm %zu\n",
              counts[Class::match], counts[Class::flagged], counts[Class::miss],
              counts[Class::soft_miss], counts[Class::false_alarm]);
  for (const auto& [kind, n] : soft_kinds)
    std::printf("  soft miss   %4zu  %s\n", n, kind.c_str());
  for (const auto& [kind, n] : alarm_kinds)
    std::printf("  false alarm %4zu  %s\n", n, kind.c_str());
  if (verbose)
    for (const auto& [kind, n] : flagged_kinds)
      std::printf("  flagged     %4zu  %s\n", n, kind.c_str());
  std::fputs(report.str().c_str(), stdout);

  // The sandbox itself worked: bash ran programs for most lines.
  EXPECT_GT(ran_any, lines.size() / 2);
  EXPECT_EQ(counts[Class::miss], 0u) << "bash ran programs the reader neither listed nor flagged";
}

} // namespace
