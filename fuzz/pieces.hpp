#pragma once

// Bytes cut into pieces of random sizes, as a network hands them over: the sizes are drawn from a
// generator seeded by the bytes, so every input is replayed exactly.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace quorvant::fuzz {

inline std::vector<std::string_view> random_pieces(std::string_view stream) {
  // FNV-1a of the bytes seeds the sizes.
  std::uint64_t seed = 14695981039346656037ull;
  for (const char c : stream) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::mt19937_64 generator(seed);
  std::vector<std::string_view> pieces;
  while (!stream.empty()) {
    // Mostly short pieces, which cut lines anywhere, now and then an empty or a long one.
    const std::uint64_t kind = generator() % 8;
    const std::size_t size = kind == 0 ? 0 : kind == 1 ? generator() % 4096 : generator() % 24;
    pieces.push_back(stream.substr(0, size));
    stream.remove_prefix(std::min(size, stream.size()));
  }
  return pieces;
}

// Each byte a piece of its own.
inline std::vector<std::string_view> single_bytes(std::string_view stream) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < stream.size(); ++i) pieces.push_back(stream.substr(i, 1));
  return pieces;
}

}  // namespace quorvant::fuzz
