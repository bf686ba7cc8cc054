/*
 * Checks the small shared helpers: the text for a system error, the sink that passes named events
 * on to a listener, and the conversion of floats to JSON. Events go through a recording listener,
 * so a refused name can be seen both in the result of emit and in its absence from the record.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include <memory>
#include <string>
#include <vector>

#include "common/event_sink.h"
#include "common/os_error.h"

namespace quorvel {
namespace {

// The numbers are Linux errno values, and the messages are those of the C locale.
TEST(OsError, NamesMessageAndNumber) {
  EXPECT_EQ(os_error_text(98), "Address already in use (os error 98)");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

struct Recorder : EventListener {
  std::vector<std::string> names;
  bool deliver(std::string_view name, const nlohmann::json&) override {
    names.emplace_back(name);
    return true;
  }
};

TEST(EventSink, DeliversOnlyWellFormedNames) {
  auto recorder = std::make_shared<Recorder>();
  EventSink sink(recorder);
  struct Case {
    const char* name;
    bool delivered;
  } cases[] = {
      {"receiver-status", true}, {"a/b:c_d-9", true}, {"", false},
      {"has space", false},      {"dot.ted", false},  {"ümlaut", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sink.emit(c.name, 1), c.delivered) << c.name;
  // A refused name never reaches the listener; emit does more than return false.
  EXPECT_EQ(recorder->names, (std::vector<std::string>{"receiver-status", "a/b:c_d-9"}));
}

TEST(EventSink, WithoutListenerEveryEmitFails) {
  EXPECT_FALSE(EventSink().emit("receiver-level", 0));
}

TEST(JsonFloat, PrintsTheShortestFormOfTheFloat) {
  EXPECT_EQ(json_float(0.6f).dump(), "0.6");
  EXPECT_EQ(json_float(0.0f).dump(), "0.0");
  EXPECT_EQ(json_float(1.0000001f).dump(), "1.0000001");
  // JSON has no NaN, so it is written as null.
  EXPECT_EQ(json_float(std::numeric_limits<float>::quiet_NaN()).dump(), "null");
}

TEST(JsonFloat, IsTheSameUnderADecimalCommaLocale) {
  // Installed by scripts/install.sh; a GTK program runs in the user's locale.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "locale de_DE.UTF-8 missing";
  const auto half = json_float(0.5f);
  const auto small = json_float(0.0123f);
  // Restored before the checks, so that a mismatch cannot leave the comma locale on for later
  // tests. Only the conversions need to run under it.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(half.dump(), "0.5");
  EXPECT_EQ(small.dump(), "0.0123");
}

}  // namespace
}  // namespace quorvel
