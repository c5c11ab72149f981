// Start-up: command line, configuration, logging, then the server until the process is ended.
// Every start-up failure is one line "Error: <debug form>" on standard error and exit status 1.

#include "config.hpp"
#include "error.hpp"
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
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  return std::nullopt;
}

int fail(const std::string& debug_form) {
  std::fprintf(stderr, "Error: %s\n", debug_form.c_str());
  return 1;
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
