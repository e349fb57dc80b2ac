/*
 * Collects the labels under which panic guards report, for tests to read back. A global test
 * environment swaps in a temporary breadcrumb file and a sink that stores each diagnostic's
 * "where" string under a mutex, then puts null in both places at the end. The list is never
 * cleared, so look for a label in it rather than compare the whole.
 */
#include "desktop/bridge/headless/tests/guard_reports.h"

#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "core/paths/testing/temp_folder.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/logging/panic_guard.h"
#include "support/time/clock.h"

namespace hesk::headless::testing {
namespace {

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> wheres;
};

Recorded& recorded() {
  // Never deleted, so a report that arrives during static destruction still finds it.
  static auto* r = new Recorded;
  return *r;
}

class GuardReportsEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    shell::replace_process_breadcrumbs_for_tests(
        std::make_shared<shell::BreadcrumbTrail>(support::real_clock(), temp_.path() / "crash-breadcrumbs.jsonl"));
    shell::replace_diagnostic_sink_for_tests(
        [](std::string_view, core::DiagnosticSeverity, support::json::Value context) {
          if (const auto* where = context.find("where"); where && where->is_string()) {
            std::lock_guard lock(recorded().mutex);
            recorded().wheres.push_back(*where->get_string());
          }
        });
  }
  void TearDown() override {
    shell::replace_diagnostic_sink_for_tests(nullptr);
    shell::replace_process_breadcrumbs_for_tests(nullptr);
  }

 private:
  core::testing::TempFolder temp_;
};

// Registered before main() runs the tests; GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new GuardReportsEnvironment);

}  // namespace

std::vector<std::string> guard_report_wheres() {
  std::lock_guard lock(recorded().mutex);
  return recorded().wheres;
}

}  // namespace hesk::headless::testing
