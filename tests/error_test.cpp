#include "error.hpp"

#include <gtest/gtest.h>

namespace quorvant {
namespace {

struct ResponseCase {
  Error error;
  unsigned status;
  std::string_view code;
  std::string_view message;
};

TEST(ErrorResponse, StatusCodeAndSortedCompactBody) {
  const std::vector<ResponseCase> cases = {
      {Error::upstream("m"), 502, "UPSTREAM_ERROR", "Upstream error: m"},
      {Error::timeout("t"), 504, "TIMEOUT_ERROR", "Timeout error: t"},
      {Error::image("i"), 422, "IMAGE_ERROR", "Image processing error: i"},
      {Error::invalid_request("r"), 400, "INVALID_REQUEST", "Invalid request: r"},
      {Error::llm("l"), 502, "LLM_ERROR", "LLM inference error: l"},
      {Error::intent("n"), 500, "INTENT_ERROR", "Intent classification error: n"},
      {Error::routing("o"), 500, "ROUTING_ERROR", "Routing error: o"},
      {Error::tool_execution("x"), 500, "TOOL_EXECUTION_ERROR", "Tool execution error: x"},
      {Error(ConfigError::validation("m")), 500, "CONFIG_ERROR", "Configuration error: Invalid configuration: m"},
      {Error(JsonError{"expected value", 1, 2}), 400, "JSON_ERROR", "JSON error: expected value at line 1 column 2"},
      {Error(OsError::custom("Server error: x")), 500, "IO_ERROR", "IO error: Server error: x"},
      {Error(net::HttpError{.url = "http://h/", .causes = {}}), 502, "HTTP_ERROR",
       "HTTP request error: error sending request for url (http://h/)"},
  };
  for (const auto& c : cases) {
    const ErrorResponse response = to_error_response(c.error);
    EXPECT_EQ(response.status, c.status) << c.message;
    EXPECT_EQ(response.code, c.code);
    EXPECT_EQ(c.error.to_string(), c.message);
    EXPECT_EQ(response.body, std::string(R"({"error":{"code":")") + std::string(c.code) + R"(","message":")" +
                                 std::string(c.message) + R"("}})");
  }
}

TEST(ErrorResponse, MessageIsJsonEscaped) {
  EXPECT_EQ(to_error_response(Error::upstream("a \"q\"\n")).body,
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: a \"q\"\n"}})");
}

TEST(ErrorForms, CauseOnlyForWrappingKinds) {
  EXPECT_EQ(Error::upstream("m").cause(), std::nullopt);
  EXPECT_EQ(Error(ConfigError::validation("v")).cause(), "Invalid configuration: v");
  EXPECT_EQ(Error(OsError::from_errno(EADDRINUSE)).cause(), "Address already in use (os error 98)");
}

TEST(ErrorForms, DebugFormNestsKindsAndEscapesText) {
  EXPECT_EQ(Error(ConfigError::validation("Invalid bind address: invalid socket address syntax")).debug(),
            R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  EXPECT_EQ(Error::upstream(R"(say "hi" \ bye)").debug(), R"(Upstream("say \"hi\" \\ bye"))");
  EXPECT_EQ(Error(OsError::from_errno(EADDRINUSE)).debug(), R"(Io(Os { code: 98, message: "Address already in use" }))");
  EXPECT_EQ(Error(ConfigError::not_found("Configuration file not found: \"q.yaml\". Create one")).debug(),
            R"(Config(NotFound("Configuration file not found: \"q.yaml\". Create one")))");
}

TEST(ErrorChain, JoinsCausesWithArrows) {
  net::HttpError error{.url = "http://127.0.0.1:9/chat/completions", .causes = {}};
  EXPECT_EQ(error_chain(error), "error sending request for url (http://127.0.0.1:9/chat/completions)");
  error.causes = {"client error (Connect)", "Connection refused (os error 111)"};
  EXPECT_EQ(error_chain(error),
            "error sending request for url (http://127.0.0.1:9/chat/completions) \u2192 client error (Connect) \u2192 "
            "Connection refused (os error 111)");
}

}  // namespace
}  // namespace quorvant
