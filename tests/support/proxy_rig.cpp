/*
 * Starts real child processes for end-to-end tests and reads back what they saw. Stage chains the
 * steps: a directory, two fakes whose addresses come from their first output line, then a proxy
 * whose YAML points at both. Later, record_of, chats_of and stats_of query the running programs
 * over HTTP afresh on each call, while log_files_text reads from disk. A program that fails to
 * start surfaces as an exception.
 */
#include "support/proxy_rig.hpp"

#include "support/http_test_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace quorvant::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Searched for in the raw JSON body by record_of, so it must be text that JSON leaves unescaped
// and that the proxy sends verbatim when it asks for a classification.
constexpr std::string_view kClassifierPrompt = "You are a JSON-only response bot.";

bool answers_health(const net::SocketAddress& address) {
  try {
    return http_call(address, {"GET", "/health", {}, ""}).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Recurses into objects and joins the keys with slashes: {"remote":{"requests":3}} becomes
// remote/requests = 3, and the empty starting path gives top-level names no leading slash.
// Strings, arrays, negative numbers and fractions are passed over.
void flatten(const json& value, const std::string& path, Counters& out) {
  for (const auto& [key, member] : value.items()) {
    const std::string name = path.empty() ? key : path + "/" + key;
    if (member.is_object()) {
      flatten(member, name, out);
    } else if (member.is_number_unsigned()) {
      out[name] = member.get<std::int64_t>();
    }
  }
}

}  // namespace

net::SocketAddress address_in(const std::string& text) {
  const auto parsed = net::SocketAddress::parse(text);
  if (!parsed) throw std::runtime_error("not an address: " + text);
  return *parsed;
}

std::string Program::base_url() const { return "http://" + address.to_string(); }

ProcessOptions options_in(const fs::path& dir) {
  return {dir.string(),
          {{"NO_COLOR", "1"}, {"HOME", dir.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}}};
}

Program start_fake(const std::string& name, const fs::path& dir, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {"-n", name, "-t", "2"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto process = std::make_unique<Process>(QUORVANT_FAKE_MODEL_PROGRAM, args, options_in(dir));
  // Waits for a whole line, because the port could otherwise be read with its last digits still to
  // come.
  if (!process->wait_for_stdout("\n", kPatience)) throw std::runtime_error("fake-model did not start");
  std::string line = process->stdout_text();
  line = line.substr(0, line.find('\n'));
  const std::string prefix = "listening on ";
  if (!line.starts_with(prefix)) throw std::runtime_error("fake-model said: " + line);
  return {std::move(process), address_in(line.substr(prefix.size()))};
}

ProxySetup proxy_between(const Program& local, const Program& remote) {
  return {.upstream_url = remote.base_url() + "/v1", .llm_endpoint = local.base_url() + "/v1/chat/completions"};
}

Program start_proxy(const fs::path& dir, const ProxySetup& setup) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string bind = fmt::format("127.0.0.1:{}", free_port());
    // llm_yaml lands between two sections without a separator, so non-empty text must bring its
    // own indentation and a final newline.
    std::string yaml = fmt::format(
        "server:\n  bind: \"{}\"\n  upstream-url: \"{}\"\n"
        "llm:\n  endpoint: \"{}\"\n  model: \"{}\"\n{}"
        "logging:\n  level: \"{}\"\n",
        bind, setup.upstream_url, setup.llm_endpoint, setup.llm_model, setup.llm_yaml, setup.log_level);
    // Has to come before extra_yaml: the key belongs to the logging section, which is still the
    // open one here.
    if (setup.log_file) yaml += fmt::format("  file: \"{}\"\n", *setup.log_file);
    yaml += setup.extra_yaml;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process starts.
    std::ofstream(dir / "quorvant.yaml") << yaml;
    ProcessOptions options = options_in(dir);
    for (const auto& [name, value] : setup.environment) options.environment[name] = value;
    options.stdout_read_later = setup.stdout_read_later;
    auto process = std::make_unique<Process>(QUORVANT_BINARY, std::vector<std::string>{"-c", "quorvant.yaml"}, options);
    const auto address = address_in(bind);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline && !answers_health(address)) {
      // The 20 ms wait also paces the polling; seeing the message ends this attempt early and
      // moves on to a new port.
      if (process->wait_for_stdout("Address already in use", std::chrono::milliseconds(20))) break;
    }
    if (answers_health(address)) return {std::move(process), address};
  }
  throw std::runtime_error("the proxy did not start");
}

// The process id keeps test programs running side by side apart, but two directories of one
// program need different prefixes, as the second constructor would empty the first one's
// directory.
TempDir::TempDir(const std::string& prefix)
    : path(fs::temp_directory_path() / fmt::format("{}-{}", prefix, ::getpid())) {
  fs::remove_all(path);
  fs::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

namespace {

ProxySetup with_yaml(ProxySetup setup, const std::string& extra_yaml, const std::string& llm_yaml) {
  setup.extra_yaml = extra_yaml;
  setup.llm_yaml = llm_yaml;
  return setup;
}

}  // namespace

// Members initialise in declaration order, which the proxy relies on: both fakes must already have
// addresses when its configuration is built.
Stage::Stage(const std::string& prefix, const std::string& extra_yaml, const std::string& llm_yaml)
    : dir(prefix),
      local(start_fake("local", dir.path)),
      remote(start_fake("remote", dir.path)),
      proxy(start_proxy(dir.path, with_yaml(proxy_between(local, remote), extra_yaml, llm_yaml))) {}

FakeRecord record_of(const Program& fake) {
  const HttpReply reply = http_call(fake.address, {"GET", "/_fake/requests", {}, ""});
  const json answer = json::parse(reply.body);
  FakeRecord record;
  record.received = answer["received"].get<std::uint64_t>();
  for (const json& r : answer["requests"]) {
    Seen seen;
    seen.method = r["method"];
    seen.target = r["target"];
    for (const json& header : r["headers"]) {
      std::string name = lower(header[0].get<std::string>());
      // This copy has to precede the move below. emplace keeps an existing entry, so after x: a
      // and then x: b the map holds a while the list holds both.
      seen.all_headers.emplace_back(name, header[1].get<std::string>());
      seen.headers.emplace(std::move(name), header[1].get<std::string>());
    }
    seen.body = r["body"];
    seen.classification = seen.body.find(kClassifierPrompt) != std::string::npos;
    record.requests.push_back(std::move(seen));
  }
  return record;
}

void clear(const Program& fake) { http_call(fake.address, {"DELETE", "/_fake/requests", {}, ""}); }

std::vector<json> chats_of(const Program& fake) {
  std::vector<json> chats;
  for (const Seen& seen : record_of(fake).requests) {
    if (!seen.classification) chats.push_back(json::parse(seen.body));
  }
  return chats;
}

Counters stats_of(const Program& proxy) {
  Counters out;
  flatten(json::parse(http_call(proxy.address, {"GET", "/stats", {}, ""}).body), "", out);
  return out;
}

std::string log_files_text(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with(name + ".")) files.push_back(entry.path());
  }
  // Directory order is unspecified; dates written year first sort by name into time order.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    text += content.str();
  }
  return text;
}

}  // namespace quorvant::testing
