#pragma once
// What the program can read from the focused application right now, for the diagnostics screen
// (the `diagnose_ax` command returns this record as JSON).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "paster/clipboard_access.h"
#include "paster/uia_worker.h"
#include "support/json/record.h"

namespace hesk::paster {

struct AxMethodResult {
  std::string method;
  std::string label;
  bool ok = false;
  std::optional<std::string> text;
  std::optional<std::string> err;

  static support::json::RecordDescriptor<AxMethodResult> describe();
};

struct AxDiagnostics {
  bool ax_trusted = true;  // this platform has no separate trust switch
  std::optional<std::string> app_name;
  std::optional<std::uint32_t> app_pid;
  std::optional<std::string> element_role;
  std::vector<std::string> attributes;  // filled only where elements list their attributes
  std::vector<AxMethodResult> methods;
  std::string clipboard;

  static support::json::RecordDescriptor<AxDiagnostics> describe();
};

// Never fails: whatever cannot be read is absent or empty. Blocks for up to three worker requests
// of 500 ms each plus the clipboard's open retries; run it off the event loop.
AxDiagnostics collect_ax_diagnostics(UiaWorker& worker, ClipboardAccess& clipboard);

}  // namespace hesk::paster
