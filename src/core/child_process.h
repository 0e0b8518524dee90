// Runs a program directly (no shell) with its standard output captured, its standard error
// captured up to a bound or discarded, and a hard time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lintra {

struct ChildResult {
  std::string out;         // everything the child wrote to its standard output
  std::string err;         // the first err_limit bytes it wrote to its standard error
  bool err_truncated = false;  // it wrote more than err_limit bytes there
  int exit_status = -1;    // exit code, or -signal number; -1 when timed out or unknown
  bool timed_out = false;  // the child was killed at the time-out
};

// Raised when `should_stop` asked to abandon the child; the child has been killed and reaped.
class ChildInterrupted : public std::runtime_error {
 public:
  ChildInterrupted() : std::runtime_error("child process interrupted") {}
};

// Starts argv[0], looked up on PATH of the current environment, with the arguments argv[1..]
// and the current environment. Standard input is inherited. Standard error goes to /dev/null
// when `err_limit` is 0; otherwise it is read like standard output and its first `err_limit`
// bytes are kept (the rest is read and dropped, so the child never blocks on a full pipe).
// Waits until the child has exited and both outputs are at end of file, at most `timeout`; then
// the child's process group is killed (SIGKILL) and the child reaped, so nothing is left
// running. `should_stop`, when given, is polled about every 50 ms and on signal wake-ups; when
// it returns true the child is killed and reaped and ChildInterrupted is thrown.
//
// Throws std::invalid_argument for an empty argv or an argument holding a NUL byte (it would
// silently cut the argument short) and std::system_error when the program cannot be started.
ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      const std::function<bool()>& should_stop = {},
                      std::size_t err_limit = 0);

}  // namespace lintra
