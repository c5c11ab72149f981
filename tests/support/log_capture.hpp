#pragma once

// The log lines of the whole test program, kept in memory so a test can look for the lines it
// expects. Lines read "<level> <target>: <message>", e.g. "error quorvant::server: ...".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::test {

class LogCapture {
 public:
  // Installed for every target at info level on first use.
  static LogCapture& instance();

  void clear();
  std::vector<std::string> lines() const;
  // The lines that contain `text`.
  std::vector<std::string> containing(std::string_view text) const;
  // The lines that begin with `prefix` (level and target included).
  std::vector<std::string> starting_with(std::string_view prefix) const;

 private:
  LogCapture();
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// The captured lines that begin with `prefix`.
inline std::vector<std::string> logged(std::string_view prefix) { return LogCapture::instance().starting_with(prefix); }

}  // namespace quorvant::test
