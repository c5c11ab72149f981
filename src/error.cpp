/*
 * Renders Error values as display text, debug text and an HTTP answer. A constant table, indexed
 * by the error's kind, supplies the name, prefix, status and code, while two visitors render the
 * payload, one for users and one for debugging. The HTTP form combines the table row with the
 * display text.
 */
#include "error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvant {

namespace {

// The views refer to string literals, so a code or name taken from here stays valid after the
// error is gone.
struct KindInfo {
  std::string_view name;
  std::string_view display_prefix;
  unsigned status;
  std::string_view code;
};

// In declaration order of ErrorKind.
constexpr KindInfo kKinds[] = {
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
};

// The enumerator's value is the index: ErrorKind::Json is 2 and selects the third row, status 400.
// A kind added to the enum needs its row at the same position.
const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The display text of the payload alone.
struct PayloadDisplay {
  // std::visit needs an overload for each payload type, so a new alternative in the variant does
  // not compile until both visitors handle it.
  std::string operator()(const std::string& message) const { return message; }
  std::string operator()(const ConfigError& e) const { return e.to_string(); }
  std::string operator()(const net::HttpError& e) const { return e.to_string(); }
  std::string operator()(const JsonError& e) const { return e.to_string(); }
  std::string operator()(const OsError& e) const { return e.to_string(); }
};

struct PayloadDebug {
  std::string operator()(const std::string& message) const { return quote_escaped(message); }
  std::string operator()(const ConfigError& e) const { return e.debug(); }
  std::string operator()(const net::HttpError& e) const { return e.debug(); }
  std::string operator()(const JsonError& e) const {
    return fmt::format("Error({}, line: {}, column: {})", quote_escaped(e.message), e.line, e.column);
  }
  std::string operator()(const OsError& e) const { return e.debug(); }
};

}  // namespace

std::string JsonError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

const std::string& Error::message() const {
  // Static because the function returns a reference, which must stay valid when the payload holds
  // no string.
  static const std::string empty;
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : empty;
}

std::string Error::to_string() const {
  // An upstream error with the message refused reads Upstream error: refused.
  return fmt::format("{}{}", info(kind_).display_prefix, std::visit(PayloadDisplay{}, payload_));
}

std::optional<std::string> Error::cause() const {
  // A plain message wraps no other error, and to_string already shows it.
  if (std::holds_alternative<std::string>(payload_)) return std::nullopt;
  return std::visit(PayloadDisplay{}, payload_);
}

std::string Error::debug() const {
  return fmt::format("{}({})", info(kind_).name, std::visit(PayloadDebug{}, payload_));
}

std::string_view kind_name(ErrorKind kind) { return info(kind).name; }

ErrorResponse to_error_response(const Error& error) {
  const KindInfo& kind = info(error.kind());
  // nlohmann's objects are sorted maps, so "code" comes before "message".
  nlohmann::json body = {{"error", {{"code", kind.code}, {"message", error.to_string()}}}};
  // Called without an indent, dump writes the body on a single line.
  return {kind.status, kind.code, body.dump()};
}

std::string error_chain(const net::HttpError& error) {
  std::string chain = error.to_string();
  for (const std::string& cause : error.causes) {
    chain += " \u2192 ";
    chain += cause;
  }
  return chain;
}

}  // namespace quorvant
