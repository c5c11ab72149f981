// The fake model server as a program, for the demo, load benchmarks and end-to-end tests of the
// built proxy. Its first line on standard output is "listening on ADDRESS".

#include "fake_model.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <thread>
#include <vector>

// Exit codes: 2 for an address that does not parse, 1 when listening fails, CLI11's own code when
// argument parsing ends the program, otherwise 0.
int main(int argc, char** argv) {
  namespace fake = quorvant::fake;
  fake::FakeModelOptions options;
  std::string address = "127.0.0.1:0";
  unsigned delay_ms = 0;
  unsigned threads = 1;
  std::optional<std::string> classification;

  CLI::App app{"Fake chat-completions and Messages API server for tests and benchmarks", "fake-model"};
  app.add_option("-a,--address", address, "Address and port to listen on (port 0 picks a free one)")
      ->capture_default_str();
  app.add_option(
         "-p,--port",
         [&](const CLI::results_t& values) {
           address = fmt::format("127.0.0.1:{}", values.front());
           return true;
         },
         "Port on 127.0.0.1 (shorthand for --address)")
      ->type_name("PORT");
  app.add_option("-n,--name", options.name, "Name shown in answers (words, system_fingerprint)")->capture_default_str();
  app.add_option("-c,--context", options.context_tokens, "Context size in tokens; longer prompts get 400")
      ->capture_default_str();
  app.add_option("-e,--events", options.events, "Words per answer (content events when streamed)")
      ->capture_default_str();
  app.add_option("-d,--delay-ms", delay_ms, "Delay between streamed events and before whole answers")
      ->capture_default_str();
  app.add_option("--classification", classification,
                 "Fixed answer to classification requests: an intent name or a verbatim text");
  app.add_option("--max-records", options.record_limit, "Requests kept for /_fake/requests")->capture_default_str();
  app.add_option("-t,--threads", threads, "Worker threads")->capture_default_str();
  // The macro returns from main itself on bad arguments or --help, before anything listens.
  CLI11_PARSE(app, argc, argv);

  const auto parsed = quorvant::net::SocketAddress::parse(address);
  if (!parsed) {
    std::fprintf(stderr, "fake-model: invalid address %s\n", address.c_str());
    return 2;
  }
  options.address = *parsed;
  options.delay = std::chrono::milliseconds(delay_ms);
  options.classification = classification;
  // The main thread serves too, so -t 0 still means one thread.
  threads = std::max(1u, threads);

  boost::asio::io_context runtime(static_cast<int>(threads));
  // Held outside the coroutine, which ends as soon as listening has begun; declared after runtime,
  // so this reference is released before the io_context is destroyed.
  std::shared_ptr<fake::FakeModel> server;
  int status = 0;
  auto start = [&]() -> boost::asio::awaitable<void> {
    auto started = co_await fake::FakeModel::start(options);
    if (!started) {
      std::fprintf(stderr, "fake-model: cannot listen on %s: %s\n", address.c_str(),
                   started.error().to_string().c_str());
      // Set before the stop; main reads it only after the worker threads have been joined.
      status = 1;
      runtime.stop();
      co_return;
    }
    server = started.value();
    std::printf("listening on %s\n", server->address().to_string().c_str());
    // Output to a pipe is normally block-buffered, so without the flush a parent waiting for this
    // line might not see it.
    std::fflush(stdout);
  };
  boost::asio::co_spawn(runtime, start, boost::asio::detached);
  std::vector<std::thread> workers;
  // Counts from 1 because main runs the context as well: -t 4 starts three threads here.
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  runtime.run();
  for (auto& worker : workers) worker.join();
  return status;
}
