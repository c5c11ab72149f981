#pragma once

// The proxy's configuration: one YAML file read once at start-up. Every key has a default;
// a missing section takes its section default, a missing key its key default.

#include "platform/os_error.hpp"

#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvant {

std::string default_bind();
std::string default_upstream_url();
std::string default_anthropic_upstream_url();
std::string default_llm_endpoint();
std::string default_model();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();
std::string default_ocr_engine();
std::vector<std::string> default_allowed_commands();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_fast_local_intents();
std::vector<std::string> default_ignored_directories();

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

// Which classifier decides on the request path, without asking a model: the keyword groups, or
// the classifier that reads only the user's own words of an assistant's request.
enum class FastClassifierKind : std::uint8_t { Keywords, Assistant };

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  // "keywords" or "assistant"; anything else fails validation.
  std::string fast_classifier = "keywords";
  // Glob patterns (fnmatch) of client model names whose requests go to the local model, trimmed to
  // its budget: the background models assistants use for titles and summaries. Empty by default.
  std::vector<std::string> local_models;
  // What a request of the fast route or of a background model meets when the local model cannot be
  // reached: "error" (the failure, as for every other call) or "remote" (the request as received,
  // to the remote upstream, once); anything else fails validation.
  std::string local_unreachable = "error";

  // Assistant for "assistant", Keywords otherwise.
  FastClassifierKind fast_classifier_kind() const {
    return fast_classifier == "assistant" ? FastClassifierKind::Assistant : FastClassifierKind::Keywords;
  }
  // Whether "remote" was asked for.
  bool remote_when_local_unreachable() const { return local_unreachable == "remote"; }
  friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
  friend bool operator==(const TextCompressionConfig&, const TextCompressionConfig&) = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();
  friend bool operator==(const ImagePipelineConfig&, const ImagePipelineConfig&) = default;
};

// Key defaults; a present section that lacks `require-confirmation-for` gets an empty list.
// The section default (the section missing altogether) is `section_default()`, which lists "rm".
struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  std::vector<std::string> require_confirmation_for;

  static ToolExecutionConfig section_default();
  friend bool operator==(const ToolExecutionConfig&, const ToolExecutionConfig&) = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();
  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;
  bool include_request_id = true;
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// How chat requests are read: exactly as the proxy's records list them, or as the OpenAI
// chat-completions API accepts them (the shapes agentic assistants send).
enum class RequestCompat : std::uint8_t { Strict, OpenAi };

struct CompatConfig {
  // "strict" or "openai"; anything else fails validation.
  std::string requests = "strict";

  // OpenAi for "openai", Strict otherwise.
  RequestCompat request_compat() const { return requests == "openai" ? RequestCompat::OpenAi : RequestCompat::Strict; }
  friend bool operator==(const CompatConfig&, const CompatConfig&) = default;
};

// Opt-in operations aids; each off by default, so that the proxy's answers and paths stay as they
// are unless asked for.
struct ObservabilityConfig {
  // Answers of /v1/chat/completions say which road they took ("x-quorvant-route") and, when a
  // classifier ran, its intent and confidence.
  bool route_headers = false;
  // GET /metrics in the Prometheus text format; a 404 as for any unknown path when off.
  bool metrics = false;
  friend bool operator==(const ObservabilityConfig&, const ObservabilityConfig&) = default;
};

// A forward proxy between the proxy and the remote upstream, for networks that reach the outside
// only through one. Calls to the local model never use it.
struct UpstreamProxyConfig {
  // "http://[user:password@]host:port"; absent means direct connections.
  std::optional<std::string> url;
  // Host name suffixes reached directly ("example.com" covers example.com and its sub-domains).
  std::vector<std::string> no_proxy;
  friend bool operator==(const UpstreamProxyConfig&, const UpstreamProxyConfig&) = default;
};

// The Anthropic Messages front (`/v1/messages`), for assistants that speak that API instead of
// chat completions. Off: the paths stay unknown, a 404 like any other.
struct AnthropicConfig {
  bool enabled = false;
  // The service's base URL; "/v1/messages" (or "/v1/messages/count_tokens") is appended.
  std::string upstream_url = default_anthropic_upstream_url();
  friend bool operator==(const AnthropicConfig&, const AnthropicConfig&) = default;
};

// One price of `history.prices`: what a model costs per million tokens, for the history's estimate
// of what answering locally saved.
struct ModelPrice {
  // A shell-style pattern (`*`, `?`, `[...]`, as fnmatch(3) reads them) matched against the model
  // the client asked for; the first entry that matches gives the price.
  std::string model;
  // Price per million input and output tokens, in whatever currency the user reckons in. Both must
  // be given; validation says so when one is missing.
  std::optional<double> input;
  std::optional<double> output;
  friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
};

// A request history kept in an SQLite file, for `/history/*` and `quorvant history`. Off: nothing
// is written and the paths stay unknown, a 404 like any other.
// The bounds validation puts on `history.keep-days` and on a price of `history.prices`.
inline constexpr std::uint64_t kMaxHistoryDays = 36500;
inline constexpr double kMaxTokenPrice = 1e6;

struct HistoryConfig {
  bool enabled = false;
  // The database file; absent means `default_history_path()`. A relative path is taken from the
  // working directory.
  std::optional<std::string> path;
  // Rows older than this many days are removed in the background.
  std::uint64_t keep_days = 30;
  std::vector<ModelPrice> prices;
  friend bool operator==(const HistoryConfig&, const HistoryConfig&) = default;
};

// "quorvant/history.db" under $XDG_DATA_HOME when it is an absolute path, else under
// ~/.local/share; none when neither is known.
std::optional<std::string> default_history_path();
// `history.path` when given, else the default place.
std::optional<std::string> history_path(const HistoryConfig& history);

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(OsError error) { return {Kind::FileRead, std::move(error), {}}; }
  // `message` is the YAML reader's error, with its position in the file.
  static ConfigError parse(std::string message) { return {Kind::Parse, {}, std::move(message)}; }
  static ConfigError not_found(std::string message) { return {Kind::NotFound, {}, std::move(message)}; }
  static ConfigError validation(std::string message) { return {Kind::Validation, {}, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The YAML error, the not-found text or the validation message; empty for FileRead.
  const std::string& message() const { return message_; }
  const OsError& os_error() const { return os_error_; }

  // "Invalid configuration: server.bind must not be empty" and so on.
  std::string to_string() const;
  // The text of the wrapped error for FileRead and Parse, which are the kinds that have a cause.
  std::optional<std::string> cause() const;
  // Validation("server.bind must not be empty")
  std::string debug() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;

 private:
  ConfigError(Kind kind, OsError os_error, std::string message)
      : kind_(kind), os_error_(std::move(os_error)), message_(std::move(message)) {}

  Kind kind_;
  OsError os_error_;
  std::string message_;
};

struct Config;
using ConfigResult = BasicResult<Config, ConfigError>;

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution = ToolExecutionConfig::section_default();
  CacheConfig cache;
  LoggingConfig logging;
  CompatConfig compat;
  ObservabilityConfig observability;
  UpstreamProxyConfig upstream_proxy;
  AnthropicConfig anthropic;
  HistoryConfig history;

  // Finds the file starting from `path` (the given path, then config/default.yaml, then the
  // user's configuration directory), reads and validates it.
  static ConfigResult load(const std::string& path);
  // Reads, parses and validates the file at `path`.
  static ConfigResult load_from_file(const std::string& path);
  // Parses and validates YAML text; a text without any document gives the defaults.
  static ConfigResult from_yaml(std::string_view text);

  friend bool operator==(const Config&, const Config&) = default;
};

// The validation rules, in order; the first that fails is returned.
std::optional<ConfigError> validate(const Config& config);

}  // namespace quorvant
