/*
 * Renders errors as a plain line or as an escaped debug form, where code 0 means there is a
 * message but no number to show.
 */
#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace quorvant {

OsError OsError::from_errno(int code) {
  return OsError{code, std::strerror(code)};
}

std::string OsError::to_string() const {
  if (code == 0) return message;
  return fmt::format("{} (os error {})", message, code);
}

std::string OsError::debug() const {
  if (code == 0) return fmt::format("Custom({})", quote_escaped(message));
  return fmt::format("Os {{ code: {}, message: {} }}", code, quote_escaped(message));
}

std::string quote_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const boost::system::error_code& ec) {
  // Other categories number their errors independently, so their values must not be shown as
  // operating-system codes.
  if (ec.category() == boost::system::system_category()) return OsError{ec.value(), ec.message()}.to_string();
  return ec.message();
}

}  // namespace quorvant
