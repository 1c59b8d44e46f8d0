#pragma once

// The standard streams declared without <iostream>'s namespace-scope std::ios_base::Init, which
// would build the streams and the locale as every process starts, the hook relay's too, which
// never uses them. Include this before a library that includes <iostream> only to name the
// streams; code that writes to them first builds them with a std::ios_base::Init of its own.
#include <istream>
#include <ostream>
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
#define _GLIBCXX_IOSTREAM 1
namespace std {
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
} // namespace std
#endif
