// Panic guards: the hook inside and outside a guard, and run_guarded_callback's recovery.

#include "desktop/shell/logging/panic_guard.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths/testing/temp_folder.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "support/base/testing/panic_capture.h"
#include "support/base/text.h"
#include "support/log/testing/recording_sink.h"
#include "support/time/manual_clock.h"

namespace hesk::shell {
namespace {

struct PanicReport {
  std::string type;
  core::DiagnosticSeverity severity;
  support::json::Value context;
  std::size_t log_lines_before;  // how many log lines were written when it was reported
};

// The program's hook over a capturing "previous" hook, reports and breadcrumbs kept here.
class PanicGuardTest : public ::testing::Test {
 protected:
  // Breadcrumbs and reports are redirected before the hook is installed, so that nothing a test
  // causes reaches the real ones.
  PanicGuardTest() {
    replace_process_breadcrumbs_for_tests(std::make_shared<BreadcrumbTrail>(clock, temp.path() / "crumbs.jsonl"));
    replace_diagnostic_sink_for_tests(
        [this](std::string_view type, core::DiagnosticSeverity severity, support::json::Value context) {
          // Reports can come from a worker thread as well as from the test's own, so the list is
          // locked.
          std::lock_guard lock(mutex);
          // The number of log lines at this moment is stored with the report; it is what lets a
          // test prove which came first.
          reports.push_back(PanicReport{std::string(type), severity, std::move(context), logs.sink().events().size()});
        });
    install_panic_hook();
  }
  // The sink holds a pointer to this fixture, so it must be taken out before the members it writes
  // to are destroyed.
  ~PanicGuardTest() override {
    replace_diagnostic_sink_for_tests(nullptr);
    replace_process_breadcrumbs_for_tests(nullptr);
  }

  // Gives back a copy made under the lock, so a test can look through it without holding anything.
  std::vector<PanicReport> taken() {
    std::lock_guard lock(mutex);
    return reports;
  }

  support::log::testing::ScopedRecordingLogger logs;
  support::testing::ScopedPanicCapture previous;  // installed first, so it is the hook called on
  core::testing::TempFolder temp;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::mutex mutex;
  std::vector<PanicReport> reports;
};

TEST_F(PanicGuardTest, OneGuardedPanicGivesReportsLinesAndBreadcrumbInOrder) {
  // Left before the guard runs, so it must come first in the trail of the guard's report.
  push_breadcrumb_str("tray:open");
  // The result tells whether the body ran to its end: false after a panic, true otherwise.
  bool finished = run_guarded_callback("run_event", [] { support::panic("window gone"); });
  EXPECT_FALSE(finished);

  auto got = taken();
  // One panic gives two reports: the hook sends the first as the panic is raised, the guard sends
  // the second after it has caught it.
  ASSERT_EQ(got.size(), 2u);
  // The hook's report comes before any line.
  EXPECT_EQ(got[0].type, "panic.recovered");
  EXPECT_EQ(got[0].severity, core::DiagnosticSeverity::Error);
  EXPECT_EQ(got[0].log_lines_before, 0u);
  // The summary is the place, a colon, a line feed and then the message, so both ends are checked
  // and the place in between may vary.
  const std::string summary(*got[0].context["summary"].as_string());
  EXPECT_EQ(summary.rfind("panicked at ", 0), 0u) << summary;
  EXPECT_TRUE(summary.ends_with(":\nwindow gone")) << summary;

  auto lines = logs.sink().events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, support::log::Level::Error);
  EXPECT_EQ(lines[0].message, "[panic] caught in guarded callback — recovering: " + summary);
  EXPECT_EQ(lines[1].message, "[guard] recovered from panic in main-thread callback: run_event — app kept alive");

  // The guard's report after both lines, with a trail ending in its own breadcrumb.
  EXPECT_EQ(got[1].type, "panic.recovered");
  EXPECT_EQ(got[1].severity, core::DiagnosticSeverity::Error);
  // Two lines were already written, the hook's and the guard's, so the guard reports last.
  EXPECT_EQ(got[1].log_lines_before, 2u);
  EXPECT_EQ(got[1].context["where"].as_string(), "run_event");
  const auto& trail = got[1].context["trail"];
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0]["ev"].as_string(), "tray:open");
  EXPECT_EQ(trail[1]["ev"].as_string(), "guard:recovered:run_event");

  // Inside a guard the previous hook is not called.
  EXPECT_EQ(previous.count(), 0u);
  // The depth must be back at zero although the body was left by a throw; otherwise later panics
  // would count as guarded.
  EXPECT_EQ(guard_depth(), 0u);
  EXPECT_TRUE(run_guarded_callback("run_event", [] {}));
}

TEST_F(PanicGuardTest, ALongMessageIsCutTo500InTheSummaryAnd300InTheLine) {
  std::string payload;
  for (int i = 0; i < 800; ++i) payload += "ü";  // two bytes each: cuts count characters
  run_guarded_callback("tray.menu_event", [&] { support::panic(payload); });
  auto got = taken();
  ASSERT_FALSE(got.empty());
  const std::string summary(*got[0].context["summary"].as_string());
  // The 500 characters include the place at the front, so fewer than 500 of the 800 letters
  // remain. A cut by bytes would leave only about half as many characters.
  EXPECT_EQ(support::count_scalars(summary), 500u);
  auto lines = logs.sink().events();
  ASSERT_FALSE(lines.empty());
  const std::string prefix = "[panic] caught in guarded callback — recovering: ";
  ASSERT_EQ(lines[0].message.rfind(prefix, 0), 0u);
  // The prefix is taken off first, as the limit of 300 applies to the summary alone.
  const std::string logged = lines[0].message.substr(prefix.size());
  EXPECT_EQ(support::count_scalars(logged), 300u);
  EXPECT_EQ(logged, support::cut_to_chars(summary, 300));
}

TEST_F(PanicGuardTest, APayloadThatIsNotTextGivesOnlyTheLocation) {
  // A thrown int carries no message, so the summary ends after the place, without the colon and
  // line feed that would introduce one.
  run_guarded_callback("window.main_event", [] { throw 42; });
  auto got = taken();
  ASSERT_EQ(got.size(), 2u);
  const std::string summary(*got[0].context["summary"].as_string());
  EXPECT_EQ(summary.rfind("panicked at ", 0), 0u);
  EXPECT_EQ(summary.find(":\n"), std::string::npos) << summary;
  EXPECT_EQ(got[0].type, "panic.recovered");
}

TEST_F(PanicGuardTest, AnExceptionIsTreatedLikeAPanicInsideTheGuard) {
  run_guarded_callback("kelo.start", [] { throw std::runtime_error("socket closed"); });
  auto got = taken();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "panic.recovered");
  // The text of what() takes the place of the panic message.
  EXPECT_TRUE(got[0].context["summary"].as_string()->ends_with(":\nsocket closed"));
  EXPECT_EQ(previous.count(), 0u);
}

TEST_F(PanicGuardTest, AWorkerThreadPanicIsFatalOnceAndGoesToThePreviousHook) {
  // The event-loop thread being inside a guard does not cover another thread.
  run_guarded_callback("run_event", [] {
    std::thread worker([] {
      // The panic has to be caught inside the thread, since an exception that leaves a thread's
      // function ends the process. The hook has already run by then.
      try {
        support::panic("worker broke");
      } catch (const support::Panic&) {
      }
    });
    worker.join();
  });
  auto got = taken();
  // Only the hook's report exists: the guard on the outer thread saw no panic, so it recovered
  // nothing and logged nothing.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "panic");
  EXPECT_EQ(got[0].severity, core::DiagnosticSeverity::Fatal);
  EXPECT_TRUE(got[0].context["summary"].as_string()->ends_with(":\nworker broke"));
  // Outside a guard the panic is handed on to the hook that was there before, and exactly once.
  ASSERT_EQ(previous.count(), 1u);
  EXPECT_EQ(previous.seen()[0].payload, "worker broke");
  EXPECT_EQ(logs.sink().count(support::log::Level::Error, "[guard]"), 0u);
  EXPECT_EQ(logs.sink().count(support::log::Level::Error, "[panic]"), 0u);
}

// The depth counts the guards around the current code: 1 in the outer body, 2 in the inner one,
// and 1 again after the inner panic. That panic stops at the inner guard, so the outer body runs
// on and its guard returns true.
TEST_F(PanicGuardTest, NestedGuardsRestoreTheDepthAndTheOuterBodyGoesOn) {
  std::vector<std::uint32_t> depths;
  bool outer_went_on = false;
  bool outer = run_guarded_callback("outer", [&] {
    depths.push_back(guard_depth());
    bool inner = run_guarded_callback("inner", [&] {
      depths.push_back(guard_depth());
      support::panic("inner fault");
    });
    EXPECT_FALSE(inner);
    depths.push_back(guard_depth());
    outer_went_on = true;
  });
  EXPECT_TRUE(outer);
  EXPECT_TRUE(outer_went_on);
  EXPECT_EQ(depths, (std::vector<std::uint32_t>{1, 2, 1}));
  EXPECT_EQ(guard_depth(), 0u);
  auto got = taken();
  // One report from the hook and one from the inner guard; the outer guard adds none.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].context["where"].as_string(), "inner");
}

}  // namespace
}  // namespace hesk::shell
