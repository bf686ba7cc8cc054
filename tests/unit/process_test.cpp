// The system process runner against real programs (/bin/sh, printf, sleep).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/os_error.h"
#include "platform/os/process.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (up to a generous limit) until `path` holds a complete line.
std::string wait_for_line(const std::filesystem::path& path) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    const std::string text = read_file(path);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "nothing written to " << path;
  return {};
}

// True while `pid` is a live process; a zombie waiting for init counts as
// gone, since it runs no more.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (process_alive(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProcessRunner> runner = make_system_process_runner();
};

TEST_F(ProcessRunnerTest, KeepsTheTwoOutputsApartAndReportsTheExitCode) {
  struct Case {
    const char* script;
    int exit_code;
    const char* out;
    const char* err;
  } cases[] = {
      {"printf out; printf err >&2; exit 3", 3, "out", "err"},
      {"printf 'a\\nb\\n'", 0, "a\nb\n", ""},
      {"printf oops >&2; exit 255", 255, "", "oops"},
      // Killed by a signal: 128 + the signal's number, as shells report it.
      {"kill -TERM $$", 128 + SIGTERM, "", ""},
      {"kill -KILL $$", 128 + SIGKILL, "", ""},
  };
  for (const Case& c : cases) {
    Result<ProcessOutput> r = runner->run("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
  }
}

TEST_F(ProcessRunnerTest, PassesEachArgumentAsItIsWithoutAShell) {
  // A bare name is found on PATH; nothing in the arguments is expanded,
  // split or interpreted.
  const std::vector<std::string> args = {"[%s]", "a b", "$HOME", "*", "", "x;y", "'q'", "\"", "é"};
  Result<ProcessOutput> r = runner->run("printf", args);
  ASSERT_TRUE(r.ok()) << r.error();
  std::string expected;
  for (std::size_t i = 1; i < args.size(); ++i) expected += "[" + args[i] + "]";
  EXPECT_EQ(r->out, expected);
  EXPECT_EQ(r->exit_code, 0);
}

TEST_F(ProcessRunnerTest, StandardInputIsEmptyWhateverTheHostsIs) {
  // Give this process a standard input with data in it; the child must not
  // see it (nor wait on it).
  int data[2];
  ASSERT_EQ(::pipe(data), 0);
  ASSERT_EQ(::write(data[1], "abc", 3), 3);
  ::close(data[1]);
  const int saved_stdin = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(data[0], STDIN_FILENO), STDIN_FILENO);
  ::close(data[0]);
  Result<ProcessOutput> r = runner->run("/bin/sh", {"-c", "wc -c"});
  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::stoi(r->out), 0) << r->out;
}

TEST_F(ProcessRunnerTest, ReadsBothOutputsWithoutDeadlock) {
  // Far more than a pipe holds, on error first and output second: reading
  // one stream to its end before the other would block both sides.
  constexpr int kBytes = 400000;
  const std::string script = "head -c " + std::to_string(kBytes) + " /dev/zero >&2; head -c " +
                             std::to_string(kBytes) + " /dev/zero; head -c " +
                             std::to_string(kBytes) + " /dev/zero >&2";
  Result<ProcessOutput> r = runner->run("/bin/sh", {"-c", script});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out.size(), std::size_t{kBytes});
  EXPECT_EQ(r->err.size(), std::size_t{2 * kBytes});
  EXPECT_EQ(r->out.find_first_not_of('\0'), std::string::npos);
}

TEST_F(ProcessRunnerTest, KeepsOnlyTheFirstPartOfAHugeOutput) {
  const std::string script =
      "printf start; head -c " + std::to_string(3 * kMaxProcessOutputBytes) + " /dev/zero; exit 7";
  Result<ProcessOutput> r = runner->run("/bin/sh", {"-c", script});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_EQ(r->out.size(), kMaxProcessOutputBytes);
  EXPECT_EQ(r->out.substr(0, 5), "start");
}

TEST_F(ProcessRunnerTest, AProgramThatCannotStartGivesTheSystemsText) {
  TempDir dir;
  const auto not_executable = dir.write("plain.txt", "#!/bin/sh\nexit 0\n");
  const auto no_interpreter = dir.write_program("garbage", std::string("\x7f"
                                                                       "ELF\x01junk",
                                                                       9));
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {"/nonexistent/quorvel-nothing", "No such file or directory (os error 2)"},
      {"quorvel-no-such-program-on-path", os_error_text(ENOENT)},
      {not_executable.string(), os_error_text(EACCES)},
      {dir.path().string(), os_error_text(EACCES)},
      {no_interpreter.string(), os_error_text(ENOEXEC)},
      {"", os_error_text(ENOENT)},
  };
  for (const Case& c : cases) {
    Result<ProcessOutput> r = runner->run(c.program, {"x"});
    ASSERT_FALSE(r.ok()) << c.program << " started, exit " << r->exit_code;
    EXPECT_EQ(r.error(), c.error) << c.program;
  }
}

TEST_F(ProcessRunnerTest, AbandoningKillsTheChildAndWhatItStartedAndReapsIt) {
  TempDir dir;
  const auto pids = dir.path() / "pids";
  // The shell starts a grandchild and waits; both must go.
  const std::string script = "sleep 60 & echo $$ $! > '" + pids.string() + "'; wait";
  std::atomic<bool> abandon{false};
  std::atomic<int> asked{0};
  Result<ProcessOutput> result = make_error("not run");
  std::thread worker([&] {
    result = runner->run("/bin/sh", {"-c", script}, [&] {
      ++asked;
      return abandon.load();
    });
  });
  std::istringstream line(wait_for_line(pids));
  pid_t shell = 0;
  pid_t grandchild = 0;
  line >> shell >> grandchild;
  ASSERT_GT(shell, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_alive(shell));

  const auto asked_before = asked.load();
  std::this_thread::sleep_for(200ms);
  // Asked while it runs, not only at start (about every 50 ms).
  EXPECT_GE(asked.load() - asked_before, 2);

  const auto t0 = Clock::now();
  abandon = true;
  worker.join();
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kAbandonedText);
  EXPECT_LT(took, 1s);
  std::cout << "[ measure  ] abandon took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  // Reaped by the runner: no zombie of ours is left behind.
  int status = 0;
  EXPECT_EQ(::waitpid(shell, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(gone_within(shell, 1s));
  EXPECT_TRUE(gone_within(grandchild, 1s));
}

TEST_F(ProcessRunnerTest, WithoutAbandonItWaitsForTheEnd) {
  int asked = 0;
  Result<ProcessOutput> r = runner->run("/bin/sh", {"-c", "sleep 0.3; echo done"}, [&] {
    ++asked;
    return false;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "done\n");
  EXPECT_GE(asked, 2);
}

TEST_F(ProcessRunnerTest, EndsWithTheChildNotWithItsOutputs) {
  // A child that closes its outputs and keeps running is still waited for;
  // a grandchild that keeps the outputs open does not hold the caller.
  Result<ProcessOutput> closed = runner->run("/bin/sh", {"-c", "exec >&- 2>&-; sleep 0.2; exit 4"});
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(closed->exit_code, 4);

  const auto t0 = Clock::now();
  Result<ProcessOutput> detached = runner->run("/bin/sh", {"-c", "sleep 30 & echo $!"});
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(detached.ok()) << detached.error();
  EXPECT_EQ(detached->exit_code, 0);
  const pid_t grandchild = std::stoi(detached->out);
  EXPECT_LT(took, 10s);
  ::kill(grandchild, SIGKILL);
}

TEST_F(ProcessRunnerTest, RunsFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 10;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> outs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        Result<ProcessOutput> r =
            runner->run("printf", {"%s-%s", std::to_string(t), std::to_string(i)});
        outs[t].push_back(r.ok() ? r->out : r.error());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(outs[t].size(), std::size_t{kRuns});
    for (int i = 0; i < kRuns; ++i) {
      EXPECT_EQ(outs[t][i], std::to_string(t) + "-" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace quorvel
