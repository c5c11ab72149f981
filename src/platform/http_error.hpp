#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvant::net {

// A failure of the HTTP client. Callers tell the failures apart by `kind` and the two flags,
// and `causes` holds the chain of underlying reasons, outermost first, so that logs can show the
// innermost one (connection refused, DNS failure, TLS failure, time-out).
struct HttpError {
  enum class Kind {
    Builder,  // the request could not be built (a URL that does not parse)
    Request,  // connecting, sending or waiting for the response head failed
    Body,     // reading the response body failed
    Decode,   // the response body could not be decoded
  };

  Kind kind = Kind::Request;
  bool connect = false;  // the connection could not be established
  bool timeout = false;  // a time-out fired
  std::optional<std::string> url;
  std::vector<std::string> causes;

  // "error sending request for url (http://127.0.0.1:9/chat/completions)"
  std::string to_string() const;
  // Every field, for the one log line that asks for a debug rendering.
  std::string debug() const;
};

}  // namespace quorvant::net
