/*
 * Checks how error log events become queued diagnostics. The tests hand events to a
 * DiagnosticsErrorLayer, which passes those of error level to the fixture's reporter, and then
 * read the message back from the queue file. On that path the message is chosen, scrubbed of the
 * home folder and credentials, and cut to 500 characters. The line is in the file when on_error
 * returns, so no test here waits for a thread. The last test goes through the installed
 * process-wide logger instead of calling the layer itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/reporter/error_layer.h"
#include "core/reporter/tests/reporter_fixture.h"
#include "support/log/log.h"
#include "support/log/logger.h"

namespace hesk::core {
namespace {

namespace log = support::log;

// The default for where is evaluated at the call, so the callsite is the test line that calls this
// helper, not a line in here.
log::LogEvent error_event(std::string message, log::Fields fields = {},
                          std::source_location where = std::source_location::current()) {
  log::LogEvent event;
  event.level = log::Level::Error;
  event.target = "hesk_test::module";
  event.callsite = where;
  event.message = std::move(message);
  event.fields = std::move(fields);
  return event;
}

class ErrorLayer : public testing::ReporterFixture {
 protected:
  void SetUp() override {
    // The base must run first: it fills in the folders and the environment that make_reporter()
    // hands to the reporter.
    ReporterFixture::SetUp();
    make_reporter();
    // The fixture owns the reporter through a unique_ptr, so this shared_ptr has a deleter that
    // does nothing. It does not keep the reporter alive: the layer must not be used after TearDown
    // or another make_reporter().
    layer = std::make_shared<DiagnosticsErrorLayer>(
        std::shared_ptr<DiagnosticsReporter>(reporter.get(), [](DiagnosticsReporter*) {}));
  }
  std::string reported_message(std::size_t index = 0) {
    return std::string(queue_event(index)["context"]["message"].as_string().value_or("<none>"));
  }

  std::shared_ptr<DiagnosticsErrorLayer> layer;
};

TEST_F(ErrorLayer, OnlyErrorEventsBecomeDiagnostics) {
  for (log::Level level : {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn}) {
    log::LogEvent event = error_event("quiet");
    event.level = level;
    layer->on_error(event);
  }
  EXPECT_TRUE(queue_lines().empty());

  layer->on_error(error_event("backend exited"));
  ASSERT_EQ(queue_lines().size(), 1u);
  support::json::Value event = queue_event(0);
  EXPECT_EQ(event["event_type"].as_string(), "tracing.error");
  EXPECT_EQ(event["severity"].as_string(), "error");
  EXPECT_EQ(event["context"].dump(), R"({"message":"backend exited","target":"hesk_test::module"})");
}

TEST_F(ErrorLayer, MessageIsCutToFiveHundredCharacters) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // Each "é" takes two bytes in UTF-8, so the 500 kept characters are the first 1000 bytes of
  // 1200. A cut by bytes would keep 250 of them.
  std::string accented;
  for (int i = 0; i < 600; ++i) accented += "é";
  const Case cases[] = {
      {"ascii", std::string(600, 'x'), std::string(500, 'x')},
      {"two-byte characters", accented, accented.substr(0, 1000)},
      {"exactly 500", std::string(500, 'y'), std::string(500, 'y')},
      {"short", "short", "short"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    layer->on_error(error_event(cases[i].message));
    // The queue is not emptied between cases, so line i belongs to case i.
    EXPECT_EQ(reported_message(i), cases[i].expected) << cases[i].name;
  }
}

TEST_F(ErrorLayer, MessageComesFromTheMessageFieldElseTheCallsite) {
  auto with_field = error_event("", {{"status", "3"}, {"message", "from field"}});
  auto without = error_event("", {{"status", "3"}});
  layer->on_error(with_field);
  layer->on_error(without);
  EXPECT_EQ(reported_message(0), "from field");
  // Built from the event's own callsite, so the expected text follows when the test's lines move.
  std::string callsite =
      "event " + std::string(without.callsite.file_name()) + ":" + std::to_string(without.callsite.line());
  // The callsite's file may sit below the home folder of the test; compare the scrubbed form.
  scrub_text(callsite, ScrubSources{*folders, *env});
  EXPECT_EQ(reported_message(1), callsite);
}

TEST_F(ErrorLayer, HomeFolderIsScrubbedBeforeTheCut) {
  // "open ~/" has 7 characters and the tail 495, together 502, so two are still cut after the home
  // path has shrunk.
  std::string tail(495, 'z');
  layer->on_error(error_event("open " + home.string() + "/" + tail));
  // "open ~/" and 493 of the tail: the long home path no longer counts against the limit.
  EXPECT_EQ(reported_message(), "open ~/" + tail.substr(0, 493));
}

TEST_F(ErrorLayer, CredentialsInTheMessageAreRedacted) {
  layer->on_error(error_event("upload failed: Authorization: Bearer abcdefghijkl"));
  EXPECT_EQ(reported_message(), "upload failed: Authorization: [redacted]");
}

TEST_F(ErrorLayer, OptOutLogsButQueuesNothing) {
  DesktopPrefs prefs;
  // The reporter was made in SetUp, so the opt-out has to take effect on one that already exists.
  prefs.sentry_disabled = true;
  write_prefs(prefs);
  layer->on_error(error_event("boom"));
  EXPECT_TRUE(queue_lines().empty());
}

TEST_F(ErrorLayer, LoggerHandsErrorsToTheLayer) {
  log::reset_logger_for_tests();
  ASSERT_TRUE(log::install_logger(
      std::make_shared<log::Logger>(log::Filter(), std::vector<std::shared_ptr<log::LogSink>>{}, layer)));
  log::warn("hesk_test::module", "just a warning");
  log::error("hesk_test::module", "disk full");
  // The logger is process-wide and holds the layer, whose reporter goes away in TearDown, so it
  // must not stay installed after this test.
  log::reset_logger_for_tests();
  ASSERT_EQ(queue_lines().size(), 1u);
  EXPECT_EQ(reported_message(), "disk full");
}

}  // namespace
}  // namespace hesk::core
