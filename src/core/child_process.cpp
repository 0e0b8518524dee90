#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace lintra {

namespace {

using Clock = std::chrono::steady_clock;

// Slice of a wait between two looks at should_stop.
constexpr int kPollSliceMs = 50;

[[noreturn]] void throw_errno(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }

 private:
  int fd_;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    if (int err = posix_spawn_file_actions_init(&actions)) throw_errno(err, "posix_spawn");
    if (int err = posix_spawnattr_init(&attr)) {
      posix_spawn_file_actions_destroy(&actions);
      throw_errno(err, "posix_spawn");
    }
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

void check(int err) {
  if (err) throw_errno(err, "posix_spawn");
}

// Kills the child's whole process group (a script's own children hold the pipe too) and reaps
// the child.
void kill_and_reap(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      const std::function<bool()>& should_stop, std::size_t err_limit) {
  if (argv.empty()) throw std::invalid_argument("empty argument list");
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
  }

  const bool capture_err = err_limit > 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  Fd err_read_end, err_write_end;
  if (capture_err) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
    err_read_end.adopt(fds[0]);
    err_write_end.adopt(fds[1]);
  }

  SpawnSetup setup;
  check(posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO));
  if (capture_err) {
    check(posix_spawn_file_actions_adddup2(&setup.actions, err_write_end.get(), STDERR_FILENO));
  } else {
    check(posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY,
                                           0));
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the host opened without close-on-exec stay out of the child.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));
#endif

  // Own process group, so that a time-out can stop the child and everything it started.
  // SIGPIPE and SIGXFSZ back to their defaults: a Python host ignores them, programs expect not.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  check(posix_spawnattr_setsigdefault(&setup.attr, &defaults));
  check(posix_spawnattr_setsigmask(&setup.attr, &no_mask));
  check(posix_spawnattr_setpgroup(&setup.attr, 0));
  check(posix_spawnattr_setflags(
      &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  if (int err = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ)) {
    throw_errno(err, argv[0].c_str());
  }
  write_end.reset();
  err_write_end.reset();

  const Clock::time_point deadline = Clock::now() + timeout;
  auto remaining_ms = [&]() -> int {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs);
  };
  // should_stop may have to wait for a lock (a Python host's GIL), so it is asked at most once
  // a slice, and at once after a signal woke us, not once per chunk of output.
  Clock::time_point next_stop_check = Clock::now();
  bool signalled = false;
  auto stop_requested = [&]() {
    if (!should_stop) return false;
    const Clock::time_point now = Clock::now();
    if (!signalled && now < next_stop_check) return false;
    signalled = false;
    next_stop_check = now + std::chrono::milliseconds(kPollSliceMs);
    return should_stop();
  };

  ChildResult result;
  bool out_eof = false;
  bool err_eof = !capture_err;
  bool eof = false;
  bool exited = false;
  int status = 0;
  bool status_lost = false;
  char buffer[4096];

  try {
    while (!(eof && exited)) {
      if (stop_requested()) throw ChildInterrupted();
      if (!exited) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          exited = true;
          if (eof) break;
        } else if (r < 0 && errno == ECHILD) {
          // Reaped elsewhere: the host ignores SIGCHLD (the kernel reaps) or a SIGCHLD
          // handler run by should_stop waited for it. It has exited; its status is lost.
          exited = true;
          status_lost = true;
          if (eof) break;
        } else if (r < 0 && errno != EINTR) {
          throw_errno(errno, "waitpid");
        }
      }
      const int wait_ms = remaining_ms();
      if (wait_ms == 0) {
        if (!exited) kill_and_reap(pid);
        else ::kill(-pid, SIGKILL);  // whatever the child left behind holding the pipe
        result.timed_out = true;
        return result;
      }
      if (eof) {
        // Output complete; only the exit is missing.
        if (::poll(nullptr, 0, wait_ms < 10 ? wait_ms : 10) < 0 && errno == EINTR) {
          signalled = true;
        }
        continue;
      }
      // A stream at end of file is left out of the poll (fd -1 is ignored).
      pollfd pfds[2] = {{out_eof ? -1 : read_end.get(), POLLIN, 0},
                        {err_eof ? -1 : err_read_end.get(), POLLIN, 0}};
      const int ready = ::poll(pfds, 2, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) {
          signalled = true;
          continue;
        }
        throw_errno(errno, "poll");
      }
      if (ready == 0) continue;
      if (pfds[0].revents != 0) {
        const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
        if (got > 0) {
          result.out.append(buffer, static_cast<size_t>(got));
        } else if (got == 0) {
          out_eof = true;
        } else if (errno != EINTR && errno != EAGAIN) {
          throw_errno(errno, "read");
        }
      }
      if (pfds[1].revents != 0) {
        const ssize_t got = ::read(err_read_end.get(), buffer, sizeof buffer);
        if (got > 0) {
          const size_t room = err_limit - result.err.size();
          const size_t n = static_cast<size_t>(got);
          result.err.append(buffer, n < room ? n : room);
          if (n > room) result.err_truncated = true;
        } else if (got == 0) {
          err_eof = true;
        } else if (errno != EINTR && errno != EAGAIN) {
          throw_errno(errno, "read");
        }
      }
      eof = out_eof && err_eof;
    }
  } catch (...) {
    if (!exited) kill_and_reap(pid);
    throw;
  }

  result.exit_status = status_lost ? -1 : decode_status(status);
  return result;
}

}  // namespace lintra
