// The history of a running proxy: rows handed over by the I/O threads through a bounded queue,
// written by one background thread in batches, and read by a thread of its own for the endpoints.

#include "history.hpp"

#include "history/store.hpp"
#include "platform/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvant::history {

namespace {

// Rows removed by retention in one transaction, so that a first start after a long pause does
// not keep the file locked (and the queue filling) for long.
constexpr std::size_t kRemovedAtOnce = 20000;
// Warnings about lost rows repeat at most this often.
constexpr std::chrono::minutes kWarningInterval{1};

}  // namespace

// The rows between the I/O threads and the writer. A row is moved in under the lock and the
// batch swapped out under it: nothing else happens while it is held, so a request never waits
// for the writer, only, for a moment, for another request's push.
class RowQueue {
 public:
  explicit RowQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(Row&& row) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (rows_.size() >= capacity_) {
        ++dropped_;
        ++unreported_;
        ++settled_;
        return;
      }
      rows_.push_back(std::move(row));
      // The writer wakes by itself every batch interval; a notification (a system call) is spent
      // only when the queue fills faster than that.
      wake = rows_.size() == capacity_ / 2;
    }
    if (wake) ready_.notify_one();
  }

  // The writer's side: waits up to `interval` for rows, then swaps them all into the empty
  // `batch`, with the count of rows dropped since the last take. True when the queue is stopping:
  // this batch is the last.
  bool take(std::vector<Row>& batch, std::uint64_t& dropped, std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, interval, [&] {
      return stopping_ || rows_.size() >= capacity_ / 2 || (flushing_ > 0 && !rows_.empty());
    });
    batch.swap(rows_);
    in_writer_ = batch.size();
    dropped = std::exchange(unreported_, 0);
    return stopping_;
  }

  // The batch taken last could not be written: its rows count as dropped, and so does the count
  // of dropped rows that was to be written with it.
  void lost(std::size_t rows, std::uint64_t dropped) {
    std::lock_guard lock(mutex_);
    dropped_ += rows;
    unreported_ += rows + dropped;
  }

  // The batch taken last is written or lost.
  void settle() {
    {
      std::lock_guard lock(mutex_);
      settled_ += std::exchange(in_writer_, 0);
    }
    settled_changed_.notify_all();
  }

  // Waits until every row pushed before the call is settled.
  void wait_settled() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = settled_ + rows_.size() + in_writer_;
    ++flushing_;
    ready_.notify_one();
    settled_changed_.wait(lock, [&] { return settled_ >= target; });
    --flushing_;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
  }

  std::uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable settled_changed_;
  std::vector<Row> rows_;
  // Dropped since start; and dropped but not yet counted in the file.
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_ = 0;
  // Rows written, lost or dropped, and rows the writer holds: what `wait_settled` counts.
  std::uint64_t settled_ = 0;
  std::size_t in_writer_ = 0;
  int flushing_ = 0;
  bool stopping_ = false;
};

struct History::Impl {
  std::string path;
  std::uint64_t keep_days = 30;
  WriterOptions options;
  // Null when the file could not be used; `unusable` then says why.
  std::unique_ptr<Store> store;
  std::string unusable;
  std::vector<ModelPrice> prices;

  std::unique_ptr<RowQueue> queue;
  std::thread writer;

  std::shared_ptr<HistoryFile> file;
  // The reader's one thread: queries run there one at a time, on the reader's own connection.
  std::unique_ptr<boost::asio::thread_pool> reader;

  std::chrono::steady_clock::time_point last_warning{};

  void write_loop();
  void write_batch(const std::vector<Row>& batch, std::uint64_t dropped);
  void apply_retention(bool& more);
  // Whether a warning about lost rows may be logged now (at most one a `kWarningInterval`).
  bool may_warn();
};

bool History::Impl::may_warn() {
  const auto now = std::chrono::steady_clock::now();
  if (last_warning != std::chrono::steady_clock::time_point{} && now - last_warning < kWarningInterval) return false;
  last_warning = now;
  return true;
}

void History::Impl::write_batch(const std::vector<Row>& batch, std::uint64_t dropped) {
  const std::optional<std::string> failure = store->write(batch, dropped, std::chrono::system_clock::now());
  if (failure) {
    queue->lost(batch.size(), dropped);
    if (may_warn()) {
      logging::history().warn("History: could not write {} requests to {}: {}", batch.size(), quote_escaped(path),
                              *failure);
    }
  } else if (dropped > 0 && may_warn()) {
    logging::history().warn("History: {} requests were not recorded: the queue of {} rows was full", dropped,
                            options.queue_capacity);
  }
}

void History::Impl::apply_retention(bool& more) {
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::days(keep_days);
  // Whole hours go, so that the hourly figures and the rows always agree; a row stays at most an
  // hour (and a retention interval) past `keep-days`.
  auto removed = store->remove_before(hour_of(unix_millis(cutoff)), kRemovedAtOnce);
  if (!removed) {
    logging::history().warn("History: could not remove old rows from {}: {}", quote_escaped(path), removed.error());
    more = false;
    return;
  }
  more = removed.value() == kRemovedAtOnce;
}

void History::Impl::write_loop() {
  std::vector<Row> batch;
  std::uint64_t dropped = 0;
  auto next_retention = std::chrono::steady_clock::now();
  bool retention_left = false;
  // Retention runs at start, then every interval; a large backlog goes a slice per batch.
  for (;;) {
    if (retention_left || std::chrono::steady_clock::now() >= next_retention) {
      apply_retention(retention_left);
      if (!retention_left) next_retention = std::chrono::steady_clock::now() + options.retention_interval;
    }
    batch.clear();
    const auto interval = retention_left ? std::chrono::milliseconds(0) : options.batch_interval;
    const bool last = queue->take(batch, dropped, interval);
    write_batch(batch, dropped);
    queue->settle();
    if (last) break;
  }
}

History::History(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

History::~History() {
  if (impl_->writer.joinable()) {
    impl_->queue->stop();
    impl_->writer.join();
  }
  if (impl_->reader) impl_->reader->join();
}

std::shared_ptr<History> History::open(const Config& config, const WriterOptions& options) {
  if (!config.history.enabled) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->keep_days = config.history.keep_days;
  impl->options = options;
  impl->prices = config.history.prices;
  const std::optional<std::string> path = history_path(config.history);
  if (!path) {
    impl->unusable = "no place for it: set history.path, or XDG_DATA_HOME or HOME";
  } else {
    impl->path = *path;
    auto store = Store::open(*path);
    if (store) {
      impl->store = std::move(store).value();
      auto file = HistoryFile::open_read_only(*path);
      if (file) impl->file = std::move(file).value();
      else impl->unusable = file.error().to_string();
    } else {
      impl->unusable = fmt::format("cannot use {}: {}", quote_escaped(*path), store.error());
    }
  }
  if (!impl->unusable.empty()) {
    impl->store.reset();
    logging::history().warn("History is off for this run, requests are served without it: {}", impl->unusable);
    return std::shared_ptr<History>(new History(std::move(impl)));
  }
  logging::history().info("History: recording requests in {}", quote_escaped(impl->path));
  impl->queue = std::make_unique<RowQueue>(options.queue_capacity);
  impl->reader = std::make_unique<boost::asio::thread_pool>(1);
  Impl* writing = impl.get();
  impl->writer = std::thread([writing] { writing->write_loop(); });
  return std::shared_ptr<History>(new History(std::move(impl)));
}

bool History::recording() const { return impl_->store != nullptr; }

void History::record(Row row) {
  if (!impl_->queue) return;
  bound_model_name(row.client_model);
  bound_model_name(row.served_model);
  impl_->queue->push(std::move(row));
}

std::uint64_t History::dropped_rows() const { return impl_->queue ? impl_->queue->dropped() : 0; }

void History::flush() {
  if (impl_->queue) impl_->queue->wait_settled();
}

namespace {

template <class T>
using Query = std::function<Result<T>()>;

// A query as a coroutine of the reader's thread. co_spawn needs a result it can
// default-construct, which a Result is not, hence the optional.
template <class T>
boost::asio::awaitable<std::optional<Result<T>>> run_query(Query<T> query) {
  co_return query();
}

// Runs `query` on the reader's thread; the caller resumes on its own executor with the result.
template <class T>
boost::asio::awaitable<Result<T>> on_reader(boost::asio::thread_pool& reader, Query<T> query) {
  auto task = run_query<T>(std::move(query));
  std::optional<Result<T>> result = co_await boost::asio::co_spawn(reader, std::move(task), boost::asio::use_awaitable);
  co_return std::move(*result);
}

Error unavailable(const std::string& why) {
  return Error(OsError::custom(fmt::format("History is unavailable: {}", why)));
}

}  // namespace

boost::asio::awaitable<Result<Summary>> History::summary(Window window) const {
  if (!impl_->file) co_return unavailable(impl_->unusable);
  Query<Summary> query = std::bind(&HistoryFile::summary, impl_->file, std::move(window), impl_->prices,
                                   std::chrono::system_clock::now());
  co_return co_await on_reader<Summary>(*impl_->reader, std::move(query));
}

boost::asio::awaitable<Result<std::vector<StoredRow>>> History::recent(std::size_t limit) const {
  if (!impl_->file) co_return unavailable(impl_->unusable);
  Query<std::vector<StoredRow>> query = std::bind(&HistoryFile::recent, impl_->file, limit);
  co_return co_await on_reader<std::vector<StoredRow>>(*impl_->reader, std::move(query));
}

}  // namespace quorvant::history
