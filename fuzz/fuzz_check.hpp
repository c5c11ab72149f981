#pragma once

// What a fuzz target asserts: a property that fails prints why and aborts, which libFuzzer
// records as a crash together with the input that caused it.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvant::fuzz {

[[noreturn]] inline void fail(const char* condition, const std::string& why, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, condition, why.c_str());
  std::abort();
}

}  // namespace quorvant::fuzz

// `why` is evaluated only when the check fails.
#define FUZZ_CHECK(condition, why)                                               \
  do {                                                                           \
    if (!(condition)) ::quorvant::fuzz::fail(#condition, (why), __FILE__, __LINE__); \
  } while (false)
