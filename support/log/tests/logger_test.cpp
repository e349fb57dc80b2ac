/*
 * Exercises the process-wide logger through the free logging functions: filtering, the separate
 * error sink, lazy messages, failing sinks and installation. The fixture's tests share that one
 * global logger, so it is reset around each of them, and most install a recording sink through a
 * helper and then inspect what arrived. Text events and error events are recorded apart, which
 * lets a test tell the two routes from each other.
 */
#include "support/log/logger.h"

#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/log/console_sink.h"
#include "support/log/log.h"
#include "support/log/testing/recording_sink.h"

namespace support::log {
namespace {

using testing::RecordingSink;

class LoggerTest : public ::testing::Test {
 protected:
  // Reset on both sides: installing fails while a logger is in place, and a leftover one would
  // receive the events of later tests.
  void SetUp() override { reset_logger_for_tests(); }
  void TearDown() override { reset_logger_for_tests(); }

  // The same recording sink serves as text output and, unless switched off, as error sink. The
  // caller shares ownership with the logger, so the records can still be read after a reset.
  std::shared_ptr<RecordingSink> install(std::string_view filter, bool with_error_sink = true) {
    auto sink = std::make_shared<RecordingSink>();
    auto parsed = parse_filter(filter);
    EXPECT_TRUE(parsed.has_value());
    EXPECT_TRUE(install_logger(std::make_shared<Logger>(*parsed, std::vector<std::shared_ptr<LogSink>>{sink},
                                                        with_error_sink ? sink : nullptr))
                    .has_value());
    return sink;
  }
};

TEST_F(LoggerTest, BeforeInstallationInfoAndAboveGoToStandardError) {
  ::testing::internal::CaptureStderr();
  info("early", "[main] starting", {{"run", "1"}});
  debug("early", "[main] hidden");
  error("early", "[main] bad");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The times are real ones, so only their shape is matched. The hidden debug line would break the
  // full match, as would a wrong order.
  std::regex expected(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO early: \\[main\\] starting run=1\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z ERROR early: \\[main\\] bad\n");
  EXPECT_TRUE(std::regex_match(err, expected)) << err;
  // No escape byte, so the output carries no terminal colours.
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

TEST_F(LoggerTest, SecondInstallFailsUntilReset) {
  auto first = install("info");
  // Even a logger without sinks is refused while another is installed, and the refusal leaves the
  // first one working.
  auto second = install_logger(std::make_shared<Logger>(Filter(), std::vector<std::shared_ptr<LogSink>>{}));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "a process-wide logger is already installed");
  info("t", "still the first");
  EXPECT_EQ(first->count(Level::Info, "still the first"), 1u);
  reset_logger_for_tests();
  EXPECT_TRUE(install_logger(std::make_shared<Logger>(Filter(), std::vector<std::shared_ptr<LogSink>>{})).has_value());
}

TEST_F(LoggerTest, FilterDecidesWhatReachesTheTextOutputs) {
  // A directive also covers the targets nested below it: hesk_paster=debug passes the warning from
  // hesk_paster::typing but stops its trace. hesk_desktop has no directive and falls back to info,
  // so its debug event is dropped.
  auto sink = install("info,hesk_hotkey=debug,hesk_paster=debug");
  info("hesk_desktop", "a");
  debug("hesk_hotkey", "b");
  debug("hesk_desktop", "c");
  trace("hesk_paster::typing", "d");
  warn("hesk_paster::typing", "e", {{"k", "v"}});
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{" INFO hesk_desktop: a", "DEBUG hesk_hotkey: b",
                                                     " WARN hesk_paster::typing: e k=v"}));
}

TEST_F(LoggerTest, ErrorSinkGetsEveryErrorEventWhateverTheFilter) {
  auto sink = install("off");
  // The call site is compared by line number, so the error call must stay on the line directly
  // after this one.
  unsigned line = std::source_location::current().line() + 1;
  error("hesk_desktop::meeting", "[meeting_engine] lock poisoned", {{"id", "m1"}});
  warn("hesk_desktop::meeting", "not an error");
  EXPECT_TRUE(sink->events().empty());
  auto errors = sink->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "hesk_desktop::meeting");
  EXPECT_EQ(errors[0].message, "[meeting_engine] lock poisoned");
  EXPECT_EQ(errors[0].fields, (Fields{{"id", "m1"}}));
  EXPECT_EQ(errors[0].callsite.line(), line);
  EXPECT_NE(std::string(errors[0].callsite.file_name()).find("logger_test.cpp"), std::string::npos);
  // With an error sink present, errors count as enabled for a target even under "off", since
  // somebody still wants them. Warnings have no such second route.
  EXPECT_TRUE(enabled(Level::Error, "anything"));
  EXPECT_FALSE(enabled(Level::Warn, "anything"));
}

TEST_F(LoggerTest, WithoutErrorSinkAFilteredErrorGoesNowhere) {
  auto sink = install("off", false);
  EXPECT_FALSE(enabled(Level::Error, "x"));
  error("x", "dropped");
  EXPECT_TRUE(sink->events().empty());
  EXPECT_TRUE(sink->errors().empty());
}

// A reporter that logs its own failure as an ERROR.
class LoggingErrorSink final : public ErrorSink {
 public:
  void on_error(const LogEvent& event) override {
    ++calls;
    error("reporter", "[diagnostics] could not queue: " + event.message);
  }
  int calls = 0;
};

TEST_F(LoggerTest, ErrorLoggedInsideTheErrorSinkIsNotHandedBackToIt) {
  auto text = std::make_shared<RecordingSink>();
  auto reporter = std::make_shared<LoggingErrorSink>();
  ASSERT_TRUE(install_logger(std::make_shared<Logger>(parse_filter_lenient("info"),
                                                      std::vector<std::shared_ptr<LogSink>>{text}, reporter))
                  .has_value());
  // The event reaches the text sink, then the reporter, whose own error reaches the text sink but
  // not the reporter again. Without that stop the two would call each other without end.
  error("x", "first");
  EXPECT_EQ(reporter->calls, 1);
  EXPECT_EQ(text->lines(),
            (std::vector<std::string>{"ERROR x: first", "ERROR reporter: [diagnostics] could not queue: first"}));
  // A second error must reach the reporter again, which shows that the block lasts only for the
  // duration of the first call.
  error("x", "second");
  EXPECT_EQ(reporter->calls, 2);
}

class ThrowingSink final : public LogSink {
 public:
  void write(const LogEvent&) override { throw std::runtime_error("disk full"); }
};

TEST_F(LoggerTest, FailingSinkNeverThrowsAtTheCaller) {
  ASSERT_TRUE(
      install_logger(std::make_shared<Logger>(parse_filter_lenient("trace"),
                                              std::vector<std::shared_ptr<LogSink>>{std::make_shared<ThrowingSink>()}))
          .has_value());
  EXPECT_NO_THROW(info("x", "lost"));
}

TEST_F(LoggerTest, MessageBuilderRunsOnlyWhenTheEventIsWritten) {
  auto sink = install("info");
  int built = 0;
  // The message is passed as a callable, so a filtered event costs no string building; the counter
  // stays at 0 here and reaches 1 with the info event.
  debug("x", [&] {
    ++built;
    return std::string("costly");
  });
  EXPECT_EQ(built, 0);
  info("x", [&] {
    ++built;
    return std::string("cheap enough");
  });
  EXPECT_EQ(built, 1);
  EXPECT_EQ(sink->lines(), std::vector<std::string>{" INFO x: cheap enough"});
}

TEST_F(LoggerTest, EnabledFollowsTheInstalledFilter) {
  EXPECT_TRUE(enabled(Level::Info, "x"));  // the standard-error logger before installation
  EXPECT_FALSE(enabled(Level::Debug, "x"));
  // Installed without an error sink so that the filter alone decides. "deep=trace" also admits the
  // nested target deep::er.
  install("warn,deep=trace", false);
  EXPECT_FALSE(enabled(Level::Info, "x"));
  EXPECT_TRUE(enabled(Level::Trace, "deep::er"));
  reset_logger_for_tests();
  EXPECT_TRUE(enabled(Level::Info, "x"));
  EXPECT_FALSE(enabled(Level::Trace, "deep::er"));
}

TEST(ScopedRecordingLogger, RecordsAndPutsTheDefaultBack) {
  {
    // Takes trace events while it lives; leaving the block brings back the default logger, which
    // refuses trace.
    testing::ScopedRecordingLogger logs;
    trace("a", "seen", {{"f", "1"}});
    EXPECT_TRUE(logs.sink().contains(Level::Trace, "seen"));
    EXPECT_EQ(logs.sink().lines(), std::vector<std::string>{"TRACE a: seen f=1"});
  }
  EXPECT_FALSE(enabled(Level::Trace, "a"));
}

}  // namespace
}  // namespace support::log
