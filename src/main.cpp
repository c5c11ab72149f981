// Start-up: command line, configuration, logging, then the server until the process is ended.
// Every start-up failure is one line "Error: <debug form>" on standard error and exit status 1.
// `quorvant history` instead prints the request history's summary and ends.

#include "config.hpp"
#include "error.hpp"
#include "history.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "server.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include <malloc.h>

#include <csignal>

#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr const char* kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

struct Args {
  std::string config = "quorvant.yaml";
  std::optional<std::string> log_level;
  // `quorvant history [--since 7d]`: print the summary instead of serving.
  bool history = false;
  std::string since = std::string(quorvant::history::kDefaultWindow);
};

// Parses the command line; returns an exit status when the program must end here.
std::optional<int> parse_args(int argc, char** argv, Args& args) {
  CLI::App app{kDescription, "quorvant"};
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("-c,--config", args.config, "Configuration file path")->type_name("CONFIG")->capture_default_str();
  app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL");
  app.set_version_flag("-V,--version", "quorvant 0.1.0");
  app.failure_message(CLI::FailureMessage::help);
  CLI::App* history = app.add_subcommand("history", "Print the summary of the request history (history.enabled)");
  // `quorvant history -c FILE` reads the options of the program too.
  history->fallthrough();
  history
      ->add_option("--since", args.since, "How far back: minutes, hours or days, such as 30m, 12h or 7d")
      ->type_name("SINCE")
      ->capture_default_str()
      ->check(
          [](const std::string& text) {
            return quorvant::history::parse_window(text) ? std::string()
                                                         : std::string("not minutes, hours or days such as 30m, 12h or 7d");
          },
          "");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  args.history = history->parsed();
  return std::nullopt;
}

int fail(const std::string& debug_form) {
  std::fprintf(stderr, "Error: %s\n", debug_form.c_str());
  return 1;
}

// Prints the summary of the configured history file as a table, reading it while a running proxy
// may be writing it.
int print_history(const Args& args) {
  auto config = quorvant::Config::load(args.config);
  if (!config) return fail(config.error().debug());
  const quorvant::HistoryConfig& settings = config.value().history;
  const std::optional<std::string> path = quorvant::history_path(settings);
  if (!path) return fail("no history file: set history.path, or XDG_DATA_HOME or HOME");
  auto file = quorvant::history::HistoryFile::open_read_only(*path);
  if (!file) {
    const std::string hint = settings.enabled ? "" : " (history.enabled is false: the proxy keeps no history)";
    return fail(file.error().to_string() + hint);
  }
  const auto window = quorvant::history::parse_window(args.since);
  auto summary = file.value()->summary(*window, settings.prices);
  if (!summary) return fail(summary.error().to_string());
  std::fputs(quorvant::history::summary_table(summary.value()).c_str(), stdout);
  return 0;
}

// Runs the server on one thread per core, each with an io_context of its own, until it ends with
// an error. The listener accepts on the first and hands connections to all of them in turn.
quorvant::Error serve(const quorvant::Server& server, quorvant::net::Runtime& runtime) {
  std::optional<quorvant::Error> failure;
  auto workers = runtime.executors();
  auto run = [&server, workers]() -> boost::asio::awaitable<std::optional<quorvant::Error>> {
    co_return co_await server.run(workers);
  };
  boost::asio::co_spawn(runtime.context(0), run, [&](std::exception_ptr crashed, std::optional<quorvant::Error> error) {
    if (crashed) error = quorvant::Error(quorvant::OsError::custom("Server error: unexpected failure"));
    failure = std::move(error);
    runtime.stop();
  });
  runtime.run();
  return failure.value_or(quorvant::Error(quorvant::OsError::custom("Server error: stopped")));
}

// Request bodies run to megabytes, and each one is buffered, read and written again. By default the
// allocator hands such blocks back to the kernel as soon as they are freed (mmap for large blocks,
// trimming the I/O threads' heaps with madvise), so the next request faults every page in again:
// measured, that doubled the CPU time of a 200 KB request. Keeping freed memory for reuse bounds
// it by the largest requests in flight instead.
void keep_freed_memory_for_reuse() {
  mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

// A write to a pipe whose reader has gone (`quorvant | head` once head exits) would otherwise end
// the process with SIGPIPE. Every write reports that failure as EPIPE anyway: sockets already
// treat it as an error, and log lines to a closed standard output are dropped.
void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace

int main(int argc, char** argv) {
  ignore_broken_pipes();
  keep_freed_memory_for_reuse();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::optional<quorvant::net::Runtime> runtime;
  try {
    runtime.emplace(threads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  Args args;
  if (auto status = parse_args(argc, argv, args)) return *status;
  if (args.history) return print_history(args);

  auto config = quorvant::Config::load(args.config);
  if (!config) return fail(config.error().debug());

  namespace logging = quorvant::logging;
  logging::install({args.log_level.value_or(config.value().logging.level), config.value().logging.file,
                    logging::color_from_environment()});
  logging::root().info("Starting QUORVANT v0.1.0");
  logging::root().info("Configuration loaded from: {}", quorvant::quote_escaped(args.config));

  auto server = quorvant::Server::create(std::move(config).value());
  if (!server) return fail(server.error().debug());

  const quorvant::Error failure = serve(server.value(), *runtime);
  return fail(failure.debug());
}
