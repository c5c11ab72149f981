#include "platform/logging.hpp"

#include <gtest/gtest.h>

namespace quorvant::logging {
namespace {

using spdlog::level::level_enum;

struct FilterCase {
  const char* filter;
  const char* target;
  level_enum level;
};

TEST(LogFilter, MostSpecificDirectiveWins) {
  const std::vector<FilterCase> cases = {
      {"debug", "quorvant::server", spdlog::level::debug},
      {"WARN", "quorvant", spdlog::level::warn},
      {"quorvant=debug", "quorvant::server", spdlog::level::debug},
      {"quorvant=debug,quorvant::server=error", "quorvant::server", spdlog::level::err},
      {"quorvant=debug,quorvant::server=error", "quorvant::pipeline", spdlog::level::debug},
      {"quorvant::server=trace", "quorvant::llm", spdlog::level::off},
      {"warn,quorvant::llm=trace", "quorvant::llm", spdlog::level::trace},
      {"warn,quorvant::llm=trace", "quorvant", spdlog::level::warn},
      {"quorvant::intent", "quorvant::intent", spdlog::level::trace},
      {" info , quorvant::config=off ", "quorvant::config", spdlog::level::off},
  };
  for (const auto& c : cases) {
    const auto directives = parse_filter(c.filter);
    ASSERT_TRUE(directives.has_value()) << c.filter;
    EXPECT_EQ(level_for(*directives, c.target), c.level) << c.filter << " for " << c.target;
  }
}

TEST(LogFilter, TextsThatDoNotParse) {
  for (const char* filter : {"", "verbose=", "quorvant=loud", "a b", "=info", "[span]"}) {
    EXPECT_FALSE(parse_filter(filter).has_value()) << filter;
  }
}

}  // namespace
}  // namespace quorvant::logging
