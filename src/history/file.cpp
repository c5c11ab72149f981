// Reading a history file: the summary of a window and the newest rows, each inside one read
// transaction, so that what a batch of the writer adds is seen whole or not at all.

#include "history.hpp"

#include "history/sqlite.hpp"
#include "history/store.hpp"
#include "history/summary.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>

namespace quorvant::history {

namespace {

// A reader waits this long for a writer's moment of exclusive access (a WAL reset) at most.
constexpr std::chrono::milliseconds kReadBusyWait{2000};

// The bounds are half-open: a row stamped exactly at the upper bound is left to the hourly tables,
// so it is not counted twice. Here and in the queries below, the column order is what the readers'
// numeric indices rely on.
constexpr std::string_view kEdgeRequests =
    "SELECT at_ms, front, road, destination, client_model, status, input_tokens, output_tokens, duration_us, "
    "first_byte_us FROM requests WHERE at_ms >= ?1 AND at_ms < ?2";
// There is no upper bound, so the newest, still growing hour is included.
constexpr std::string_view kHours =
    "SELECT hour, front, road, destination, client_model, requests, errors, input_tokens, output_tokens "
    "FROM hourly WHERE hour >= ?1";
constexpr std::string_view kLatencies = "SELECT front, road, duration, first_byte FROM hourly_latency WHERE hour >= ?1";
// A sum over no rows is NULL in SQL; coalesce turns it into 0, so a window without losses still
// yields a number.
constexpr std::string_view kDropped = "SELECT coalesce(sum(rows), 0) FROM hourly_dropped WHERE hour >= ?1";
constexpr std::string_view kRecent =
    "SELECT id, at_ms, front, road, route, intent, confidence, reason, client_model, served_model, status, "
    "destination, input_tokens, output_tokens, stream, bypass, duration_us, first_byte_us "
    "FROM requests ORDER BY id DESC LIMIT ?1";

// SQLite integers are signed. A negative value becomes 0 here, because a plain cast would turn -1
// into 18446744073709551615 and swamp every total it was added to.
std::uint64_t unsigned_at(const sql::Statement& statement, int column) {
  const std::int64_t value = statement.integer(column);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// A row of the recent query; none when written by a newer version with codes this one lacks.
std::optional<StoredRow> stored_row(const sql::Statement& read) {
  const auto front = front_named(read.text(2));
  const auto reason = reason_named(read.text(7));
  const auto destination = destination_named(read.text(11));
  // The three names are resolved before anything is filled in, so an unknown one drops the whole
  // row and no half-built row gets out.
  if (!front || !reason || !destination) return std::nullopt;
  StoredRow stored;
  stored.id = read.integer(0);
  Row& row = stored.row;
  row.at = std::chrono::system_clock::time_point(std::chrono::milliseconds(read.integer(1)));
  row.front = *front;
  row.road = read.text(3);
  row.route = read.text(4);
  row.intent = read.text(5);
  // SQLite reads NULL as 0.0, so without this check a missing confidence would look like a
  // recorded zero. The first-byte time below is guarded for the same reason.
  if (!read.is_null(6)) row.confidence = static_cast<float>(read.real(6));
  row.reason = *reason;
  row.client_model = read.text(8);
  row.served_model = read.text(9);
  row.status = static_cast<std::uint16_t>(read.integer(10));
  row.destination = *destination;
  row.input_tokens = unsigned_at(read, 12);
  row.output_tokens = unsigned_at(read, 13);
  row.stream = read.integer(14) != 0;
  row.bypass = read.integer(15) != 0;
  row.duration = std::chrono::microseconds(read.integer(16));
  if (!read.is_null(17)) row.first_byte = std::chrono::microseconds(read.integer(17));
  return stored;
}

Error history_error(const std::string& path, std::string_view problem) {
  return Error(OsError::custom(fmt::format("History file {}: {}", quote_escaped(path), problem)));
}

}  // namespace

// One connection and its prepared statements, reused by every query. There is no lock, and a
// statement carries its bindings and position between calls, so queries on one HistoryFile must
// not overlap.
struct HistoryFile::Impl {
  Impl(std::string file_path, sql::Database database) : path(std::move(file_path)), db(std::move(database)) {}

  std::string path;
  sql::Database db;
  // Declared after `db`: members are destroyed in reverse order, so the statements go before the
  // connection they were prepared on.
  sql::Statement begin, end, edge_requests, hours, latencies, dropped, recent;

  // Takes the connection's latest failure, so call it before anything else runs on that connection
  // and replaces the message.
  Error failure() const { return history_error(path, db.last_failure()); }

  // Runs `read` inside one read transaction.
  template <class Read>
  auto in_snapshot(Read read) -> decltype(read()) {
    {
      // The inner block resets BEGIN before the queries start. A plain BEGIN takes no snapshot
      // yet; the first SELECT in `read` fixes it, and the later ones see the same state.
      const sql::Resetting begun(begin);
      if (begin.run()) return failure();
    }
    auto result = read();
    // This is reached when `read` returned an error too. Otherwise the transaction would stay
    // open, and the next call's BEGIN would fail inside it.
    const sql::Resetting ended(end);
    end.run();
    return result;
  }

  // Hands every row of the bound statement to `use`, then resets it; the failure if it did not
  // run to its end.
  template <class Use>
  std::optional<Error> each_row(sql::Statement& statement, Use use) {
    // The reset happens on every way out, including failure. A SELECT left midway would hold the
    // snapshot past COMMIT and refuse the next bind.
    const sql::Resetting done(statement);
    int code;
    while ((code = statement.step()) == SQLITE_ROW) use(statement);
    if (code != SQLITE_DONE) return failure();
    return std::nullopt;
  }

  std::optional<Error> add_hours(SummaryBuilder& builder, std::int64_t first_hour);
  std::optional<Error> add_latencies(SummaryBuilder& builder, std::int64_t first_hour);
  std::optional<Error> add_edge(SummaryBuilder& builder, std::int64_t from_ms, std::int64_t to_ms);
  Result<std::uint64_t> dropped_since(std::int64_t first_hour);
};

HistoryFile::HistoryFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HistoryFile::~HistoryFile() = default;

Result<std::shared_ptr<HistoryFile>> HistoryFile::open_read_only(const std::string& path) {
  struct stat info;
  // Asking the system first gives a precise reason, such as a missing file, where SQLite would
  // only say that it cannot open the database.
  if (::stat(path.c_str(), &info) != 0) return history_error(path, OsError::from_errno(errno).to_string());
  auto opened = sql::Database::open(path, SQLITE_OPEN_READONLY);
  if (!opened) return history_error(path, opened.error());
  auto impl = std::make_unique<Impl>(path, std::move(opened).value());
  // Set before the first query, so that the identity check and the prepares below already wait for
  // a busy writer.
  impl->db.busy_timeout(kReadBusyWait);
  // Checked before the prepares, which would otherwise report a missing table or column for a file
  // of another kind.
  if (auto problem = identity_problem(impl->db, false)) return history_error(path, *problem);
  const std::pair<sql::Statement*, std::string_view> wanted[] = {
      {&impl->begin, "BEGIN"},        {&impl->end, "COMMIT"},      {&impl->edge_requests, kEdgeRequests},
      {&impl->hours, kHours},         {&impl->latencies, kLatencies}, {&impl->dropped, kDropped},
      {&impl->recent, kRecent},
  };
  // Preparing everything here makes a schema mismatch fail the opening instead of a later query.
  // On failure the half-filled Impl is released with its connection.
  for (const auto& [statement, text] : wanted) {
    auto prepared = impl->db.prepare(text);
    if (!prepared) return history_error(path, prepared.error());
    *statement = std::move(prepared).value();
  }
  return std::shared_ptr<HistoryFile>(new HistoryFile(std::move(impl)));
}

std::optional<Error> HistoryFile::Impl::add_hours(SummaryBuilder& builder, std::int64_t first_hour) {
  hours.bind(1, first_hour);
  return each_row(hours, [&builder](const sql::Statement& row) {
    const auto front = front_named(row.text(1));
    const auto destination = destination_named(row.text(3));
    if (!front || !destination) return;  // written by a newer version
    builder.add_hour(row.integer(0), *front, row.text(2), *destination, row.text(4), unsigned_at(row, 5),
                     unsigned_at(row, 6), {unsigned_at(row, 7), unsigned_at(row, 8)});
  });
}

std::optional<Error> HistoryFile::Impl::add_latencies(SummaryBuilder& builder, std::int64_t first_hour) {
  latencies.bind(1, first_hour);
  return each_row(latencies, [&builder](const sql::Statement& row) {
    // A histogram whose front is unknown is skipped and the reading goes on; only a failing
    // statement ends it with an error.
    const auto front = front_named(row.text(0));
    if (front) builder.add_latency(*front, row.text(1), row.blob(2), row.blob(3));
  });
}

std::optional<Error> HistoryFile::Impl::add_edge(SummaryBuilder& builder, std::int64_t from_ms, std::int64_t to_ms) {
  edge_requests.bind(1, from_ms).bind(2, to_ms);
  return each_row(edge_requests, [&builder](const sql::Statement& row) {
    const auto front = front_named(row.text(1));
    const auto destination = destination_named(row.text(3));
    if (!front || !destination) return;
    std::optional<std::uint64_t> first_byte;
    // Left empty when no first byte was recorded, so the builder can tell that from a time of
    // zero.
    if (!row.is_null(9)) first_byte = unsigned_at(row, 9);
    builder.add_request(row.integer(0), *front, row.text(2), *destination, row.text(4),
                        static_cast<std::uint16_t>(row.integer(5)), {unsigned_at(row, 6), unsigned_at(row, 7)},
                        unsigned_at(row, 8), first_byte);
  });
}

// Returns a single number, so it steps by hand instead of through `each_row`, and has to do its
// own reset.
Result<std::uint64_t> HistoryFile::Impl::dropped_since(std::int64_t first_hour) {
  const sql::Resetting done(dropped);
  dropped.bind(1, first_hour);
  // An aggregate without GROUP BY yields one row even for an empty table, so anything but a row is
  // a failure.
  if (dropped.step() != SQLITE_ROW) return failure();
  return unsigned_at(dropped, 0);
}

// Splits the window at its first full hour and feeds both parts to one builder. The first failing
// query ends the summary with its error, so no partial figures are returned.
Result<Summary> HistoryFile::summary(const Window& window, const std::vector<ModelPrice>& prices,
                                     std::chrono::system_clock::time_point now) {
  const auto from = now - window.length;
  const std::int64_t from_ms = unix_millis(from);
  // Whole hours come from the hourly tables; the rows fill in the first hour's part in the window.
  std::int64_t first_whole_hour = hour_of(from_ms);
  // Hours are in seconds, rows in milliseconds. A window starting at 5,400,000 ms (01:30) lies in
  // hour 3600; 3,600,000 is less, so the hourly tables start at 7200 and the rows cover 5,400,000
  // up to 7,200,000. A start exactly on the hour is not moved, and the row range is then empty.
  if (first_whole_hour * 1000 < from_ms) first_whole_hour += kSecondsPerHour;
  return impl_->in_snapshot([&]() -> Result<Summary> {
    SummaryBuilder builder(window, from, now);
    if (auto failure = impl_->add_hours(builder, first_whole_hour)) return *failure;
    if (auto failure = impl_->add_latencies(builder, first_whole_hour)) return *failure;
    if (auto failure = impl_->add_edge(builder, from_ms, first_whole_hour * 1000)) return *failure;
    // Losses are kept per hour only, so this starts at the hour containing the window's start and
    // may count some from just before it.
    auto dropped = impl_->dropped_since(hour_of(from_ms));
    if (!dropped) return std::move(dropped).error();
    return std::move(builder).finish(prices, dropped.value());
  });
}

Result<std::vector<StoredRow>> HistoryFile::recent(std::size_t limit) {
  return impl_->in_snapshot([&]() -> Result<std::vector<StoredRow>> {
    std::vector<StoredRow> rows;
    impl_->recent.bind(1, static_cast<std::int64_t>(limit));
    auto failure = impl_->each_row(impl_->recent, [&rows](const sql::Statement& read) {
      // Rows that cannot be read are skipped after LIMIT has been applied, so the result can be
      // shorter than `limit` although older rows exist. The order stays newest first.
      if (auto row = stored_row(read)) rows.push_back(std::move(*row));
    });
    if (failure) return std::move(*failure);
    return rows;
  });
}

}  // namespace quorvant::history
