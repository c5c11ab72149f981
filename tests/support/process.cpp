#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvant::testing {

namespace {

// The map settles duplicates, so each name appears once in the result, with `changes` winning over
// the inherited value.
std::vector<std::string> merged_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) values[name] = *value;
    else values.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves descriptors 1 and 2 open across exec, while the pipes' original descriptors close
  // there because of O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text's strings, so that vector must stay unchanged until the
  // spawn is done; the same goes for env_text and envp.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto env_text = merged_environment(options.environment);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // The child inherits the limit in force at the spawn; this process's own is restored at once.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  if (options.open_files_limit) {
    rlimit lowered = saved;
    lowered.rlim_cur = *options.open_files_limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  if (options.open_files_limit) ::setrlimit(RLIMIT_NOFILE, &saved);
  // The write ends are closed here as well: while this process held one, a reader would never see
  // the end of its pipe and joining it would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (failed != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(failed));
  // With no read end left, the child's writes to standard output fail with EPIPE or raise SIGPIPE.
  if (options.stdout_reader_gone) {
    ::close(out_pipe[0]);
  } else if (options.stdout_read_later) {
    unread_stdout_ = out_pipe[0];
  } else {
    out_reader_ = std::thread([this, fd = out_pipe[0]] { pump(fd, out_); });
  }
  err_reader_ = std::thread([this, fd = err_pipe[0]] { pump(fd, err_); });
}

Process::~Process() {
  // An unset status_ means the child has not been reaped, so pid_ still names it and can't have
  // been reused.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (unread_stdout_ >= 0) ::close(unread_stdout_);
  // wait_for_stdout may have reaped the child and joined only the output reader, so each thread is
  // checked on its own.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Owns `fd` and closes it at the end. The lock is taken only for the append, so a read that blocks
// doesn't keep others from the text.
void Process::pump(int fd, std::string& into) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    into.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

bool Process::wait_for_stdout(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (out_.find(text) != std::string::npos) return true;
    }
    // Checked after the text, so output from a child that has already ended can still match.
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit with code 3 is stored as 3, and death by SIGTERM (15) as -15.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      // The child's last output may still be in the pipe, so the reader is run out before the
      // final look. The lock comes after the join, since pump needs it to finish.
      if (out_reader_.joinable()) out_reader_.join();
      std::lock_guard lock(mutex_);
      return out_.find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Process::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    // Tested after waitpid, so even a limit of zero picks up a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status_ = -SIGKILL;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return *status_;
}

void Process::read_stdout() {
  if (unread_stdout_ < 0) return;
  // The exchange hands the descriptor to pump: a second call then does nothing, and the destructor
  // doesn't close it again.
  out_reader_ = std::thread([this, fd = std::exchange(unread_stdout_, -1)] { pump(fd, out_); });
}

// Only sends the signal; the child is reaped by a later wait, wait_for_stdout or the destructor.
void Process::terminate() {
  if (!status_) ::kill(pid_, SIGTERM);
}

std::string Process::stdout_text() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::stderr_text() {
  std::lock_guard lock(mutex_);
  return err_;
}

namespace {

// A TCP socket bound to a port of 127.0.0.1 that the kernel chose; with `shared`, another socket
// with SO_REUSEADDR may still bind the port explicitly and listen on it.
int bound_loopback_socket(unsigned short& port, bool shared) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Both kinds of port stay bound until the program exits: a port merely free a moment ago may
// meanwhile be given to a server of a test running beside this one, which then answers in place
// of the server meant to be there, or of nobody.
unsigned short free_port() {
  unsigned short port = 0;
  bound_loopback_socket(port, true);
  return port;
}

unsigned short refused_port() {
  unsigned short port = 0;
  bound_loopback_socket(port, false);
  return port;
}

}  // namespace quorvant::testing
