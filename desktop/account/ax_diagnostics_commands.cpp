/*
 * Answers diagnostic and browser automation requests by running the work on the app's blocking
 * pool and waiting for it to finish. The diagnosis reports a failed task as an error, whereas the
 * browser commands fall back to false or an empty list. As there are no candidate browsers, the
 * request and status commands answer with empty lists.
 */
#include "desktop/account/ax_diagnostics_commands.h"

#include <algorithm>

#include "desktop/dictation/browser_site.h"
#include "paster/ax_diagnostics.h"
#include "paster/clipboard_access.h"
#include "support/base/panic.h"

namespace hesk::account {

support::json::RecordDescriptor<BrowserAutomation> BrowserAutomation::describe() {
  namespace json = support::json;
  using R = BrowserAutomation;
  return json::record("BrowserAutomation", json::field("app_key", &R::app_key), json::field("name", &R::name),
                      json::field("running", &R::running), json::field("status", &R::status));
}

namespace {

// The browsers this system could ask for automation access: none.
std::vector<BrowserAutomation> candidate_browsers() { return {}; }

}  // namespace

support::Result<support::json::Value> diagnose_ax(const shell::AppHandle& app, std::uint64_t delay_secs,
                                                  const AxSources& sources) {
  // The wait happens on the calling thread, before the task is spawned, so the diagnostics are
  // collected only once it is over.
  if (delay_secs > 0) {
    // The cap is applied while the number is still unsigned 64-bit, because chrono seconds are
    // signed and a huge request might not fit.
    const auto delay = std::min<std::uint64_t>(delay_secs, kMaxDiagnosticsDelay.count());
    app.clock().sleep_for(std::chrono::seconds(delay));
  }
  auto clock = app.shared_clock();
  auto collected = app.blocking_pool()
                       .spawn([sources, clock] {
                         // Both pointers are dereferenced just below, so a null one has to stop
                         // the task here.
                         if (!sources.worker || !sources.clipboard) support::panic("diagnose_ax needs both sources");
                         paster::ClipboardAccess clipboard(*sources.clipboard, clock);
                         return paster::collect_ax_diagnostics(*sources.worker, clipboard);
                       })
                       .join();
  if (!collected) return std::unexpected("diagnostic task failed: " + collected.error().display());
  return support::json::to_value(*collected);
}

support::Result<support::json::Value> trigger_browser_automation(const shell::AppHandle& app,
                                                                 const std::string& app_key) {
  auto known = app.blocking_pool().spawn([app_key] { return dictation::is_browser_exe(app_key); }).join();
  // A failed task gives the same answer as an application that is not a known browser.
  return support::json::Value(known.value_or(false));
}

support::Result<support::json::Value> request_browser_automation(const shell::AppHandle& app) {
  auto requested = app.blocking_pool()
                       .spawn([] {
                         std::vector<std::string> answers;
                         // With no candidates the loop body does not run and the answer is an
                         // empty list.
                         for (const BrowserAutomation& browser : candidate_browsers())
                           answers.push_back(browser.status);
                         return answers;
                       })
                       .join();
  return support::json::to_value(requested.value_or(std::vector<std::string>()));
}

support::Result<support::json::Value> browser_automation_status(const shell::AppHandle& app) {
  auto status = app.blocking_pool().spawn([] { return candidate_browsers(); }).join();
  // The caller cannot tell a failed task from a system without candidates: both give an empty
  // list.
  return support::json::to_value(status.value_or(std::vector<BrowserAutomation>()));
}

}  // namespace hesk::account
