#include "host/bounded_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A body that blocks until the test lets it go, as a stopped sound server does.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;

  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened_cv.wait(lock, [this] { return opened; });
  }
};

// Collects the one answer a start gives.
struct Answer {
  std::promise<std::string> promise;
  std::future<std::string> future = promise.get_future();
  std::function<void(Status)> callback() {
    return [this](Status done) { promise.set_value(done ? "ok" : "error: " + done.error()); };
  }
  std::string get() {
    return future.wait_for(30s) == std::future_status::ready ? future.get() : "(none)";
  }
};

TEST(BoundedTask, AnswersWithTheBodysResultOrItsError) {
  BoundedTask task(30s, "too slow", "busy");
  struct Case {
    std::function<Status()> body;
    std::string expected;
  };
  const Case cases[] = {
      {[] { return Status(); }, "ok"},
      {[] { return Status(make_error("Connection refused")); }, "error: Connection refused"},
      {[]() -> Status { throw std::runtime_error("exploded"); }, "error: exploded"},
  };
  for (const Case& c : cases) {
    Answer answer;
    ASSERT_TRUE(task.start(c.body, answer.callback()).ok());
    EXPECT_EQ(answer.get(), c.expected);
  }
}

TEST(BoundedTask, AStuckBodyIsAnsweredWithTheTimeoutAndRefusesAnotherUntilItEnds) {
  auto gate = std::make_shared<Gate>();
  BoundedTask task(100ms, "the sound server did not answer", "still installing");
  Answer first;
  ASSERT_TRUE(task.start(
                      [gate] {
                        gate->wait();
                        return Status();
                      },
                      first.callback())
                  .ok());
  EXPECT_EQ(first.get(), "error: the sound server did not answer");

  const Status again = task.start([] { return Status(); }, [](Status) {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "still installing");

  gate->open();  // its late result is dropped: `first` was answered once
  Status next = make_error("the body never ended");
  for (int i = 0; i < 3000 && !next.ok(); ++i) {
    Answer answer;
    next = task.start([] { return Status(); }, answer.callback());
    if (next.ok()) {
      EXPECT_EQ(answer.get(), "ok");
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(next.ok()) << next.error();
}

TEST(BoundedTask, GoingAwayNeitherWaitsForAStuckBodyNorAnswers) {
  auto gate = std::make_shared<Gate>();
  bool answered = false;
  {
    BoundedTask task(1h, "too slow", "busy");
    ASSERT_TRUE(task.start(
                        [gate] {
                          gate->wait();
                          return Status();
                        },
                        [&answered](Status) { answered = true; })
                    .ok());
  }  // would hang here for an hour if it waited
  EXPECT_FALSE(answered);
  gate->open();  // the left thread ends on its own share of the gate
}

}  // namespace
}  // namespace quorvel
