#pragma once

// The request history (`history.enabled`): one row per chat or Messages request, kept in an SQLite
// file by a background writer so that no request waits on the database, with the summary and the
// recent rows that `/history/*` and `quorvant history` show.
//
// A row holds what the proxy decided and measured, never what was said: there is no field for
// message text, a header value or a credential. Its free texts are the two model names (chosen by
// the client, bounded to `kModelNameLimit` bytes, as `/stats` shows them) and short names from the
// server's fixed sets (road, route, intent).

#include "config.hpp"
#include "error.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::history {

// Which API the client spoke.
enum class Front : std::uint8_t { Chat, Messages };

// The model service whose answer the client got (or would have got, for a failed call): the local
// model or the remote provider. Its tokens are counted there.
enum class Destination : std::uint8_t { Local, Remote };

// Why the request went where it went: a fixed code, never the classifier's own words (a
// model-backed classifier's reasoning can quote the user). Stored and shown by the names in the
// comments; new codes are only ever added, never renamed.
enum class Reason : std::uint8_t {
  Bypass,           // "bypass": the client's x-quorvant-bypass header sent it to the remote as it was
  LocalModelNamed,  // "local_model_named": the client asked for `llm.model`
  KeywordMatch,     // "keyword_match": the keyword intent is a fast local one, confident enough, and
                    // the user's turn fits the local budget
  BudgetExceeded,   // "budget_exceeded": as keyword_match, but the user's turn does not fit locally
  NoLocalMatch,     // "no_local_match": nothing asked for the local model (a streamed or Messages
                    // request whose keyword intent is not a fast local one)
  IntentRule,       // "intent_rule": `routing.local-only-intents` or `remote-only-intents` named
                    // the pipeline's intent
  ModelClassifier,  // "model_classifier": the local model's classification, confident enough
  KeywordFallback,  // "keyword_fallback": the local model could not classify; the keyword
                    // classification decided the pipeline's route
  LowConfidence,    // "low_confidence": the pipeline's confidence was below
                    // `routing.confidence-threshold`, so the uncertain fallback decided
  LocalOverflow,    // "local_overflow": the local model refused for its context and the remote
                    // answered instead
  PipelineFallback,  // "pipeline_fallback": the pipeline failed; the remote got the request as it was
  // The opt-in roads, and the assistant classifier in the places of the keyword one.
  AssistantMatch,     // "assistant_match": as keyword_match, decided by the assistant classifier
  AssistantFallback,  // "assistant_fallback": as keyword_fallback, decided by the assistant classifier
  BackgroundModel,    // "background_model": the client's model is one of `routing.local-models`, and
                      // the user's turn fits the local budget
  StalledTurn,        // "stalled_turn": the local model asked for the same tool call twice in this
                      // turn; the rest of it goes to the remote
  LocalUnreachable,   // "local_unreachable": the local model could not be reached; the remote got
                      // the request as it was (`routing.local-unreachable: "remote"`)
};

std::string_view as_str(Front front);
std::string_view as_str(Destination destination);
std::string_view as_str(Reason reason);
std::optional<Front> front_named(std::string_view name);
std::optional<Destination> destination_named(std::string_view name);
std::optional<Reason> reason_named(std::string_view name);

// Model names are cut to this many bytes (at a character boundary) when a row is recorded.
inline constexpr std::size_t kModelNameLimit = 256;
// Cuts `name` to `kModelNameLimit` bytes without splitting a UTF-8 character.
void bound_model_name(std::string& name);

// A name from one of the server's fixed sets (a road, a route, an intent), held inline so that a
// row costs no allocation for it; cut to `kCapacity` bytes.
class Name {
 public:
  static constexpr std::size_t kCapacity = 31;

  Name() = default;
  Name(std::string_view text);  // NOLINT: names are written as plain strings
  Name(const char* text) : Name(std::string_view(text)) {}
  Name(const std::string& text) : Name(std::string_view(text)) {}

  std::string_view view() const { return {bytes_.data(), size_}; }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const Name& a, const Name& b) { return a.view() == b.view(); }

 private:
  std::array<char, kCapacity> bytes_{};
  std::uint8_t size_ = 0;
};

// One request, as the history keeps it.
struct Row {
  // When the request arrived (stored to the millisecond).
  std::chrono::system_clock::time_point at;
  Front front = Front::Chat;
  Name road;
  Name route;
  // The classifier's intent; empty when none ran (the bypass road).
  Name intent;
  // With the intent.
  std::optional<float> confidence;
  Reason reason = Reason::NoLocalMatch;
  // The model the client asked for, and the one that answered (`llm.model` on the local roads).
  std::string client_model;
  std::string served_model;
  // The status the client got.
  std::uint16_t status = 0;
  Destination destination = Destination::Remote;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool stream = false;
  bool bypass = false;
  // From arrival to the answer's last byte.
  std::chrono::microseconds duration{0};
  // From arrival to the first byte of the answer's body; none when no body byte was sent.
  std::optional<std::chrono::microseconds> first_byte;

  friend bool operator==(const Row&, const Row&) = default;
};

// A row read back, with its place in the file (ascending with time of writing).
struct StoredRow {
  std::int64_t id = 0;
  Row row;
  friend bool operator==(const StoredRow&, const StoredRow&) = default;
};

// The look-back of a summary: a whole number of minutes, hours or days ("30m", "12h", "7d").
struct Window {
  std::string text;
  std::chrono::minutes length{0};
  friend bool operator==(const Window&, const Window&) = default;
};
// None unless `text` is 1 to 36500 days' worth in one of those units, written without sign,
// leading zero or blank.
std::optional<Window> parse_window(std::string_view text);
inline constexpr std::string_view kDefaultWindow = "7d";

// The number of recent rows `/history/recent` answers by default, and at most.
inline constexpr std::size_t kDefaultRecent = 50;
inline constexpr std::size_t kMaxRecent = 1000;

struct Tokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// Requests and tokens of one destination.
struct Traffic {
  std::uint64_t requests = 0;
  Tokens tokens;
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

// Milliseconds; none when nothing was measured.
struct Percentiles {
  std::optional<double> p50;
  std::optional<double> p99;
  friend bool operator==(const Percentiles&, const Percentiles&) = default;
};

struct RoadFigures {
  Front front = Front::Chat;
  std::string road;
  std::uint64_t requests = 0;
  Percentiles duration;
  Percentiles first_byte;
  friend bool operator==(const RoadFigures&, const RoadFigures&) = default;
};

// What the tokens answered locally would have cost at the price of the model the client asked for.
struct Savings {
  // None when no local token had a price.
  std::optional<double> estimate;
  Tokens priced;
  Tokens unpriced;
  // The client models of the unpriced tokens, in byte order.
  std::vector<std::string> unpriced_models;
  friend bool operator==(const Savings&, const Savings&) = default;
};

struct SeriesBucket {
  std::chrono::sys_seconds start;
  Traffic local;
  Traffic remote;
  friend bool operator==(const SeriesBucket&, const SeriesBucket&) = default;
};

struct Summary {
  Window window;
  std::chrono::system_clock::time_point from;
  std::chrono::system_clock::time_point to;
  std::uint64_t requests = 0;
  // Answers with a status of 400 or more.
  std::uint64_t errors = 0;
  Traffic local;
  Traffic remote;
  // In the order of front, then road name.
  std::vector<RoadFigures> roads;
  Savings saved;
  // Rows that could not be recorded (the queue was full, or writing failed), by the hours in
  // which that happened.
  std::uint64_t dropped_rows = 0;
  // Requests and tokens by destination over time: hours for a window up to two days, else days
  // (UTC), from the bucket holding `from` to the one holding `to`, empty ones included.
  std::chrono::seconds bucket{3600};
  std::vector<SeriesBucket> series;
};

// The `/history/summary` answer and the terminal's table of the same figures.
std::string summary_json(const Summary& summary);
std::string summary_table(const Summary& summary);
// The `/history/recent` answer, rows in the order given.
std::string recent_json(const std::vector<StoredRow>& rows);

// A history file opened for reading only, as the terminal reads it while the proxy may be writing.
// Used by one thread at a time.
class HistoryFile {
 public:
  // Fails when the file does not exist, is no history file, or cannot be read.
  static Result<std::shared_ptr<HistoryFile>> open_read_only(const std::string& path);
  ~HistoryFile();

  // The window up to `now`, savings priced with `prices`.
  Result<Summary> summary(const Window& window, const std::vector<ModelPrice>& prices,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // The newest `limit` rows, newest first.
  Result<std::vector<StoredRow>> recent(std::size_t limit);

  struct Impl;

 private:
  explicit HistoryFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Tunings of the writer; the defaults are the program's.
struct WriterOptions {
  // Rows waiting for the writer; a row recorded while this many wait is dropped and counted.
  std::size_t queue_capacity = 16384;
  // How long rows wait at most before the writer takes them (sooner when half the queue is full).
  std::chrono::milliseconds batch_interval{200};
  // How often the writer looks for rows past `history.keep-days`.
  std::chrono::seconds retention_interval{600};
};

// The history of a running proxy: the writer of its file, and the reader that answers its
// endpoints off the I/O threads.
class History {
 public:
  // Null when `history.enabled` is false. Otherwise opens (creating it and its directory when
  // missing) the file and starts the writer; a file that cannot be used (locked, read-only,
  // damaged, not a history) logs one warning and gives a History that records nothing and whose
  // queries fail with that reason.
  static std::shared_ptr<History> open(const Config& config, const WriterOptions& options = WriterOptions());
  // Writes the rows still waiting, then stops the writer.
  ~History();

  // Whether rows are written; false when the file could not be used.
  bool recording() const;
  // Hands the row to the writer and returns at once: never waits on the database. A full queue
  // drops the row and counts it. The model names are bounded here.
  void record(Row row);
  // Rows dropped since start-up.
  std::uint64_t dropped_rows() const;

  // Read on the history's own reader thread; the caller's coroutine resumes on its executor.
  boost::asio::awaitable<Result<Summary>> summary(Window window) const;
  boost::asio::awaitable<Result<std::vector<StoredRow>>> recent(std::size_t limit) const;

  // Waits until every row recorded before the call is written (or dropped). For tests and
  // benchmarks: the program never waits for the writer.
  void flush();

  struct Impl;

 private:
  explicit History(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvant::history
