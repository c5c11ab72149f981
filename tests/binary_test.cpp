// The built program as a user meets it: exit statuses, the standard-error line, the banner and
// the logging options.

#include "support/http_test_client.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <fstream>

namespace quorvant {
namespace {

namespace fs = std::filesystem;
using testing::Process;

// Every test works in a directory of its own, named after the process id and the test, so that
// tests running at the same time in separate processes share no files. The same directory goes
// into the process options, which is why the tests can pass relative names such as q.yaml and find
// q.log there. Its home subdirectory stands in for the user's, keeping the account's real
// configuration out of the results.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quorvant-bin-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a directory left by an aborted run may have this very name.
    // Its files would count as this test's, for instance an old q.yaml where a missing one is
    // expected.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    // The name may hold a subdirectory, as in config/default.yaml, and an ofstream creates no
    // directories itself.
    fs::create_directories((dir_ / name).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before any process is started.
    std::ofstream(dir_ / name) << text;
  }

  testing::ProcessOptions options(std::map<std::string, std::optional<std::string>> env = {}) {
    // emplace leaves an existing key alone, so a variable passed in by the test wins over these
    // defaults. A nullopt counts as such an entry: a test that passes NO_COLOR as nullopt gets it
    // unset, not "1".
    env.emplace("HOME", (dir_ / "home").string());
    env.emplace("XDG_CONFIG_HOME", std::nullopt);
    env.emplace("NO_COLOR", "1");
    return {dir_.string(), env};
  }

  std::unique_ptr<Process> start(const std::vector<std::string>& args, testing::ProcessOptions opts) {
    return std::make_unique<Process>(QUORVANT_BINARY, args, opts);
  }

  fs::path dir_;
};

TEST_F(BinaryTest, VersionAndHelpExitZeroWithoutConfiguration) {
  Process version(QUORVANT_BINARY, {"--version"}, options());
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.stdout_text(), "quorvant 0.1.0\n");
  Process short_version(QUORVANT_BINARY, {"-V"}, options());
  EXPECT_EQ(short_version.wait(), 0);

  Process help(QUORVANT_BINARY, {"--help"}, options());
  EXPECT_EQ(help.wait(), 0);
  const std::string text = help.stdout_text();
  EXPECT_NE(text.find("Local LLM preprocessor - guards the boundary between workspace and remote inference APIs"),
            std::string::npos);
  EXPECT_NE(text.find("--config"), std::string::npos);
  EXPECT_NE(text.find("quorvant.yaml"), std::string::npos);
  EXPECT_NE(text.find("--log-level"), std::string::npos);
  EXPECT_EQ(help.stderr_text(), "");
}

TEST_F(BinaryTest, UsageErrorsExitTwo) {
  // One case for each kind of misuse: an unknown option, an option without its value, an option
  // given twice, and a stray positional argument.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--config"}, {"-c", "a.yaml", "-c", "b.yaml"}, {"extra"}}) {
    Process process(QUORVANT_BINARY, args, options());
    EXPECT_EQ(process.wait(), 2) << args[0];
    EXPECT_EQ(process.stdout_text(), "");
    EXPECT_NE(process.stderr_text().find("Usage"), std::string::npos) << process.stderr_text();
  }
}

struct StartupFailure {
  const char* yaml;  // written to q.yaml when not null
  const char* stderr_line;
};

TEST_F(BinaryTest, StartupFailuresAreOneLineOnStandardError) {
  const std::vector<StartupFailure> cases = {
      {nullptr,
       "Error: NotFound(\"Configuration file not found: \\\"q.yaml\\\". Create one from config/default.yaml\")\n"},
      {"server:\n  bind: \"\"\nllm:\n  endpoint: \"\"\n", "Error: Validation(\"server.bind must not be empty\")\n"},
      {"server:\n  bind: \"localhost:8080\"\n",
       "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n"},
      {"image-pipeline:\n  jpeg-quality: 300\n",
       "Error: Parse(\"image-pipeline.jpeg-quality: invalid value: integer `300`, expected u8 at line 2 column 17\")\n"},
  };
  for (const auto& c : cases) {
    // All cases share one directory, so the file of the case before must go or a case without a
    // file would read it. Removing a file that is not there is no error.
    fs::remove(dir_ / "q.yaml");
    if (c.yaml) write("q.yaml", c.yaml);
    Process process(QUORVANT_BINARY, {"-c", "q.yaml"}, options());
    EXPECT_EQ(process.wait(), 1);
    // The whole stream is compared, not searched, so an extra line of any kind fails the case.
    EXPECT_EQ(process.stderr_text(), c.stderr_line);
    // Configuration errors come before logging exists; a bad bind address comes after the banner.
    const bool before_logging = !std::string_view(c.stderr_line).starts_with("Error: Config(");
    // This checks both directions: output must be absent for the three early failures and present
    // for the bad bind address.
    EXPECT_EQ(process.stdout_text().empty(), before_logging) << process.stdout_text();
  }
}

TEST_F(BinaryTest, PortInUseIsAnIoErrorAfterTheServingLine) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one. getsockname then writes it back
  // into addr, and only after that can the bind text for the configuration be built.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length);
  const std::string bind = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  write("q.yaml", "server:\n  bind: \"" + bind + "\"\nlogging:\n  file: q.log\n");

  Process process(QUORVANT_BINARY, {"-c", "q.yaml"}, options());
  // Waiting for the exit comes first: the output is complete only then, and so is the log file
  // read below.
  EXPECT_EQ(process.wait(), 1);
  ::close(holder);
  // The serving line is logged before the port is bound, so it appears even though the bind then
  // fails.
  EXPECT_NE(process.stdout_text().find("quorvant::server: Starting QUORVANT proxy server on " + bind),
            std::string::npos);
  // 98 is the number Linux gives EADDRINUSE, which ties this expectation to that platform.
  EXPECT_TRUE(process.stderr_text().starts_with("Error: Io(Os { code: 98, message: \"Address already in use\" })"))
      << process.stderr_text();

  // The normal exit path writes the queued file lines; the file has no thread id.
  std::string log_text;
  // The log's name ends in the day it was written, so the file is found by its prefix and only the
  // length of its name is checked: 6 characters of "q.log." and 10 of date make 16.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("q.log.")) {
      std::ifstream file(entry.path());
      log_text.assign(std::istreambuf_iterator<char>(file), {});
      EXPECT_EQ(entry.path().filename().string().size(), std::string("q.log.YYYY-MM-DD").size());
    }
  }
  EXPECT_NE(log_text.find("INFO quorvant: Starting QUORVANT v0.1.0"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("Starting QUORVANT proxy server on " + bind), std::string::npos);
  EXPECT_EQ(log_text.find("ThreadId"), std::string::npos);
}

TEST_F(BinaryTest, ServesWithBannerFromDefaultConfigurationFile) {
  const std::string bind = "127.0.0.1:" + std::to_string(testing::free_port());
  write("config/default.yaml", "server:\n  bind: \"" + bind + "\"\n");
  // missing.yaml does not exist, so the configuration comes from config/default.yaml. With neither
  // file there, the start fails with NotFound, as in the start-up failure cases.
  auto process = start({"-c", "missing.yaml"}, options());
  ASSERT_TRUE(process->wait_for_stdout("Starting QUORVANT proxy server on " + bind)) << process->stderr_text();
  const std::string out = process->stdout_text();
  EXPECT_NE(out.find(" INFO ThreadId("), std::string::npos) << out;
  EXPECT_NE(out.find("quorvant: Starting QUORVANT v0.1.0\n"), std::string::npos);
  // The log names the path that was asked for, not the default file that was read in its place.
  EXPECT_NE(out.find("quorvant: Configuration loaded from: \"missing.yaml\"\n"), std::string::npos);
  EXPECT_EQ(out.find("\x1b["), std::string::npos);
}

struct LevelCase {
  std::vector<std::string> args;
  const char* no_color;  // null: unset
  bool banner_expected;
  bool color_expected;
};

// Polls until the proxy answers /health; the status, 0 when it never did.
unsigned health_status(const std::string& bind, std::chrono::seconds limit = std::chrono::seconds(10)) {
  // The parse result is dereferenced unchecked, so bind must be a valid address with a port.
  const auto addr = net::SocketAddress::parse(bind);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      testing::HttpCall call;
      call.target = "/health";
      // Any answer ends the polling, whatever its status; only an exception, such as a refused
      // connection during start-up, leads to another try. The deadline is looked at between calls,
      // so one slow call can overrun the limit.
      return testing::http_call(*addr, call).status;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return 0;
}

TEST_F(BinaryTest, LogLevelAndColourOptions) {
  const std::string bind = "127.0.0.1:" + std::to_string(testing::free_port());
  write("q.yaml", "server:\n  bind: \"" + bind + "\"\nlogging:\n  level: warn\n");
  // The file's level, warn, hides both lines until an option overrides it. An unreadable filter
  // lets both through, and a filter on quorvant::server shows the serving line but not the banner,
  // which is logged under quorvant. An empty NO_COLOR leaves colour on, just like an unset one.
  const std::vector<LevelCase> cases = {
      {{"-c", "q.yaml"}, "1", false, false},
      {{"-c", "q.yaml", "--log-level", "debug"}, "1", true, false},
      {{"-c", "q.yaml", "-l", "not a filter"}, "", true, true},
      {{"-c", "q.yaml", "-l", "quorvant::server=info"}, nullptr, false, true},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::optional<std::string>> env;
    env["NO_COLOR"] = c.no_color ? std::optional<std::string>(c.no_color) : std::nullopt;
    auto process = start(c.args, options(env));
    // Under a warn filter the serving line never comes: an answer to /health then shows that
    // start-up, and with it every line it could have logged, is over. A slow start (a sanitizer
    // build on a loaded machine) only makes the wait longer.
    const bool serving_expected = c.banner_expected || c.args.back() == "quorvant::server=info";
    if (serving_expected) {
      EXPECT_TRUE(process->wait_for_stdout("Starting QUORVANT proxy server", std::chrono::seconds(60)));
    } else {
      EXPECT_EQ(health_status(bind, std::chrono::seconds(60)), 200u);
    }
    const std::string out = process->stdout_text();
    EXPECT_EQ(out.find("Starting QUORVANT v0.1.0") != std::string::npos, c.banner_expected) << out;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.color_expected) << out;
    // The next case binds the same port from the same q.yaml, so this process must be gone before
    // it starts.
    process->terminate();
    process->wait();
  }
}

TEST_F(BinaryTest, KeepsServingWhenTheReaderOfItsOutputHasGone) {
  const std::string bind = "127.0.0.1:" + std::to_string(testing::free_port());
  // Nothing accepts connections on this port. The requests below name the configured local model,
  // are sent there, and come back as 502.
  const std::string dead_local = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/v1/chat/completions";
  write("q.yaml", "server:\n  bind: \"" + bind + "\"\nllm:\n  endpoint: \"" + dead_local +
                      "\"\n  model: \"local-m\"\n");
  auto opts = options();
  // Writing to a pipe without a reader raises SIGPIPE, which ends a process that leaves the signal
  // at its default.
  opts.stdout_reader_gone = true;
  auto process = start({"-c", "q.yaml"}, opts);
  // The banner is the first write to the closed pipe; each request logs more lines.
  ASSERT_EQ(health_status(bind), 200u) << process->stderr_text();
  const auto addr = net::SocketAddress::parse(bind);
  for (int i = 0; i < 3; ++i) {
    const auto reply = testing::http_call(
        *addr, {.method = "POST",
                .target = "/v1/chat/completions",
                .headers = {{"content-type", "application/json"}},
                .body = R"({"model":"local-m","messages":[{"role":"user","content":"hi"}]})"});
    EXPECT_EQ(reply.status, 502u);
  }
  EXPECT_EQ(health_status(bind), 200u);
  process->terminate();
  // A death by signal is reported as the negative signal number. -SIGTERM therefore shows that the
  // proxy lived until terminate(); a death from the broken pipe would give -SIGPIPE.
  EXPECT_EQ(process->wait(), -SIGTERM);
}

// Opens a connection to the port and leaves it idle; -1 when the process is out of descriptors.
int idle_connection(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The outcome of connect is not looked at, so the caller owns a descriptor to close whether or
  // not the connection was made.
  return fd;
}

TEST_F(BinaryTest, HealthAnswersWhileIdleConnectionsExceedTheDescriptorLimit) {
  const unsigned short port = testing::free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  write("q.yaml", "server:\n  bind: \"" + bind + "\"\n");
  auto opts = options();
  opts.open_files_limit = 64;
  auto process = start({"-c", "q.yaml"}, opts);
  // Health is asked for once before the connections are opened, so that a failure further down
  // cannot be a failed start.
  ASSERT_EQ(health_status(bind), 200u) << process->stderr_text();
  // Twice the descriptors the proxy may open, none of them sending a request.
  std::vector<int> idle;
  for (int i = 0; i < 128; ++i) idle.push_back(idle_connection(port));
  // Idle connections make room for new ones; none waits for the minutes-long idle time-outs.
  EXPECT_EQ(health_status(bind, std::chrono::seconds(15)), 200u);
  // A second answer shows that room is made again and again, not just once.
  EXPECT_EQ(health_status(bind, std::chrono::seconds(15)), 200u);
  // Entries of -1 are harmless here: close merely fails on them.
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(health_status(bind), 200u);
  process->terminate();
  EXPECT_EQ(process->wait(), -SIGTERM);
}

}  // namespace
}  // namespace quorvant
