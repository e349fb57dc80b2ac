/*
 * Checks run_catching in its two forms, with a fallback value and with a void body, by counting
 * what reaches the panic hook. A ScopedPanicCapture stands in for the default hook in each test,
 * so reports can be inspected.
 */
#include "support/base/catch_all.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/base/testing/panic_capture.h"

namespace support {
namespace {

TEST(RunCatching, ReturnsFallbackWhenAnythingEscapesAndReportsOnce) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int expected;
    std::size_t reports;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {"normal return", [] { return 5; }, 5, 0, std::nullopt},
      {"panic", []() -> int { panic("cb panic"); }, -1, 1, "cb panic"},
      {"std exception", []() -> int { throw std::out_of_range("index"); }, -1, 1, "index"},
      {"other throw", []() -> int { throw 3.5; }, -1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case starts the count at zero and restores the default hook before
    // the next one.
    testing::ScopedPanicCapture capture;
    EXPECT_EQ(run_catching(-1, c.body), c.expected) << c.name;
    ASSERT_EQ(capture.count(), c.reports) << c.name;
    if (c.reports) {
      EXPECT_EQ(capture.seen()[0].payload, c.payload) << c.name;
    }
  }
}

TEST(RunCatching, VoidCallbackTellsWhetherItFinished) {
  testing::ScopedPanicCapture capture;
  int steps = 0;
  EXPECT_TRUE(run_catching([&] { ++steps; }));
  EXPECT_FALSE(run_catching([&] {
    ++steps;
    throw std::runtime_error("stop");
    ++steps;
  }));
  // One step from each call: the throw leaves the second body before its last increment.
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(capture.count(), 1u);
}

TEST(RunCatching, ForeignExceptionIsReportedAtTheTrampoline) {
  testing::ScopedPanicCapture capture;
  // The expected location is the run_catching call on the next line, so the two lines must stay
  // adjacent.
  unsigned line = std::source_location::current().line() + 1;
  (void)run_catching(0, []() -> int { throw std::runtime_error("x"); });
  ASSERT_EQ(capture.count(), 1u);
  EXPECT_EQ(capture.seen()[0].location.line, line);
  EXPECT_NE(capture.seen()[0].location.file.find("catch_all_test.cpp"), std::string::npos);
}

}  // namespace
}  // namespace support
