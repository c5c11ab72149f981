#pragma once

// Log lines of the process, kept for tests that check what was logged. Every target logs at
// every level once the capture is installed; lines read "LEVEL TARGET: MESSAGE", as in
// "warning quorvant::pipeline: LLM classification failed: ...".

#include <string>
#include <string_view>
#include <vector>

namespace quorvant::test {

class LogCapture {
 public:
  // The process's one capture, installed on first use.
  static LogCapture& instance();

  virtual ~LogCapture() = default;
  virtual std::vector<std::string> lines() const = 0;
  virtual void clear() = 0;

  // The lines of `target` ("quorvant::llm"), without level and target.
  std::vector<std::string> messages(std::string_view level, std::string_view target) const;
};

}  // namespace quorvant::test
