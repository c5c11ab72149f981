// Load client of the streaming benchmark: the same streamed requests straight to the fake model
// server and through the proxy, in one run. Prints time to first and last byte (median, p99), the
// proxy's CPU time per 1,000 streamed requests, and its resident memory per open stream with many
// slow streams open at once; checks that every stream relayed by the proxy carries exactly the
// bytes the fake sent, in order.

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/http_client.hpp"

namespace {

namespace asio = boost::asio;
using quorvant::net::HttpClient;
using Clock = std::chrono::steady_clock;

struct Sample {
  double first_byte_us = 0;
  double last_byte_us = 0;
  std::string body;
  bool ok = false;
};

std::string request_body(std::string_view model) {
  return fmt::format(
      R"({{"model":"{}","messages":[{{"role":"user","content":"hello there"}}],"stream":true,"stream_options":{{"include_usage":true}}}})",
      model);
}

// One streamed request read to its end; `opened` runs when its first byte has arrived.
asio::awaitable<Sample> stream_once(HttpClient& client, std::string url, std::string body,
                                    const std::function<void()>& opened) {
  Sample sample;
  const auto start = Clock::now();
  auto response = co_await client.post_json(std::move(url), std::move(body));
  if (!response || response.value()->status() != 200) co_return sample;
  for (;;) {
    auto piece = co_await response.value()->next_chunk();
    if (!piece) co_return sample;
    if (!piece.value()) break;
    if (sample.body.empty()) {
      sample.first_byte_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (opened) opened();
    }
    sample.body += *piece.value();
  }
  sample.last_byte_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  sample.ok = true;
  co_return sample;
}

// The fake's answers differ only in their serial number and creation time.
std::string normalized(const std::string& body) {
  static const std::regex created(R"("created":[0-9]+)");
  static const std::regex id(R"((chatcmpl-fake-[A-Za-z0-9_]+-)[0-9]+)");
  return std::regex_replace(std::regex_replace(body, created, R"("created":0)"), id, "${1}0");
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index =
      std::min(values.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size())));
  return values[index];
}

// User plus system CPU seconds of a process.
double cpu_seconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // After the command come the state (field 3) and so on; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of a process in KiB.
long rss_kib(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

struct Options {
  std::string proxy;
  std::string direct;
  std::string yardstick;  // another proxy in front of the same fake, when given
  int proxy_pid = 0;
  int fake_pid = 0;
  int requests = 2000;
  int streams = 1000;
  int slow_delay_ms = 2000;
};

// Runs `make()` for each of `count` indexes, `width` at a time, and waits for all of them.
asio::awaitable<void> in_parallel(int count, int width, std::function<asio::awaitable<void>(int)> make) {
  auto executor = co_await asio::this_coro::executor;
  int next = 0;
  int running = width;
  asio::steady_timer done(executor, Clock::time_point::max());
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < count) co_await make(next++);
  };
  for (int i = 0; i < width; ++i) {
    asio::co_spawn(executor, worker(), [&](std::exception_ptr) {
      if (--running == 0) done.cancel();
    });
  }
  co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct Row {
  std::vector<double> first, last;
};

void print_row(const char* label, const Row& row) {
  fmt::print("{:<28} {:>10.0f} {:>10.0f} {:>10.0f} {:>10.0f}\n", label, percentile(row.first, 50),
             percentile(row.first, 99), percentile(row.last, 50), percentile(row.last, 99));
}

struct Run {
  Run(const Options& options, HttpClient& client) : options(options), client(client) {}

  const Options& options;
  HttpClient& client;
  std::string direct_url = options.direct + "/v1/chat/completions";
  std::string proxy_url = options.proxy + "/v1/chat/completions";
  std::string body = request_body("bench");
  std::string reference;  // the fake's own answer to `body`, normalized
  int mismatches = 0;

  // Time to first and last byte, one request at a time on kept-alive connections, the two targets
  // taking turns so that both see the same machine.
  asio::awaitable<void> latency() {
    const std::function<void()> no_signal;
    const bool yardstick = !options.yardstick.empty();
    const std::string yardstick_url = options.yardstick + "/v1/chat/completions";
    Row direct_row, proxy_row, yardstick_row;
    const auto record = [&](Row& row, const Sample& sample, bool warm) {
      if (!sample.ok || normalized(sample.body) != reference) ++mismatches;
      if (!warm) return;
      row.first.push_back(sample.first_byte_us);
      row.last.push_back(sample.last_byte_us);
    };
    for (int i = 0; i < options.requests + 200; ++i) {
      const bool warm = i >= 200;
      const Sample direct = co_await stream_once(client, direct_url, body, no_signal);
      if (reference.empty() && direct.ok) reference = normalized(direct.body);
      record(direct_row, direct, warm);
      const Sample proxied = co_await stream_once(client, proxy_url, body, no_signal);
      record(proxy_row, proxied, warm);
      if (!yardstick) continue;
      const Sample other = co_await stream_once(client, yardstick_url, body, no_signal);
      record(yardstick_row, other, warm);
    }
    fmt::print("{} streamed requests per target (5 content events, a usage event, [DONE]), one at a time\n",
               options.requests);
    fmt::print("{:<28} {:>10} {:>10} {:>10} {:>10}\n", "target", "first p50", "first p99", "last p50", "last p99");
    print_row("fake model, direct (us)", direct_row);
    print_row("through the proxy (us)", proxy_row);
    if (yardstick) print_row("through nginx (us)", yardstick_row);
    const auto added = [&](const Row& row) {
      return std::pair{percentile(row.first, 50) - percentile(direct_row.first, 50),
                       percentile(row.last, 50) - percentile(direct_row.last, 50)};
    };
    fmt::print("added at the median: proxy first byte {:.0f} us, last byte {:.0f} us", added(proxy_row).first,
               added(proxy_row).second);
    if (yardstick) {
      fmt::print("; nginx first byte {:.0f} us, last byte {:.0f} us", added(yardstick_row).first,
                 added(yardstick_row).second);
    }
    fmt::print("\n");
  }

  // CPU time per 1,000 streamed requests through the proxy, 16 at a time.
  asio::awaitable<void> cpu() {
    const double proxy_before = cpu_seconds(options.proxy_pid);
    const double fake_before = options.fake_pid ? cpu_seconds(options.fake_pid) : 0;
    std::function<asio::awaitable<void>(int)> one = [this](int) -> asio::awaitable<void> {
      const std::function<void()> no_signal;
      const Sample sample = co_await stream_once(client, proxy_url, body, no_signal);
      if (!sample.ok || normalized(sample.body) != reference) ++mismatches;
    };
    co_await in_parallel(options.requests, 16, std::move(one));
    const double scale = 1000.0 / options.requests * 1000.0;
    fmt::print("CPU per 1,000 streamed requests through the proxy (16 at a time): proxy {:.0f} ms",
               (cpu_seconds(options.proxy_pid) - proxy_before) * scale);
    if (options.fake_pid) fmt::print(", fake model {:.0f} ms", (cpu_seconds(options.fake_pid) - fake_before) * scale);
    fmt::print("\n");
  }

  // Many slow streams open at once, plus one straight to the fake for the reference bytes: the
  // proxy's resident memory per open stream, and whether every stream arrived whole.
  asio::awaitable<int> held_streams() {
    auto executor = co_await asio::this_coro::executor;
    const int count = options.streams;
    const std::string slow_body =
        request_body(fmt::format("bench fake:delay-ms={} fake:events=3", options.slow_delay_ms));
    const long rss_before = rss_kib(options.proxy_pid);
    std::vector<Sample> samples(static_cast<std::size_t>(count) + 1);
    int opened = 0;
    int running = count + 1;
    asio::steady_timer all_open(executor, Clock::time_point::max());
    asio::steady_timer all_done(executor, Clock::time_point::max());
    const std::function<void()> on_open = [&] {
      if (++opened == count) all_open.cancel();
    };
    const std::function<void()> no_signal;
    for (int i = 0; i <= count; ++i) {
      const bool direct = i == count;
      auto one = [&, i, direct]() -> asio::awaitable<void> {
        samples[static_cast<std::size_t>(i)] =
            co_await stream_once(client, direct ? direct_url : proxy_url, slow_body, direct ? no_signal : on_open);
      };
      asio::co_spawn(executor, one, [&](std::exception_ptr) {
        if (--running > 0) return;
        all_open.cancel();  // in case some stream never opened
        all_done.cancel();
      });
    }
    co_await all_open.async_wait(asio::as_tuple(asio::use_awaitable));
    const long rss_open = rss_kib(options.proxy_pid);
    co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));

    const std::string slow_reference = normalized(samples.back().body);
    int complete = 0, identical = 0;
    for (int i = 0; i < count; ++i) {
      const Sample& sample = samples[static_cast<std::size_t>(i)];
      complete += sample.ok;
      identical += sample.ok && normalized(sample.body) == slow_reference;
    }
    fmt::print(
        "{} of {} streams open at once (an event every {} ms): proxy RSS {} KiB idle, {} KiB with all open, "
        "{:.1f} KiB per open stream\n",
        opened, count, options.slow_delay_ms, rss_before, rss_open,
        static_cast<double>(rss_open - rss_before) / std::max(1, count));
    fmt::print("held streams complete {}/{}, byte-identical to the fake's own answer {}/{}\n", complete, count,
               identical, count);
    co_return identical;
  }
};

asio::awaitable<int> bench(const Options& options, HttpClient& client) {
  Run run(options, client);
  co_await run.latency();
  co_await run.cpu();
  const int identical = co_await run.held_streams();
  fmt::print("sequential and batched streams differing from the fake's own answer: {}\n", run.mismatches);
  co_return run.mismatches == 0 && identical == options.streams ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Streamed requests straight to the fake model server and through the proxy", "stream-load"};
  app.add_option("--proxy", options.proxy, "Proxy base URL")->required();
  app.add_option("--direct", options.direct, "Fake model server base URL")->required();
  app.add_option("--yardstick", options.yardstick, "Base URL of another proxy in front of the same fake");
  app.add_option("--proxy-pid", options.proxy_pid, "Process id of the proxy")->required();
  app.add_option("--fake-pid", options.fake_pid, "Process id of the fake model server");
  app.add_option("-n,--requests", options.requests, "Sequential requests per target")->capture_default_str();
  app.add_option("-s,--streams", options.streams, "Streams held open at once")->capture_default_str();
  app.add_option("--slow-delay-ms", options.slow_delay_ms, "Delay between events of the held streams")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  // Declared first so that it outlives the client, whose pooled connections belong to it.
  asio::io_context context;
  auto created = HttpClient::create(quorvant::net::ClientOptions{.request_timeout = std::chrono::seconds(120)});
  if (!created) {
    fmt::print(stderr, "stream-load: {}\n", created.error().to_string());
    return 1;
  }
  int status = 1;
  asio::co_spawn(context, bench(options, *created.value()), [&](std::exception_ptr crashed, int result) {
    status = crashed ? 1 : result;
    // The client's pool keeps timers of its own; the run ends here.
    context.stop();
  });
  context.run();
  return status;
}
