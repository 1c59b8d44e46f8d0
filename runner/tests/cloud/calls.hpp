#pragma once

// Running the cloud client's coroutines to their end in a test, and an environment variable set
// for one scope.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace corvane::cloud::testing {

// Results need not be default-constructible: they travel boxed.
template <class T> boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// The io_context of the whole test: a client's kept connections belong to it.
inline boost::asio::io_context& test_io() {
  static boost::asio::io_context io;
  return io;
}

template <class T> T ran(boost::asio::awaitable<T> task) {
  auto& io = test_io();
  io.restart();
  auto future = boost::asio::co_spawn(io, boxed(std::move(task)), boost::asio::use_future);
  io.run();
  return std::move(*future.get());
}

class Variable {
public:
  Variable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str()))
      old_ = old;
    set(value);
  }
  ~Variable() { set(old_); }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

} // namespace corvane::cloud::testing
