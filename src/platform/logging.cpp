/*
 * Sets up the program's logging on spdlog. A fixed table of loggers starts with no sinks and with
 * the level off, so nothing is written until `install` or `install_test_sink` runs. `install`
 * parses the filter into directives, builds a background sink for standard output and, when a file
 * is configured, one for a daily file, then attaches them to each logger and sets its level by
 * name. The formatters escape control characters in messages, and the outputs receive batches of
 * laid-out text with marks for where each line ends. The sinks are kept in globals so that
 * `shutdown`, registered to run at exit, can drain them.
 */
#include "platform/logging.hpp"

#include "platform/ascii.hpp"
#include "platform/background_sink.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/daily_file_sink.h>

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace quorvant::logging {

namespace {

// Indexed by the numeric value of `Target`, so the order here must follow the enumerators. The
// names are also what filter directives are matched against.
constexpr std::array<std::string_view, 7> kTargetNames = {
    "quorvant",        "quorvant::config", "quorvant::server",  "quorvant::pipeline",
    "quorvant::intent", "quorvant::llm",    "quorvant::history",
};

// Built on first use, which C++ makes thread-safe, so a logger can be fetched at any point of
// startup.
std::array<std::shared_ptr<spdlog::logger>, kTargetNames.size()>& loggers() {
  static auto all = [] {
    std::array<std::shared_ptr<spdlog::logger>, kTargetNames.size()> made;
    for (std::size_t i = 0; i < made.size(); ++i) {
      made[i] = std::make_shared<spdlog::logger>(std::string(kTargetNames[i]));
      made[i]->set_level(spdlog::level::off);
    }
    return made;
  }();
  return all;
}

// Only these six words count as levels; "warning", for example, gives none, and as a bare filter
// entry it would then be taken for a target name.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  const std::string lower = ascii::lower(text);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The colon is allowed for names such as "quorvant::llm". Since '=' and inner spaces are refused,
// a malformed entry fails here instead of becoming a target that matches nothing.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The level in capitals, padded to five columns and coloured when colour is on.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool color) : color_(color) {}

  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name, color;
    // Levels above warn, critical included, share the default label ERROR.
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; color = "\x1b[35m"; break;
      case spdlog::level::debug: name = "DEBUG"; color = "\x1b[34m"; break;
      case spdlog::level::info: name = " INFO"; color = "\x1b[32m"; break;
      case spdlog::level::warn: name = " WARN"; color = "\x1b[33m"; break;
      default: name = "ERROR"; color = "\x1b[31m"; break;
    }
    if (color_) dest.append(color.data(), color.data() + color.size());
    dest.append(name.data(), name.data() + name.size());
    if (color_) dest.append(std::string_view("\x1b[0m"));
  }

  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(color_); }

 private:
  bool color_;
};

// Whether `escape_controls` would change the text: a C0 control, DEL or a C1 control's lead byte.
bool has_controls(std::string_view text) {
  // True may be a false alarm: 0xc2 also leads printable characters such as U+00A9 (c2 a9), which
  // `escape_controls` copies unchanged. False is exact, because every sequence it rewrites
  // contains one of these bytes.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || byte == 0xc2;
  });
}

// The message with its control characters escaped (see `escape_controls`).
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    // Nearly every line is clean: it then goes out as it is, without a copy on the heap.
    if (!has_controls(payload)) {
      dest.append(payload.data(), payload.data() + payload.size());
      return;
    }
    const std::string escaped = escape_controls(payload);
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }

  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessageFlag>();
  }
};

std::unique_ptr<spdlog::formatter> line_formatter(bool color, bool with_thread) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // Both custom flags must be added before `set_pattern`, which compiles the pattern and looks up
  // the handlers at that moment.
  formatter->add_flag<LevelFlag>('*', color);
  formatter->add_flag<EscapedMessageFlag>('&');
  formatter->set_pattern(with_thread ? "%Y-%m-%dT%H:%M:%S.%fZ %* ThreadId(%t) %n: %&"
                                     : "%Y-%m-%dT%H:%M:%S.%fZ %* %n: %&");
  return formatter;
}

// "<file>.YYYY-MM-DD" in the working directory.
struct DottedDateFilename {
  static spdlog::filename_t calc_filename(const spdlog::filename_t& base, const std::tm& now) {
    // `tm_year` counts from 1900 and `tm_mon` from 0, so a `tm_mon` of 2 with a `tm_mday` of 5
    // ends the name in "-03-05".
    return fmt::format("{}.{:04d}-{:02d}-{:02d}", base, now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
  }
};

// A file descriptor (standard output), written until it fails: lines to a closed output are lost,
// as they must be, and never end the process.
class DescriptorOutput final : public LineOutput {
 public:
  explicit DescriptorOutput(int fd) : fd_(fd) {}

  void write(std::string_view text, std::span<const LineMark>) override {
    while (!text.empty()) {
      // A write may take only part of the text, so the loop removes what was accepted and goes on
      // with the rest. An error other than the two retried below drops the remainder of this batch
      // only; the next batch tries the descriptor again.
      const ssize_t written = ::write(fd_, text.data(), text.size());
      if (written > 0) {
        text.remove_prefix(static_cast<std::size_t>(written));
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // An output left non-blocking by whoever started the process: only this thread waits.
        pollfd ready{fd_, POLLOUT, 0};
        ::poll(&ready, 1, -1);
      } else {
        return;
      }
    }
  }

 private:
  // Borrowed: it is not closed on destruction.
  int fd_;
};

// The daily log file. Each line goes to the file of the day it was logged, and each batch reaches
// the file as soon as the writer takes it, so that a killed process loses at most what was queued.
class DailyFileOutput final : public LineOutput {
 public:
  // The zeros are the hour and minute of rotation, midnight in local time. Line stamps are in UTC,
  // so a file can hold lines bearing the neighbouring day's date.
  explicit DailyFileOutput(const std::string& base) : file_(base, 0, 0) {
    // The text arrives already laid out, so the pattern is the bare message, and the empty
    // end-of-line string keeps the sink from adding a newline of its own.
    file_.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  }

  void write(std::string_view text, std::span<const LineMark> lines) override {
    std::size_t begin = 0;
    for (const LineMark& line : lines) {
      // The sink chooses the day from `line.time`, so a batch spanning midnight is split between
      // two files. Name and level are fillers that "%v" does not print. Marks ending at 10 and 25
      // give the slices [0, 10) and [10, 25).
      const spdlog::details::log_msg msg(line.time, {}, "", spdlog::level::info,
                                         spdlog::string_view_t(text.data() + begin, line.end - begin));
      file_.log(msg);
      begin = line.end;
    }
    file_.flush();
  }

 private:
  // `null_mutex` does no locking, so calls to `write` must not overlap.
  spdlog::sinks::daily_file_sink<spdlog::details::null_mutex, DottedDateFilename> file_;
};

std::shared_ptr<BackgroundSink> g_console_sink;
std::shared_ptr<BackgroundSink> g_file_sink;

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls (U+0080 to U+009F) in UTF-8: some terminals act on U+009B as on ESC [.
      out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string capped(std::string_view text) {
  if (text.size() <= kLoggedTextLimit) return std::string(text);
  // Cut before a UTF-8 continuation byte rather than inside a character.
  std::size_t cut = kLoggedTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return fmt::format("{}... [{} more bytes not logged]", text.substr(0, cut), text.size() - cut);
}

std::string_view target_name(Target target) { return kTargetNames[static_cast<std::size_t>(target)]; }

spdlog::logger& logger(Target target) { return *loggers()[static_cast<std::size_t>(target)]; }

// "warn,quorvant::llm=debug" yields a default of warn and a directive for one target. Empty
// entries are skipped, but one malformed entry, or a filter with no entries at all, rejects the
// whole text.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> directives;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      // The level is tried first, so a bare "debug" sets the default and cannot name a target. A
      // bare target name enables everything from trace up.
      if (auto level = parse_level(entry)) {
        directives.push_back({std::nullopt, *level});
      } else if (valid_target(entry)) {
        directives.push_back({std::string(entry), spdlog::level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = trim(entry.substr(0, equals));
    const auto level = parse_level(trim(entry.substr(equals + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    directives.push_back({std::string(target), *level});
  }
  if (directives.empty()) return std::nullopt;
  return directives;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target) {
  std::optional<spdlog::level::level_enum> fallback;
  const Directive* best = nullptr;
  for (const Directive& d : directives) {
    if (!d.target) {
      fallback = d.level;
    } else if (target.starts_with(*d.target) && (!best || d.target->size() >= best->target->size())) {
      best = &d;
    }
  }
  if (best) return best->level;
  // Without a bare level, targets that no directive matches are silent.
  return fallback.value_or(spdlog::level::off);
}

bool color_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  // Set but empty counts as not set, leaving colour on.
  return no_color == nullptr || *no_color == '\0';
}

// Call it once, before other threads log: spdlog does not guard a logger's sink list against
// concurrent changes, and a second call would append further sinks to the same loggers. A filter
// that does not parse falls back to info for all targets.
void install(const Options& options) {
  const auto directives = parse_filter(options.filter).value_or(std::vector<Directive>{{std::nullopt, spdlog::level::info}});

  // Neither output may hold up serving: a pipe nobody reads, a paused pager or a slow disk only
  // ever stalls its own writer thread.
  g_console_sink = std::make_shared<BackgroundSink>(std::make_unique<DescriptorOutput>(STDOUT_FILENO),
                                                    line_formatter(options.color, true));
  if (options.file) {
    g_file_sink = std::make_shared<BackgroundSink>(std::make_unique<DailyFileOutput>(*options.file),
                                                   line_formatter(options.color, false));
  }

  for (auto& log : loggers()) {
    log->sinks().push_back(g_console_sink);
    if (g_file_sink) log->sinks().push_back(g_file_sink);
    log->set_level(level_for(directives, log->name()));
  }
  // Exit handlers run in reverse order of registration. The globals and the logger table already
  // exist here, so the drain comes before their destruction.
  std::atexit(shutdown);
}

// Adds to whatever sinks are already attached, while the levels are replaced. The pattern has no
// time or thread, so the same message gives the same line on each run, such as "info
// quorvant::llm: text".
void install_test_sink(std::shared_ptr<spdlog::sinks::sink> sink, std::string_view filter) {
  const auto directives = parse_filter(filter).value_or(std::vector<Directive>{{std::nullopt, spdlog::level::info}});
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<EscapedMessageFlag>('&');
  formatter->set_pattern("%l %n: %&");
  sink->set_formatter(std::move(formatter));
  for (auto& log : loggers()) {
    log->sinks().push_back(sink);
    log->set_level(level_for(directives, log->name()));
  }
}

// Either pointer may be null, before `install` or when no file is configured. After an explicit
// call the exit handler still runs, so `drain` is then called twice on the same sink.
void shutdown() {
  if (g_console_sink) g_console_sink->drain();
  if (g_file_sink) g_file_sink->drain();
}

}  // namespace quorvant::logging
