#pragma once

// A runner home in a scratch folder and the pinned sandbox runtime opened on it, for tests that
// run real boxes.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "home/home.hpp"
#include "process_scan.hpp"
#include "sandbox/srt.hpp"
#include "scratch.hpp"

namespace corvane::testing {

struct BoxHome {
  Scratch scratch;
  home::Home home = home::Home::resolve(scratch / "home").value();
  std::shared_ptr<sandbox::Srt> srt;

  BoxHome() {
    std::filesystem::create_directories(home.path());
    std::filesystem::permissions(home.path(), std::filesystem::perms::owner_all);
    auto opened = sandbox::Srt::at(CORVANE_SRT, home);
    if (opened)
      srt = *opened;
    else
      why = opened.error().message();
  }
  std::string why;
};

// The live processes whose command line names `folder`: a box's, left running.
inline std::vector<std::string> running_in(const std::filesystem::path& folder) {
  return running_with(folder.string());
}

} // namespace corvane::testing
