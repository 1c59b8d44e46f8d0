#pragma once

// Fixtures for the process tests: a scratch folder, small scripts, and chains of real processes
// whose deepest member reports its pid and then sleeps until it is ended.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/command.hpp"
#include "process/linux.hpp"
#include "scratch.hpp"

namespace corvane::process::testing {

// A scratch folder with the scripts the chains are made of.
class Scratch : public corvane::testing::Scratch {
public:
  // Writes `text` to `name` (folders made as needed) with `mode`; answers the file's path.
  std::filesystem::path write(const std::filesystem::path& name, const std::string& text,
                              mode_t mode = 0644) const {
    auto file = path() / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
    return file;
  }

  // The script that ends every chain: it prints its pid, then becomes `sleep`.
  [[nodiscard]] std::filesystem::path leaf() const {
    return write("leaf.sh", "echo $$\nexec sleep 30\n");
  }
  // `sh deep.sh N` nests N further shells above the leaf.
  [[nodiscard]] std::filesystem::path deep() const {
    return write("deep.sh", "if [ \"$1\" -gt 0 ]; then sh \"$0\" $(($1 - 1)); :\n"
                            "else echo $$; exec sleep 30; fi\n");
  }
};

// A started chain of processes; its leaf is killed and its root collected when dropped.
class Chain {
public:
  explicit Chain(Command command) {
    command.stdout_to(Stdio::piped()).stdin_from(Stdio::null()).stderr_to(Stdio::null());
    auto child = command.spawn();
    if (!child)
      throw std::system_error(child.error(), "starting the chain");
    root_ = std::make_unique<Child>(std::move(*child));
    std::string line;
    char c;
    while (::read(root_->stdout_pipe().get(), &c, 1) == 1 && c != '\n')
      line.push_back(c);
    leaf_ = static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
    // The leaf has printed its pid; wait until it has become `sleep`, so its ancestry is final.
    for (int i = 0; i < 2000 && leaf_ != 0; ++i) {
      auto stat = linux::proc_stat(leaf_);
      if (!stat || stat->comm == "sleep")
        break;
      ::usleep(1000);
    }
  }
  ~Chain() {
    if (leaf_ != 0)
      ::kill(static_cast<pid_t>(leaf_), SIGKILL);
    if (root_)
      (void)root_->wait();
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  [[nodiscard]] std::uint32_t leaf() const { return leaf_; }
  [[nodiscard]] std::uint32_t root() const { return static_cast<std::uint32_t>(*root_->id()); }

private:
  std::unique_ptr<Child> root_;
  std::uint32_t leaf_ = 0;
};

} // namespace corvane::process::testing
