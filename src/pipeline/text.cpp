/*
 * Lower-cases text for the stages' keyword searches, folding pure ASCII byte by byte and handing
 * anything else to ICU.
 */
#include "pipeline/text.hpp"

#include "platform/ascii.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>

namespace quorvant::detail {

std::string to_lower(std::string_view text) {
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii::lower(text);
  std::string lower;
  // Only an estimate, as a mapping can change the byte length: the Kelvin sign's three bytes
  // become one.
  lower.reserve(text.size());
  icu::StringByteSink<std::string> sink(&lower);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  // When ICU reports a failure, the text comes back with its capitals.
  if (U_FAILURE(status)) return std::string(text);
  return lower;
}

}  // namespace quorvant::detail
