#pragma once

#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace quorvant {

// An operating-system error: the errno value and its text, or a plain text for errors that
// carry no code (such as "Server error: ...").
struct OsError {
  int code = 0;
  std::string message;

  static OsError from_errno(int code);
  static OsError custom(std::string message) { return OsError{0, std::move(message)}; }

  // "Address already in use (os error 98)", or the bare text when there is no code.
  std::string to_string() const;
  // Os { code: 98, message: "Address already in use" } or Custom("...").
  std::string debug() const;

  friend bool operator==(const OsError&, const OsError&) = default;
};

// Writes text between double quotes, escaping double quotes, backslashes and control characters
// with a backslash, the way debug forms and quoted paths are shown.
std::string quote_escaped(std::string_view text);

// A socket or resolver error in one line: an operating-system error as `OsError` shows it
// ("Connection refused (os error 111)"), any other by its category's message.
std::string describe(const boost::system::error_code& ec);

}  // namespace quorvant
