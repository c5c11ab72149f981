#include "types/json_syntax.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quorvant::detail {

namespace {

// Accepts every value and remembers the first parse error. Building no document keeps the
// diagnosis of a large body cheap in memory.
class SyntaxProbe final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) override {
    position_ = position;
    message_ = plain_message(error.what(), last_token);
    return false;
  }

  std::size_t position() const { return position_; }
  const std::string& message() const { return message_; }

 private:
  // The reader's text without its exception label, its own position (ours is added later) and
  // the echo of the offending token, which for an unterminated string is the rest of the body.
  static std::string plain_message(std::string_view what, const std::string& last_token) {
    if (const auto label_end = what.find("] "); what.starts_with("[json.exception.") && label_end != what.npos) {
      what.remove_prefix(label_end + 2);
    }
    if (what.starts_with("parse error")) {
      if (const auto colon = what.find(": "); colon != what.npos) what.remove_prefix(colon + 2);
    }
    std::string message(what);
    const std::string echo = "; last read: '" + last_token + "'";
    if (const auto at = message.find(echo); at != std::string::npos) message.erase(at, echo.size());
    return message;
  }

  std::size_t position_ = 0;
  std::string message_;
};

}  // namespace

JsonError at_position(std::string message, std::string_view json, std::size_t consumed) {
  const std::string_view read = json.substr(0, std::min(consumed, json.size()));
  const auto last_newline = read.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.begin() + line_start, '\n'));
  return JsonError{std::move(message), line, read.size() - line_start};
}

std::optional<JsonError> diagnose_syntax(std::string_view json) {
  SyntaxProbe probe;
  try {
    if (nlohmann::json::sax_parse(json, &probe)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return at_position(probe.message(), json, probe.position());
}

}  // namespace quorvant::detail
