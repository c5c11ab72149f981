#include "platform/json_writer.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quorvant::json {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The bytes of `word` (loaded little-endian) that must be escaped: below 0x20, '"' or '\\', each
// marked by its high bit. Borrows in the subtractions can mark a byte above a true hit as well,
// but never one below it, so the lowest mark is always exact, and it is the only one used.
constexpr std::uint64_t escape_marks(std::uint64_t word) {
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  return (control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighBits;
}

constexpr bool byte_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Writes the escape of `c` at `out`; returns the bytes written.
std::size_t write_escape(char* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"': out[1] = '"'; return 2;
    case '\\': out[1] = '\\'; return 2;
    case '\b': out[1] = 'b'; return 2;
    case '\f': out[1] = 'f'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\r': out[1] = 'r'; return 2;
    case '\t': out[1] = 't'; return 2;
    default:
      std::memcpy(out + 1, "u00", 3);
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xf];
      return 6;
  }
}

// Lays out the shortest round-trip digits of a finite value. `plain_low` and `plain_high` are
// the decimal exponents (of the first digit) written without exponent form.
template <class Float>
void append_shortest(std::string& out, Float value, int plain_low, int plain_high) {
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // Scientific form gives the shortest digits and their exponent: "-1.2345e-07".
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const char* p = buffer;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int count = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);

  if (exponent < plain_low || exponent > plain_high) {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits + 1, count - 1);
    }
    out.push_back('e');
    char exp_text[8];
    const auto exp_end = std::to_chars(exp_text, exp_text + sizeof exp_text, exponent).ptr;
    out.append(exp_text, exp_end);
  } else if (exponent >= count - 1) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
    out.append(".0", 2);
  } else if (exponent >= 0) {
    out.append(digits, exponent + 1);
    out.push_back('.');
    out.append(digits + exponent + 1, count - exponent - 1);
  } else {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static_assert(std::endian::native == std::endian::little, "escape_marks reads words little-endian");
  // Output goes through a stack buffer, flushed whole: eight plain bytes cost one store, and an
  // escape a few, rather than string appends each.
  constexpr std::size_t kBufferSize = 4096;
  constexpr std::size_t kRoomPerStep = 8 + 6 + 1;  // a word, an escape, the closing quote
  char buffer[kBufferSize];
  std::size_t used = 0;
  buffer[used++] = '"';
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i + 8 <= size) {
    if (used > kBufferSize - kRoomPerStep) {
      out.append(buffer, used);
      used = 0;
    }
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    std::memcpy(buffer + used, &word, 8);
    const std::uint64_t marks = escape_marks(word);
    if (marks == 0) {
      used += 8;
      i += 8;
      continue;
    }
    // Keep the bytes before the first hit, escape it, and go on right after it.
    const auto plain = static_cast<std::size_t>(std::countr_zero(marks) / 8);
    used += plain;
    i += plain;
    used += write_escape(buffer + used, static_cast<unsigned char>(data[i]));
    ++i;
  }
  if (used > kBufferSize - 8 * 6 - 1) {
    out.append(buffer, used);
    used = 0;
  }
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (byte_needs_escape(c)) {
      used += write_escape(buffer + used, c);
    } else {
      buffer[used++] = static_cast<char>(c);
    }
  }
  buffer[used++] = '"';
  out.append(buffer, used);
}

void append_float(std::string& out, float value) { append_shortest(out, value, -6, 12); }

void append_double(std::string& out, double value) { append_shortest(out, value, -5, 15); }

void append_uint(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

void append_int(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

}  // namespace quorvant::json
