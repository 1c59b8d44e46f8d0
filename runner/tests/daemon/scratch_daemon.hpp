#pragma once

// A daemon's state, with its services wired over it, over a scratch home whose harness holds
// `resources`, paired with a cloud at a loopback address: by default one where nothing listens.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon.hpp"
#include "scratch.hpp"

namespace corvane::testing {

inline std::shared_ptr<daemon::Daemon>
scratch_daemon(const Scratch& scratch, const boost::asio::any_io_executor& executor,
               boost::asio::thread_pool& pool, const std::string& resources = "[]",
               std::vector<detect::EngineInfo> engines = {}, const std::filesystem::path& user = {},
               daemon::Seams seams = {}, std::string cloud = "http://127.0.0.1:9") {
  auto home = *home::Home::resolve(scratch / "home");
  EXPECT_TRUE(home.ensure().has_value());
  std::ofstream(home.path() / "harness.json") << R"({"resources":)" << resources << "}";
  places::Places places;
  places.home = user.empty() ? scratch.path() : user;
  return daemon::wired(home, places, home::Credential{"mch_x", "c", std::move(cloud)},
                       std::move(engines),
                       daemon::boundary::Boundary::for_this_machine(home, std::nullopt),
                       home.harness(), executor, pool, std::move(seams));
}

} // namespace corvane::testing
