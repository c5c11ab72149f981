// The request history on real SQLite files in scratch directories: what is written comes back
// after a restart, retention, files that cannot be used, a full queue, and a summary that must
// add up to the rows of its window.

#include "history.hpp"
#include "history/latency.hpp"
#include "support/async_test.hpp"
#include "support/history_support.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvant::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HistoryDir;
using test::history_config;
using test::now_in_millis;
using test::row_at;

// Durations from a microsecond to minutes, spread evenly on a log scale.
std::vector<std::uint64_t> spread_durations(std::size_t count, std::uint32_t seed) {
  // The fixed seed makes a failing case repeatable, and a different seed per call gives the cases
  // unrelated values.
  std::mt19937_64 random(seed);
  // The exponent runs from 0 to 9, so values go from 1 µs to just under 10^9 µs, about 16 minutes.
  // The cast below truncates: an exponent of 0.2 gives 1.58, stored as 1.
  std::uniform_real_distribution<double> exponent(0, 9);
  std::vector<std::uint64_t> values;
  for (std::size_t i = 0; i < count; ++i) values.push_back(static_cast<std::uint64_t>(std::pow(10.0, exponent(random))));
  return values;
}

// Nearest-rank quantile, the reference the histogram is measured against. Of the ten values 1 to
// 10, q=0.5 gives rank 5 and returns 5; q=0.99 gives ceil(9.9) = 10 and returns 10. The max keeps
// `rank - 1` from wrapping when q is 0. `values` is a copy because it gets sorted, and it must not
// be empty.
double exact_quantile(std::vector<std::uint64_t> values, double q) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(q * static_cast<double>(values.size()))));
  return static_cast<double>(values[rank - 1]);
}

// A bucket is a sixteenth of a power of two wide, its middle reported: within 1/32 of the value,
// and half a microsecond for the exact small ones.
void expect_near_quantile(std::optional<double> got, double exact, const std::string& what) {
  // A failed ASSERT leaves only this helper, not the calling test; here it keeps the dereference
  // below from touching an empty optional.
  ASSERT_TRUE(got.has_value()) << what;
  // For an exact value of 1000 the result may be off by 31.25 + 0.5 = 31.75.
  EXPECT_LE(std::abs(*got - exact), exact / 32 + 0.5) << what << ": " << *got << " for " << exact;
}

// The cases run from a single value through repeated zeros to 10000 spread ones, so both the exact
// small buckets and the wide ones are met. In {0, 0, 1} the median has rank 2 and is 0, while
// q=0.99 has rank 3 and is 1.
TEST(LatencyHistogram, PercentilesStayWithinTheirBucket) {
  const std::vector<std::vector<std::uint64_t>> cases = {
      {7}, {0, 0, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, spread_durations(10000, 1), spread_durations(333, 2),
      std::vector<std::uint64_t>(100, 1234567)};
  for (const auto& values : cases) {
    LatencyHistogram histogram;
    for (std::uint64_t value : values) histogram.add(value);
    EXPECT_EQ(histogram.total(), values.size());
    for (double q : {0.5, 0.99, 1.0}) {
      expect_near_quantile(histogram.quantile_micros(q), exact_quantile(values, q),
                           "q=" + std::to_string(q) + " of " + std::to_string(values.size()));
    }
  }
  // With nothing added there is no quantile at all, which callers must tell apart from a quantile
  // of 0.
  EXPECT_EQ(LatencyHistogram().quantile_micros(0.5), std::nullopt);
  LatencyHistogram huge;
  huge.add(UINT64_MAX);
  expect_near_quantile(huge.quantile_micros(0.5), static_cast<double>(UINT64_MAX), "the largest value");
}

TEST(LatencyHistogram, EncodingRoundTripsAndRefusesDamage) {
  LatencyHistogram histogram;
  // Each value is added with a count of 1 to 3, so an encoding that kept the buckets but lost
  // their counts would fail the comparison.
  for (std::uint64_t value : spread_durations(500, 3)) histogram.add(value, 1 + value % 3);
  const std::string bytes = histogram.encode();
  LatencyHistogram read;
  ASSERT_TRUE(read.merge_encoded(bytes));
  EXPECT_EQ(read, histogram);
  // Merging adds to what is already there instead of replacing it, so the same bytes merged twice
  // double the total.
  ASSERT_TRUE(read.merge_encoded(bytes));
  EXPECT_EQ(read.total(), 2 * histogram.total());

  for (const std::string& damaged : {bytes.substr(0, bytes.size() - 1), std::string("\x80"), std::string("\xff\x0f\x01", 3),
                                     std::string(11, '\xff')}) {
    // The merge goes into a filled copy, not an empty histogram: one that added a few buckets
    // before noticing the damage would show up as a difference. Refusal has to be all or nothing.
    LatencyHistogram untouched = histogram;
    EXPECT_FALSE(untouched.merge_encoded(damaged));
    EXPECT_EQ(untouched, histogram);
  }
}

// The upper bounds are the same length in both units: 36500 days are 876000 hours, and one more of
// either is refused below. Nothing is trimmed, rounded or case-folded, and a number too long for
// an integer is refused rather than wrapped.
TEST(HistoryNames, WindowsAreWholeMinutesHoursOrDays) {
  const std::map<std::string, std::chrono::minutes> valid = {
      {"30m", 30min}, {"12h", 12h}, {"7d", 7 * 24h}, {"1m", 1min}, {"36500d", 36500 * 24h}, {"876000h", 876000h}};
  for (const auto& [text, length] : valid) {
    const auto window = parse_window(text);
    ASSERT_TRUE(window) << text;
    EXPECT_EQ(window->length, length) << text;
    // The window keeps the text it was parsed from beside the length, so "7d" stays "7d" and does
    // not become 168 hours.
    EXPECT_EQ(window->text, text);
  }
  for (const char* text : {"", "7", "d", "0d", "07d", "-1d", "+1d", "1.5h", "7D", "7 d", " 7d", "7d ", "1w", "36501d",
                           "876001h", "99999999999999999999999d", "7dd"}) {
    EXPECT_EQ(parse_window(text), std::nullopt) << text;
  }
}

TEST(HistoryNames, CodesKeepTheirNamesAndTextsTheirBounds) {
  // The names are what the file and the JSON hold: they never change.
  const std::vector<std::pair<Reason, std::string_view>> reasons = {
      {Reason::Bypass, "bypass"},
      {Reason::LocalModelNamed, "local_model_named"},
      {Reason::KeywordMatch, "keyword_match"},
      {Reason::BudgetExceeded, "budget_exceeded"},
      {Reason::NoLocalMatch, "no_local_match"},
      {Reason::IntentRule, "intent_rule"},
      {Reason::ModelClassifier, "model_classifier"},
      {Reason::KeywordFallback, "keyword_fallback"},
      {Reason::LowConfidence, "low_confidence"},
      {Reason::LocalOverflow, "local_overflow"},
      {Reason::PipelineFallback, "pipeline_fallback"},
      {Reason::AssistantMatch, "assistant_match"},
      {Reason::AssistantFallback, "assistant_fallback"},
      {Reason::BackgroundModel, "background_model"},
      {Reason::StalledTurn, "stalled_turn"},
      {Reason::LocalUnreachable, "local_unreachable"},
  };
  // Both directions are checked, since a row is written by name and read back into a code. The
  // loop covers only the pairs listed above, so a new Reason has to be added there by hand.
  for (const auto& [reason, name] : reasons) {
    EXPECT_EQ(as_str(reason), name);
    EXPECT_EQ(reason_named(name), reason);
  }
  // A name must match exactly; an unknown one gives no value instead of some default reason.
  EXPECT_EQ(reason_named("keyword match"), std::nullopt);
  EXPECT_EQ(as_str(Front::Messages), "messages");
  EXPECT_EQ(destination_named("local"), Destination::Local);

  // Cut at a character boundary: "a" and 200 two-byte characters leave 255 bytes, not 256.
  std::string model = "a";
  // This makes 1 + 400 = 401 bytes. After the "a", 127 whole characters end at byte 255, and byte
  // 256 would be the first half of the next one.
  for (int i = 0; i < 200; ++i) model += "\xc3\xa9";
  bound_model_name(model);
  EXPECT_EQ(model.size(), 255u);
  std::string short_model = "gpt-4o";
  bound_model_name(short_model);
  EXPECT_EQ(short_model, "gpt-4o");
  // Name holds at most 31 bytes and cuts the rest without an error, so two long names with the
  // same first 31 bytes become equal.
  EXPECT_EQ(Name("a road name longer than thirty-one bytes").view(), "a road name longer than thirty-");
}

// The three rows differ in their optional and flag fields, so a column that is swapped, lost or
// given a default on the way through the file makes at least one comparison fail.
TEST(HistoryFileTest, RowsSurviveARestart) {
  const HistoryDir dir("restart");
  const auto now = now_in_millis();
  std::vector<Row> rows = {row_at(now - 3s), row_at(now - 2s), row_at(now - 1s)};
  rows[0].front = Front::Messages;
  rows[0].intent = "SHELL";
  rows[0].confidence = 0.8f;
  rows[0].reason = Reason::KeywordMatch;
  rows[0].destination = Destination::Local;
  rows[0].first_byte = 1500us;
  rows[1].bypass = true;
  rows[1].reason = Reason::Bypass;
  rows[2].status = 502;
  rows[2].stream = true;
  // Multi-byte text and double quotes must come back byte for byte.
  rows[2].client_model = "\xe6\xa8\xa1\xe5\x9e\x8b-\"quoted\"";
  {
    const auto history = History::open(history_config(dir.db()));
    ASSERT_TRUE(history && history->recording());
    for (const Row& row : rows) history->record(row);
  }  // the rows still queued are written as the history closes

  auto history = History::open(history_config(dir.db()));
  // The history closes inside the test's context: its reader thread still holds the context's
  // executor for a moment after handing over the rows, and must be done before the context goes.
  std::uint64_t dropped = 0;
  const auto read = test::run_async([&]() -> boost::asio::awaitable<Result<std::vector<StoredRow>>> {
    auto rows = co_await history->recent(10);
    // The counter has to be read before the reset below, after which there is no history left to
    // ask.
    dropped = history->dropped_rows();
    history.reset();
    co_return rows;
  });
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_EQ(read.value().size(), rows.size());
  // `recent` returns the newest row first, so the indexes run against each other: with three rows,
  // result 0 is rows[2].
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(read.value()[i].row, rows[rows.size() - 1 - i]) << i;
  EXPECT_GT(read.value()[0].id, read.value()[1].id);
  EXPECT_EQ(dropped, 0u);
}

// With two days kept, the cutoff lies 48 hours back. The rows nearest to it are 50 and 46 hours
// old, so a cutoff moved by up to an hour, for instance by rounding, would not change which rows
// stay.
TEST(HistoryFileTest, RowsPastKeepDaysDisappear) {
  const HistoryDir dir("retention");
  const auto now = now_in_millis();
  const auto old_rows = {now - 5 * 24h, now - 2 * 24h - 2h};
  const auto kept_rows = {now - 2 * 24h + 2h, now - 1h};
  {
    // Rows already older than the keep days are still accepted and written; the count of 4 below
    // depends on it. Age matters only when retention runs.
    const auto history = History::open(history_config(dir.db(), 2));
    for (auto at : old_rows) history->record(row_at(at));
    for (auto at : kept_rows) history->record(row_at(at));
  }
  // Opens the file afresh on each call, so it sees what is on disk at that moment. The 30-day
  // window is wider than the age of any row here, so a lower count can only mean removed rows.
  auto summary_of_all = [&] {
    auto file = HistoryFile::open_read_only(dir.db()).value();
    return file->summary(*parse_window("30d"), {}, now).value();
  };
  EXPECT_EQ(summary_of_all().requests, 4u);  // nothing removes rows while the file is closed

  // At start, in the background, and then every retention interval (here: every batch).
  WriterOptions every_batch;
  every_batch.retention_interval = 0s;
  const auto history = History::open(history_config(dir.db(), 2), every_batch);
  // Two flushes split the rows into separate batches, so retention gets a turn after the
  // ten-day-old row is written. Of six rows in all, the ones 10 days, 5 days and 50 hours old go
  // and three remain.
  history->record(row_at(now - 10 * 24h));
  history->flush();
  history->record(row_at(now));
  history->flush();
  // The history is still open here: a read-only reader must work beside the live writer.
  auto file = HistoryFile::open_read_only(dir.db()).value();
  const auto rows = file->recent(10).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].row.at, now);
  EXPECT_EQ(rows[1].row.at, now - 1h);
  EXPECT_EQ(rows[2].row.at, now - 2 * 24h + 2h);
  // The hourly figures went with their rows.
  EXPECT_EQ(summary_of_all().requests, 3u);
}

// A file that cannot be used, made so by `spoil` in the scratch directory; the warning must say
// `why`.
struct UnusableCase {
  // Also used as the test's name suffix, where GoogleTest accepts only letters, digits and
  // underscores, and as part of the scratch directory's name.
  std::string name;
  std::function<std::string(const HistoryDir&)> spoil;  // returns the history's path
  std::string why;
};

// GoogleTest finds this by argument lookup and prints the case's name with a failure; without it
// the struct would be shown as raw bytes.
void PrintTo(const UnusableCase& c, std::ostream* out) { *out << c.name; }

// Runs `sql` on the scratch database and returns its path. Results are not checked, so a statement
// that fails shows up only later, as a case that does not give its expected warning.
std::string sqlite_file(const HistoryDir& dir, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(dir.db().c_str(), &db);
  sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return dir.db();
}

std::vector<UnusableCase> unusable_cases() {
  std::vector<UnusableCase> cases = {
      {"garbage",
       [](const HistoryDir& dir) {
         std::ofstream(dir.db()) << std::string(8192, 'x');
         return dir.db();
       },
       "file is not a database"},
      {"another_program",
       [](const HistoryDir& dir) { return sqlite_file(dir, "CREATE TABLE notes (text TEXT)"); },
       "it is an SQLite database of another program, not a quorvant history"},
      {"another_layout",
       [](const HistoryDir& dir) {
         // The application id gets the file past the check that the previous case fails, so the
         // layout number in user_version is what stops it.
         return sqlite_file(dir, "PRAGMA application_id = 1364350548; PRAGMA user_version = 2; CREATE TABLE x (y)");
       },
       "it was written by another version of quorvant (layout 2, this one reads 1)"},
      {"damaged",
       [](const HistoryDir& dir) {
         // A history whose schema page is overwritten behind its intact header.
         History::open(history_config(dir.db())).reset();
         // Opened for reading and writing because a plain output stream would truncate the file
         // and take the header with it.
         std::fstream file(dir.db(), std::ios::in | std::ios::out | std::ios::binary);
         // The SQLite header is the first 100 bytes and also holds the application id and
         // user_version. Leaving it whole lets the file pass those checks, so the damage is found
         // only when the schema is read.
         file.seekp(100);
         file << std::string(3000, '\x7f');
         return dir.db();
       },
       "malformed"},
      {"parent_is_a_file",
       [](const HistoryDir& dir) {
         // A regular file stands where the history's parent directory should be, so creating that
         // directory fails before SQLite is involved.
         std::ofstream(dir.path / "plain") << "x";
         return (dir.path / "plain" / "history.db").string();
       },
       "cannot create its directory: Not a directory"},
      {"a_directory",
       [](const HistoryDir& dir) {
         fs::create_directories(dir.db());
         return dir.db();
       },
       "Is a directory (os error 21)"},
  };
  // The superuser writes whatever the permissions say.
  if (::geteuid() != 0) {
    cases.push_back({"read_only",
                     [](const HistoryDir& dir) {
                       // The statement creates no table; it is there so that a file exists whose
                       // permissions can be taken away.
                       sqlite_file(dir, "SELECT 1");
                       ::chmod(dir.db().c_str(), 0400);
                       return dir.db();
                     },
                     "Permission denied (os error 13)"});
  }
  return cases;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds no state of its own; it only ties the tests to the parameter type.
class UnusableHistory : public testing::TestWithParam<UnusableCase> {};

// An unusable file must not stop the program: opening still yields an object, writing to it does
// nothing, reading from it gives an error, and the file keeps its contents. Each case runs through
// all four.
TEST_P(UnusableHistory, WarnsOnceAndRecordsNothing) {
  const HistoryDir dir("unusable-" + GetParam().name);
  const std::string path = GetParam().spoil(dir);
  // In the cases where the path is a directory, or lies below a regular file, there are no bytes
  // to compare, and the check at the end is skipped too.
  const std::string before = fs::is_regular_file(path) ? file_bytes(path) : "";
  auto& log = quorvant::test::LogCapture::instance();
  // Cleared only after `spoil`, because the "damaged" case opens a history of its own and whatever
  // that logs must not count here.
  log.clear();

  const auto history = History::open(history_config(path));
  ASSERT_NE(history, nullptr);
  EXPECT_FALSE(history->recording());
  // Recording and flushing must return normally and add no second warning; the count below is
  // taken after both.
  history->record(row_at(now_in_millis()));
  history->flush();

  const auto warnings = log.messages("warning", "quorvant::history");
  ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_TRUE(warnings[0].starts_with("History is off for this run, requests are served without it: cannot use \"" +
                                      path + "\": "))
      << warnings[0];
  EXPECT_NE(warnings[0].find(GetParam().why), std::string::npos) << warnings[0];

  // A reader gets an error that carries the reason, not an empty summary that would look like a
  // time without requests.
  const auto summary = test::run_async([&] { return history->summary(*parse_window("1h")); });
  ASSERT_FALSE(summary.has_value());
  EXPECT_NE(summary.error().to_string().find("History is unavailable: cannot use"), std::string::npos);
  if (fs::is_regular_file(path)) {
    // Compared inside EXPECT_TRUE so that a failure does not print kilobytes of binary data.
    EXPECT_TRUE(file_bytes(path) == before) << "the file was changed";
  }
}

// The cases are only listed at registration; each `spoil` runs inside its own test, in its own
// directory.
INSTANTIATE_TEST_SUITE_P(Files, UnusableHistory, testing::ValuesIn(unusable_cases()),
                         [](const auto& info) { return info.param.name; });

// Kept apart from the cases above because the lock lives in an open connection that must be
// released afterwards, and `spoil` can hand back only a path.
TEST(UnusableHistoryLocked, WarnsOnceAndRecordsNothing) {
  const HistoryDir dir("locked");
  // Another program holds the file's exclusive lock for as long as the history tries to open it.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(dir.db().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  auto& log = quorvant::test::LogCapture::instance();
  log.clear();
  const auto history = History::open(history_config(dir.db()));
  // Released before the first assertion, so a failing ASSERT cannot leave the connection open.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_NE(history, nullptr);
  EXPECT_FALSE(history->recording());
  const auto warnings = log.messages("warning", "quorvant::history");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("database is locked"), std::string::npos) << warnings[0];
}

TEST(HistoryQueue, AFullQueueDropsRowsAndCountsThem) {
  const HistoryDir dir("full-queue");
  WriterOptions small;
  small.queue_capacity = 8;
  small.batch_interval = 1h;  // the writer wakes only when the queue is half full
  const auto history = History::open(history_config(dir.db()), small);
  ASSERT_TRUE(history->recording());
  const auto now = now_in_millis();
  // One row written first: the writer is past its start-up retention and waits for rows, so the
  // lock below is taken between two of its batches and holds it up at its next one.
  history->record(row_at(now));
  history->flush();
  auto& log = quorvant::test::LogCapture::instance();
  log.clear();

  // Another program writing: the writer waits for the file while requests keep coming.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(dir.db().c_str(), &holder), SQLITE_OK);
  // The history's writer may hold the file at this moment; the timeout makes the next statement
  // wait up to five seconds instead of failing at once as busy.
  sqlite3_busy_timeout(holder, 5000);
  // Takes SQLite's write lock straight away without writing anything, which is enough to hold up
  // the other writer.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  constexpr std::size_t kRecorded = 40;
  for (std::size_t i = 0; i < kRecorded; ++i) history->record(row_at(now));
  // At most one batch was taken before the writer blocked, and the queue holds eight more.
  const std::uint64_t dropped = history->dropped_rows();
  // At most 8 rows are in the blocked batch and 8 in the queue, so of 40 at least 40 - 16 = 24
  // must be dropped. `record` itself must not wait for the lock, or the loop above would hang.
  EXPECT_GE(dropped, kRecorded - 2 * small.queue_capacity);
  // The lock must go before the flush below, which needs the blocked writer to finish its batch.
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  history->flush();
  history->record(row_at(now));  // the next batch carries the count, if the last did not
  history->flush();

  auto file = HistoryFile::open_read_only(dir.db()).value();
  // The window ends a second after `now`, so rows stamped exactly `now` do not depend on how its
  // end is treated.
  const Summary summary = file->summary(*parse_window("1h"), {}, now + 1s).value();
  // Every row is either stored or counted as dropped: the 40, plus one before the lock and one
  // after it. With 24 dropped, the file holds 18.
  EXPECT_EQ(summary.requests + dropped, kRecorded + 2);
  EXPECT_EQ(summary.dropped_rows, dropped);
  const auto warnings = log.messages("warning", "quorvant::history");
  // One warning a minute at most: the first batch that carries drops says how many it carries.
  // That is usually every drop, but on a loaded two-core machine the drops were seen spread over
  // several batches, whose later counts the rate limit keeps out of the log; the file counts all.
  ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(log.lines());
  const std::string_view prefix = "History: ";
  const std::string_view suffix = " requests were not recorded: the queue of 8 rows was full";
  // An ASSERT because the length computed below would wrap around if the message were shorter than
  // prefix and suffix together.
  ASSERT_TRUE(warnings[0].starts_with(prefix) && warnings[0].ends_with(suffix)) << warnings[0];
  const std::string told = warnings[0].substr(prefix.size(), warnings[0].size() - prefix.size() - suffix.size());
  EXPECT_GE(std::stoull(told), 1u) << warnings[0];
  EXPECT_LE(std::stoull(told), dropped) << warnings[0];
}

// What the summary must show for `rows` in the window ending at `now`, counted the plain way.
struct Expected {
  std::uint64_t requests = 0, errors = 0;
  Traffic local, remote;
  // Keyed by front and road, with the raw microseconds kept so that exact quantiles can be taken
  // from them.
  std::map<std::pair<Front, std::string>, std::vector<std::uint64_t>> durations, first_bytes;
  std::map<std::string, Tokens> local_by_model;
  // Keyed by the bucket's start in seconds since the epoch; the pair is local first, then remote.
  std::map<std::int64_t, std::pair<Traffic, Traffic>> buckets;
};

// Only the start of the window is tested, so callers must pass no rows later than its end. A row
// exactly at `from` counts.
Expected count_plainly(const std::vector<Row>& rows, std::chrono::system_clock::time_point from,
                       std::chrono::seconds bucket) {
  Expected expected;
  for (const Row& row : rows) {
    if (row.at < from) continue;
    expected.requests += 1;
    expected.errors += row.status >= 400;
    const bool local = row.destination == Destination::Local;
    Traffic& traffic = local ? expected.local : expected.remote;
    traffic.requests += 1;
    traffic.tokens.input += row.input_tokens;
    traffic.tokens.output += row.output_tokens;
    const auto key = std::make_pair(row.front, std::string(row.road.view()));
    expected.durations[key].push_back(static_cast<std::uint64_t>(row.duration.count()));
    if (row.first_byte) expected.first_bytes[key].push_back(static_cast<std::uint64_t>(row.first_byte->count()));
    if (local) {
      expected.local_by_model[row.client_model].input += row.input_tokens;
      expected.local_by_model[row.client_model].output += row.output_tokens;
    }
    const auto seconds = std::chrono::floor<std::chrono::seconds>(row.at.time_since_epoch()).count();
    // Rounds down to a multiple of the bucket since the epoch, not since the window's start:
    // second 7300 with hourly buckets belongs to 7200. Buckets therefore begin on whole UTC hours
    // or days.
    auto& [bucket_local, bucket_remote] = expected.buckets[seconds - seconds % bucket.count()];
    Traffic& in_bucket = local ? bucket_local : bucket_remote;
    in_bucket.requests += 1;
    in_bucket.tokens.input += row.input_tokens;
    in_bucket.tokens.output += row.output_tokens;
  }
  return expected;
}

TEST(HistorySummary, AddsUpTheRowsOfItsWindow) {
  const HistoryDir dir("summary");
  const auto now = now_in_millis();
  // The seed fixes the draws, but the times hang on `now`, so where rows fall against bucket edges
  // changes from run to run.
  std::mt19937_64 random(29);
  const std::vector<std::pair<Front, std::string>> roads = {
      {Front::Chat, "streaming"}, {Front::Chat, "fast local"}, {Front::Chat, "pipeline"}, {Front::Messages, "to service"}};
  const std::vector<std::string> models = {"gpt-4o-mini", "gpt-4o-2024-08-06", "claude-sonnet-4", "odd-model"};
  // "gpt-4o-mini" fits both of the first two patterns and is expected to get the first one's
  // price, so the order matters. "odd-model" fits none and must end up unpriced.
  const std::vector<ModelPrice> prices = {{"gpt-4o-mini*", 0.15, 0.6}, {"gpt-4o*", 2.5, 10.0}, {"claude-*", 3.0, 15.0}};
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) {
    // Row ages are spread over three days, so the 7d window holds all 3000 rows and the shorter
    // ones cut some off.
    Row row = row_at(now - std::chrono::milliseconds(random() % (3 * 24 * 3600 * 1000ull)));
    const auto& [front, road] = roads[random() % roads.size()];
    row.front = front;
    row.road = road;
    row.client_model = models[random() % models.size()];
    row.destination = random() % 3 == 0 ? Destination::Local : Destination::Remote;
    row.status = random() % 10 == 0 ? 502 : 200;
    row.input_tokens = random() % 5000;
    row.output_tokens = random() % 800;
    row.duration = std::chrono::microseconds(spread_durations(1, static_cast<std::uint32_t>(random()))[0]);
    // About a quarter of the rows have no first byte. A duration of 1 or 2 µs gives a first byte
    // of 0, which is a value and still counts.
    if (random() % 4 != 0) row.first_byte = row.duration / 3;
    rows.push_back(row);
  }
  {
    const auto history = History::open(history_config(dir.db()));
    for (const Row& row : rows) history->record(row);
  }

  auto file = HistoryFile::open_read_only(dir.db()).value();
  // 47h and 2d lie just below and exactly on the 48-hour limit for hourly buckets; 7d is past it
  // and gets daily ones.
  for (const char* since : {"30m", "5h", "47h", "2d", "7d"}) {
    SCOPED_TRACE(since);
    const Window window = *parse_window(since);
    const Summary summary = file->summary(window, prices, now).value();
    // Takes the bucket size the summary chose; the next line checks that choice separately.
    const Expected expected = count_plainly(rows, now - window.length, summary.bucket);
    EXPECT_EQ(summary.bucket, window.length <= 48h ? std::chrono::seconds(3600) : std::chrono::seconds(86400));
    EXPECT_EQ(summary.from, now - window.length);
    EXPECT_EQ(summary.to, now);
    EXPECT_EQ(summary.requests, expected.requests);
    EXPECT_EQ(summary.errors, expected.errors);
    EXPECT_EQ(summary.local, expected.local);
    EXPECT_EQ(summary.remote, expected.remote);

    ASSERT_EQ(summary.roads.size(), expected.durations.size());
    for (const RoadFigures& road : summary.roads) {
      const auto key = std::make_pair(road.front, road.road);
      const auto& durations = expected.durations.at(key);
      EXPECT_EQ(road.requests, durations.size()) << road.road;
      for (auto [got, q] : {std::pair(road.duration.p50, 0.5), std::pair(road.duration.p99, 0.99)}) {
        // The summary reports milliseconds and the rows hold microseconds, hence the factor of
        // 1000. A missing value is passed on as empty, so the helper reports it.
        expect_near_quantile(got ? std::optional<double>(*got * 1000) : std::nullopt, exact_quantile(durations, q),
                             road.road + " duration");
      }
      const auto first_bytes = expected.first_bytes.find(key);
      // A road can have requests in the window and no first byte among them; its percentiles must
      // then be blank, not zero.
      if (first_bytes == expected.first_bytes.end()) {
        EXPECT_EQ(road.first_byte, Percentiles{});
        continue;
      }
      expect_near_quantile(road.first_byte.p50 ? std::optional<double>(*road.first_byte.p50 * 1000) : std::nullopt,
                           exact_quantile(first_bytes->second, 0.5), road.road + " first byte");
    }

    double estimate = 0;
    Tokens priced, unpriced;
    for (const auto& [model, tokens] : expected.local_by_model) {
      // Matches prefixes by hand, independently of the wildcard code under test; the mini model is
      // tried first for the same reason as in the price list.
      const ModelPrice* price = nullptr;
      if (model.starts_with("gpt-4o-mini")) price = &prices[0];
      else if (model.starts_with("gpt-4o")) price = &prices[1];
      else if (model.starts_with("claude-")) price = &prices[2];
      Tokens& into = price ? priced : unpriced;
      into.input += tokens.input;
      into.output += tokens.output;
      // Prices are per million tokens: 1,000,000 in and 500,000 out at 2.5 and 10.0 make 2.5 + 5.0
      // = 7.5.
      if (price) estimate += tokens.input / 1e6 * *price->input + tokens.output / 1e6 * *price->output;
    }
    EXPECT_EQ(summary.saved.priced, priced);
    EXPECT_EQ(summary.saved.unpriced, unpriced);
    ASSERT_TRUE(summary.saved.estimate.has_value());
    EXPECT_NEAR(*summary.saved.estimate, estimate, 1e-9);
    // The sum is evaluated before the `?:`, so the model is expected only if it had local tokens
    // in this window.
    EXPECT_EQ(summary.saved.unpriced_models, unpriced.input + unpriced.output ? std::vector<std::string>{"odd-model"}
                                                                              : std::vector<std::string>{});

    // Every bucket from the one holding `from` to the one holding `now`, empty ones included.
    const auto step = summary.bucket.count();
    const auto first = std::chrono::floor<std::chrono::seconds>((now - window.length).time_since_epoch()).count();
    const auto last = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // Each division gives a bucket number, so partly covered buckets at both ends count: a
    // 30-minute window from 9:40 to 10:10 touches hours 9 and 10 and has two.
    ASSERT_EQ(summary.series.size(), static_cast<std::size_t>(last / step - first / step + 1));
    for (const SeriesBucket& bucket : summary.series) {
      const auto start = bucket.start.time_since_epoch().count();
      const auto found = expected.buckets.find(start);
      // A bucket without rows is absent from the plain count but must appear in the series with
      // zero traffic.
      const std::pair<Traffic, Traffic> want = found == expected.buckets.end() ? std::pair<Traffic, Traffic>() : found->second;
      EXPECT_EQ(bucket.local, want.first) << start;
      EXPECT_EQ(bucket.remote, want.second) << start;
    }
  }
}

// The only price is for another model family. The result must be no estimate, not a saving of 0,
// with the tokens still reported as unpriced.
TEST(HistorySummary, NoPriceNoEstimate) {
  const HistoryDir dir("no-price");
  const auto now = now_in_millis();
  {
    const auto history = History::open(history_config(dir.db()));
    Row row = row_at(now - 1min);
    row.destination = Destination::Local;
    row.input_tokens = 100;
    history->record(row);
  }
  auto file = HistoryFile::open_read_only(dir.db()).value();
  const Summary summary = file->summary(*parse_window("1h"), {{"claude-*", 3.0, 15.0}}, now).value();
  EXPECT_EQ(summary.saved.estimate, std::nullopt);
  // Only the input tokens are set above; the 5 output tokens and the model name below come from
  // `row_at`.
  EXPECT_EQ(summary.saved.unpriced, (Tokens{100, 5}));
  EXPECT_EQ(summary.saved.unpriced_models, std::vector<std::string>{"gpt-4o"});
}

}  // namespace
}  // namespace quorvant::history
