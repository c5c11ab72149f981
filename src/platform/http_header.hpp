#pragma once

#include <string>

namespace quorvant::net {

// One HTTP header as the server glue and the client hand it over: the name in lower case, the
// value as received.
struct Header {
  std::string name;
  std::string value;
};

}  // namespace quorvant::net
