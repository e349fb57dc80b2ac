#pragma once
// What the program's text-reading paths see of the focused control, for the diagnostics screen,
// and the browser automation commands of the browser-context setting. This system drives no
// browser through automation, so its list of candidate browsers is empty and both browser
// commands answer an empty list; the records stay the contract with the pages.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/app_handle.h"
#include "paster/uia_worker.h"
#include "platform/clipboard/clipboard.h"
#include "support/base/result.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace hesk::account {

// The longest wait before the readings, whatever the pages ask for.
inline constexpr std::chrono::seconds kMaxDiagnosticsDelay{30};

// Where the readings come from: the process's one accessibility worker and the clipboard.
struct AxSources {
  std::shared_ptr<paster::UiaWorker> worker;
  std::shared_ptr<platform::Clipboard> clipboard;
};

// Waits min(delay_secs, 30) seconds on the application's clock (none for 0), so the user can
// bring the application to examine to the front, then collects the readings on the blocking
// pool. The AxDiagnostics object; "diagnostic task failed: {}" when that task gave no record.
support::Result<support::json::Value> diagnose_ax(const shell::AppHandle& app, std::uint64_t delay_secs,
                                                  const AxSources& sources);

struct BrowserAutomation {
  std::string app_key;
  std::string name;
  bool running = false;
  std::string status;  // "granted", "denied" or "unknown"

  friend bool operator==(const BrowserAutomation&, const BrowserAutomation&) = default;
  static support::json::RecordDescriptor<BrowserAutomation> describe();
};

// Whether `app_key` (an executable's path or name) is a browser this program knows, decided on
// the blocking pool. Nothing is triggered. Never fails: a task that gave nothing answers false.
support::Result<support::json::Value> trigger_browser_automation(const shell::AppHandle& app,
                                                                 const std::string& app_key);

// Asks each candidate browser for automation access, on the blocking pool: one text per browser.
// Never fails; a task that gave nothing answers an empty list.
support::Result<support::json::Value> request_browser_automation(const shell::AppHandle& app);

// Each candidate browser with its access state, on the blocking pool. Never fails; a task that
// gave nothing answers an empty list.
support::Result<support::json::Value> browser_automation_status(const shell::AppHandle& app);

}  // namespace hesk::account
