#pragma once

// Compact JSON output pieces. Each function appends to a string the caller owns, so a whole
// document is built in one buffer that the caller can size up front.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvant::json {

// `text` between double quotes. Escaped: the double quote, the backslash and the control
// characters, with the short forms \b \f \n \r \t where they exist and \u00xx (lower-case hex)
// otherwise. '/' and all other bytes, non-ASCII included, are written as they are.
void append_string(std::string& out, std::string_view text);

// What may stand unescaped in a string's text: anything, or, as a JSON reader that has checked the
// whole document has found (simdjson's first pass), no control character.
enum class RawControls : std::uint8_t { Possible, Refused };

// Whether `json` (the bytes between a JSON string's quotes, as a reader was given them) is what
// `append_string` writes for the text it stands for: no escapes but those forms, and no byte
// that needs one. Such a string can be copied as it came instead of unescaped and escaped again.
// A string that is not valid JSON is never in that form. With `RawControls::Refused` only the
// escapes are looked at.
bool is_written_form(std::string_view json, RawControls controls = RawControls::Possible);
// When `json` is in that form, appends the text it stands for and gives true; otherwise false,
// with some of it appended.
bool append_written_form(std::string& out, std::string_view json, RawControls controls = RawControls::Possible);

// The shortest decimal that reads back as the same single-precision value. Plain decimal for
// magnitudes from 1e-6 up to but excluding 1e13, integral values ending in ".0" (1.0, 0.7,
// 0.000001); otherwise exponent form without plus sign or padding (1e13, 1e-7, 1.5e-7).
// Infinities and NaN, which JSON cannot hold, are written as null.
void append_float(std::string& out, float value);

// The same for double precision, with plain decimal from 1e-5 up to but excluding 1e16.
void append_double(std::string& out, double value);

void append_uint(std::string& out, std::uint64_t value);
void append_int(std::string& out, std::int64_t value);

}  // namespace quorvant::json
