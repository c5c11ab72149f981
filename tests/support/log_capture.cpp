#include "support/log_capture.hpp"

#include "platform/logging.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace quorvant::test {

namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex>, public LogCapture {
 public:
  std::vector<std::string> lines() const override {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  void clear() override {
    std::lock_guard lock(lines_mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard lock(lines_mutex_);
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  mutable std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace

LogCapture& LogCapture::instance() {
  static const std::shared_ptr<CaptureSink> sink = [] {
    auto created = std::make_shared<CaptureSink>();
    logging::install_test_sink(created, "trace");
    return created;
  }();
  return *sink;
}

std::vector<std::string> LogCapture::messages(std::string_view level, std::string_view target) const {
  const std::string prefix = std::string(level) + " " + std::string(target) + ": ";
  std::vector<std::string> out;
  for (const std::string& line : lines()) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

}  // namespace quorvant::test
