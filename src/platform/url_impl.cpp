// Boost.URL is compiled once, here (its header-only mode).
#include <boost/url/src.hpp>
