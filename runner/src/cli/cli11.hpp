#pragma once

// CLI11, for the files that build and read the command tree.
//
// CLI11 includes <iostream>, and with this C++ runtime every file that includes it carries a
// static object that builds the standard streams and the classic locale at each start of the
// program: about a fifth of what the hook relay costs, though the relay never touches a stream.
// So CLI11 comes in here without that object, and the command tree makes the streams ready with
// `streams_ready()` before it parses, prints help or prints the version.

#include <ios>
#include <istream>
#include <ostream>

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
#define _GLIBCXX_IOSTREAM 1
// The runtime's own declarations of the streams CLI11 writes to, as <iostream> makes them.
namespace std {
extern ostream cout;
extern ostream cerr;
} // namespace std
#else
#include <iostream>
#endif

#include <CLI/CLI.hpp>

namespace corvane::cli {

// Builds the standard streams once, before CLI11 may use them.
inline void streams_ready() {
  static const std::ios_base::Init streams;
}

} // namespace corvane::cli
