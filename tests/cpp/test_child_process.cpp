/*
 * Runs small real programs, many of them sh scripts, through lintra::run_child and checks the
 * captured output, exit status, time-out flag and exceptions. The time-out and stop tests pair a
 * 30 s sleep with an upper bound of 2 s, so a child that is waited for instead of killed shows up
 * as a failure. Process state is read from /proc, so those checks need Linux.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "core/child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

lintra::ChildResult sh(const std::string& script, std::chrono::milliseconds timeout = 5000ms) {
  return lintra::run_child({"sh", "-c", script}, timeout);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// True once `pid` is gone or only a zombie waiting for its new parent.
bool process_gone(pid_t pid) {
  // A killed process does not vanish at once, so this polls up to 100 times, 10 ms apart, for
  // about one second.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name in parentheses, and that name may itself contain
    // ')'. In "42 (a) b) Z 1" only the last ')' leads to the Z.
    const size_t close = content.rfind(')');
    if (close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ChildProcess, CapturesStdoutDropsStderrKeepsStatus) {
  const lintra::ChildResult r = sh("printf 'abc\\n'; echo noise >&2; exit 3");
  EXPECT_EQ(r.out, "abc\n");
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_FALSE(r.timed_out);
}

TEST(ChildProcess, CapturesStderrUpToItsBound) {
  // The last two arguments are an empty stop callback and the number of stderr bytes to keep; the
  // 3 bytes of "e1\n" fit into 64.
  const lintra::ChildResult kept =
      lintra::run_child({"sh", "-c", "echo out; printf 'e1\\n' >&2"}, 5000ms, {}, 64);
  EXPECT_EQ(kept.out, "out\n");
  EXPECT_EQ(kept.err, "e1\n");
  EXPECT_FALSE(kept.err_truncated);
  // More than the bound: the rest is read (the child does not block) and dropped.
  const lintra::ChildResult cut = lintra::run_child(
      {"sh", "-c", "head -c 200000 /dev/zero >&2; echo done"}, 5000ms, {}, 10);
  EXPECT_EQ(cut.out, "done\n");
  EXPECT_EQ(cut.err, std::string(10, '\0'));
  EXPECT_TRUE(cut.err_truncated);
  EXPECT_FALSE(cut.timed_out);
}

TEST(ChildProcess, CapturedStderrHeldOpenTimesOut) {
  // The background sleep gives up stdout but inherits stderr, so after the shell exits only the
  // stderr pipe is still open.
  const lintra::ChildResult r =
      lintra::run_child({"sh", "-c", "sleep 30 >/dev/null & echo $!"}, 300ms, {}, 64);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(r.out))));
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchanged) {
  // No shell between us and the program: metacharacters are plain text.
  const lintra::ChildResult r =
      lintra::run_child({"printf", "%s|", "a b", "$(false); echo x", "-C"}, 5000ms);
  // printf repeats its format for each remaining argument, so every argument shows up with its own
  // '|' behind it.
  EXPECT_EQ(r.out, "a b|$(false); echo x|-C|");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(ChildProcess, LargeOutputDoesNotBlock) {
  // A megabyte is more than a pipe holds by default, so the child can finish only if its output is
  // read while it runs.
  const lintra::ChildResult r = sh("head -c 1000000 /dev/zero");
  EXPECT_EQ(r.out.size(), 1000000u);
  EXPECT_FALSE(r.timed_out);
}

TEST(ChildProcess, TimeoutKillsTheChildAndWhatItStarted) {
  const auto start = Clock::now();
  // The grandchild prints its pid and keeps the pipe open: only a group kill stops it.
  const lintra::ChildResult r = sh("sleep 30 & echo $!; wait", 300ms);
  const double elapsed = seconds_since(start);
  EXPECT_TRUE(r.timed_out);
  // The lower bound leaves some slack below the 300 ms limit, and still shows that the run was not
  // cut short at once.
  EXPECT_GE(elapsed, 0.25);
  EXPECT_LT(elapsed, 2.0);
  // The pid is available because output read before the time-out stays in the result.
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.out));
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(ChildProcess, ExitedChildWhosePipeStaysOpenTimesOut) {
  const auto start = Clock::now();
  // Without `wait` the shell exits at once, but the sleep has inherited stdout and so the pipe
  // never reaches its end.
  const lintra::ChildResult r = sh("sleep 30 &", 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST(ChildProcess, ClosedStdoutStillWaitsForExit) {
  // The script closes its stdout 0.2 s before it exits, so status 4 is seen only if the end of
  // output is not taken for the end of the child.
  const lintra::ChildResult r = sh("echo early; exec >&-; sleep 0.2; exit 4");
  EXPECT_EQ(r.out, "early\n");
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_FALSE(r.timed_out);
}

TEST(ChildProcess, ChildReapedElsewhereStillGivesItsOutput) {
  // A host that ignores SIGCHLD has its children reaped by the kernel: waitpid finds none.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  lintra::ChildResult r;
  // A non-fatal check, so that the old SIGCHLD action is restored even on failure and later tests
  // can wait for their children.
  EXPECT_NO_THROW(r = sh("echo abc; exit 3"));
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(r.out, "abc\n");
  // The script's status 3 is lost with the reaped child; -1 stands in its place.
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_FALSE(r.timed_out);
}

TEST(ChildProcess, KilledBySignalReportsNegativeSignal) {
  EXPECT_EQ(sh("kill -TERM $$").exit_status, -SIGTERM);
}

TEST(ChildProcess, MissingProgramThrows) {
  // A bare name is looked up in PATH and a path is used directly; both failures must reach the
  // caller as an exception, not as an exit status.
  EXPECT_THROW(lintra::run_child({"lintra-no-such-program-xyz"}, 1000ms), std::system_error);
  EXPECT_THROW(lintra::run_child({"/nonexistent/dir/prog"}, 1000ms), std::system_error);
}

TEST(ChildProcess, BadArgumentListsThrowBeforeStarting) {
  EXPECT_THROW(lintra::run_child({}, 1000ms), std::invalid_argument);
  // The explicit length 3 keeps the zero byte. C argument strings end at the first zero, so the
  // program would have received just "a".
  EXPECT_THROW(lintra::run_child({"echo", std::string("a\0b", 3)}, 1000ms),
               std::invalid_argument);
}

TEST(ChildProcess, StopRequestKillsAndThrows) {
  int polls = 0;
  const auto start = Clock::now();
  // The callback answers false three times and true on the fourth poll.
  EXPECT_THROW(lintra::run_child({"sleep", "30"}, 10000ms, [&] { return ++polls > 3; }),
               lintra::ChildInterrupted);
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST(ChildProcess, StopRequestIsAskedOncePerSliceNotPerChunk) {
  // Asking takes the host's GIL; once per 4 KiB read would starve a busy host past the time-out.
  int polls = 0;
  const auto start = Clock::now();
  // The callback never asks for a stop; it only counts how often it is called.
  const lintra::ChildResult r = lintra::run_child(
      {"head", "-c", "8000000", "/dev/zero"}, 10000ms, [&] { return ++polls < 0; });
  const double elapsed_ms = seconds_since(start) * 1000.0;
  EXPECT_EQ(r.out.size(), 8000000u);
  EXPECT_GE(polls, 1);
  // Allows one poll per 50 ms plus two for the edges: 120 ms permits 2 + 2 = 4, while one per 4
  // KiB read would make about 1950.
  EXPECT_LE(polls, static_cast<int>(elapsed_ms / 50.0) + 2);
}

}  // namespace
