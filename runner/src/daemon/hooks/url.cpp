// Boost.URL's sources, compiled once for the runner. They include <iostream> without writing to
// the streams.
#include "text/streams_declared.hpp"
#include <boost/url/src.hpp>
