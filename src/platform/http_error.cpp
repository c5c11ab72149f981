/*
 * Renders an error in two forms: a short sentence built from its kind and URL, and a dump of all
 * its fields. The short one omits the flags and causes, so the underlying reason shows only in the
 * dump.
 */
#include "platform/http_error.hpp"

#include "platform/os_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvant::net {

namespace {

std::string_view kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder: return "builder error";
    case HttpError::Kind::Request: return "error sending request";
    case HttpError::Kind::Body: return "error reading a body from connection";
    case HttpError::Kind::Decode: return "error decoding response body";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new kind is not handled above.
  return "error";
}

std::string_view kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder: return "Builder";
    case HttpError::Kind::Request: return "Request";
    case HttpError::Kind::Body: return "Body";
    case HttpError::Kind::Decode: return "Decode";
  }
  return "Unknown";
}

}  // namespace

std::string HttpError::to_string() const {
  if (!url) return std::string(kind_text(kind));
  return fmt::format("{} for url ({})", kind_text(kind), *url);
}

std::string HttpError::debug() const {
  std::vector<std::string> quoted_causes;
  quoted_causes.reserve(causes.size());
  for (const auto& cause : causes) quoted_causes.push_back(quote_escaped(cause));
  // Doubled braces print as single ones. A default-constructed error gives "HttpError { kind:
  // Request, connect: false, timeout: false, url: None, source: [] }".
  return fmt::format("HttpError {{ kind: {}, connect: {}, timeout: {}, url: {}, source: [{}] }}",
                     kind_name(kind), connect, timeout, url ? quote_escaped(*url) : "None",
                     fmt::join(quoted_causes, ", "));
}

}  // namespace quorvant::net
