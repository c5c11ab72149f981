#pragma once

// Adds up what the history file holds for a window into a `Summary`: whole hours from the hourly
// tables, the part of an hour at the window's start from the rows themselves.

#include "history.hpp"
#include "history/latency.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::history {

// The series' bucket for a window: hours up to two days, days beyond.
std::chrono::seconds series_bucket(const Window& window);

class SummaryBuilder {
 public:
  SummaryBuilder(Window window, std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to);

  // A row of `hourly`.
  void add_hour(std::int64_t hour, Front front, std::string_view road, Destination destination,
                std::string_view client_model, std::uint64_t requests, std::uint64_t errors, Tokens tokens);
  // A row of `hourly_latency`; a damaged blob adds nothing.
  void add_latency(Front front, std::string_view road, std::string_view duration, std::string_view first_byte);
  // A request of the window's first, partial hour.
  void add_request(std::int64_t at_ms, Front front, std::string_view road, Destination destination,
                   std::string_view client_model, std::uint16_t status, Tokens tokens, std::uint64_t duration_us,
                   std::optional<std::uint64_t> first_byte_us);

  Summary finish(const std::vector<ModelPrice>& prices, std::uint64_t dropped_rows) &&;

 private:
  struct RoadTotals {
    std::uint64_t requests = 0;
    LatencyHistogram duration;
    LatencyHistogram first_byte;
  };
  RoadTotals& road(Front front, std::string_view name);
  void add_traffic(std::int64_t hour, Destination destination, std::string_view client_model, std::uint64_t requests,
                   Tokens tokens);
  void price(const std::vector<ModelPrice>& prices);
  void fill_series();

  Summary summary_;
  std::map<Front, std::map<std::string, RoadTotals, std::less<>>> roads_;
  std::map<std::string, Tokens, std::less<>> local_by_model_;
  std::map<std::int64_t, SeriesBucket> series_;
};

}  // namespace quorvant::history
