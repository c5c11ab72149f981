#pragma once

// What the history's tests share: a scratch directory for the file, a configuration that turns
// history on there, and rows to record.

#include "config.hpp"
#include "history.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace quorvant::test {

// A fresh directory under the system's temporary one, removed with everything in it at the end.
struct HistoryDir {
  explicit HistoryDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() /
             ("quorvant-history-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~HistoryDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  HistoryDir(const HistoryDir&) = delete;
  HistoryDir& operator=(const HistoryDir&) = delete;

  std::string db() const { return (path / "history.db").string(); }

  std::filesystem::path path;
};

inline Config history_config(const std::string& path, std::uint64_t keep_days = 30,
                             std::vector<ModelPrice> prices = {}) {
  Config config;
  config.history.enabled = true;
  config.history.path = path;
  config.history.keep_days = keep_days;
  config.history.prices = std::move(prices);
  return config;
}

// The file keeps times to the millisecond; rows made at such times come back equal.
inline std::chrono::system_clock::time_point now_in_millis() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// A whole remote answer on the streaming road, at `at`.
inline history::Row row_at(std::chrono::system_clock::time_point at) {
  history::Row row;
  row.at = at;
  row.road = "streaming";
  row.route = "stream_remote";
  row.reason = history::Reason::NoLocalMatch;
  row.client_model = "gpt-4o";
  row.served_model = "gpt-4o";
  row.status = 200;
  row.destination = history::Destination::Remote;
  row.input_tokens = 10;
  row.output_tokens = 5;
  row.duration = std::chrono::milliseconds(2);
  return row;
}

}  // namespace quorvant::test
