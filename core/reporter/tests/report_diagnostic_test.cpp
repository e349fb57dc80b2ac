/*
 * Checks what one report leaves behind: a JSON line in the queue file that joins the given type,
 * severity and context with the phase, sequence number, channel, platform and clock time.
 * Preferences and environment variables are set up first, then report() is called and the file is
 * read back at once. No test stores an endpoint before it reports, so the events stay in the file.
 * The last test goes through the process-wide functions, with a reporter of its own on the
 * fixture's folders.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/reporter/process_reporter.h"
#include "core/reporter/tests/reporter_fixture.h"

namespace hesk::core {
namespace {

namespace json = support::json;

// EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value; bad JSON
// marks the test as failed and gives null.
json::Value parse_report(const std::string& text) {
  auto value = json::Value::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

class ReportDiagnostic : public testing::ReporterFixture {};

TEST_F(ReportDiagnostic, LineHasTheTenMembersInKeyOrderWithNestedKeysSorted) {
  make_reporter().report("chaos.test_event", DiagnosticSeverity::Info,
                         parse_report(R"({"b":1,"a":{"z":true,"y":"é\n"}})"));
  auto lines = queue_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Compared as raw text, since parsing would hide key order and spacing. The context was given
  // with "b" before "a" and "z" before "y" and comes out sorted at both levels. In a raw string \n
  // is the two-character JSON escape, so the event still fills a single line. Version,
  // architecture and system are spelled out, so the test passes only where they have these values.
  EXPECT_EQ(lines[0], R"({"app_version":"2.4.4","arch":"x86_64","channel":"stable",)"
                      R"("context":{"a":{"y":"é\n","z":true},"b":1},"event_type":"chaos.test_event",)"
                      R"("os":"linux","phase":"idle","seq":0,"severity":"info","ts":1704067200})");
}

TEST_F(ReportDiagnostic, SeqCountsEventsAndPhaseIsCopiedAtEachCall) {
  DiagnosticsReporter& r = make_reporter();
  r.report("a", DiagnosticSeverity::Warning, json::Value());
  // The first event is already in the file and keeps "idle"; only the second may show the new
  // phase.
  r.set_phase("starting");
  // Moves the wall time as well: ts goes from 1704067200 to 1704067205.
  clock->advance(std::chrono::seconds(5));
  r.report("b", DiagnosticSeverity::Fatal, json::Value());
  ASSERT_EQ(queue_lines().size(), 2u);
  EXPECT_EQ(queue_event(0)["seq"].as_u64(), 0u);
  EXPECT_EQ(queue_event(0)["phase"].as_string(), "idle");
  EXPECT_EQ(queue_event(1)["seq"].as_u64(), 1u);
  EXPECT_EQ(queue_event(1)["phase"].as_string(), "starting");
  EXPECT_EQ(queue_event(1)["ts"].as_u64(), 1704067205u);
}

TEST_F(ReportDiagnostic, SeverityIsWrittenAsItsText) {
  struct Case {
    DiagnosticSeverity severity;
    const char* text;
  };
  const Case cases[] = {{DiagnosticSeverity::Info, "info"},
                        {DiagnosticSeverity::Warning, "warning"},
                        {DiagnosticSeverity::Error, "error"},
                        {DiagnosticSeverity::Fatal, "fatal"}};
  DiagnosticsReporter& r = make_reporter();
  for (const Case& c : cases) r.report("x", c.severity, json::Value());
  // One report was made for each case in table order, so line i belongs to case i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(queue_event(i)["severity"].as_string(), cases[i].text) << cases[i].text;
  }
}

TEST_F(ReportDiagnostic, ChannelComesFromTheEnvironmentElseThePreferences) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    const char* expected;
  };
  // A variable that is set but empty counts as unset, so the preference "beta" applies in the
  // first two cases; a variable with text goes before it.
  const Case cases[] = {
      {"unset", std::nullopt, "beta"}, {"empty", std::string(), "beta"}, {"set", std::string("nightly"), "nightly"}};
  DesktopPrefs prefs;
  prefs.update_channel = "beta";
  write_prefs(prefs);
  for (const Case& c : cases) {
    if (c.variable) {
      env->set("HESK_CHANNEL", *c.variable);
    } else {
      env->unset("HESK_CHANNEL");
    }
    // Leaves the file with just this case's event, so index 0 is the right one.
    std::filesystem::remove(queue_file());
    make_reporter().report("x", DiagnosticSeverity::Info, json::Value());
    EXPECT_EQ(queue_event(0)["channel"].as_string(), c.expected) << c.name;
  }
}

TEST_F(ReportDiagnostic, OptOutWritesNothingAndStartsNoFlusher) {
  DesktopPrefs prefs;
  prefs.sentry_disabled = true;
  write_prefs(prefs);
  DiagnosticsReporter& r = make_reporter();
  r.report("panic", DiagnosticSeverity::Fatal, parse_report(R"({"a":1})"));
  // The first append makes the folder, so its absence shows that no write was even tried.
  EXPECT_FALSE(std::filesystem::exists(diagnostics_dir(*folders)));
  EXPECT_FALSE(r.flusher().started());
}

TEST_F(ReportDiagnostic, ReportStartsTheFlusher) {
  DiagnosticsReporter& r = make_reporter();
  // Making a reporter does not start its flusher; the first report does.
  EXPECT_FALSE(r.flusher().started());
  r.report("x", DiagnosticSeverity::Info, json::Value());
  EXPECT_TRUE(r.flusher().started());
}

TEST_F(ReportDiagnostic, ContextIsFilteredScrubbedAndRedacted) {
  const std::string home_text = home.string();
  struct Case {
    const char* name;
    json::Value context;
    json::Value expected;
  };
  json::Object keyed_by_home;
  // The same path is used as key and inside the value, which shows that scrubbing changes values
  // and leaves keys alone.
  keyed_by_home.append_unchecked(home_text, json::Value(home_text + "/notes.txt"));
  json::Object keyed_by_tilde;
  keyed_by_tilde.append_unchecked(home_text, json::Value("~/notes.txt"));
  // Two rules replace the whole context: a sensitive key, here in upper case and nested in a list,
  // and too large a size. The others edit strings in place. "/srv/alice/x" is not below the home
  // folder; it changes because USER is "alice" in the fixture. A number and null pass unchanged.
  const Case cases[] = {
      {"sensitive key replaces the whole context", parse_report(R"({"ok":1,"list":[{"API_KEY":"k"}]})"),
       parse_report(R"({"scrubbed":"unsafe_context_dropped"})")},
      {"oversized context is replaced", json::Value(std::string(9000, 'a')),
       parse_report(R"({"scrubbed":"unsafe_context_dropped"})")},
      {"home folder in a value becomes ~, key kept", json::Value(keyed_by_home), json::Value(keyed_by_tilde)},
      {"account name between slashes", json::Value("/srv/alice/x"), json::Value("/srv/~/x")},
      {"credential inside a harmless value", parse_report(R"({"detail":"retry with password=hunter2"})"),
       parse_report(R"({"detail":"retry with password=[redacted]"})")},
      {"bare number", json::Value(7), json::Value(7)},
      {"null", json::Value(), json::Value()},
  };
  DiagnosticsReporter& r = make_reporter();
  for (const Case& c : cases) r.report("x", DiagnosticSeverity::Error, c.context);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(queue_event(i)["context"], cases[i].expected) << cases[i].name;
  }
}

TEST_F(ReportDiagnostic, ClockBefore1970GivesTsZero) {
  // ts is read back as unsigned: 100 seconds before 1970 must be held at 0, not wrap round to a
  // huge number.
  clock->set_wall_now(support::WallTime(std::chrono::seconds(-100)));
  make_reporter().report("x", DiagnosticSeverity::Info, json::Value());
  EXPECT_EQ(queue_event(0)["ts"].as_u64(), 0u);
}

TEST_F(ReportDiagnostic, UnwritableQueueLosesTheEventSilently) {
  // A file where the folder should be: the folder cannot be made.
  temp.write("data/Glossmere/diagnostics", "in the way");
  DiagnosticsReporter& r = make_reporter();
  r.report("x", DiagnosticSeverity::Info, json::Value());
  // The failed write neither reaches the caller nor keeps the report from starting the flusher.
  EXPECT_TRUE(r.flusher().started());
  EXPECT_FALSE(std::filesystem::is_directory(diagnostics_dir(*folders)));
}

TEST_F(ReportDiagnostic, EndpointIsStoredWithoutTrailingSlashes) {
  struct Case {
    const char* given;
    const char* stored;
  };
  const Case cases[] = {
      {"https://a.test", "https://a.test"}, {"https://a.test///", "https://a.test"}, {"", ""}, {"/", ""}};
  DiagnosticsReporter& r = make_reporter();
  // Before the first store there is no value at all, which differs from storing "" or "/": those
  // leave an empty string.
  EXPECT_FALSE(r.lock_endpoint()->has_value());
  for (const Case& c : cases) {
    r.store_endpoint(c.given);
    EXPECT_EQ(r.lock_endpoint()->value_or("<none>"), c.stored) << c.given;
  }
}

TEST_F(ReportDiagnostic, ProcessWideCallsReachTheInstalledReporter) {
  // Shares the fixture's clock, environment and folders, so queue_lines() and queue_event() read
  // this reporter's file too.
  auto installed = std::make_shared<DiagnosticsReporter>(ReporterServices{clock, env, folders});
  replace_diagnostics_reporter_for_tests(installed);
  init_diagnostics_state();
  set_diagnostics_phase("starting");
  report_diagnostic("backend.recovered", DiagnosticSeverity::Warning, json::Value("ok"));
  // init_diagnostics_state() ran after the replacement, so this also shows that it keeps a
  // reporter already in place.
  EXPECT_EQ(diagnostics_reporter(), installed);
  // The process-wide reference and the local one must both go, so that the reporter ends before
  // the temporary folder does and does not live on into later tests.
  replace_diagnostics_reporter_for_tests(nullptr);
  installed.reset();

  ASSERT_EQ(queue_lines().size(), 1u);
  EXPECT_EQ(queue_event(0)["event_type"].as_string(), "backend.recovered");
  EXPECT_EQ(queue_event(0)["phase"].as_string(), "starting");
  EXPECT_EQ(queue_event(0)["context"].as_string(), "ok");
}

}  // namespace
}  // namespace hesk::core
