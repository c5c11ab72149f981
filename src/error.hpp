#pragma once

// The program-wide error value. Every operation that can fail returns its result or an `Error`;
// nothing is thrown across module boundaries.

#include "config.hpp"
#include "platform/http_error.hpp"
#include "platform/os_error.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace quorvant {

// A JSON reader or writer error with its position in the document.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "expected value at line 1 column 2"
  std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

enum class ErrorKind : std::uint8_t {
  Config,
  Http,
  Json,
  Llm,
  Intent,
  Image,
  Io,
  Timeout,
  InvalidRequest,
  Upstream,
  Routing,
  ToolExecution,
};

class Error {
 public:
  Error(ConfigError error) : kind_(ErrorKind::Config), payload_(std::move(error)) {}
  Error(net::HttpError error) : kind_(ErrorKind::Http), payload_(std::move(error)) {}
  Error(JsonError error) : kind_(ErrorKind::Json), payload_(std::move(error)) {}
  Error(OsError error) : kind_(ErrorKind::Io), payload_(std::move(error)) {}

  static Error llm(std::string message) { return {ErrorKind::Llm, std::move(message)}; }
  static Error intent(std::string message) { return {ErrorKind::Intent, std::move(message)}; }
  static Error image(std::string message) { return {ErrorKind::Image, std::move(message)}; }
  static Error timeout(std::string message) { return {ErrorKind::Timeout, std::move(message)}; }
  static Error invalid_request(std::string message) { return {ErrorKind::InvalidRequest, std::move(message)}; }
  static Error upstream(std::string message) { return {ErrorKind::Upstream, std::move(message)}; }
  static Error routing(std::string message) { return {ErrorKind::Routing, std::move(message)}; }
  static Error tool_execution(std::string message) { return {ErrorKind::ToolExecution, std::move(message)}; }

  ErrorKind kind() const { return kind_; }
  // The text of a kind that carries a message; empty for the wrapping kinds.
  const std::string& message() const;
  const ConfigError* config_error() const { return std::get_if<ConfigError>(&payload_); }
  const net::HttpError* http_error() const { return std::get_if<net::HttpError>(&payload_); }
  const JsonError* json_error() const { return std::get_if<JsonError>(&payload_); }
  const OsError* os_error() const { return std::get_if<OsError>(&payload_); }

  // "Upstream error: Failed to call upstream: ..."
  std::string to_string() const;
  // The wrapped error's display for Config, Http, Json and Io; none for the other kinds.
  std::optional<std::string> cause() const;
  // Kind name and payload: Config(Validation("Invalid bind address: ...")).
  std::string debug() const;

 private:
  Error(ErrorKind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}

  ErrorKind kind_;
  std::variant<std::string, ConfigError, net::HttpError, JsonError, OsError> payload_;
};

template <class T>
using Result = BasicResult<T, Error>;

std::string_view kind_name(ErrorKind kind);

// The HTTP form of an error: status, "code" and the compact body
// {"error":{"code":...,"message":...}}.
struct ErrorResponse {
  unsigned status;
  std::string_view code;
  std::string body;
};
ErrorResponse to_error_response(const Error& error);

// The client error's display followed by each cause's, joined by " → ".
std::string error_chain(const net::HttpError& error);

}  // namespace quorvant
