#include "platform/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvant::json {

namespace {

// The text each byte that needs escaping is written as: the double quote, the backslash and the
// control characters, with the short forms where JSON has them and \u00xx (lower-case hex)
// otherwise. An entry is copied whole (eight bytes) and the output advanced by its size, so
// writing an escape takes no branch on which one it is.
struct Escape {
  char text[7] = {};
  std::uint8_t size = 0;
};
static_assert(sizeof(Escape) == 8);

constexpr std::size_t kEscapedBytes = '\\' + 1;  // the largest byte that is escaped, plus one

constexpr std::array<Escape, kEscapedBytes> make_escapes() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, kEscapedBytes> escapes{};
  for (std::size_t c = 0; c < 0x20; ++c) {
    escapes[c] = Escape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]}, 6};
  }
  const auto short_form = [&](char c, char letter) { escapes[static_cast<unsigned char>(c)] = Escape{{'\\', letter}, 2}; };
  short_form('"', '"');
  short_form('\\', '\\');
  short_form('\b', 'b');
  short_form('\f', 'f');
  short_form('\n', 'n');
  short_form('\r', 'r');
  short_form('\t', 't');
  return escapes;
}

constexpr std::array<Escape, kEscapedBytes> kEscapes = make_escapes();

constexpr bool byte_needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Text is read sixteen bytes at a time: a mask of the bytes that need escaping (bit k for byte k)
// decides whether the block is copied whole or in runs between its escapes.
constexpr std::size_t kBlock = 16;

#if defined(__SSE2__)
std::uint32_t escape_mask(const char* block) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  // Unsigned "below 0x20": the byte equals its minimum with 0x1f.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
// Within a JSON string's text as read: its backslashes, and its control characters unless a
// reader has already refused them.
template <bool kControls>
std::uint32_t read_mask16(const char* block) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  if (!kControls) return static_cast<std::uint32_t>(_mm_movemask_epi8(backslash));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(backslash, control)));
}
#else
template <bool kControls>
std::uint32_t read_mask16(const char* block) {
  std::uint32_t mask = 0;
  for (std::size_t k = 0; k < kBlock; ++k) {
    const auto c = static_cast<unsigned char>(block[k]);
    mask |= static_cast<std::uint32_t>((kControls && c < 0x20) || c == '\\') << k;
  }
  return mask;
}

std::uint32_t escape_mask(const char* block) {
  std::uint32_t mask = 0;
  for (std::size_t k = 0; k < kBlock; ++k) {
    mask |= static_cast<std::uint32_t>(byte_needs_escape(static_cast<unsigned char>(block[k]))) << k;
  }
  return mask;
}
#endif

// Writes the first `length` bytes of `block`, escaping those marked in `mask`, at `out`; returns
// the bytes written. Runs and escapes are copied in fixed sizes, so `block` must be followed by
// `kBlock` readable bytes and `out` have room for `kBlockRoom`; bytes past the returned size are
// scratch.
constexpr std::size_t kBlockRoom = kBlock * 6 + kBlock;
std::size_t write_block(char* out, const char* block, std::uint32_t mask, std::size_t length) {
  char* const start = out;
  std::size_t run = 0;
  while (mask != 0) {
    const auto hit = static_cast<std::size_t>(std::countr_zero(mask));
    std::memcpy(out, block + run, kBlock);
    out += hit - run;
    const Escape& escape = kEscapes[static_cast<unsigned char>(block[hit])];
    std::memcpy(out, &escape, sizeof escape);
    out += escape.size;
    run = hit + 1;
    mask &= mask - 1;
  }
  std::memcpy(out, block + run, kBlock);
  out += length - run;
  return static_cast<std::size_t>(out - start);
}

// The byte each short form after a backslash stands for; 0 for the letters that start none.
constexpr std::array<char, 256> make_short_forms() {
  std::array<char, 256> forms{};
  forms['"'] = '"';
  forms['\\'] = '\\';
  forms['b'] = '\b';
  forms['f'] = '\f';
  forms['n'] = '\n';
  forms['r'] = '\r';
  forms['t'] = '\t';
  return forms;
}
constexpr std::array<char, 256> kShortForms = make_short_forms();

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case included: it is not the written form
}

// The escape at `at` (a backslash, `available` bytes before the string's end) when it is the form
// `append_string` writes: a short form, or \u00xx in lower-case hex for a control character that
// has none. Gives its length and the byte it stands for; length 0 when it is not that form.
struct WrittenEscape {
  std::size_t length = 0;
  char byte = 0;
};

inline WrittenEscape written_escape(const char* at, std::size_t available) {
  if (available < 2) return {};
  const auto letter = static_cast<unsigned char>(at[1]);
  if (kShortForms[letter] != 0) return {2, kShortForms[letter]};
  if (letter != 'u' || available < 6 || at[2] != '0' || at[3] != '0' || (at[4] != '0' && at[4] != '1')) return {};
  const int low = hex_digit(at[5]);
  if (low < 0) return {};
  const auto value = static_cast<unsigned char>(((at[4] - '0') << 4) | low);
  if (kEscapes[value].size != 6) return {};
  return {6, static_cast<char>(value)};
}

// Sixty-four bytes of a JSON string's text as read: a mask of its backslashes and control
// characters (bit k for byte k); a quote stands there only after a backslash.
constexpr std::size_t kReadBlock = 64;
template <bool kControls>
std::uint64_t read_mask(const char* block) {
  std::uint64_t mask = 0;
  for (std::size_t k = 0; k < kReadBlock / kBlock; ++k) {
    mask |= static_cast<std::uint64_t>(read_mask16<kControls>(block + k * kBlock)) << (k * kBlock);
  }
  return mask;
}

// The letters that make a short form, as a table of flags: the check below reads one per
// backslash, where a flag costs less than comparing the byte it stands for.
constexpr std::array<bool, 256> make_short_letters() {
  std::array<bool, 256> letters{};
  for (std::size_t c = 0; c < letters.size(); ++c) letters[c] = kShortForms[c] != 0;
  return letters;
}
constexpr std::array<bool, 256> kShortLetters = make_short_letters();

// Whether every byte that follows a backslash in `json` is a short form's letter, read sixty-four
// bytes at a time with no escape decoded. The byte after an escaped backslash is looked at too, so
// a text such as `\\x` is refused here although it is in the written form, and a backslash that
// ends the text is refused: false means only that the escapes must be read one by one.
bool only_short_escapes(std::string_view json) {
  const char* at = json.data();
  const char* const end = at + json.size();
  std::uint64_t carried = 0;  // the block before ended with a backslash
  const auto read_block = [&](const char* block) {
    const std::uint64_t backslashes = read_mask<false>(block);
    bool short_forms = true;
    for (std::uint64_t after = (backslashes << 1) | carried; after != 0; after &= after - 1) {
      short_forms &= kShortLetters[static_cast<unsigned char>(block[std::countr_zero(after)])];
    }
    carried = backslashes >> (kReadBlock - 1);
    return short_forms;
  };
  for (; end - at >= static_cast<std::ptrdiff_t>(kReadBlock); at += kReadBlock) {
    if (!read_block(at)) return false;
  }
  // A blank after the text is no letter: a backslash that ends it is refused.
  char tail[kReadBlock];
  std::memset(tail, ' ', sizeof tail);
  std::copy_n(at, end - at, tail);
  return read_block(tail);
}

// Reads `json` (a string's content between its quotes) as far as it is in the written form: to
// its end, true, or to the first byte that is not, false. With `kAppend`, appends the text it
// stands for to `out`. Sixty-four bytes are taken at a time, each marked byte read where it
// stands and the runs between copied sixteen bytes at a time, which may read up to a block past
// the run: the last two blocks' worth go byte by byte. A control character is written escaped
// whatever form it came in; without `kControls` the text is known to hold none.
template <bool kAppend, bool kControls>
bool read_written_form(std::string_view json, std::string* out) {
  // Without control characters, a text without a backslash (as names and short texts mostly are)
  // is in the written form as it stands: one search instead of the blocks and the padded tail.
  if (!kControls && json.find('\\') == std::string_view::npos) {
    if (kAppend) out->append(json);
    return true;
  }
  // A text only checked, whose escapes are all short forms, needs no escape decoded one by one.
  if (!kAppend && !kControls && only_short_escapes(json)) return true;
  constexpr std::size_t kBufferSize = 4096;
  char buffer[kBufferSize];
  char* written = buffer;
  const char* at = json.data();
  const char* const end = at + json.size();
  // Most runs are shorter than a block: one store, whatever the length.
  const auto copy_run = [&](const char* from, std::size_t length) {
    if (!kAppend) return;
    std::memcpy(written, from, kBlock);
    for (std::size_t k = kBlock; k < length; k += kBlock) std::memcpy(written + k, from + k, kBlock);
    written += length;
  };
  const auto flush = [&] {
    // Room for the padded tail's blocks below, and a run's store past them.
    if (kAppend && written > buffer + kBufferSize - 5 * kReadBlock) {
      out->append(buffer, static_cast<std::size_t>(written - buffer));
      written = buffer;
    }
  };
  // The escape at `escape_at`, a backslash, read; its length, 0 when it is not the written form.
  // `available`: as many bytes as the escape may need, or fewer where the string ends.
  const auto read_escape = [&](const char* escape_at, std::size_t available) {
    const WrittenEscape escape = written_escape(escape_at, available);
    if (kAppend) *written = escape.byte;
    written += kAppend;
    return escape.length;
  };
  // Reads the block at `block`; gives the bytes it took (more than a block when an escape runs
  // on past it), 0 when one is not in the written form. `block` must be followed by a block and
  // a run's sixteen bytes.
  const auto read_block = [&](const char* block) -> std::size_t {
    std::size_t run = 0;  // the block's first byte not yet read
    for (std::uint64_t mask = read_mask<kControls>(block); mask != 0; mask &= mask - 1) {
      const auto hit = static_cast<std::size_t>(std::countr_zero(mask));
      if (hit < run) continue;  // the second backslash of an escaped one
      if (block[hit] != '\\') return 0;
      copy_run(block + run, hit - run);
      const std::size_t length = read_escape(block + hit, kReadBlock);
      if (length == 0) return 0;
      run = hit + length;
    }
    if (run >= kReadBlock) return run;
    copy_run(block + run, kReadBlock - run);
    return kReadBlock;
  };
  while (end - at >= static_cast<std::ptrdiff_t>(2 * kReadBlock)) {
    flush();
    const std::size_t taken = read_block(at);
    if (taken == 0) return false;
    at += taken;
  }
  flush();
  // The last bytes, read the same way from a copy padded with blanks. A blank ends no escape, so
  // an escape cut short by the string's end is still refused, and every blank read is one byte
  // written: that many are taken back.
  const auto rest = static_cast<std::size_t>(end - at);
  char tail[4 * kReadBlock];
  std::memset(tail, ' ', sizeof tail);
  std::copy_n(at, rest, tail);  // an empty text may point nowhere
  std::size_t taken = 0;
  while (taken < rest) {
    const std::size_t block = read_block(tail + taken);
    if (block == 0) return false;
    taken += block;
  }
  if (kAppend) {
    written -= taken - rest;
    out->append(buffer, static_cast<std::size_t>(written - buffer));
  }
  return true;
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
  // A short text that needs no escape, as names mostly are, is its bytes between quotes.
  if (text.size() <= kBlock) {
    char quoted[kBlock + 2];
    std::copy_n(text.data(), text.size(), quoted + 1);  // memcpy may not be given a view that points nowhere
    std::memset(quoted + 1 + text.size(), ' ', kBlock - text.size());
    if (escape_mask(quoted + 1) == 0) {
      quoted[0] = '"';
      quoted[text.size() + 1] = '"';
      out.append(quoted, text.size() + 2);
      return;
    }
  }
  // Output goes through a stack buffer, flushed whole: a plain block costs one store, an escape
  // two, rather than string appends each.
  constexpr std::size_t kBufferSize = 4096;
  char buffer[kBufferSize];
  // The block being written, with the scratch bytes `write_block` may read after it.
  char block[2 * kBlock] = {};
  std::size_t used = 0;
  buffer[used++] = '"';
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (; i + kBlock <= size; i += kBlock) {
    if (used > kBufferSize - kBlockRoom) {
      out.append(buffer, used);
      used = 0;
    }
    // A block is read where it lies when another follows it, else from a copy with scratch after.
    const char* source = data + i;
    if (i + 2 * kBlock > size) source = static_cast<const char*>(std::memcpy(block, source, kBlock));
    used += write_block(buffer + used, source, escape_mask(source), kBlock);
  }
  if (used > kBufferSize - kBlockRoom - 1) {
    out.append(buffer, used);
    used = 0;
  }
  // The last bytes, padded with bytes that need no escape.
  const std::size_t rest = size - i;
  std::memset(block, ' ', kBlock);
  if (rest > 0) std::memcpy(block, data + i, rest);
  used += write_block(buffer + used, block, escape_mask(block) & ((1U << rest) - 1), rest);
  buffer[used++] = '"';
  out.append(buffer, used);
}

bool is_written_form(std::string_view json, RawControls controls) {
  if (controls == RawControls::Refused) return read_written_form<false, false>(json, nullptr);
  return read_written_form<false, true>(json, nullptr);
}

bool append_written_form(std::string& out, std::string_view json, RawControls controls) {
  if (controls == RawControls::Refused) return read_written_form<true, false>(json, &out);
  return read_written_form<true, true>(json, &out);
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
