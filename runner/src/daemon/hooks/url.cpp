// Boost.URL's sources, compiled once for the runner.
#include <boost/url/src.hpp>
