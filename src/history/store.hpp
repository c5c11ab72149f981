#pragma once

// The history file's layout and its two users inside the module: the writer's `Store` (rows and
// the hourly figures they add to, written in one transaction per batch; retention) and the
// helpers of time that both sides share.
//
// Tables:
//   requests        one row per request, by arrival time (`at_ms`, indexed)
//   hourly          requests, errors and tokens per hour, front, road, destination and client model
//   hourly_latency  the hour's duration and first-byte histograms per front and road
//   hourly_dropped  rows that could not be recorded, per hour
// A summary reads the hourly tables for whole hours and the rows only for the part of an hour at
// the start of its window, so its cost grows with hours, not requests.

#include "history.hpp"
#include "history/sqlite.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quorvant::history {

// "QRVT": marks a file as a quorvant history; `user_version` is the layout's version.
inline constexpr std::int64_t kApplicationId = 0x51525654;
inline constexpr std::int64_t kSchemaVersion = 1;

inline constexpr std::int64_t kSecondsPerHour = 3600;

std::int64_t unix_millis(std::chrono::system_clock::time_point at);
// The start of the UTC hour holding `unix_millis`, in Unix seconds.
std::int64_t hour_of(std::int64_t unix_millis);
// `value` rounded down to a multiple of `step` (also below zero).
std::int64_t floor_to(std::int64_t value, std::int64_t step);

// Why an open file is not ours, or not of this layout; none when it is. A new, empty file passes
// only when `empty_is_fine` (the writer makes it a history).
std::optional<std::string> identity_problem(sql::Database& db, bool empty_is_fine);

class Store {
 public:
  // Opens the file for writing (creating it, readable by its owner only, and its directory when
  // missing), switches it to WAL and creates the tables. The failure is the text of the warning.
  static BasicResult<std::unique_ptr<Store>, std::string> open(const std::string& path);

  // The rows, their hourly figures and `dropped` (counted in the hour of `now`) in one
  // transaction; nothing is written when it fails.
  std::optional<std::string> write(std::span<const Row> rows, std::uint64_t dropped,
                                   std::chrono::system_clock::time_point now);

  // Removes the hourly figures of the hours before `cutoff_hour` and up to `limit` of their rows.
  // Returns how many rows went.
  BasicResult<std::size_t, std::string> remove_before(std::int64_t cutoff_hour, std::size_t limit);

  struct Statements;
  ~Store();

 private:
  Store(sql::Database db, std::unique_ptr<Statements> statements);
  std::optional<std::string> write_in_transaction(std::span<const Row> rows, std::uint64_t dropped,
                                                  std::chrono::system_clock::time_point now);

  sql::Database db_;
  std::unique_ptr<Statements> statements_;
};

}  // namespace quorvant::history
