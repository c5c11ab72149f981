/*
 * Keeps formatted log lines in memory through an spdlog sink that the constructor installs at
 * trace level. Loggers append on whatever thread they run, while the queries work on a copy taken
 * under the sink's lock, so a search never holds up logging.
 */
#include "support/log_capture.hpp"

#include "platform/logging.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace quorvant::test {

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;

  std::vector<std::string> copy() {
    // mutex_ belongs to base_sink, which also holds it around sink_it_, so the copy can't see a
    // half-made append.
    std::lock_guard lock(mutex_);
    return lines;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines.clear();
  }

 protected:
  // Runs under the sink's own lock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { logging::install_test_sink(sink_, "trace"); }

LogCapture& LogCapture::instance() {
  static LogCapture capture;
  return capture;
}

void LogCapture::clear() { sink_->clear(); }

std::vector<std::string> LogCapture::lines() const { return sink_->copy(); }

std::vector<std::string> LogCapture::containing(std::string_view text) const {
  std::vector<std::string> found;
  // The loop owns this copy, so moving lines out of it leaves the sink's own lines intact.
  for (std::string& line : sink_->copy()) {
    if (line.find(text) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

std::vector<std::string> LogCapture::starting_with(std::string_view prefix) const {
  std::vector<std::string> found;
  for (std::string& line : sink_->copy()) {
    if (line.starts_with(prefix)) found.push_back(std::move(line));
  }
  return found;
}

std::vector<std::string> LogCapture::messages(std::string_view level, std::string_view target) const {
  // For "info" and "quorvant::llm" the prefix is "info quorvant::llm: ", so "info quorvant::llm:
  // ready" gives "ready".
  const std::string prefix = std::string(level) + " " + std::string(target) + ": ";
  std::vector<std::string> found;
  for (std::string& line : sink_->copy()) {
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

}  // namespace quorvant::test
