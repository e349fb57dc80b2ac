#pragma once
// The debug-logs commands: the three log tails with their headers, the backend log's last lines
// and where the backend log lies.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::shell {

inline constexpr std::string_view kDesktopLogFileName = "hesk.log";
inline constexpr std::string_view kDesktopStartMarker = "[main] hesk desktop starting";
inline constexpr std::string_view kBackendStartMarker = "tolvane-backend build=";

struct DebugLogs {
  std::string desktop_path;
  std::string backend_path;
  std::string breadcrumb_path;
  std::string desktop;  // tails exactly as read
  std::string backend;
  std::string breadcrumbs;
  std::string combined;    // the three sections under their headers
  bool truncated = false;  // any tail was truncated

  support::json::Value to_json() const;
};

// Over the logs folder `logs`; never fails. The desktop tail starts at this run's own start
// banner when it is in the tail, else at the last banner of any run.
DebugLogs get_debug_logs(const std::filesystem::path& logs);
// Over the program's logs folder.
DebugLogs get_debug_logs();

// The last `max_lines` (600 when absent) lines of backend.log in `logs`.
support::Result<std::string> read_backend_log(const std::filesystem::path& logs, std::optional<std::size_t> max_lines);
support::Result<std::string> read_backend_log(std::optional<std::size_t> max_lines);

std::string backend_log_location();

}  // namespace hesk::shell
