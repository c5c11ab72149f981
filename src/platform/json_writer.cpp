#include "platform/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quorvant::json {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of the eight bytes of `word` must be escaped: below 0x20, '"' or '\\'. The bit
// tricks say only whether such a byte exists, not which one, so a hit is looked at byte by byte.
// Request bodies are mostly long runs of plain text, which this passes eight bytes at a time.
constexpr bool word_needs_escape(std::uint64_t word) {
  const std::uint64_t control = (word - kOnes * 0x20) & ~word;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  return ((control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighBits) != 0;
}

constexpr bool byte_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(escape, sizeof escape);
    }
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
  out.push_back('"');
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of the bytes not yet written
  std::size_t i = 0;
  const auto scan = [&](std::size_t end) {
    for (; i < end; ++i) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (!byte_needs_escape(c)) continue;
      out.append(data + run, i - run);
      append_escape(out, c);
      run = i + 1;
    }
  };
  while (i + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (word_needs_escape(word)) {
      scan(i + 8);
    } else {
      i += 8;
    }
  }
  scan(size);
  out.append(data + run, size - run);
  out.push_back('"');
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
