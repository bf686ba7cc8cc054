/*
 * Runs EventLineWriter against a real pipe, once with a reader that starts late and once with the
 * read end already closed. Events go in through an EventSink built on the writer; the tests then
 * check the lines that come out, the count of coalesced events and what emit returns. Totals are
 * compared only after finish has returned.
 */
#include "host/event_line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/event_sink.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_read_end() {
    ::close(fds[0]);
    // The destructor skips negative numbers; otherwise it would close this number again, perhaps
    // after another file had received it.
    fds[0] = -1;
  }
  std::vector<std::string> read_lines() {
    std::string text;
    char chunk[65536];
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    for (;;) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }
  int fds[2] = {-1, -1};
};

TEST(EventLineWriter, AReaderThatDoesNotReadGetsTheLatestLevelAndEveryOtherEvent) {
  Pipe pipe;
  auto writer = std::make_shared<EventLineWriter>(pipe.fds[1], nullptr);
  const EventSink events(writer);
  // Far more than the pipe holds: a writer that wrote on the caller's
  // thread would block here for good.
  EXPECT_TRUE(events.emit(EventSink::kStatus, "WiFi"));
  for (int i = 1; i <= 20000; ++i) {
    EXPECT_TRUE(events.emit(EventSink::kLevel, json_float(static_cast<float>(i) / 32768)));
  }
  EXPECT_TRUE(events.emit(EventSink::kError, "gone"));
  EXPECT_TRUE(events.emit(EventSink::kLevel, json_float(0.5f)));
  // A Linux pipe holds 64 KiB by default, while 20000 level lines of about 40 bytes come to some
  // 800 KB, so some levels must have been replaced.
  EXPECT_GT(writer->coalesced(), 0u);

  // The reader catches up while the writer finishes, until the last line
  // (a level of exactly 0.5: the levels before it read 0.53...).
  const std::string last = R"({"event":"receiver-level","payload":0.5})";
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && (lines.empty() || lines.back() != last); ++i) {
      auto more = pipe.read_lines();
      lines.insert(lines.end(), more.begin(), more.end());
      std::this_thread::sleep_for(20ms);
    }
    return lines;
  });
  // Needs the reader running on its own thread: with a full pipe and nobody draining it, the
  // queued lines could not get out.
  writer->finish(5s);
  const std::vector<std::string> lines = reader.get();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), R"({"event":"receiver-status","payload":"WiFi"})");
  EXPECT_EQ(lines.back(), last);
  // The final level was emitted after the error, so it must not take an older level's place ahead
  // of it.
  EXPECT_EQ(lines[lines.size() - 2], R"({"event":"receiver-error","payload":"gone"})");
  // One status, 20000 levels, one error and the final level make 20003.
  EXPECT_EQ(lines.size() + writer->coalesced(), 20003u) << "every line written or replaced";
  EXPECT_FALSE(events.emit(EventSink::kStatus, "late")) << "after finish";
}

TEST(EventLineWriter, AClosedOutputIsReportedOnceAndRefusesLaterEvents) {
  ::signal(SIGPIPE, SIG_IGN);  // as headless mode does; the write then fails with EPIPE
  Pipe pipe;
  pipe.close_read_end();
  std::promise<void> closed;
  int calls = 0;
  auto writer = std::make_shared<EventLineWriter>(pipe.fds[1], [&] {
    // A second set_value would throw, so further calls are only counted and show up in the check
    // of calls.
    if (++calls == 1) closed.set_value();
  });
  const EventSink events(writer);
  EXPECT_TRUE(events.emit(EventSink::kStatus, "WiFi"));  // queued; the write fails (EPIPE)
  ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(events.emit(EventSink::kLevel, json_float(0.5f)));
  writer->finish(1s);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quorvel
