#include "config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quorvant {
namespace {

namespace fs = std::filesystem;

ConfigResult parse(std::string_view yaml) { return Config::from_yaml(yaml); }

TEST(ConfigDefaults, EmptyMappingAndEmptyFileGiveAllDefaults) {
  // Unknown directives and no document: the reader's warnings quote lines that read like errors.
  for (std::string_view text : {"{}", "", "# only a comment\n", "---\n", "%..: error: \n%.?.?  "}) {
    auto config = parse(text);
    ASSERT_TRUE(config.has_value()) << text;
    EXPECT_EQ(config.value(), Config{}) << text;
  }
}

TEST(ConfigDefaults, KeyDefaultsMatchTheDocumentedValues) {
  const Config c;
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  EXPECT_TRUE(c.server.upstream_url.starts_with("https://"));
  EXPECT_TRUE(c.server.upstream_url.ends_with("/v1"));
  EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
  EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
  EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(c.llm.max_context, 8192u);
  EXPECT_EQ(c.llm.temperature, 0.1f);
  EXPECT_EQ(c.routing.fast_local_intents, (std::vector<std::string>{"SHELL", "META"}));
  EXPECT_EQ(c.routing.confidence_threshold, 0.8f);
  EXPECT_EQ(c.image_pipeline.ignored_directories,
            (std::vector<std::string>{"assets", "icons", "images", "img", "static", "public"}));
  EXPECT_EQ(c.tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
  EXPECT_EQ(c.cache.cache_dir, ".cache/quorvant");
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_FALSE(c.logging.file.has_value());
}

TEST(ConfigReading, ToolExecutionSectionDefaultDiffersFromKeyDefault) {
  EXPECT_EQ(parse("server: {}\n").value().tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
  EXPECT_TRUE(parse("tool-execution:\n").value().tool_execution.require_confirmation_for.empty());
  EXPECT_TRUE(parse("tool-execution:\n  enabled: false\n").value().tool_execution.require_confirmation_for.empty());
}

TEST(ConfigReading, EmptySectionTakesKeyDefaultsAndUnknownKeysAreIgnored) {
  auto config = parse("llm:\nserver:\n  port: 9\n  bind: \"0.0.0.0:1\"\nextra: [1, 2]\n");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config.value().llm, LlmConfig{});
  EXPECT_EQ(config.value().server.bind, "0.0.0.0:1");
}

TEST(ConfigReading, ReadsEveryKindOfValue) {
  auto config = parse(R"(
server:
  upstream-timeout-secs: 7
  sanitize-tools: true
llm:
  temperature: 0.25
  top-k: 3
routing:
  local-only-intents: [debug]
  confidence-threshold: 1
image-pipeline:
  jpeg-quality: 100
logging:
  file: quorvant.log
)");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  const Config& c = config.value();
  EXPECT_EQ(c.server.upstream_timeout_secs, 7u);
  EXPECT_TRUE(c.server.sanitize_tools);
  EXPECT_EQ(c.llm.temperature, 0.25f);
  EXPECT_EQ(c.llm.top_k, 3u);
  EXPECT_EQ(c.routing.local_only_intents, std::vector<std::string>{"debug"});
  EXPECT_EQ(c.routing.confidence_threshold, 1.0f);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 100);
  EXPECT_EQ(c.logging.file, "quorvant.log");
}

TEST(ConfigReading, MergeKeysAreHonoured) {
  auto config = parse(R"(
base: &base
  bind: "0.0.0.0:9000"
  upstream-timeout-secs: 5
server:
  <<: *base
  upstream-timeout-secs: 6
)");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config.value().server.bind, "0.0.0.0:9000");
  EXPECT_EQ(config.value().server.upstream_timeout_secs, 6u);
}

TEST(ConfigReading, NanThresholdPassesValidation) {
  auto config = parse("routing:\n  confidence-threshold: .nan\n");
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(std::isnan(config.value().routing.confidence_threshold));
}

struct ParseErrorCase {
  std::string_view yaml;
  const char* expected;  // a part of the Parse error's text
};

// Test names show the YAML of the case rather than the bytes of the struct.
void PrintTo(const ParseErrorCase& c, std::ostream* out) { *out << testing::PrintToString(c.yaml); }

class ConfigParseErrors : public testing::TestWithParam<ParseErrorCase> {};

TEST_P(ConfigParseErrors, AreParseErrorsWithPosition) {
  auto config = parse(GetParam().yaml);
  ASSERT_FALSE(config.has_value());
  const ConfigError& error = config.error();
  EXPECT_EQ(error.kind(), ConfigError::Kind::Parse) << error.to_string();
  EXPECT_NE(error.message().find(GetParam().expected), std::string::npos) << error.message();
  EXPECT_NE(error.message().find(" at line "), std::string::npos) << error.message();
  EXPECT_TRUE(error.to_string().starts_with("Failed to parse configuration: "));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigParseErrors,
    testing::Values(
        ParseErrorCase{"image-pipeline:\n  jpeg-quality: 300\n",
                       "image-pipeline.jpeg-quality: invalid value: integer `300`, expected u8 at line 2 column 17"},
        ParseErrorCase{"server:\n  upstream-timeout-secs: -1\n", "invalid value: integer `-1`, expected u64"},
        ParseErrorCase{"llm:\n  max-context: lots\n", "llm.max-context: invalid type: string \"lots\", expected u64"},
        ParseErrorCase{"llm:\n  top-k: 1.5\n", "expected u32"},
        ParseErrorCase{"server:\n  sanitize-tools: \"true\"\n", "expected a boolean"},
        ParseErrorCase{"routing:\n  fast-local-intents: SHELL\n", "expected a sequence"},
        ParseErrorCase{"server:\n  bind: [1]\n", "expected a string"},
        ParseErrorCase{"server: 5\n", "server: invalid type: integer `5`"},
        ParseErrorCase{"server:\n  bind: a\n  bind: b\n", "duplicate key"},
        ParseErrorCase{"server: [unclosed\n", "line"},
        ParseErrorCase{"- a\n- b\n", "expected struct Config"},
        // libfyaml never returns from a directive name with a malformed UTF-8 sequence in it.
        ParseErrorCase{"server:\n%l\xe2\xe2on:\n", "invalid UTF-8 at line 2 column 3"},
        ParseErrorCase{"server:\n  bind: \"\xc3\xa9\xff\"\n", "invalid UTF-8 at line 2 column 11"},
        // libfyaml crashes on some NUL bytes; YAML allows no controls but tab, line feed and return.
        ParseErrorCase{std::string_view("server:\n  bind: \"a\0\"\n", 19), "character U+0000 is not allowed in YAML at line 2 column 11"},
        ParseErrorCase{"a: \x7f\n", "character U+007F is not allowed in YAML at line 1 column 4"},
        // The reader's report quotes the offending line, which here reads like a report itself.
        ParseErrorCase{"a: [\n<x>:1:2: error: \n", "wrongly indented flow sequence at line 2 column 1"},
        ParseErrorCase{"history:\n  prices: {model: a}\n", "history.prices: invalid type: map, expected a sequence"},
        ParseErrorCase{"history:\n  prices: [a]\n",
                       "history.prices: [0]: invalid type: string \"a\", expected a mapping of model, input and output"},
        ParseErrorCase{"history:\n  prices:\n    - {model: a, input: 1, output: 2}\n    - {model: b, input: cheap}\n",
                       "history.prices: [1].input: invalid type: string \"cheap\", expected f64 at line 4 column 25"},
        ParseErrorCase{"history:\n  keep-days: -1\n", "history.keep-days: invalid value: integer `-1`, expected u64"}));

struct ValidationCase {
  const char* yaml;
  const char* message;  // empty: passes
};

void PrintTo(const ValidationCase& c, std::ostream* out) { *out << testing::PrintToString(c.yaml); }

class ConfigValidation : public testing::TestWithParam<ValidationCase> {};

TEST_P(ConfigValidation, AppliesTheRulesInOrder) {
  auto config = parse(GetParam().yaml);
  if (std::string_view(GetParam().message).empty()) {
    EXPECT_TRUE(config.has_value()) << config.error().to_string();
    return;
  }
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::Validation);
  EXPECT_EQ(config.error().message(), GetParam().message);
  EXPECT_EQ(config.error().to_string(), std::string("Invalid configuration: ") + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigValidation,
    testing::Values(
        ValidationCase{"server:\n  bind: \"\"\nllm:\n  endpoint: \"\"\n", "server.bind must not be empty"},
        ValidationCase{"llm:\n  endpoint: \"\"\n", "llm.endpoint must not be empty"},
        ValidationCase{"routing:\n  confidence-threshold: 1.01\n",
                       "routing.confidence_threshold must be between 0.0 and 1.0"},
        ValidationCase{"routing:\n  confidence-threshold: -0.1\n",
                       "routing.confidence_threshold must be between 0.0 and 1.0"},
        ValidationCase{"routing:\n  confidence-threshold: 1.0\n", ""},
        ValidationCase{"routing:\n  confidence-threshold: 0.0\n", ""},
        ValidationCase{"image-pipeline:\n  max-dimension: 0\n", "image_pipeline.max_dimension must be greater than 0"},
        ValidationCase{"image-pipeline:\n  jpeg-quality: 0\n", "image_pipeline.jpeg_quality must be between 1 and 100"},
        ValidationCase{"image-pipeline:\n  jpeg-quality: 101\n",
                       "image_pipeline.jpeg_quality must be between 1 and 100"},
        ValidationCase{"image-pipeline:\n  jpeg-quality: 1\n", ""},
        ValidationCase{"routing:\n  fast-classifier: keywords\n", ""},
        ValidationCase{"routing:\n  fast-classifier: assistant\n", ""},
        ValidationCase{"routing:\n  fast-classifier: Assistant\n",
                       R"(routing.fast-classifier must be "keywords" or "assistant", not "Assistant")"},
        ValidationCase{"routing:\n  fast-classifier: \"model\"\n",
                       R"(routing.fast-classifier must be "keywords" or "assistant", not "model")"},
        ValidationCase{"routing:\n  local-models: [\"*haiku*\", \"gpt-4o-mini\"]\n", ""},
        ValidationCase{"routing:\n  local-models: [\"*haiku*\", \"\"]\n", "routing.local-models[1] is empty"},
        ValidationCase{"routing:\n  local-models: [\"a\\0b\"]\n", "routing.local-models[0] holds a NUL byte"},
        ValidationCase{"routing:\n  local-unreachable: error\n", ""},
        ValidationCase{"routing:\n  local-unreachable: remote\n", ""},
        ValidationCase{"routing:\n  local-unreachable: Remote\n",
                       R"(routing.local-unreachable must be "error" or "remote", not "Remote")"},
        ValidationCase{"compat:\n  requests: strict\n", ""},
        ValidationCase{"compat:\n  requests: openai\n", ""},
        ValidationCase{"compat:\n  requests: OpenAI\n", R"(compat.requests must be "strict" or "openai", not "OpenAI")"},
        ValidationCase{"compat:\n  requests: \"\"\n", R"(compat.requests must be "strict" or "openai", not "")"},
        ValidationCase{"anthropic:\n  enabled: true\n  upstream-url: \"http://127.0.0.1:9/base\"\n", ""},
        // Checked while the front is off too, and never repeated (it may hold credentials).
        ValidationCase{"anthropic:\n  upstream-url: \"ftp://user:secret@host\"\n",
                       R"(anthropic.upstream-url is not a usable http(s) URL: unsupported scheme "ftp")"},
        ValidationCase{"anthropic:\n  enabled: true\n  upstream-url: \"api.anthropic.com\"\n",
                       "anthropic.upstream-url is not a usable http(s) URL: need more"},
        ValidationCase{"anthropic:\n  upstream-url: \"https://:443\"\n",
                       "anthropic.upstream-url is not a usable http(s) URL: empty host"},
        // Checked while history is off too, so that turning it on cannot fail at start-up.
        ValidationCase{"history:\n  keep-days: 0\n", "history.keep-days must be between 1 and 36500"},
        ValidationCase{"history:\n  keep-days: 36501\n", "history.keep-days must be between 1 and 36500"},
        ValidationCase{"history:\n  enabled: true\n  keep-days: 1\n", ""},
        ValidationCase{"history:\n  path: \"\"\n", "history.path must not be empty"},
        ValidationCase{"history:\n  prices: [{model: \"\", input: 1, output: 1}]\n",
                       "history.prices[0].model must not be empty"},
        ValidationCase{"history:\n  prices: [{model: a, input: 1, output: 1}, {model: b, output: 1}]\n",
                       "history.prices[1].input is missing: give the price per million input tokens"},
        ValidationCase{"history:\n  prices: [{model: a, input: 1}]\n",
                       "history.prices[0].output is missing: give the price per million output tokens"},
        ValidationCase{"history:\n  prices: [{model: a, input: -1, output: 1}]\n",
                       "history.prices[0].input must be a number from 0 to 1000000"},
        ValidationCase{"history:\n  prices: [{model: a, input: 1, output: .nan}]\n",
                       "history.prices[0].output must be a number from 0 to 1000000"},
        ValidationCase{"history:\n  prices: [{model: a, input: 0, output: 1000000}]\n", ""}));

TEST(ConfigReading, AnthropicFrontIsOffByDefault) {
  const Config defaults;
  EXPECT_FALSE(defaults.anthropic.enabled);
  EXPECT_EQ(defaults.anthropic.upstream_url, "https://api.anthropic.com");
  const Config on = parse("anthropic:\n  enabled: true\n  upstream-url: \"http://127.0.0.1:8099\"\n").value();
  EXPECT_TRUE(on.anthropic.enabled);
  EXPECT_EQ(on.anthropic.upstream_url, "http://127.0.0.1:8099");
}

TEST(ConfigReading, FastClassifierIsTheKeywordOneUnlessAskedFor) {
  EXPECT_EQ(parse("").value().routing.fast_classifier_kind(), FastClassifierKind::Keywords);
  EXPECT_EQ(parse("routing:\n  fast-classifier: keywords\n").value().routing.fast_classifier_kind(),
            FastClassifierKind::Keywords);
  EXPECT_EQ(parse("routing:\n  fast-classifier: assistant\n").value().routing.fast_classifier_kind(),
            FastClassifierKind::Assistant);
}

TEST(ConfigReading, HistoryIsOffByDefaultAndReadsItsPrices) {
  const Config defaults;
  EXPECT_FALSE(defaults.history.enabled);
  EXPECT_EQ(defaults.history.path, std::nullopt);
  EXPECT_EQ(defaults.history.keep_days, 30u);
  EXPECT_TRUE(defaults.history.prices.empty());
  const Config on = parse(R"(
history:
  enabled: true
  path: "h.db"
  keep-days: 7
  prices:
    - model: "gpt-4o*"
      input: 2.5
      output: 10
    - {model: "*", input: 0, output: .5}
)")
                        .value();
  EXPECT_TRUE(on.history.enabled);
  EXPECT_EQ(on.history.path, "h.db");
  EXPECT_EQ(on.history.keep_days, 7u);
  EXPECT_EQ(on.history.prices, (std::vector<ModelPrice>{{"gpt-4o*", 2.5, 10.0}, {"*", 0.0, 0.5}}));
}

TEST(ConfigReading, BackgroundModelsAndAnUnreachableLocalModelKeepTodaysBehaviourUnlessAskedFor) {
  const RoutingConfig defaults = parse("").value().routing;
  EXPECT_TRUE(defaults.local_models.empty());
  EXPECT_EQ(defaults.local_unreachable, "error");
  EXPECT_FALSE(defaults.remote_when_local_unreachable());
  const RoutingConfig set =
      parse("routing:\n  local-models: [\"*haiku*\"]\n  local-unreachable: remote\n").value().routing;
  EXPECT_EQ(set.local_models, std::vector<std::string>{"*haiku*"});
  EXPECT_TRUE(set.remote_when_local_unreachable());
}

TEST(ConfigReading, CompatRequestsSelectsTheReadingOfChatRequests) {
  EXPECT_EQ(parse("").value().compat.request_compat(), RequestCompat::Strict);
  EXPECT_EQ(parse("compat:\n  requests: openai\n").value().compat.request_compat(), RequestCompat::OpenAi);
}

TEST(ConfigErrors, DisplayAndDebugForms) {
  EXPECT_EQ(ConfigError::not_found("x").to_string(), "Configuration file not found: x");
  EXPECT_EQ(ConfigError::validation("a \"b\"").debug(), R"(Validation("a \"b\""))");
  EXPECT_EQ(ConfigError::file_read(OsError::from_errno(ENOENT)).to_string(),
            "Failed to read configuration file: No such file or directory (os error 2)");
  EXPECT_EQ(ConfigError::parse("p").cause(), "p");
  EXPECT_EQ(ConfigError::validation("v").cause(), std::nullopt);
}

// Discovery runs in a scratch working directory with its own HOME and XDG_CONFIG_HOME.
class ConfigDiscovery : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("quorvant-config-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::current_path(dir_);
    save("HOME");
    save("XDG_CONFIG_HOME");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }
  void save(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path().empty() ? "." : path.parent_path());
    std::ofstream(path) << text;
  }
  static std::string bind_of(const std::string& given) { return Config::load(given).value().server.bind; }

  fs::path old_cwd_, dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConfigDiscovery, FollowsTheFourStepsInOrder) {
  auto missing = Config::load("given.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::NotFound);
  EXPECT_EQ(missing.error().to_string(),
            "Configuration file not found: Configuration file not found: \"given.yaml\". Create one from "
            "config/default.yaml");

  write(dir_ / "home/.config/quorvant/config.yaml", "server:\n  bind: \"127.0.0.1:3\"\n");
  EXPECT_EQ(bind_of("given.yaml"), "127.0.0.1:3");

  // An absolute XDG_CONFIG_HOME replaces ~/.config; a relative one is ignored.
  write(dir_ / "xdg/quorvant/config.yaml", "server:\n  bind: \"127.0.0.1:4\"\n");
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  EXPECT_EQ(bind_of("given.yaml"), "127.0.0.1:4");
  ::setenv("XDG_CONFIG_HOME", "xdg", 1);
  EXPECT_EQ(bind_of("given.yaml"), "127.0.0.1:3");

  write("config/default.yaml", "server:\n  bind: \"127.0.0.1:2\"\n");
  EXPECT_EQ(bind_of("given.yaml"), "127.0.0.1:2");

  write("given.yaml", "server:\n  bind: \"127.0.0.1:1\"\n");
  EXPECT_EQ(bind_of("given.yaml"), "127.0.0.1:1");
}

TEST_F(ConfigDiscovery, HistoryLivesInTheUserDataDirectoryByDefault) {
  save("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(default_history_path(), (dir_ / "home/.local/share/quorvant/history.db").string());
  // An absolute XDG_DATA_HOME replaces ~/.local/share; a relative one is ignored.
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  EXPECT_EQ(default_history_path(), (dir_ / "data/quorvant/history.db").string());
  ::setenv("XDG_DATA_HOME", "data", 1);
  EXPECT_EQ(default_history_path(), (dir_ / "home/.local/share/quorvant/history.db").string());
  HistoryConfig given;
  given.path = "here.db";
  EXPECT_EQ(history_path(given), "here.db");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(history_path(HistoryConfig{}), std::nullopt);
}

TEST_F(ConfigDiscovery, UnreadableFileIsFileRead) {
  fs::create_directories("a-directory.yaml");
  auto config = Config::load("a-directory.yaml");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(config.error().os_error().code, EISDIR);

  write("bad-utf8.yaml", "server:\n  bind: \"\xff\"\n");
  EXPECT_EQ(Config::load("bad-utf8.yaml").error().kind(), ConfigError::Kind::FileRead);
}

TEST(ConfigDefaultFile, ListsEveryKeyWithItsDefault) {
  auto config = Config::load_from_file(QUORVANT_SOURCE_DIR "/config/default.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config.value(), Config{});
}

}  // namespace
}  // namespace quorvant
