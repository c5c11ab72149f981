#pragma once

// ASCII letter case: the one place the proxy folds A to Z onto a to z, for names and header values
// that are compared without regard to case. Every other byte stays as it is.

#include <algorithm>
#include <string>
#include <string_view>

namespace quorvant::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = lower(c);
  return folded;
}

inline bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace quorvant::ascii
