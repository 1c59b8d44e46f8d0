#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local/build.hpp"
#include "owner/owner.hpp"
#include "scratch.hpp"

namespace corvane::local::build {
namespace {

namespace fs = std::filesystem;

// The program's first bytes: its headers and notes, all a mark is read from.
std::string head_of(const fs::path& path, std::size_t size = 64 * 1024) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Read in one go: the program is near a gigabyte in a sanitized build, which a character at a
// time takes minutes to read.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, fs::perms::owner_all);
}

std::optional<Mark> mark_at(const fs::path& path) {
  owner::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return std::nullopt;
  return mark_of(fd.get());
}

// A process that runs `words`, its input left open so a program that reads it waits, until it
// is dropped.
class Running {
public:
  explicit Running(std::vector<std::string> words) {
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(input_, O_CLOEXEC), 0);
    // Made before the fork: the child only duplicates and executes.
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input_[0], 0);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    // The other end closes at the exec: from then on the process runs the program.
    char byte;
    (void)::read(ready[0], &byte, 1);
    ::close(ready[0]);
  }
  ~Running() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(input_[0]);
    ::close(input_[1]);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

private:
  int input_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Where the mark lies in a program's bytes.
std::size_t mark_offset(const std::string& program) {
  const std::string mark(reinterpret_cast<const char*>(build::mark().data()), build::mark().size());
  return program.find(mark);
}

TEST(BuildMark, EveryProgramOfTheBuildCarriesItAndNothingElseDoes) {
  corvane::testing::Scratch scratch;
  const std::string program = head_of(CORVANE_BIN);
  write(scratch / "this-build", program);
  const std::size_t at = mark_offset(program);
  ASSERT_NE(at, std::string::npos);

  std::string other_mark = program;
  other_mark[at] = static_cast<char>(other_mark[at] ^ 1);
  write(scratch / "other-build", other_mark);

  std::string no_name = program;
  no_name[no_name.rfind("Corvane", at)] = 'c';
  write(scratch / "unnamed", no_name);

  write(scratch / "truncated", program.substr(0, 100));
  write(scratch / "cut in its notes", program.substr(0, at + 8));
  write(scratch / "empty", "");
  write(scratch / "script", "#!/bin/sh\nexit 0\n");

  // Headers that claim more than any program holds: a note segment of a terabyte, and more
  // program headers than a program has.
  std::string huge = program;
  Elf64_Ehdr head;
  std::memcpy(&head, huge.data(), sizeof head);
  for (std::size_t i = 0; i < head.e_phnum; ++i) {
    Elf64_Phdr segment;
    const std::size_t place = head.e_phoff + i * sizeof segment;
    std::memcpy(&segment, huge.data() + place, sizeof segment);
    if (segment.p_type == PT_NOTE)
      segment.p_filesz = 1ull << 40;
    std::memcpy(huge.data() + place, &segment, sizeof segment);
  }
  write(scratch / "huge notes", huge);
  std::string many = program;
  std::memcpy(&head, many.data(), sizeof head);
  head.e_phnum = 60000;
  std::memcpy(many.data(), &head, sizeof head);
  write(scratch / "many headers", many);

  struct Row {
    fs::path file;
    std::optional<bool> marked; // none: no mark; else whether it is this build's
  };
  const Row rows[] = {
      {"/proc/self/exe", true},
      {CORVANE_BIN, true},
      {scratch / "this-build", true},
      {scratch / "other-build", false},
      {scratch / "unnamed", std::nullopt},
      {scratch / "truncated", std::nullopt},
      {scratch / "cut in its notes", std::nullopt},
      {scratch / "empty", std::nullopt},
      {scratch / "script", std::nullopt},
      {scratch / "huge notes", std::nullopt},
      {scratch / "many headers", std::nullopt},
      {"/bin/sh", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    auto got = mark_at(row.file);
    ASSERT_EQ(got.has_value(), row.marked.has_value());
    if (got) {
      EXPECT_EQ(*got == mark(), *row.marked);
    }
  }
}

// The runner is a process running this process's own file or another file of a build (here the
// test program and the program are two files of one build, and a copy of the program marked as
// another build stands for the daemon an update left running); any other program is not, nor a
// process that is gone.
TEST(BuildMark, TheRunnerIsAProcessRunningThisBuild) {
  corvane::testing::Scratch scratch;
  const fs::path home = scratch / "home";
  fs::create_directories(home);
  EXPECT_TRUE(runs_this_program(::getpid()));
  struct Row {
    std::vector<std::string> words;
    bool runner;
  };
  std::string older = slurp(CORVANE_BIN);
  const std::size_t at = mark_offset(older);
  ASSERT_NE(at, std::string::npos);
  older[at] = static_cast<char>(older[at] ^ 1);
  write(scratch / "older-corvane", older);
  const Row rows[] = {
      {{CORVANE_BIN, "hook", "before-tool", "--engine", "claude-code", "--home", home.string()},
       true},
      {{(scratch / "older-corvane").string(), "hook", "before-tool", "--engine", "claude-code",
        "--home", home.string()},
       true},
      {{"python3", "-c", "import sys; sys.stdin.read()"}, false},
      {{"sh", "-c", "read line"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.words.front());
    Running process(row.words);
    EXPECT_EQ(runs_this_program(process.pid()), row.runner);
    // The process still waits: the answer was about it, not about a process that had left.
    EXPECT_EQ(::waitpid(process.pid(), nullptr, WNOHANG), 0);
  }
  pid_t gone = ::fork();
  if (gone == 0)
    ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  EXPECT_FALSE(runs_this_program(gone));
  EXPECT_FALSE(runs_this_program(0));
}

} // namespace
} // namespace corvane::local::build
