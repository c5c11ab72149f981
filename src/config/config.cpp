/*
 * Finds the configuration, reads it and checks it, and turns every failure on that path into a
 * ConfigError. Config::load picks the first candidate that exists and hands it to load_from_file,
 * which reads the whole file and passes the text to from_yaml. There read_config_yaml builds the
 * record and validate checks the values that a type alone cannot rule out, so a Config returned by
 * any of the three has passed both. Where the history database lives is worked out separately by
 * history_path, from the same record and the environment.
 */
#include "config.hpp"

#include "config/yaml_reader.hpp"
#include "platform/http_client.hpp"
#include "platform/logging.hpp"

#include <fmt/format.h>

#include <simdjson.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvant {

std::string default_bind() { return "127.0.0.1:8080"; }
// The upstream defaults stop at different depths: this one includes /v1, the Anthropic one ends at
// the host, and the llm endpoint is a complete chat-completions URL.
std::string default_upstream_url() { return "https://api.openai.com/v1"; }
std::string default_anthropic_upstream_url() { return "https://api.anthropic.com"; }
std::string default_llm_endpoint() { return "http://localhost:8081/v1/chat/completions"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::string default_cache_dir() { return ".cache/quorvant"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }
std::string default_ocr_engine() { return "tesseract"; }

std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
std::vector<std::string> default_allowed_extensions() { return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}; }
std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }
std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}

// Starts from the plain member defaults and sets the confirmation list. When the YAML has a
// tool-execution key, read_section starts again from ToolExecutionConfig{}, so this assignment
// does not carry over into a section that is present.
ToolExecutionConfig ToolExecutionConfig::section_default() {
  ToolExecutionConfig section;
  section.require_confirmation_for = {"rm"};
  return section;
}

// FileRead takes its text from os_error_, the other kinds from message_. The return after the
// switch is reached only when kind_ holds none of the four values.
std::string ConfigError::to_string() const {
  switch (kind_) {
    case Kind::FileRead: return fmt::format("Failed to read configuration file: {}", os_error_.to_string());
    case Kind::Parse: return fmt::format("Failed to parse configuration: {}", message_);
    case Kind::NotFound: return fmt::format("Configuration file not found: {}", message_);
    case Kind::Validation: return fmt::format("Invalid configuration: {}", message_);
  }
  return message_;
}

// Gives just the underlying reason, without the prefix to_string adds. NotFound and Validation
// have no lower-level error behind them, so they give none.
std::optional<std::string> ConfigError::cause() const {
  switch (kind_) {
    case Kind::FileRead: return os_error_.to_string();
    case Kind::Parse: return message_;
    default: return std::nullopt;
  }
}

// Renders the kind as a constructor-like form with the message quoted and escaped, so that line
// breaks or quotes in it stay visible.
std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::FileRead: return fmt::format("FileRead({})", os_error_.debug());
    case Kind::Parse: return fmt::format("Parse({})", quote_escaped(message_));
    case Kind::NotFound: return fmt::format("NotFound({})", quote_escaped(message_));
    case Kind::Validation: return fmt::format("Validation({})", quote_escaped(message_));
  }
  return quote_escaped(message_);
}

namespace {

// The missing case has to come first, because the range test dereferences the price. Zero is
// accepted, as is kMaxTokenPrice itself. The index counts from 0, so the second entry of the list
// is reported as history.prices[1].
std::optional<ConfigError> price_problem(std::size_t index, std::string_view key, const std::optional<double>& price) {
  if (!price) {
    return ConfigError::validation(
        fmt::format("history.prices[{}].{} is missing: give the price per million {} tokens", index, key, key));
  }
  // Written so that a NaN price fails too.
  if (!(*price >= 0.0 && *price <= kMaxTokenPrice)) {
    return ConfigError::validation(
        fmt::format("history.prices[{}].{} must be a number from 0 to {}", index, key, kMaxTokenPrice));
  }
  return std::nullopt;
}

// Stops at the first problem: the retention range, then the path, then the prices in list order
// with model, input and output checked in turn.
std::optional<ConfigError> history_problem(const HistoryConfig& history) {
  if (history.keep_days < 1 || history.keep_days > kMaxHistoryDays) {
    return ConfigError::validation(fmt::format("history.keep-days must be between 1 and {}", kMaxHistoryDays));
  }
  // An absent path is fine and selects the default location in history_path; only a path that is
  // given but empty is refused.
  if (history.path && history.path->empty()) return ConfigError::validation("history.path must not be empty");
  for (std::size_t i = 0; i < history.prices.size(); ++i) {
    const ModelPrice& price = history.prices[i];
    if (price.model.empty()) return ConfigError::validation(fmt::format("history.prices[{}].model must not be empty", i));
    if (auto problem = price_problem(i, "input", price.input)) return problem;
    if (auto problem = price_problem(i, "output", price.output)) return problem;
  }
  return std::nullopt;
}

}  // namespace

// Returns the first problem found, or nothing when the record is acceptable. The checks run in a
// fixed order, so a configuration with several mistakes reveals them one load at a time.
std::optional<ConfigError> validate(const Config& config) {
  if (config.server.bind.empty()) return ConfigError::validation("server.bind must not be empty");
  if (config.llm.endpoint.empty()) return ConfigError::validation("llm.endpoint must not be empty");
  const float threshold = config.routing.confidence_threshold;
  if (threshold < 0.0f || threshold > 1.0f) {
    return ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0");
  }
  const std::string& classifier = config.routing.fast_classifier;
  // The comparison is exact, so "Keywords" is refused. The same holds for the other settings with
  // a fixed set of words below.
  if (classifier != "keywords" && classifier != "assistant") {
    return ConfigError::validation(fmt::format("routing.fast-classifier must be \"keywords\" or \"assistant\", not {}",
                                               quote_escaped(classifier)));
  }
  const std::vector<std::string>& patterns = config.routing.local_models;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // An empty pattern matches no name a client would send; a NUL byte would end the pattern early.
    if (patterns[i].empty()) return ConfigError::validation(fmt::format("routing.local-models[{}] is empty", i));
    if (patterns[i].find('\0') != std::string::npos) {
      return ConfigError::validation(fmt::format("routing.local-models[{}] holds a NUL byte", i));
    }
  }
  const std::string& unreachable = config.routing.local_unreachable;
  if (unreachable != "error" && unreachable != "remote") {
    return ConfigError::validation(fmt::format("routing.local-unreachable must be \"error\" or \"remote\", not {}",
                                               quote_escaped(unreachable)));
  }
  if (config.image_pipeline.max_dimension == 0) {
    return ConfigError::validation("image_pipeline.max_dimension must be greater than 0");
  }
  if (config.image_pipeline.jpeg_quality == 0 || config.image_pipeline.jpeg_quality > 100) {
    return ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100");
  }
  const std::string& requests = config.compat.requests;
  if (requests != "strict" && requests != "openai") {
    return ConfigError::validation(
        fmt::format("compat.requests must be \"strict\" or \"openai\", not {}", quote_escaped(requests)));
  }
  // Checked even while the front is off, so that switching it on later cannot fail at start-up.
  if (auto problem = net::url_problem(config.anthropic.upstream_url)) {
    // The URL itself is not repeated: it may hold credentials.
    return ConfigError::validation(fmt::format("anthropic.upstream-url is not a usable http(s) URL: {}", *problem));
  }
  // Checked while history is off as well, for the same reason.
  return history_problem(config.history);
}

namespace {

// "Exists" means the file system reports an entry of any kind at the path.
bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// $XDG_CONFIG_HOME when it is absolute, else ~/.config; none without a home directory.
std::optional<std::string> user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::string(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return std::string(home) + "/.config";
  return std::nullopt;
}

// $XDG_DATA_HOME when it is absolute, else ~/.local/share; none without a home directory.
std::optional<std::string> user_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return std::string(home) + "/.local/share";
  return std::nullopt;
}

// Reads until end of file rather than trusting a size taken beforehand, so the text may be of any
// length and an empty file gives an empty string.
BasicResult<std::string, OsError> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError::from_errno(errno);
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      return OsError::from_errno(code);
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the complete text, since a multi-byte character may be split between two chunks.
  // Bad UTF-8 is therefore reported as a FileRead error, before the YAML reader sees the text.
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return OsError::custom("stream did not contain valid UTF-8");
  }
  return text;
}

}  // namespace

std::optional<std::string> default_history_path() {
  const auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  return *dir + "/quorvant/history.db";
}

// A configured path wins over the default. The result is empty only when no path is set and
// neither XDG_DATA_HOME nor HOME gives a usable directory.
std::optional<std::string> history_path(const HistoryConfig& history) {
  return history.path ? history.path : default_history_path();
}

// Validation runs after a successful read only, so a Parse error takes precedence over a
// Validation error. Empty text yields the defaults, which are validated as well.
ConfigResult Config::from_yaml(std::string_view text) {
  auto config = read_config_yaml(text);
  if (!config) return config;
  if (auto invalid = validate(config.value())) return *invalid;
  return config;
}

ConfigResult Config::load_from_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return ConfigError::file_read(text.error());
  return from_yaml(text.value());
}

// Tries the given path, then config/default.yaml relative to the working directory, then the
// user's own file. The first one that exists decides the outcome: if it cannot be read or is
// invalid, its error is returned and the later candidates are not tried.
ConfigResult Config::load(const std::string& path) {
  if (exists(path)) return load_from_file(path);

  const std::string fallback = "config/default.yaml";
  if (exists(fallback)) {
    logging::config().info("Using default configuration from: {}", quote_escaped(fallback));
    return load_from_file(fallback);
  }
  if (const auto dir = user_config_dir()) {
    const std::string user_file = *dir + "/quorvant/config.yaml";
    if (exists(user_file)) {
      logging::config().info("Using user configuration from: {}", quote_escaped(user_file));
      return load_from_file(user_file);
    }
  }
  // Names the path the caller asked for, not the fallbacks that were tried after it.
  return ConfigError::not_found(
      fmt::format("Configuration file not found: {}. Create one from config/default.yaml", quote_escaped(path)));
}

}  // namespace quorvant
