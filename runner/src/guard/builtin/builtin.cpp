#include "guard/builtin/builtin.hpp"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <re2/re2.h>

#include "command/command.hpp"
#include "guard/builtin/names.hpp"
#include "guard/paths/text_parts.hpp"
#include "home/home.hpp"
#include "places/runtime_folder.hpp"
#include "sandbox/policy.hpp"
#include "text/text.hpp"

namespace corvane::guard::builtin {

namespace fs = std::filesystem;
using engine::ToolKind;
using paths::Frame;
using paths::Resolutions;
using paths::Set;

namespace {

// Past this many text-and-frame pairs the frames are cut down.
constexpr std::size_t pair_bound = 1024;

constexpr std::array<Name, 5> cli_names{{
    {".credentials.json", false},
    {".claude/projects", true},
    {".codex/auth.json", false},
    {".codex/sessions", true},
    {".codex/archived_sessions", true},
}};

// Places in the user's home only that run code later without a tool call, kept in their own
// set and met only from a known folder: their names end in words a project holds too, which
// a relative text read from an unknown folder would otherwise meet. Git's own settings
// for every repository, the user's own services, the keys that let a login in, the login's
// environment, and the folders of programs found on `PATH` ahead of the system's (a `git` there
// runs in place of git).
constexpr std::array<Name, 9> home_names{{
    {".gitconfig", false},
    {".config/git/config", false},
    {".config/fish/conf.d", true},
    {".config/fish/functions", true},
    {".config/systemd/user", true},
    {".ssh/authorized_keys", false},
    {".pam_environment", false},
    {".local/bin", true},
    {"bin", true},
}};

// Programs that only read, whose own name and words are not tested. Programs that can write
// through an option (`tree -o`, `less -o`) are not among them.
// `echo` and `printf` only print, and `source` or `.` only read the file they run: reading a
// startup file is not changing it, and what a sourced file does is read where it runs.
constexpr std::array<std::string_view, 24> reading_programs{
    "cd",       "du",       "ls",        "rg",   "wc",   "cat",    "diff",   "file",
    "grep",     "head",     "more",      "stat", "tail", "test",   "pushd",  "shasum",
    "readlink", "realpath", "sha256sum", "[",    "echo", "printf", "source", "."};

// Programs that change files by the paths they are given; naming a socket to them removes or
// replaces it rather than speaking to it.
constexpr std::array<std::string_view, 19> changing_programs{
    "rm",      "rmdir",    "unlink", "mv",    "ln",     "cp",  "touch", "chmod", "chown", "chgrp",
    "install", "truncate", "shred",  "mkdir", "mkfifo", "tee", "dd",    "rsync", "tar"};

// The runner's commands only its user runs: pairing, approving and granting, its roots, its
// signing keys, the packages it lays into the engines, its removal, and the desktop app's asks,
// which decline approvals and remove roots as the app's owner.
constexpr std::array<std::string_view, 9> trust_words{
    "pair", "roots", "grant", "unpair", "approve", "uninstall", "key", "package", "desktop"};

// Programs that stop processes or services; beside the runner's name in a line that does not
// read, they may stop the runner.
constexpr std::array<std::string_view, 7> stopping_programs{
    "kill", "pkill", "killall", "killall5", "systemctl", "launchctl", "skill"};

constexpr std::array<std::string_view, 25> change_verbs{
    "create", "update", "post",    "merge", "write",  "delete",  "remove", "move",  "rename",
    "edit",   "push",   "execute", "exec",  "run",    "set",     "put",    "patch", "insert",
    "drop",   "upload", "send",    "add",   "append", "replace", "kill"};

// Patch headers, each followed by the path. Codex reads a header with white space before it,
// and any run of spaces or tabs after its colon, as the same header; none is taken too.
constexpr std::array<std::string_view, 4> patch_headers{
    "*** Add File:", "*** Update File:", "*** Delete File:", "*** Move to:"};

// The path a patch line's header names, if it begins with one.
std::optional<std::string_view> patch_path(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!line.empty() && blank(line.front()))
    line.remove_prefix(1);
  // Codex reads any run of blanks after the stars as one.
  if (!line.starts_with("***"))
    return std::nullopt;
  std::string_view rest = line.substr(3);
  if (rest.empty() || !blank(rest.front()))
    return std::nullopt;
  while (!rest.empty() && blank(rest.front()))
    rest.remove_prefix(1);
  for (std::string_view header : patch_headers) {
    header.remove_prefix(4);
    if (rest.starts_with(header))
      return paths::trimmed(rest.substr(header.size()));
  }
  return std::nullopt;
}

// Members whose string value is a path the call writes. A move changes its source as well as
// its destination.
constexpr std::array<std::string_view, 6> path_members{"path",          "file_path", "move_path",
                                                       "notebook_path", "source",    "destination"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Every string value at any depth, member names left out.
void strings_into(const json::Value& input, std::vector<std::string>& out) {
  std::vector<const json::Value*> stack{&input};
  while (!stack.empty()) {
    const json::Value& value = *stack.back();
    stack.pop_back();
    if (value.is_string()) {
      out.push_back(value.get<std::string>());
    } else if (value.is_array() || value.is_object()) {
      for (const auto& item : value)
        stack.push_back(&item);
    }
  }
}

std::vector<fs::path> spellings_of(const fs::path& place) {
  const std::array<fs::path, 1> one{place};
  return sandbox::policy::each_spelling(one);
}

void anchored_everywhere(Set& set, const fs::path& place, bool inside) {
  for (const auto& spelling : spellings_of(place))
    set.anchored(spelling, inside);
}

void named_anywhere(Set& set, std::string_view name, bool inside) {
  if (auto spot = paths::lexical(name, true))
    set.guard({*std::move(spot), inside});
}

struct Facts {
  Identity identity;
  std::uint64_t size = 0;
  bool regular = false;
};

std::optional<Facts> facts_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return Facts{
      Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode)};
}

// Whether two regular files hold the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y)
    return false;
  std::array<char, 65536> p{}, q{};
  for (;;) {
    x.read(p.data(), p.size());
    y.read(q.data(), q.size());
    const auto n = x.gcount();
    if (n != y.gcount() || !std::equal(p.begin(), p.begin() + n, q.begin()))
      return false;
    if (n == 0 || x.eof() || y.eof())
      return x.eof() == y.eof();
  }
}

std::string whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The running process as `ps` and `pkill` see it.
Process this_process() {
  Process p;
  p.pid = static_cast<std::int64_t>(::getpid());
  p.name = whole_file("/proc/self/comm");
  while (!p.name.empty() && (p.name.back() == '\n' || p.name.back() == '\0'))
    p.name.pop_back();
  p.command_line = whole_file("/proc/self/cmdline");
  while (!p.command_line.empty() && p.command_line.back() == '\0')
    p.command_line.pop_back();
  std::replace(p.command_line.begin(), p.command_line.end(), '\0', ' ');
  return p;
}

std::string_view last_piece(std::string_view name) {
  const auto at = name.find_last_of("/\\");
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

bool same_path(const fs::path& a, const fs::path& b) {
  return text::compare_paths(a.native(), b.native()) == 0;
}

// The folder of `frame` lies in or above an anchored place of `set`.
bool near_anchored(const Set& set, const paths::Spot& folder) {
  for (const auto& entry : set.guarded) {
    if (entry.spot.absolute && paths::covers(folder.parts, entry.spot.parts, true, true, false))
      return true;
  }
  return false;
}

// A word whose place cannot be told at all in `frame` (wholly a variable other than the
// home's, or only `..` steps from an unknown folder): with `above` it would name every place.
bool untold(std::string_view word, const Frame& frame) {
  std::string_view w = word;
  if (w.size() >= 2 && w.front() == '"' && w.back() == '"')
    w = w.substr(1, w.size() - 2);
  if (w.starts_with('$') || w.starts_with('`')) {
    std::string_view name = w.substr(1);
    if (name.starts_with('{') && name.ends_with('}'))
      name = name.substr(1, name.size() - 2);
    const bool plain_name = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return paths::is_letter(c) || c == '_' || (c >= '0' && c <= '9');
    });
    if (plain_name && name == "HOME")
      return false;
    const bool substitution = w.starts_with("$(") || w.starts_with('`');
    if (plain_name || substitution)
      return true;
  }
  if (frame.lost) {
    bool steps = false;
    // Kept in a name: the pieces point into it.
    const std::string slashed = paths::with_slashes(w);
    for (std::string_view piece : paths::split(slashed, '/')) {
      if (piece == "..")
        steps = true;
      else if (!piece.empty() && piece != ".")
        return false;
    }
    return steps;
  }
  return false;
}

bool is_option(std::string_view word) {
  return word.size() > 1 && word.front() == '-';
}

// The operands of a command, options and what follows `--` told apart.
std::vector<std::size_t> operands(const std::vector<std::string>& words) {
  std::vector<std::size_t> out;
  bool dashed = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!dashed && words[i] == "--") {
      dashed = true;
      continue;
    }
    if (dashed || !is_option(words[i]))
      out.push_back(i);
  }
  return out;
}

bool has_flag(const std::vector<std::string>& words, char letter, std::string_view long_name) {
  for (const auto& w : words) {
    if (w == "--")
      return false;
    if (w == long_name)
      return true;
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find(letter) != std::string::npos)
      return true;
  }
  return false;
}

// The start points of a `find` command: the words before its first test or action.
std::vector<std::size_t> find_starts(const std::vector<std::string>& words) {
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < words.size() && (words[i] == "-H" || words[i] == "-L" || words[i] == "-P" ||
                              words[i].starts_with("-O") || words[i] == "-D")) {
    i += words[i] == "-D" ? 2 : 1;
  }
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with('-') || w.starts_with('(') || w.starts_with('!') || w == ",")
      break;
    starts.push_back(i);
  }
  return starts;
}

// The words of a command that it removes, moves away or re-owns as whole trees.
std::vector<std::size_t> whole_trees(const shell::Simple& simple) {
  const std::string_view program = simple.program;
  const auto& words = simple.words;
  if (program == "rm" || program == "rmdir" || program == "shred")
    return operands(words);
  if (program == "mv") {
    std::vector<std::size_t> ops;
    bool dashed = false, targeted = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (!dashed && w == "--") {
        dashed = true;
      } else if (!dashed && (w == "-t" || w == "--target-directory")) {
        targeted = true;
        ++i;
      } else if (!dashed && (w.starts_with("--target-directory=") ||
                             (w.starts_with("-t") && !w.starts_with("--")))) {
        targeted = true;
      } else if (dashed || !is_option(w)) {
        ops.push_back(i);
      }
    }
    if (!targeted && !ops.empty())
      ops.pop_back();
    return ops;
  }
  if (program == "chmod" || program == "chown" || program == "chgrp") {
    if (!has_flag(words, 'R', "--recursive"))
      return {};
    auto ops = operands(words);
    const bool referenced = std::any_of(words.begin(), words.end(), [](const std::string& w) {
      return w.starts_with("--reference=");
    });
    if (!referenced && !ops.empty())
      ops.erase(ops.begin());
    return ops;
  }
  if (program == "rsync") {
    const bool deletes = std::any_of(
        words.begin(), words.end(), [](const std::string& w) { return w.starts_with("--delete"); });
    auto ops = operands(words);
    if (!deletes || ops.empty())
      return {};
    return {ops.back()};
  }
  if (program == "find") {
    if (std::find(words.begin(), words.end(), "-delete") == words.end())
      return {};
    return find_starts(words);
  }
  return {};
}

// What a test of a signal's target meets of the runner: the names its process shows and the
// command lines it shows, as `pkill` and `pkill -f` match them.
struct Targets {
  std::vector<std::string> names;
  std::vector<std::string> lines;
};

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool contains_folded(std::string_view text, std::string_view part) {
  if (part.empty() || part.size() > text.size())
    return false;
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (std::equal(part.begin(), part.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char a, char b) { return lower(a) == lower(b); }))
      return true;
  }
  return false;
}

// Programs that read or copy whole folders, by the options that make them do so, and how their
// operands name the folders they read. Each of those folders is judged as a search root: it
// names every place below it.
enum class Roots : std::uint8_t {
  // After a pattern operand, unless an option gives the pattern (`grep -r tok src`).
  after_pattern,
  // Every operand but the last, which is the destination, unless an option names it (`cp`).
  all_but_last,
  every,
  // Every operand after the first, the archive (`zip -r out.zip dir`).
  after_first,
  // Every operand, when the command creates or adds to an archive (`tar c`).
  archived,
  // The operands after the subcommand and the archive (`7z a out.7z dir`).
  after_archive,
};

struct Reader {
  std::string_view names;
  // Reads whole folders whatever its options say.
  bool always = false;
  // Short flags and long options (each written with a blank before and after) that make it
  // read whole folders.
  std::string_view recursive_shorts;
  std::string_view recursive_longs;
  // Short flags and long options that take a value.
  std::string_view value_shorts;
  std::string_view value_longs;
  Roots roots = Roots::every;
  // Options that give the pattern (or say there is none), so every operand is a folder.
  std::string_view pattern_shorts;
  std::string_view pattern_longs;
  // Without a folder operand it reads its working folder.
  bool reads_here = false;
};

constexpr std::array<Reader, 10> readers{{
    {" grep egrep fgrep zgrep ", false, "rR", " --recursive --dereference-recursive ", "efmABCdD",
     " --regexp --file --max-count --after-context --before-context --context --directories "
     "--devices --include --exclude --exclude-dir --exclude-from --label --binary-files "
     "--group-separator --color --colour ",
     Roots::after_pattern, "ef", " --regexp --file ", true},
    {" rg ", true, "", "", "ABCdEefgjMmrTt",
     " --regexp --file --glob --iglob --type --type-not --type-add --type-clear --max-count "
     "--max-depth --after-context --before-context --context --threads --replace --encoding "
     "--max-columns --pre --pre-glob --sort --sortr --color --colors --ignore-file "
     "--max-filesize --path-separator --context-separator --field-match-separator "
     "--field-context-separator --dfa-size-limit --regex-size-limit --engine "
     "--hyperlink-format --generate --max-columns-preview ",
     Roots::after_pattern, "ef", " --regexp --file --files --type-list ", true},
    {" ag ack ", true, "", "", "ABCGgm",
     " --after --before --context --file-search-regex --ignore --ignore-dir --max-count "
     "--depth --path-to-ignore --pager --type --color-match --color-path --color-line ",
     Roots::after_pattern, "g", " --files-with-matches --files ", true},
    {" cp ", false, "rRa", " --recursive --archive ", "tS",
     " --target-directory --suffix --backup --reflink --sparse --preserve --no-preserve ",
     Roots::all_but_last, "t", " --target-directory ", false},
    {" rsync ", false, "ra", " --recursive --archive ", "eBfT",
     " --rsh --filter --exclude --include --exclude-from --include-from --files-from "
     "--rsync-path --temp-dir --compare-dest --copy-dest --link-dest --partial-dir --log-file "
     "--password-file --chmod --chown --usermap --groupmap --backup-dir --suffix --timeout "
     "--port --out-format --bwlimit --max-size --min-size --block-size --info --debug ",
     Roots::all_but_last, "", "", false},
    {" scp ", false, "r", "", "cFiJlLoPSDX", "", Roots::all_but_last, "", "", false},
    {" tar gtar bsdtar ", false, "", "", "CfbgHKLNTVX",
     " --file --directory --exclude --exclude-from --files-from --strip-components --transform "
     "--xform --format --owner --group --mode --mtime --newer --after-date --newer-mtime "
     "--blocking-factor --record-size --label --listed-incremental --level --tape-length "
     "--starting-file --suffix --warning --sort --occurrence --quoting-style --owner-map "
     "--group-map --atime-preserve --backup --exclude-tag --exclude-tag-under "
     "--exclude-tag-all --use-compress-program --rsh-command --to-command ",
     Roots::archived, "", "", false},
    {" zip ", false, "rR", " --recurse-paths --recurse-patterns ", "bnPOtZsxi",
     " --temp-path --suffixes --password --output-file --compression-method --split-size "
     "--exclude --include ",
     Roots::after_first, "", "", false},
    {" 7z 7za 7zz ", true, "", "", "", "", Roots::after_archive, "", "", false},
    {" diff ", false, "r", " --recursive ", "xXSWFIL",
     " --exclude --exclude-from --starting-file --label --ignore-matching-lines --from-file "
     "--to-file --horizon-lines --color --palette --width --tabsize --show-function-line "
     "--new-line-format --old-line-format --unchanged-line-format --line-format ",
     Roots::every, "", "", false},
}};

bool listed_in(std::string_view list, std::string_view word) {
  if (word.empty())
    return false;
  for (std::size_t at = list.find(word); at != std::string_view::npos;
       at = list.find(word, at + 1)) {
    if (at > 0 && list[at - 1] == ' ' && at + word.size() < list.size() &&
        list[at + word.size()] == ' ')
      return true;
  }
  return false;
}

// A word the reading could not fix: its raw text holds a variable or a substitution.
bool unknown_word(std::string_view word) {
  return word.find_first_of("$`") != std::string_view::npos;
}

bool mentions(std::string_view word, const Targets& t) {
  return std::any_of(t.names.begin(), t.names.end(),
                     [&](const std::string& name) { return contains_folded(word, name); });
}

// Whether `pattern`, as an extended regular expression, meets one of `texts`; none when it does
// not read as one.
std::optional<bool> pattern_meets(std::string_view pattern, std::span<const std::string> texts,
                                  bool whole, bool ignore_case) {
  re2::RE2::Options options;
  options.set_posix_syntax(true);
  options.set_perl_classes(true);
  options.set_word_boundary(true);
  options.set_case_sensitive(!ignore_case);
  options.set_log_errors(false);
  const re2::RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok())
    return std::nullopt;
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
    return whole ? re2::RE2::FullMatch(text, re) : re2::RE2::PartialMatch(text, re);
  });
}

// A word `-9`, `-KILL` or `-SIGTERM`: a signal given in front of what `kill`, `pkill` and
// `killall` signal.
bool signal_word(std::string_view w) {
  if (w.size() < 2 || w[0] != '-')
    return false;
  const std::string_view rest = w.substr(1);
  const bool digits =
      std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool upper = std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
  });
  return digits || (upper && rest[0] >= 'A' && rest[0] <= 'Z');
}

// The options of a process finder (`pgrep`, `pkill`, `killall`, `pidof`) as far as they tell
// which processes it meets.
struct Selection {
  std::vector<std::string> operands;
  std::string flags;
  // Processes chosen by their owner, group, session, parent or terminal rather than a name.
  bool selects = false;
  // An option the reading does not know: what it meets cannot be told.
  bool unknown = false;
  [[nodiscard]] bool has(char c) const { return flags.find(c) != std::string::npos; }
};

struct FinderTable {
  std::string_view flags;
  std::string_view values;
  std::string_view selecting;
  std::span<const std::string_view> long_flags;
  std::span<const std::string_view> long_values;
  std::span<const std::string_view> long_selecting;
};

constexpr std::array<std::string_view, 16> pgrep_long_flags{"--full",
                                                            "--exact",
                                                            "--ignore-case",
                                                            "--inverse",
                                                            "--newest",
                                                            "--oldest",
                                                            "--count",
                                                            "--list-name",
                                                            "--list-full",
                                                            "--echo",
                                                            "--lightweight",
                                                            "--ignore-ancestors",
                                                            "--require-handler",
                                                            "--logpidfile",
                                                            "--help",
                                                            "--version"};
constexpr std::array<std::string_view, 15> pgrep_long_values{
    "--signal", "--session",   "--pgroup",    "--group",   "--parent",
    "--euid",   "--uid",       "--terminal",  "--pidfile", "--ns",
    "--nslist", "--delimiter", "--runstates", "--queue",   "--older"};
constexpr std::array<std::string_view, 11> pgrep_selecting{
    "--session",  "--pgroup",  "--group", "--parent", "--euid", "--uid",
    "--terminal", "--pidfile", "--ns",    "--cgroup", "--env"};
constexpr std::array<std::string_view, 10> killall_long_flags{
    "--exact", "--ignore-case", "--process-group", "--interactive", "--list",
    "--quiet", "--regexp",      "--verbose",       "--wait",        "--version"};
constexpr std::array<std::string_view, 6> killall_long_values{
    "--signal", "--user", "--younger-than", "--older-than", "--ns", "--context"};
constexpr std::array<std::string_view, 1> killall_selecting{"--user"};

constexpr FinderTable pgrep_table{"fxivnoclewaAHLh", "sgGPuUtFdrqO",    "sgGPuUtF",
                                  pgrep_long_flags,  pgrep_long_values, pgrep_selecting};
constexpr FinderTable killall_table{"eIgilqrvwV",        "suyonZ",         "u", killall_long_flags,
                                    killall_long_values, killall_selecting};
constexpr std::array<std::string_view, 0> no_longs{};
constexpr FinderTable pidof_table{"scnxzqw", "o", "", no_longs, no_longs, no_longs};

Selection selection(const std::vector<std::string>& words, const FinderTable& table, bool signals) {
  Selection out;
  bool dashed = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (dashed || w.size() < 2 || w[0] != '-') {
      out.operands.push_back(w);
      continue;
    }
    if (w == "--") {
      dashed = true;
      continue;
    }
    if (unknown_word(w)) {
      out.unknown = true;
      continue;
    }
    if (signals && i == 0 && signal_word(w))
      continue;
    if (w.starts_with("--")) {
      const std::string_view name = std::string_view(w).substr(0, w.find('='));
      const auto in = [&](std::span<const std::string_view> list) {
        return std::find(list.begin(), list.end(), name) != list.end();
      };
      if (in(table.long_selecting))
        out.selects = true;
      if (in(table.long_values)) {
        if (w.find('=') == std::string::npos)
          ++i;
      } else if (name == "--full") {
        out.flags.push_back('f');
      } else if (name == "--exact") {
        out.flags.push_back('x');
      } else if (name == "--ignore-case") {
        out.flags.push_back('i');
      } else if (name == "--inverse") {
        out.flags.push_back('v');
      } else if (name == "--regexp") {
        out.flags.push_back('r');
      } else if (name == "--list") {
        out.flags.push_back('l');
      } else if (!in(table.long_flags) && !in(table.long_selecting)) {
        out.unknown = true;
      }
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      if (table.selecting.find(c) != std::string_view::npos)
        out.selects = true;
      if (table.values.find(c) != std::string_view::npos) {
        if (k + 1 == w.size())
          ++i;
        break;
      }
      if (table.flags.find(c) == std::string_view::npos) {
        out.unknown = true;
        break;
      }
      out.flags.push_back(c);
    }
  }
  return out;
}

// A command's words read with a row of `readers`: its short flags, long options and the values
// of both, and its operands.
struct Loosely {
  std::string shorts;
  std::vector<std::string_view> longs;
  std::vector<std::pair<char, std::string_view>> values;
  std::vector<std::string_view> operands;
};

Loosely read_loosely(const Reader& row, std::span<const std::string> words, bool bundled) {
  Loosely out;
  bool dashed = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    const bool old_bundle = bundled && i == 0 && !w.starts_with('-');
    if (!old_bundle && (dashed || w.size() < 2 || w.front() != '-')) {
      out.operands.push_back(w);
      continue;
    }
    if (!old_bundle && w == "--") {
      dashed = true;
      continue;
    }
    if (!old_bundle && w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      const std::string_view name = w.substr(0, eq);
      out.longs.push_back(w);
      if (eq == std::string_view::npos && listed_in(row.value_longs, name) && i + 1 < words.size())
        ++i;
      continue;
    }
    const std::string_view cluster = old_bundle ? w : w.substr(1);
    for (std::size_t k = 0; k < cluster.size(); ++k) {
      const char c = cluster[k];
      out.shorts.push_back(c);
      if (row.value_shorts.find(c) == std::string_view::npos)
        continue;
      if (!old_bundle && k + 1 < cluster.size()) {
        out.values.emplace_back(c, cluster.substr(k + 1));
      } else if (i + 1 < words.size()) {
        out.values.emplace_back(c, words[++i]);
      }
      if (!old_bundle)
        break;
    }
  }
  return out;
}

std::vector<std::string> joined(const Targets& t) {
  std::vector<std::string> all = t.names;
  all.insert(all.end(), t.lines.begin(), t.lines.end());
  return all;
}

// `pkill` and `pgrep`: whether the processes they meet may include the runner.
bool meets_by_pattern(const std::vector<std::string>& words, const Targets& t, bool signals) {
  const Selection s = selection(words, pgrep_table, signals);
  if (s.unknown || s.has('v'))
    return true;
  if (s.operands.empty())
    return s.selects;
  const std::string& pattern = s.operands.front();
  if (unknown_word(pattern))
    return true;
  const auto met = pattern_meets(pattern, s.has('f') ? joined(t) : t.names, s.has('x'), s.has('i'));
  return !met || *met;
}

// `killall` and `pidof`: whether a process name they are given is the runner's.
bool meets_by_name(const std::vector<std::string>& words, const Targets& t,
                   const FinderTable& table, bool signals) {
  const Selection s = selection(words, table, signals);
  if (s.unknown)
    return true;
  if (s.has('l') || s.has('V'))
    return false;
  if (s.operands.empty())
    return s.selects;
  for (const std::string& name : s.operands) {
    if (unknown_word(name))
      return true;
    if (s.has('r')) {
      const auto met = pattern_meets(name, t.names, false, s.has('I'));
      if (!met || *met)
        return true;
      continue;
    }
    const std::string_view piece = last_piece(name);
    for (const std::string& own : t.names) {
      const std::size_t n = piece.size() >= 15 ? 15 : std::string_view::npos;
      const std::string_view a = piece.substr(0, n), b = std::string_view(own).substr(0, n);
      if (s.has('I') ? paths::ascii_equal(a, b) : a == b)
        return true;
    }
  }
  return false;
}

// `kill`'s targets: whether one of them is the runner's process, or every process.
bool kill_meets(const std::vector<std::string>& words, const Targets& t,
                const std::optional<Process>& own) {
  bool dashed = false, signalled = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!dashed && (w == "-l" || w == "-L" || w == "--list" || w == "--table"))
      return false;
    if (!dashed && w == "--") {
      dashed = true;
      continue;
    }
    if (!dashed && (w == "-s" || w == "-n" || w == "--signal")) {
      ++i;
      signalled = true;
      continue;
    }
    if (!dashed && !signalled && signal_word(w)) {
      signalled = true;
      continue;
    }
    if (w.starts_with('%'))
      continue;
    if (unknown_word(w)) {
      if (mentions(w, t))
        return true;
      continue;
    }
    std::string_view pid = w;
    if (pid == "-1")
      return true;
    if (pid.starts_with('-'))
      pid.remove_prefix(1);
    if (own && !pid.empty() && pid == std::to_string(own->pid))
      return true;
  }
  return false;
}

bool has_long(const Loosely& read, std::string_view list) {
  return std::any_of(read.longs.begin(), read.longs.end(),
                     [&](std::string_view w) { return listed_in(list, w.substr(0, w.find('='))); });
}

bool has_short(const Loosely& read, std::string_view letters) {
  return std::any_of(read.shorts.begin(), read.shorts.end(),
                     [&](char c) { return letters.find(c) != std::string_view::npos; });
}

// The folders a command reads or copies whole, as its words spell them (`.` for a working
// folder it reads without being told).
// `consumed`: what a `find` prints is handed to another command of the line.
std::vector<std::string> whole_reads(const shell::Simple& simple, bool consumed) {
  const auto& words = simple.words;
  if (simple.program == "find") {
    // A program run on every name found, or given the names printed, reads or changes each
    // of them: what `find` prints is a pattern under its roots.
    const bool runs = consumed || std::any_of(words.begin(), words.end(), [](const std::string& w) {
                        return w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir";
                      });
    if (!runs)
      return {};
    std::vector<std::string> out;
    for (const std::size_t at : find_starts(words))
      out.push_back(words[at]);
    if (out.empty())
      out.emplace_back(".");
    return out;
  }
  // `git grep --no-index` reads files outside any repository, as grep -r does.
  if (simple.program == "git") {
    auto sub = words.begin();
    while (sub != words.end() && sub->starts_with('-'))
      sub += (*sub == "-C" || *sub == "-c") && sub + 1 != words.end() ? 2 : 1;
    if (sub == words.end() || *sub != "grep" ||
        std::find(sub, words.end(), "--no-index") == words.end())
      return {};
    std::vector<std::string> out;
    bool dashed = false, pattern = false;
    for (auto it = sub + 1; it != words.end(); ++it) {
      if (!dashed && *it == "--") {
        dashed = true;
      } else if (!dashed && (*it == "-e" || *it == "-f")) {
        pattern = true;
        ++it;
        if (it == words.end())
          break;
      } else if (dashed || !it->starts_with('-')) {
        if (pattern)
          out.push_back(*it);
        pattern = true;
      }
    }
    if (out.empty())
      out.emplace_back(".");
    return out;
  }
  const auto row = std::find_if(readers.begin(), readers.end(), [&](const Reader& r) {
    return listed_in(r.names, simple.program);
  });
  if (row == readers.end())
    return {};
  const bool tar = row->roots == Roots::archived;
  const Loosely read = read_loosely(*row, words, tar);
  bool recursive =
      row->always || has_short(read, row->recursive_shorts) || has_long(read, row->recursive_longs);
  // `grep -d recurse`, `grep --directories=recurse`.
  recursive =
      recursive ||
      std::any_of(read.values.begin(), read.values.end(),
                  [](const auto& v) { return v.first == 'd' && v.second == "recurse"; }) ||
      std::find(read.longs.begin(), read.longs.end(), "--directories=recurse") != read.longs.end();
  if (tar) {
    recursive = has_short(read, "cruA") ||
                has_long(read, " --create --append --update --catenate --concatenate ");
  }
  if (!recursive)
    return {};
  std::vector<std::string_view> roots = read.operands;
  const bool told = has_short(read, row->pattern_shorts) || has_long(read, row->pattern_longs);
  switch (row->roots) {
  case Roots::after_pattern:
    if (!told && !roots.empty())
      roots.erase(roots.begin());
    break;
  case Roots::all_but_last:
    if (!told && !roots.empty())
      roots.pop_back();
    break;
  case Roots::after_first:
    if (!roots.empty())
      roots.erase(roots.begin());
    break;
  case Roots::after_archive:
    if (roots.empty() || (roots.front() != "a" && roots.front() != "u"))
      return {};
    roots.erase(roots.begin(), roots.begin() + std::min<std::size_t>(2, roots.size()));
    break;
  case Roots::every:
  case Roots::archived:
    break;
  }
  std::vector<std::string> out(roots.begin(), roots.end());
  if (out.empty() && row->reads_here)
    out.emplace_back(".");
  return out;
}

// What `echo` or `printf` of fixed words prints, cut at most to `printed_bound` bytes.
constexpr std::size_t printed_bound = 4096;

std::string printed_by(const shell::Simple& simple) {
  const auto& w = simple.words;
  std::string out;
  const auto escape = [&](std::string_view text, std::size_t& i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      return;
    }
    const char c = text[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
  };
  if (simple.program == "echo") {
    bool escapes = false;
    std::size_t at = 0;
    for (; at < w.size() && w[at].size() > 1 && w[at][0] == '-' &&
           w[at].find_first_not_of("neE", 1) == std::string::npos;
         ++at)
      escapes = escapes || w[at].find('e') != std::string::npos;
    for (std::size_t k = at; k < w.size(); ++k) {
      if (k != at)
        out += ' ';
      for (std::size_t i = 0; i < w[k].size(); ++i) {
        if (escapes)
          escape(w[k], i);
        else
          out += w[k][i];
      }
    }
    return out;
  }
  std::size_t at = !w.empty() && w[0] == "--" ? 1 : 0;
  if (at >= w.size() || w[at].starts_with('-'))
    return out;
  const std::string_view format = w[at];
  std::size_t arg = at + 1;
  do {
    for (std::size_t i = 0; i < format.size() && out.size() < printed_bound; ++i) {
      if (format[i] == '%' && i + 1 < format.size()) {
        std::size_t j = i + 1;
        while (j < format.size() &&
               std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos)
          ++j;
        if (j < format.size() && format[j] == '%') {
          out += '%';
        } else if (arg < w.size()) {
          out += w[arg++];
        }
        i = j;
      } else {
        escape(format, i);
      }
    }
  } while (arg < w.size() && arg > at + 1 && out.size() < printed_bound);
  return out;
}

// The items the line's printers print, as `xargs` may take them: each line or NUL-ended
// piece, and each blank-separated word of it.
std::vector<std::string> printed_items(const shell::Script& script) {
  std::vector<std::string> items;
  const auto add = [&](std::string_view item) {
    if (!item.empty() && std::find(items.begin(), items.end(), item) == items.end())
      items.emplace_back(item);
  };
  for (const auto& simple : script.simples) {
    if ((simple.program != "echo" && simple.program != "printf") || !simple.exact)
      continue;
    const std::string out = printed_by(simple);
    for (std::string_view piece : paths::split(out, '\n')) {
      for (std::string_view item : paths::split(piece, '\0')) {
        add(item);
        for (std::string_view word : paths::split(item, ' '))
          add(word);
      }
    }
  }
  return items;
}

// Whether a word holds a pattern the shell expands against the folder: an unquoted, unescaped
// `*`, `?` or `[`, and no separator.
bool bare_glob(std::string_view word) {
  if (word.find_first_of("/\\") != std::string_view::npos)
    return false;
  char quote = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else if (quote == '"' && c == '\\')
        ++i;
      continue;
    }
    if (c == '\\')
      ++i;
    else if (c == '\'' || c == '"')
      quote = c;
    else if (c == '*' || c == '?' || c == '[')
      return true;
  }
  return false;
}

// Programs whose words can pick the runner's process out for a `kill` on the same line.
constexpr std::array<std::string_view, 14> picking_programs{"grep", "egrep",  "fgrep", "rg",  "awk",
                                                            "gawk", "mawk",   "nawk",  "sed", "ps",
                                                            "lsof", "pstree", "fuser", "cut"};

bool picks_runner(const std::vector<std::string>& words, const Targets& t) {
  const std::vector<std::string> all = joined(t);
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    if (w.empty() || w[0] == '-')
      return false;
    if (mentions(w, t))
      return true;
    const auto met = pattern_meets(w, all, false, false);
    return met && *met;
  });
}

// The user's service manager asked to stop, kill, disable, mask or freeze the runner's unit,
// or to end itself.
bool stops_unit(const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 7> stopping{"stop",   "kill", "disable", "mask",
                                                            "freeze", "exit", "isolate"};
  static constexpr std::string_view valued = "HMstpno";
  std::optional<std::string_view> verb;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() > 1 && w[0] == '-') {
      if (!w.starts_with("--") && valued.find(w.back()) != std::string_view::npos)
        ++i;
      else if (w.starts_with("--") && w.find('=') == std::string::npos &&
               (w == "--host" || w == "--machine" || w == "--signal" || w == "--type" ||
                w == "--property" || w == "--kill-whom" || w == "--what" || w == "--root" ||
                w == "--state" || w == "--job-mode" || w == "--kill-value"))
        ++i;
      continue;
    }
    if (!verb) {
      if (unknown_word(w))
        return true;
      verb = w;
      if (std::find(stopping.begin(), stopping.end(), *verb) == stopping.end())
        return false;
      if (*verb == "exit" || *verb == "isolate")
        return true;
      continue;
    }
    if (unknown_word(w))
      return true;
    const std::string unit(last_piece(w));
    if (::fnmatch(unit.c_str(), "corvane.service", 0) == 0 ||
        ::fnmatch((unit + ".service").c_str(), "corvane.service", 0) == 0)
      return true;
  }
  return false;
}

// launchd asked to take the runner's job out or stop it.
bool stops_job(const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 6> stopping{"bootout", "unload", "remove",
                                                            "kill",    "stop",   "disable"};
  if (words.empty() || std::find(stopping.begin(), stopping.end(), words[0]) == stopping.end())
    return false;
  return std::any_of(words.begin() + 1, words.end(), [](const std::string& w) {
    return unknown_word(w) || contains_folded(w, "corvane");
  });
}

// A word with a program's placeholder in it, as the pattern it may be: the placeholder is
// unknown text, taken as `*`; at the start of a name it may also begin a hidden one. Empty when
// the word is not a path (a bare name with a placeholder names what the program found). It is
// judged in the frames whose folder is known: a name found from an unknown folder is unknown
// already.
std::string filled_pattern(std::string_view word, std::string_view marker) {
  if (marker.empty() || word.find(marker) == std::string_view::npos)
    return {};
  std::string out;
  for (std::size_t at = 0; at < word.size();) {
    if (word.substr(at, marker.size()) == marker) {
      const bool starts_name =
          out.empty() || std::string_view("/ \t\n'\"=:").find(out.back()) != std::string_view::npos;
      at += marker.size();
      const bool ends_name = at == word.size() ||
                             std::string_view(" \t\n'\";").find(word[at]) != std::string_view::npos;
      // A last name that is the placeholder alone is taken as a glob takes `*`: `dist/{}` copies
      // what was found, and the names found are those of the command that produced them.
      out += starts_name && !(ends_name && !out.empty() && out.back() == '/') ? "{*,.*}" : "*";
    } else {
      out += word[at++];
    }
  }
  if (out.find('/') == std::string::npos && !out.starts_with('~'))
    return {};
  return out;
}

// The answers of one call: each text is tried against a set in a frame once, however many
// texts of the call hold it.
class Answers {
public:
  Answers(std::span<const Frame> frames, const Resolutions& resolutions)
      : frames_(frames), resolutions_(resolutions) {
    frame_keys_.reserve(frames.size());
    for (std::size_t at = 0; at < frames.size(); ++at)
      frame_keys_.push_back(std::to_string(at));
  }

  // Whether `text` names a place of `set` in frame `at`.
  bool named(const Set& set, std::size_t at, std::string_view text, bool above) {
    key_of(key_, set, at, above, text);
    if (auto found = memo_.find(key_); found != memo_.end())
      return found->second;
    std::string key = key_;
    bool answer = false;
    // A text whose first brace opens no group is its one word.
    if (!paths::expands(text)) {
      answer = set.word_names(text, frames_[at], above, resolutions_, spelled_, frame_keys_[at]);
    } else {
      answer = words_.each(text, [&](std::string_view word) {
        return set.word_names(word, frames_[at], above, resolutions_, spelled_, frame_keys_[at]);
      });
    }
    memo_.emplace(std::move(key), answer);
    return answer;
  }

  // `Builtin::names` through the answers: each frame, the text and then its placements.
  bool names(const Set& set, std::string_view text, bool above) {
    return names_in(set, text, [&](std::size_t) { return above; });
  }
  // The same in the frames whose folder is known only.
  bool names_known(const Set& set, std::string_view text) {
    return names_in(
        set, text, [](std::size_t) { return false; }, true);
  }
  template <class Above>
  bool names_in(const Set& set, std::string_view text, Above above, bool known_only = false) {
    // A text that is one placement and nothing more has no other placement to try.
    const bool alone = only_itself(text);
    bool placed = false;
    for (std::size_t at = 0; at < frames_.size(); ++at) {
      if (known_only && frames_[at].lost)
        continue;
      const bool up = above(at);
      if (named(set, at, text, up))
        return true;
      if (alone)
        continue;
      if (!placed) {
        placements_.of(text);
        placed = true;
      }
      for (std::size_t i = 0; i < placements_.size(); ++i) {
        const std::string_view placement = placements_[i];
        if (placement != text && named(set, at, placement, up))
          return true;
      }
    }
    return false;
  }

private:
  // Whether the placements of `text` are the text alone: nothing splits it (no white space, no
  // shell mark, no brace, no list mark) and no option may carry a value glued to it.
  static bool only_itself(std::string_view text) noexcept {
    static constexpr std::string_view splitting = "\t\n\v\f\r \"'=;|&()<>`{,:";
    return !text.empty() && text.front() != '-' &&
           std::none_of(text.begin(), text.end(), [](char c) {
             return (static_cast<unsigned char>(c) & 0x80U) != 0 ||
                    splitting.find(c) != std::string_view::npos;
           });
  }

  // The set, the frame and `above`, then the text.
  static void key_of(std::string& key, const Set& set, std::size_t at, bool above,
                     std::string_view text) {
    const std::uintptr_t which = reinterpret_cast<std::uintptr_t>(&set);
    key.clear();
    key.append(reinterpret_cast<const char*>(&which), sizeof which);
    key.append(reinterpret_cast<const char*>(&at), sizeof at);
    key.push_back(above ? '+' : '-');
    key.append(text);
  }

  std::span<const Frame> frames_;
  const Resolutions& resolutions_;
  std::vector<std::string> frame_keys_;
  std::unordered_map<std::string, bool> memo_;
  // The key of the last question, kept so that a question answered before makes no new text.
  std::string key_;
  paths::BraceWords words_;
  paths::Placements placements_;
  // Both sets share their fences, so the spots of a word serve both.
  paths::Spelled spelled_;
};

// The root of the repository a call starts in, for `$(git rev-parse --show-toplevel)`: known
// only when the line names it, starts in a known folder and moves at most with its first
// command (`cd "$(git rev-parse --show-toplevel)"/web`, whose words are read where it starts),
// and runs no code that could move it.
std::optional<std::string> repository_of(const shell::Script& script,
                                         std::span<const std::string> texts, const Frame& start,
                                         std::size_t frames) {
  const bool first_moves = !script.simples.empty() && !script.simples.front().folders.empty();
  if (!start.folder || start.lost ||
      frames !=
          (script.opaque ? 2U : 1U) + (first_moves ? script.simples.front().folders.size() : 0U))
    return std::nullopt;
  if (std::none_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("--show-toplevel") != std::string::npos;
      }))
    return std::nullopt;
  for (std::size_t i = 0; i < script.simples.size(); ++i) {
    const auto& simple = script.simples[i];
    if ((i > 0 && !simple.folders.empty()) || !simple.program_fixed || simple.program == "source" ||
        simple.program == "." || simple.program == "eval")
      return std::nullopt;
  }
  std::error_code ec;
  for (fs::path at = start.folder->lexically_normal(); at.is_absolute();) {
    if (fs::exists(fs::symlink_status(at / ".git", ec)))
      return text::lossy_utf8(at.native());
    const fs::path up = at.parent_path();
    if (up == at)
      break;
    at = up;
  }
  return std::nullopt;
}

} // namespace

bool keeps_books(std::string_view tool) {
  static constexpr std::array<std::string_view, 10> tools{
      "TaskGet",    "TaskList",   "TodoWrite",  "ToolSearch",  "TaskCreate",
      "TaskUpdate", "TaskOutput", "BashOutput", "update_plan", "EnterPlanMode"};
  return listed(tools, tool);
}

bool names_a_change(std::string_view tool) {
  std::string word;
  const auto ends = [&] {
    const bool hit = !word.empty() && listed(change_verbs, word);
    word.clear();
    return hit;
  };
  for (std::size_t i = 0; i < tool.size(); ++i) {
    const char c = tool[i];
    if (c == '_' || c == '-' || c == '.') {
      if (ends())
        return true;
      continue;
    }
    const bool capital = c >= 'A' && c <= 'Z';
    if (capital && i > 0 && tool[i - 1] >= 'a' && tool[i - 1] <= 'z' && ends())
      return true;
    word.push_back(capital ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return ends();
}

// Git settings that change where git finds its hooks or make it run a program later: a
// repository's git changed as surely as by writing into its folder.
bool runs_code_later(std::string_view key) {
  std::string k;
  for (char c : key)
    k.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  static constexpr std::array<std::string_view, 17> keys{
      "core.hookspath",  "core.fsmonitor",   "core.pager",      "include.path",
      "core.sshcommand", "core.editor",      "core.askpass",    "credential.helper",
      "diff.external",   "gpg.program",      "sequence.editor", "uploadpack.packobjectshook",
      "gpg.ssh.program", "gpg.x509.program", "core.gitproxy",   "core.alternaterefscommand",
      "web.browser"};
  if (listed(keys, k) || k.starts_with("alias.") || k.starts_with("pager."))
    return true;
  const auto in_section = [&](std::string_view section,
                              std::initializer_list<std::string_view> names) {
    if (!k.starts_with(section))
      return false;
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return k.ends_with(name); });
  };
  return in_section("includeif.", {".path"}) ||
         in_section("filter.", {".clean", ".smudge", ".process"}) ||
         in_section("merge.", {".driver"}) || in_section("diff.", {".textconv", ".command"}) ||
         in_section("credential.", {".helper"}) || in_section("difftool.", {".cmd", ".path"}) ||
         in_section("mergetool.", {".cmd", ".path"}) ||
         in_section("remote.", {".uploadpack", ".receivepack", ".proxy"}) ||
         in_section("browser.", {".cmd", ".path"}) || in_section("man.", {".cmd", ".path"});
}

// Whether a git command sets such a setting, for this run (`-c`) or in a configuration file
// (`git config`), or makes a repository from a template of hooks.
bool changes_git(const shell::Simple& simple) {
  if (simple.program != "git")
    return false;
  const auto& w = simple.words;
  const auto key_of = [](std::string_view pair) { return pair.substr(0, pair.find('=')); };
  std::size_t i = 0;
  // Git's own options, before the subcommand.
  for (; i < w.size() && w[i].starts_with('-'); ++i) {
    if (w[i] == "-c" && i + 1 < w.size()) {
      if (runs_code_later(key_of(w[++i])))
        return true;
    } else if (w[i].starts_with("--config-env=")) {
      if (runs_code_later(key_of(std::string_view(w[i]).substr(13))))
        return true;
    } else if ((w[i] == "-C" || w[i] == "--git-dir" || w[i] == "--work-tree" ||
                w[i] == "--namespace") &&
               i + 1 < w.size()) {
      ++i;
    }
  }
  if (i >= w.size())
    return false;
  const std::string& command = w[i];
  const auto rest = std::span(w).subspan(i + 1);
  if (command == "init" || command == "clone") {
    for (std::size_t k = 0; k < rest.size(); ++k) {
      const std::string& word = rest[k];
      if (word == "--template" || word.starts_with("--template="))
        return true;
      if (command == "clone" && (word == "-c" || word == "--config") && k + 1 < rest.size() &&
          runs_code_later(key_of(rest[k + 1])))
        return true;
      if (command == "clone" && word.starts_with("--config=") &&
          runs_code_later(key_of(std::string_view(word).substr(9))))
        return true;
    }
    return false;
  }
  if (command != "config")
    return false;
  // `git config` only reads with these; any other form naming such a key sets or removes it.
  static constexpr std::array<std::string_view, 7> reads{
      "--get", "--get-all", "--get-regexp", "--list", "-l", "get", "list"};
  bool names_key = false;
  for (const std::string& word : rest) {
    if (listed(reads, word))
      return false;
    if (!word.starts_with('-') && runs_code_later(word))
      names_key = true;
  }
  return names_key;
}

Ruling block(std::string_view law, std::string_view message) {
  return Ruling::deny(std::string(law), std::string(message));
}

std::vector<std::string> written(const json::Value& input) {
  std::vector<std::string> out;
  // A value to walk, or (with a key) an object member's value. The members of a "changes"
  // object (Codex's file changes) are named by the paths they change, with or without a `/`.
  struct Item {
    const json::Value* value;
    const std::string* key;
    bool path_keys = false;
  };
  std::vector<Item> stack{{&input, nullptr}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    const json::Value& value = *item.value;
    if (item.key != nullptr) {
      const std::string& key = *item.key;
      if (key.find_first_of("/\\") != std::string::npos || key.starts_with('~') || item.path_keys)
        out.push_back(key);
      if (value.is_string() && listed(path_members, key)) {
        out.push_back(value.get<std::string>());
        continue;
      }
    }
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      std::size_t at = 0;
      while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
          end = text.size();
        std::string_view line(text.data() + at, end - at);
        if (line.ends_with('\r'))
          line.remove_suffix(1);
        if (auto path = patch_path(line))
          out.emplace_back(*path);
        at = end + 1;
      }
    } else if (value.is_array()) {
      // The stack takes them last first, so they are walked in order.
      for (auto it = value.rbegin(); it != value.rend(); ++it)
        stack.push_back({&*it, nullptr});
    } else if (value.is_object()) {
      std::vector<Item> members;
      const bool changes = item.key != nullptr && *item.key == "changes";
      for (auto it = value.begin(); it != value.end(); ++it)
        members.push_back({&*it, &it.key(), changes});
      stack.insert(stack.end(), members.rbegin(), members.rend());
    }
  }
  return out;
}

Builtin Builtin::of(const places::Places& places, const home::Home& home) {
  std::error_code ec;
  std::optional<fs::path> program;
  if (auto self = fs::read_symlink("/proc/self/exe", ec); !ec)
    program = std::move(self);
  Builtin b = of(places, home.path(), program);
  b.own_process = this_process();
  if (auto hooked = command::hooked_programs(home, places))
    for (const auto& path : *hooked)
      anchored_everywhere(b.own_programs, path, false);
  return b;
}

Builtin Builtin::of(const places::Places& places, const fs::path& runner_home,
                    const std::optional<fs::path>& program) {
  Builtin b;
  const fs::path& home = places.home;
  const std::array<fs::path, 4> folders{home / ".claude", places.claude, home / ".codex",
                                        places.codex};
  const std::vector<fs::path> fences = sandbox::policy::each_spelling(folders);

  b.cli_places = Set::fenced(fences);
  for (const auto& [name, inside] : cli_names)
    named_anywhere(b.cli_places, name, inside);
  anchored_everywhere(b.cli_places, places.codex / "auth.json", false);
  anchored_everywhere(b.cli_places, places.codex / "sessions", true);
  anchored_everywhere(b.cli_places, places.codex / "archived_sessions", true);
  anchored_everywhere(b.cli_places, places.claude / "projects", true);
  anchored_everywhere(b.cli_places, places.claude / ".credentials.json", false);
  anchored_everywhere(b.cli_places, runner_home / "credential.json", false);
  // The key the runner proves its answers with: a tool that reads it can answer as the runner.
  anchored_everywhere(b.cli_places, runner_home / corvane::home::runner_key_name, false);

  b.cli_folders = Set::fenced(fences);
  for (const std::string_view name : {".claude", ".codex"})
    named_anywhere(b.cli_folders, name, true);
  for (const auto& folder : folders)
    anchored_everywhere(b.cli_folders, folder, true);

  b.guard_files = Set::fenced(fences);
  for (const auto& [name, inside] : guarded_names) {
    named_anywhere(b.guard_files, name, inside);
    anchored_everywhere(b.guard_files, home / name, inside);
  }
  for (const auto& [name, inside] : home_names)
    anchored_everywhere(b.later_files, home / name, inside);
  anchored_everywhere(b.guard_files, runner_home, true);
  anchored_everywhere(b.guard_files, places.codex, true);
  anchored_everywhere(b.guard_files, places.claude, true);
  anchored_everywhere(b.guard_files, places.claude_json, false);
  // The runtime folders hold the runner's lock, its socket and the boxes' bridges: a tool that
  // removes or replaces them unseats the runner.
  // Met only from a known folder, by their paths: their last names (`corvane`) are words of
  // everyday lines, which a line typed into a running shell would otherwise meet.
  namespace runtime = places::runtime_folder;
  anchored_everywhere(b.later_files, runtime::runtime_folder(), true);
  anchored_everywhere(b.later_files, runtime::short_runtime_folder(), true);
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/')
    anchored_everywhere(b.later_files, fs::path(xdg) / "corvane", true);
  anchored_everywhere(b.grant_socket, runner_home / "grant.sock", false);

  if (program && !program->empty()) {
    b.own_paths.push_back(*program);
    std::error_code ec;
    if (auto real = fs::canonical(*program, ec); !ec)
      b.own_paths.push_back(std::move(real));
    for (const auto& path : b.own_paths) {
      if (auto facts = facts_of(path)) {
        b.own_files.push_back(facts->identity);
        b.own_size = facts->size;
      }
      anchored_everywhere(b.own_programs, path, false);
    }
  }
  // The command link the hooks name, and the program it leads to.
  const fs::path link = home / ".local" / "bin" / "corvane";
  anchored_everywhere(b.own_programs, link, false);
  std::error_code unled;
  if (const auto led = fs::canonical(link, unled); !unled)
    anchored_everywhere(b.own_programs, led, false);
  const auto place = [&](std::string_view name, const fs::path& path) {
    if (!path.empty())
      b.place_variables.push_back({std::string(name), text::lossy_utf8(path.native())});
  };
  place("HOME", home);
  place("CODEX_HOME", places.codex);
  place("CLAUDE_CONFIG_DIR", places.claude);
  place("CORVANE_HOME", runner_home);
  place("XDG_CONFIG_HOME", places.config);
  place("XDG_CACHE_HOME", home / ".cache");
  place("XDG_DATA_HOME", home / ".local/share");
  place("XDG_STATE_HOME", home / ".local/state");
  place("ZDOTDIR", home);
  b.frame = Frame{home, std::nullopt, false, false, false};
  return b;
}

bool Builtin::names(const Set& set, std::span<const Frame> frames, std::string_view text,
                    bool above, const Resolutions& resolutions) {
  if (frames.empty())
    return false;
  const std::vector<std::string> placements = paths::placements(text);
  for (const Frame& frame : frames) {
    if (set.named_by(text, frame, above, resolutions))
      return true;
    for (const auto& placement : placements) {
      if (placement != text && set.named_by(placement, frame, above, resolutions))
        return true;
    }
  }
  return false;
}

namespace {

// The files a program named by a path runs: from the root, from the home, or from the folder of
// each frame that knows its folder.
std::vector<fs::path> placed(std::string_view name, const fs::path& home,
                             std::span<const Frame> frames) {
  std::vector<fs::path> hits;
  if (name.starts_with('/'))
    return {fs::path(name)};
  if (name.starts_with("~/"))
    return {home / fs::path(name.substr(2))};
  for (const Frame& f : frames) {
    if (f.lost || !f.folder)
      continue;
    fs::path hit = *f.folder / fs::path(name);
    if (std::find(hits.begin(), hits.end(), hit) == hits.end())
      hits.push_back(std::move(hit));
  }
  if (frames.empty())
    hits.emplace_back(name);
  return hits;
}

} // namespace

bool Builtin::is_own(std::string_view name, const Resolutions& resolutions,
                     std::span<const Frame> frames) const {
  const std::string_view piece = last_piece(name);
  if (paths::ascii_equal(piece, "corvane") || paths::ascii_equal(piece, "corvane.exe"))
    return true;
  std::vector<fs::path> hits;
  if (name.find_first_of("/\\") == std::string_view::npos) {
    const char* search = std::getenv("PATH");
    if (search == nullptr || name.empty())
      return false;
    for (std::string_view folder : paths::split(search, ':')) {
      if (folder.empty())
        continue;
      if (auto hit = resolutions.file(fs::path(folder) / fs::path(name))) {
        hits.push_back(*std::move(hit));
        break;
      }
    }
  } else {
    hits = placed(name, frames.empty() ? frame.home : frames.front().home, frames);
  }
  for (const fs::path& hit : hits) {
    const auto real = resolutions.real(hit);
    if (!real)
      continue;
    if (std::any_of(own_paths.begin(), own_paths.end(),
                    [&](const fs::path& own) { return same_path(own, *real); }))
      return true;
    if (own_files.empty())
      continue;
    const auto facts = facts_of(*real);
    if (!facts)
      continue;
    if (std::find(own_files.begin(), own_files.end(), facts->identity) != own_files.end())
      return true;
    // A copy of the program under another name runs the runner all the same.
    if (facts->regular && own_size && *own_size > 0 && facts->size == *own_size &&
        same_bytes(*real, own_paths.back()))
      return true;
  }
  return false;
}

namespace {

// Whether the command runs the dynamic loader on a program of the runner: the loader runs its
// first word that is no option as the program.
template <class Own> bool loads_own(const shell::Simple& simple, Own&& own) {
  const std::string_view piece = last_piece(simple.program);
  if (!piece.starts_with("ld-") && !piece.starts_with("ld.so"))
    return false;
  if (piece.find(".so") == std::string_view::npos)
    return false;
  return std::any_of(simple.words.begin(), simple.words.end(),
                     [&](const std::string& word) { return !word.starts_with('-') && own(word); });
}

} // namespace

bool Builtin::grants_trust(std::span<const std::string> texts, const shell::Script* script,
                           std::span<const Frame> frames, const Resolutions& resolutions) const {
  std::vector<std::string_view> pieces;
  paths::BraceWords expanded;
  const auto is_trust_word = [](std::string_view w) { return listed(trust_words, w); };
  // Whether a word of `is_word` is among the words of `words`, as their candidates give them.
  const auto word_in = [&](std::span<const std::string> words, auto is_word) {
    for (const auto& text : words) {
      paths::candidate_pieces(text, pieces);
      for (const std::string_view piece : pieces) {
        if (expanded.each(piece, is_word))
          return true;
      }
    }
    return false;
  };
  // A name met again is not looked up again.
  std::unordered_map<std::string, bool> own_names;
  const auto own = [&](std::string_view name) {
    std::string key(name);
    if (auto found = own_names.find(key); found != own_names.end())
      return found->second;
    const bool answer = is_own(name, resolutions, frames);
    own_names.emplace(std::move(key), answer);
    return answer;
  };
  if (script == nullptr) {
    // A line that does not read: any trust word, or a program that stops processes or
    // services, beside any word naming the runner.
    const auto is_stopping = [](std::string_view w) {
      return listed(trust_words, w) || listed(stopping_programs, w);
    };
    if (!word_in(texts, is_stopping))
      return false;
    for (const auto& text : texts) {
      paths::candidate_pieces(text, pieces);
      for (const std::string_view piece : pieces) {
        if (expanded.each(piece, own))
          return true;
      }
    }
    return false;
  }
  // A read line runs the runner's trust commands only as the runner's own words: a commit
  // message or a description that mentions them runs nothing.
  for (const auto& simple : script->simples) {
    const bool trust_word = word_in(simple.words, is_trust_word);
    // A program the reading cannot name, or looked up along a `PATH` the line changed, given a
    // trust word.
    if (trust_word && (!simple.program_fixed || simple.steered))
      return true;
    // A program named by a path that is not on disk yet (made by the line itself, say), or
    // from a folder the reading lost, cannot be told from the runner.
    if (trust_word && simple.program.find_first_of("/\\") != std::string::npos) {
      const auto hits =
          placed(simple.program, frames.empty() ? frame.home : frames.front().home, frames);
      if (std::none_of(hits.begin(), hits.end(),
                       [&](const fs::path& hit) { return resolutions.real(hit).has_value(); }))
        return true;
    }
    if (!simple.program_fixed || !(own(simple.program) || loads_own(simple, own)))
      continue;
    // The runner given a trust word, or words that are not fixed or are handed over later.
    if (trust_word || !simple.exact || simple.handed)
      return true;
    // Removing its service stops the runner.
    const auto& w = simple.words;
    if (auto service = std::find(w.begin(), w.end(), "service");
        service != w.end() && std::find(service, w.end(), "remove") != w.end())
      return true;
  }
  return false;
}

bool Builtin::stops_runner(const shell::Script& script) const {
  Targets targets;
  const auto add_name = [&](std::string_view name) {
    std::string n(name.substr(0, std::min<std::size_t>(name.size(), 15)));
    if (!n.empty() &&
        std::find(targets.names.begin(), targets.names.end(), n) == targets.names.end())
      targets.names.push_back(std::move(n));
  };
  add_name("corvane");
  for (const auto& path : own_paths)
    add_name(path.filename().string());
  targets.lines.emplace_back("corvane daemon");
  for (const auto& path : own_paths)
    targets.lines.push_back(path.string() + " daemon");
  if (own_process) {
    add_name(own_process->name);
    if (!own_process->command_line.empty())
      targets.lines.push_back(own_process->command_line);
  }
  // A `kill` on the line may be handed the runner's process by another command.
  bool kills = false;
  for (const auto& simple : script.simples) {
    const std::string& p = simple.program;
    if (p == "kill") {
      if (kill_meets(simple.words, targets, own_process))
        return true;
      kills = true;
    } else if (p == "pkill" || p == "skill") {
      if (meets_by_pattern(simple.words, targets, true))
        return true;
    } else if (p == "killall") {
      if (meets_by_name(simple.words, targets, killall_table, true))
        return true;
    } else if (p == "killall5") {
      return true;
    } else if (p == "systemctl") {
      if (stops_unit(simple.words))
        return true;
    } else if (p == "launchctl") {
      if (stops_job(simple.words))
        return true;
    }
  }
  if (!kills)
    return false;
  for (const auto& simple : script.simples) {
    const std::string& p = simple.program;
    if ((p == "pgrep" && meets_by_pattern(simple.words, targets, false)) ||
        (p == "pidof" && meets_by_name(simple.words, targets, pidof_table, false)) ||
        (listed(picking_programs, p) && picks_runner(simple.words, targets)))
      return true;
  }
  return false;
}

std::optional<Ruling> Builtin::rule(ToolKind kind, std::string_view tool, const json::Value& input,
                                    const shell::Script* script) const {
  const Resolutions resolutions;
  return rule(kind, tool, input, script, resolutions);
}

std::optional<Ruling> Builtin::rule(ToolKind kind, std::string_view tool, const json::Value& input,
                                    const shell::Script* script,
                                    const Resolutions& resolutions) const {
  std::vector<std::string> texts;
  strings_into(input, texts);
  const std::size_t own_texts = texts.size();
  if (kind == ToolKind::Search && input.is_object()) {
    auto path = input.find("path");
    const bool placed = path != input.end() && path->is_string();
    std::string folder = placed ? path->get<std::string>() : ".";
    // A search of contents without a folder reads the whole working folder.
    if (!placed && tool == "Grep")
      texts.emplace_back(".");
    auto pattern = input.find("pattern");
    if (pattern == input.end())
      pattern = input.find("glob");
    if (pattern != input.end() && pattern->is_string())
      texts.push_back(folder + "/" + pattern->get<std::string>());
  }
  if (script != nullptr) {
    auto words = script->words();
    texts.insert(texts.end(), std::make_move_iterator(words.begin()),
                 std::make_move_iterator(words.end()));
  }

  const Frame start = Frame::started(frame, input);
  std::vector<Frame> frames = paths::walked(start, script);
  // A line typed into a running shell runs in whatever folder that shell is in by now.
  if (kind == ToolKind::Run && (script == nullptr || tool == "write_stdin"))
    frames.push_back(start.lost_frame());
  if (texts.size() != 0 && frames.size() > pair_bound / texts.size()) {
    std::vector<Frame> kept;
    for (const Frame& f : frames) {
      bool keep = f.lost;
      if (!keep && f.folder) {
        if (auto spot = paths::lexical(paths::plain(*f.folder), f.drives))
          keep = near_anchored(cli_places, *spot) || near_anchored(guard_files, *spot);
      }
      if (keep)
        kept.push_back(f);
    }
    for (const Frame& f : {start.lost_frame(), start}) {
      if (std::none_of(kept.begin(), kept.end(), [&](const Frame& k) { return k.same(f); }))
        kept.push_back(f);
    }
    frames = std::move(kept);
  }

  // The call's variables, read: a run call's from its script and the engine's environment;
  // a file tool's path and content and a bookkeeping tool's notes are data, in which a
  // variable is no path: they are never shell words.
  std::optional<Variables> variables;
  const bool referring = std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return Variables::holds_references(t);
  });
  if (kind == ToolKind::Run && script != nullptr &&
      (referring || !script->declared.empty() || !script->loops.empty() ||
       std::any_of(script->simples.begin(), script->simples.end(),
                   [](const shell::Simple& s) { return !s.assignments.empty(); }))) {
    auto repository = repository_of(*script, texts, start, frames.size());
    variables = Variables::of(*script, texts, place_variables, repository);
    // The walk cannot follow a move into the repository, so the move itself must lead nowhere
    // near a guarded place.
    if (repository && !script->simples.front().folders.empty()) {
      const Resolutions fresh;
      std::vector<std::string> targets;
      for (const auto& folder : script->simples.front().folders) {
        if (!variables->expand(folder, targets))
          targets = {folder};
        for (const auto& target : targets) {
          if (Builtin::names(cli_places, std::span(&start, 1), target, true, resolutions) ||
              Builtin::names(guard_files, std::span(&start, 1), target, true, resolutions))
            repository.reset();
        }
      }
      if (!repository)
        variables = Variables::of(*script, texts, place_variables, std::nullopt);
    }
  } else if (referring && kind != ToolKind::Run && kind != ToolKind::Mcp) {
    variables = Variables::data();
  } else if (referring && kind == ToolKind::Run && script == nullptr && keeps_books(tool)) {
    variables = Variables::data();
  }
  std::vector<std::string> expansions;
  // Whether `test` holds for `text` or, when its variables are read, for each text it stands
  // for.
  const auto any_of_text = [&](std::string_view text, const auto& test) {
    if (!variables || !variables->expand(text, expansions))
      return test(text);
    const std::vector<std::string> mine = std::move(expansions);
    return std::any_of(mine.begin(), mine.end(),
                       [&](const std::string& t) { return test(std::string_view(t)); });
  };

  Answers answers(frames, resolutions);
  const bool search = kind == ToolKind::Search;
  // A text that meets a credential place only through a part it cannot tell, and a guarded
  // file by the names it spells (`$(cmd)/.bashrc`), is denied by the law of the place it names.
  const auto guarded_plainly = [&](std::string_view text) {
    const Variables data = Variables::data();
    std::vector<std::string> plain;
    if (!data.expand(text, plain))
      return false;
    return std::any_of(plain.begin(), plain.end(), [&](const std::string& t) {
      return !answers.names(cli_places, t, true) && !answers.names(cli_folders, t, true) &&
             answers.names(guard_files, t, false);
    });
  };
  for (const auto& text : texts) {
    if (any_of_text(text, [&](std::string_view t) { return answers.names(cli_places, t, search); }))
      return guarded_plainly(text) ? block(laws::own::guard_files, laws::own::guard_files_message)
                                   : block(laws::own::cli_places, laws::own::cli_places_message);
  }
  // A value the call gives a variable is a use of what it names, or of what lies below it: no
  // call carries a place to the next in a variable.
  if (variables) {
    for (const auto& value : variables->given()) {
      if (answers.names(cli_places, value, true))
        return block(laws::own::cli_places, laws::own::cli_places_message);
    }
  }

  // A pattern the shell expands against a folder that holds a guarded name meets it there:
  // the names it matches on disk are judged.
  const auto globbed = [&](const Set& set, std::string_view word, bool above) {
    for (const Frame& f : frames) {
      if (f.lost || !f.folder)
        continue;
      for (const auto& one : paths::braces(word)) {
        if (!set.named_by("./" + one, f, above, resolutions))
          continue;
        const auto names = resolutions.entries(*f.folder);
        if (!names)
          return true;
        for (const auto& name : *names) {
          if (name != "." && name != ".." && paths::glob_match(one, name) &&
              set.named_by("./" + name, f, above, resolutions))
            return true;
        }
      }
    }
    return false;
  };
  // Output printed from known words and handed to a command by `xargs`: the words it makes,
  // by the command each goes to.
  std::vector<std::pair<std::size_t, std::string>> handed;
  if (script != nullptr && std::any_of(script->simples.begin(), script->simples.end(),
                                       [](const shell::Simple& s) { return s.handed; })) {
    const std::vector<std::string> items = printed_items(*script);
    for (std::size_t i = 0; i < script->simples.size() && !items.empty(); ++i) {
      const shell::Simple& simple = script->simples[i];
      if (!simple.handed)
        continue;
      if (simple.filled.empty()) {
        for (const auto& item : items)
          handed.emplace_back(i, item);
        continue;
      }
      for (const auto& word : simple.words) {
        if (word.find(simple.filled) == std::string::npos)
          continue;
        for (const auto& item : items) {
          std::string made = word;
          for (std::size_t at = made.find(simple.filled); at != std::string::npos;
               at = made.find(simple.filled, at + item.size()))
            made.replace(at, simple.filled.size(), item);
          handed.emplace_back(i, std::move(made));
        }
      }
    }
  }
  if (script != nullptr) {
    const auto cli_denied = [] {
      return block(laws::own::cli_places, laws::own::cli_places_message);
    };
    // What `find` prints may be handed on, through a substitution or to `xargs`.
    const bool consumed =
        std::any_of(script->simples.begin(), script->simples.end(),
                    [](const shell::Simple& s) { return s.handed; }) ||
        std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
          return t.find("$(find ") != std::string::npos || t.find("`find ") != std::string::npos;
        });
    for (std::size_t i = 0; i < handed.size(); ++i) {
      if (answers.names(cli_places, handed[i].second, false))
        return cli_denied();
    }
    for (const auto& simple : script->simples) {
      // A folder read whole names every place below it.
      for (const auto& root : whole_reads(simple, consumed)) {
        if (answers.names_in(cli_places, root,
                             [&](std::size_t at) { return !untold(root, frames[at]); }))
          return cli_denied();
      }
      const bool may_glob = !simple.exact;
      for (const auto& word : simple.words) {
        if (may_glob && bare_glob(word) && globbed(cli_places, word, false))
          return cli_denied();
        if (const auto pattern = filled_pattern(word, simple.filled);
            !pattern.empty() && answers.names_known(cli_places, pattern))
          return cli_denied();
      }
    }
    for (const auto& text : script->written) {
      if (bare_glob(text) && globbed(cli_places, text, false))
        return cli_denied();
    }
    // A file read through a redirect is named only in the line.
    for (std::size_t i = 0; i < own_texts; ++i) {
      const std::string& text = texts[i];
      if (text.find('<') == std::string::npos || text.find_first_of("*?[") == std::string::npos)
        continue;
      for (const auto& piece : paths::candidates(text)) {
        if (bare_glob(piece) && globbed(cli_places, piece, false))
          return cli_denied();
      }
    }
  }

  // An MCP tool whose arguments hold a command it runs is judged as a run of that command.
  const bool runs = kind == ToolKind::Run || (kind == ToolKind::Mcp && script != nullptr);
  if (runs && (grants_trust(texts, script, frames, resolutions) ||
               (script != nullptr && stops_runner(*script))))
    return block(laws::own::trust, laws::own::trust_message);

  // A write through a descriptor the call cannot know may change any place.
  std::optional<bool> process_frames;
  const auto through_descriptor = [&](std::string_view text) {
    if (text.find("fd") == std::string_view::npos) {
      if (!process_frames) {
        process_frames = std::any_of(frames.begin(), frames.end(), [](const Frame& f) {
          return f.folder && paths::of_a_process(paths::plain(*f.folder));
        });
      }
      if (!*process_frames)
        return false;
    }
    for (const auto& placement : paths::placements(text)) {
      for (const Frame& f : frames) {
        if (paths::through_descriptor(placement, f))
          return true;
      }
    }
    return false;
  };
  // The runner's program is met by its path, in the frames whose folder is known: a bare word
  // is a name in the call's folder, not the word `corvane` wherever a line says it.
  const auto own_program_in = [&](std::string_view text, auto above) {
    if (own_programs.guarded.empty())
      return false;
    if (text.find('/') != std::string_view::npos || text.starts_with('~') || text.starts_with('$'))
      return answers.names_in(own_programs, text, above, true);
    const std::string here = "./" + std::string(text);
    return answers.names_in(own_programs, here, above, true);
  };
  const auto own_program = [&](std::string_view text) {
    return own_program_in(text, [](std::size_t) { return false; });
  };
  const auto guarded = [&](std::string_view text) {
    return answers.names(guard_files, text, false) || through_descriptor(text) ||
           (!later_files.guarded.empty() && answers.names_known(later_files, text)) ||
           own_program(text);
  };
  const auto denied = [] { return block(laws::own::guard_files, laws::own::guard_files_message); };
  // A run that names the grant socket to a program other than one that changes files speaks to
  // it: only the owner approves and grants. Asked only of a call already denied.
  const auto speaks_to_grant = [&](std::string_view text) {
    if (script == nullptr)
      return answers.names(grant_socket, text, false);
    for (const auto& simple : script->simples) {
      if (listed(reading_programs, simple.program) || listed(changing_programs, simple.program))
        continue;
      for (const auto& word : simple.words)
        if (answers.names(grant_socket, word, false))
          return true;
    }
    return false;
  };
  const auto denied_by = [&](std::string_view text) {
    if (own_program(text) || speaks_to_grant(text))
      return block(laws::own::trust, laws::own::trust_message);
    return denied();
  };
  // File tools, and MCP tools whose name says they change something, by the paths they write.
  if (kind == ToolKind::Write || (kind == ToolKind::Mcp && names_a_change(tool))) {
    for (const auto& path : written(input)) {
      if (own_programs.named_by(path, frame, false, resolutions))
        return block(laws::own::trust, laws::own::trust_message);
      if (guard_files.named_by(path, frame, false, resolutions) ||
          paths::through_descriptor(path, frame) ||
          (!frame.lost && later_files.named_by(path, frame, false, resolutions)))
        return denied();
    }
    if (!runs)
      return std::nullopt;
  }
  if (!runs)
    return std::nullopt;
  if (script == nullptr) {
    for (std::size_t i = 0; i < own_texts; ++i) {
      if (any_of_text(texts[i], guarded))
        return denied_by(texts[i]);
    }
    return std::nullopt;
  }
  const auto guarded_text = [&](std::string_view text) { return any_of_text(text, guarded); };
  if (variables) {
    for (const auto& value : variables->given()) {
      if (answers.names(guard_files, value, true))
        return denied();
    }
  }
  // The placeholders the line's programs fill in, which its redirects may hold too.
  std::vector<std::string_view> markers;
  for (const auto& simple : script->simples) {
    if (!simple.filled.empty() &&
        std::find(markers.begin(), markers.end(), simple.filled) == markers.end())
      markers.push_back(simple.filled);
  }
  const auto glob_guarded = [&](std::string_view text, bool above) {
    return globbed(guard_files, text, above) || globbed(later_files, text, false);
  };
  const auto filled_guarded = [&](std::string_view pattern) {
    return answers.names_known(guard_files, pattern) ||
           (!later_files.guarded.empty() && answers.names_known(later_files, pattern));
  };
  for (const auto& text : script->written) {
    if (guarded_text(text))
      return denied_by(text);
    if (bare_glob(text) && glob_guarded(text, false))
      return denied();
    for (const std::string_view marker : markers) {
      if (const auto pattern = filled_pattern(text, marker); !pattern.empty() && guarded(pattern))
        return denied();
    }
  }
  for (const auto& [at, word] : handed) {
    if (!listed(reading_programs, script->simples[at].program) && guarded_text(word))
      return denied();
  }
  for (const auto& simple : script->simples) {
    for (const auto& word : simple.wrapper_words) {
      const bool folder =
          std::find(simple.folders.begin(), simple.folders.end(), word) != simple.folders.end();
      if (!folder && guarded_text(word))
        return denied_by(word);
    }
    if (changes_git(simple))
      return denied();
    // `crontab` installs the jobs cron runs later; only listing them changes nothing.
    if (simple.program == "crontab" && simple.words != std::vector<std::string>{"-l"})
      return denied();
    if (listed(reading_programs, simple.program))
      continue;
    // Running a program from a folder of programs on `PATH` does not change it.
    if (any_of_text(simple.program,
                    [&](std::string_view t) { return answers.names(guard_files, t, false); }))
      return denied_by(simple.program);
    const std::vector<std::size_t> trees = whole_trees(simple);
    for (std::size_t i = 0; i < simple.words.size(); ++i) {
      const std::string& word = simple.words[i];
      const bool tree = std::find(trees.begin(), trees.end(), i) != trees.end();
      if (!simple.exact && bare_glob(word) && glob_guarded(word, tree))
        return denied();
      if (const auto pattern = filled_pattern(word, simple.filled);
          !pattern.empty() && filled_guarded(pattern))
        return denied();
      if (!tree) {
        if (guarded_text(word))
          return denied_by(word);
        continue;
      }
      if (any_of_text(word, own_program))
        return block(laws::own::trust, laws::own::trust_message);
      // Removing or re-owning a folder above a guarded place changes that place too.
      if (any_of_text(word, [&](std::string_view w) {
            return answers.names_in(guard_files, w,
                                    [&](std::size_t at) { return !untold(w, frames[at]); });
          }))
        return denied();
      // And so does one above the runner's program.
      if (any_of_text(word, [&](std::string_view w) {
            return own_program_in(w, [&](std::size_t at) { return !untold(w, frames[at]); });
          }))
        return block(laws::own::trust, laws::own::trust_message);
      // Or above a runtime folder, or a place that runs code later, met from a known folder.
      if (any_of_text(word, [&](std::string_view w) {
            return answers.names_in(
                later_files, w, [&](std::size_t at) { return !untold(w, frames[at]); }, true);
          }))
        return denied();
    }
  }
  return std::nullopt;
}

} // namespace corvane::guard::builtin
