#pragma once

// Logging set-up: one spdlog logger per target, console lines on standard output and an optional
// daily file, each output written by a background thread of its own. Until `install` runs every
// logger is off.

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvant::logging {

enum class Target { Root, Config, Server, Pipeline, Intent, Llm, History };

// Every line's message is written with its control characters escaped (CR, LF and tab as \r \n
// \t, other C0 controls and DEL as \xNN, C1 controls as \u{NN}): text from outside (model
// names, bodies, header values) can then neither forge log lines nor send terminal sequences.
std::string escape_controls(std::string_view text);

// Bodies from outside are logged through this: the first `kLoggedTextLimit` bytes and a marker
// saying how many were left out, so a huge answer cannot make a huge log line.
inline constexpr std::size_t kLoggedTextLimit = 4096;
std::string capped(std::string_view text);

// "quorvant", "quorvant::config", ...
std::string_view target_name(Target target);
spdlog::logger& logger(Target target);

// One entry of a filter text: "debug", "quorvant::server=trace" or a bare target (all levels).
struct Directive {
  std::optional<std::string> target;  // none: the default for every target
  spdlog::level::level_enum level;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// Parses comma-separated directives; none when the text does not parse.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);
// The level that the most specific matching directive gives `target`; off when none matches.
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target);

struct Options {
  std::string filter;               // a filter text that does not parse means "info"
  std::optional<std::string> file;  // base name of the daily log file
  bool color = true;
};
// Colour unless NO_COLOR is set to a non-empty value.
bool color_from_environment();

// Installs the outputs and levels; call once at start-up, before any other thread logs.
void install(const Options& options);
// Adds an extra output to every target at the given filter, for tests that read log lines.
void install_test_sink(std::shared_ptr<spdlog::sinks::sink> sink, std::string_view filter);
// Writes the lines still queued for each output; runs on the normal exit path.
void shutdown();

inline spdlog::logger& root() { return logger(Target::Root); }
inline spdlog::logger& config() { return logger(Target::Config); }
inline spdlog::logger& server() { return logger(Target::Server); }
inline spdlog::logger& pipeline() { return logger(Target::Pipeline); }
inline spdlog::logger& intent() { return logger(Target::Intent); }
inline spdlog::logger& llm() { return logger(Target::Llm); }
inline spdlog::logger& history() { return logger(Target::History); }

}  // namespace quorvant::logging
