#pragma once

// The outputs of the log: a sink that queues formatted lines for a writer thread of its own, so
// that the threads that log never wait for standard output or the disk.

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace quorvant::logging {

// Where one queued line ends in a batch of text, and when it was logged (the daily file's day).
struct LineMark {
  spdlog::log_clock::time_point time;
  std::size_t end = 0;
};

// Where a background sink's lines go; called on its writer thread only.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // Writes `text`, whole lines each ended by a line feed, the n-th ending at `lines[n].end`.
  virtual void write(std::string_view text, std::span<const LineMark> lines) = 0;
};

// An output that never holds up the threads that log: each line is formatted on the caller's
// thread and queued, and a writer thread of its own hands the queue to the output. The queue is
// bounded in bytes: a line that finds it full is dropped and counted, and so is every line after
// it until the writer takes the queue, so that the lines that do go out keep their order and the
// gap is in one place. Once the output has taken the lines before the gap, one warning line says
// how many were dropped.
class BackgroundSink final : public spdlog::sinks::sink {
 public:
  BackgroundSink(std::unique_ptr<LineOutput> output, std::unique_ptr<spdlog::formatter> formatter,
                 std::size_t queue_limit = kQueueLimit);
  ~BackgroundSink() override;

  // The queue's bound in bytes; a line longer than the whole bound still goes out when it finds
  // the queue empty.
  static constexpr std::size_t kQueueLimit = 1024 * 1024;

  void log(const spdlog::details::log_msg& msg) override;
  // Nothing to do: the writer hands each line on as soon as it takes it.
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Writes what is queued and stops the writer, waiting while the output takes lines; an output
  // that takes nothing for `patience` (a pipe nobody reads) is left behind with its writer, so
  // that the process can still end. Later lines are dropped.
  void drain(std::chrono::milliseconds patience = std::chrono::seconds(2));

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  std::thread writer_;
};

}  // namespace quorvant::logging
