#pragma once

// The log lines of the whole test program, kept in memory so a test can look for the lines it
// expects. Every target logs at every level once the capture is installed. Lines read
// "<level> <target>: <message>", as in "warning quorvant::pipeline: LLM classification failed: ...".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::test {

class LogCapture {
 public:
  // The program's one capture, installed on first use.
  static LogCapture& instance();

  void clear();
  std::vector<std::string> lines() const;
  // The lines that contain `text`.
  std::vector<std::string> containing(std::string_view text) const;
  // The lines that begin with `prefix` (level and target included).
  std::vector<std::string> starting_with(std::string_view prefix) const;
  // The messages of one level and target ("info", "quorvant::llm"), without level and target.
  std::vector<std::string> messages(std::string_view level, std::string_view target) const;

 private:
  LogCapture();
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// The captured lines that begin with `prefix`.
inline std::vector<std::string> logged(std::string_view prefix) { return LogCapture::instance().starting_with(prefix); }

}  // namespace quorvant::test
