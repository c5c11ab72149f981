#include "platform/background_sink.hpp"

#include "platform/logging.hpp"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvant::logging {

namespace {

// What a writer keeps of its batch buffer between batches: enough for any burst of ordinary lines.
constexpr std::size_t kKeptBatchBytes = 64 * 1024;

}  // namespace

// What the callers and the writer thread share. The lock is held to queue one line or to take
// the whole queue, never while the output is written.
struct BackgroundSink::Queue {
  Queue(std::unique_ptr<LineOutput> output, std::unique_ptr<spdlog::formatter> formatter, std::size_t limit)
      : output(std::move(output)), formatter(std::move(formatter)), limit(limit) {}

  // The writer thread's whole life.
  void run();
  // Hands a batch to the output. An output that fails (a full disk, a file that cannot be opened)
  // loses the batch and says so on standard error, at most once a second, as spdlog's own sinks
  // do; the writer carries on.
  void write_out(std::string_view batch, std::span<const LineMark> batch_marks);
  // The warning about `count` dropped lines, appended to the batch that ends before the gap.
  void append_dropped_notice(std::string& batch, std::vector<LineMark>& marks, std::uint64_t count);

  std::unique_ptr<LineOutput> output;  // the writer's only
  std::mutex mutex;
  std::unique_ptr<spdlog::formatter> formatter;
  const std::size_t limit;
  std::condition_variable wake;      // the writer: lines, or the end
  std::condition_variable progress;  // `drain`: a batch written, or the writer done
  std::string text;
  std::vector<LineMark> marks;
  std::uint64_t dropped = 0;
  std::uint64_t batches_written = 0;
  bool writer_waiting = false;
  bool stopping = false;
  bool finished = false;
  std::chrono::steady_clock::time_point last_failure_told;  // the writer's only
};

void BackgroundSink::Queue::write_out(std::string_view batch, std::span<const LineMark> batch_marks) {
  try {
    output->write(batch, batch_marks);
  } catch (const std::exception& failure) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_failure_told < std::chrono::seconds(1)) return;
    last_failure_told = now;
    std::fprintf(stderr, "[*** LOG ERROR ***] %zu log lines lost: %s\n", batch_marks.size(), failure.what());
  }
}

void BackgroundSink::Queue::run() {
  std::string batch;
  std::vector<LineMark> batch_marks;
  std::unique_lock lock(mutex);
  for (;;) {
    writer_waiting = true;
    wake.wait(lock, [this] { return !text.empty() || stopping; });
    writer_waiting = false;
    if (text.empty()) break;
    batch.swap(text);
    batch_marks.swap(marks);
    if (dropped > 0) append_dropped_notice(batch, batch_marks, std::exchange(dropped, 0));
    lock.unlock();
    write_out(batch, batch_marks);
    batch.clear();
    batch_marks.clear();
    // A stall may have grown the batch to the whole bound; that much is not kept for good.
    if (batch.capacity() > kKeptBatchBytes) {
      std::string().swap(batch);
      std::vector<LineMark>().swap(batch_marks);
    }
    lock.lock();
    ++batches_written;
    progress.notify_all();
  }
  finished = true;
  progress.notify_all();
}

void BackgroundSink::Queue::append_dropped_notice(std::string& batch, std::vector<LineMark>& batch_marks,
                                                  std::uint64_t count) {
  const std::string message = fmt::format("Dropped {} log lines while the output did not keep up", count);
  const spdlog::details::log_msg notice(spdlog::log_clock::now(), {}, target_name(Target::Root), spdlog::level::warn,
                                        message);
  spdlog::memory_buf_t line;
  formatter->format(notice, line);
  batch.append(line.data(), line.size());
  batch_marks.push_back({notice.time, batch.size()});
}

BackgroundSink::BackgroundSink(std::unique_ptr<LineOutput> output, std::unique_ptr<spdlog::formatter> formatter,
                               std::size_t queue_limit)
    : queue_(std::make_shared<Queue>(std::move(output), std::move(formatter), queue_limit)),
      writer_([queue = queue_] { queue->run(); }) {}

BackgroundSink::~BackgroundSink() { drain(); }

void BackgroundSink::log(const spdlog::details::log_msg& msg) {
  Queue& queue = *queue_;
  spdlog::memory_buf_t line;
  std::unique_lock lock(queue.mutex);
  if (queue.stopping) return;
  // Once a line is dropped every later one is too, until the writer takes the queue.
  if (queue.dropped == 0) {
    queue.formatter->format(msg, line);
    if (queue.text.empty() || queue.text.size() + line.size() <= queue.limit) {
      queue.text.append(line.data(), line.size());
      queue.marks.push_back({msg.time, queue.text.size()});
      const bool wake = queue.writer_waiting;
      lock.unlock();
      if (wake) queue.wake.notify_one();
      return;
    }
  }
  ++queue.dropped;
}

void BackgroundSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void BackgroundSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(queue_->mutex);
  queue_->formatter = std::move(formatter);
}

void BackgroundSink::drain(std::chrono::milliseconds patience) {
  if (!writer_.joinable()) return;
  std::unique_lock lock(queue_->mutex);
  queue_->stopping = true;
  queue_->wake.notify_one();
  std::uint64_t seen = queue_->batches_written;
  while (!queue_->finished) {
    const bool moved = queue_->progress.wait_for(
        lock, patience, [&] { return queue_->finished || queue_->batches_written != seen; });
    if (!moved) break;
    seen = queue_->batches_written;
  }
  const bool finished = queue_->finished;
  lock.unlock();
  // A writer stuck in its output keeps the queue alive itself; the process ends around it.
  if (finished) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

}  // namespace quorvant::logging
