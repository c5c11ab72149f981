#pragma once

// Runs a program as a child process with its standard output and error captured, for tests of
// the built binaries.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace quorvant::testing {

struct ProcessOptions {
  std::string working_directory;
  // Variables set (or, with no value, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> environment;
  // The standard output's reader is gone from the start, as when `program | head` has ended.
  bool stdout_reader_gone = false;
  // Nothing reads the standard output until `read_stdout` is called: a pipe that fills up, as
  // with a stuck log shipper or a paused pager.
  bool stdout_read_later = false;
  // A soft limit on open descriptors for the child (RLIMIT_NOFILE).
  std::optional<unsigned long> open_files_limit{};
};

class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~Process();  // kills the child if it still runs

  // Waits until standard output contains `text`; false when the child ended or the time ran out.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the exit status (killing the child after `limit`); -signal when killed by a signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void terminate();
  // Starts reading a standard output left unread (`stdout_read_later`).
  void read_stdout();

  std::string stdout_text();
  std::string stderr_text();
  pid_t pid() const { return pid_; }

 private:
  void pump(int fd, std::string& into);

  pid_t pid_ = -1;
  int unread_stdout_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

// A port on 127.0.0.1 for a server started by the test to bind (with SO_REUSEADDR, as quorvant and
// tinyproxy do): held bound without listening for as long as the test program runs, so that the
// kernel gives it to no other socket meanwhile.
unsigned short free_port();

// A port on 127.0.0.1 that refuses connections for as long as the test program runs: it is held
// bound without listening, so no other socket can take it.
unsigned short refused_port();

}  // namespace quorvant::testing
