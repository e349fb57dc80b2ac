/*
 * Collects the ends of the desktop, backend and breadcrumb logs into one DebugLogs value, as
 * separate texts and as one printable report, and reads the backend log's last lines. Each reader
 * takes the logs folder as an argument; the overloads without one look up the program's folder and
 * hand on. Nothing is kept between calls, so each call reads the files again.
 */
#include "desktop/shell/logging/debug_logs.h"

#include <fmt/format.h>

#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/logging/log_tail.h"
#include "desktop/shell/logging/run_start_marker.h"
#include "support/base/text.h"
#include "support/base/utf8.h"

namespace hesk::shell {
namespace {

std::string path_text(const std::filesystem::path& path) { return support::from_utf8_lossy(path.native()); }

// A tail that is empty after trimming its end gets the placeholder; the stored tails themselves
// stay untrimmed.
std::string section(const std::string& tail, std::string_view placeholder) {
  std::string_view trimmed = support::trim_end(tail);
  return trimmed.empty() ? std::string(placeholder) : std::string(trimmed);
}

// From this run's own banner: a second launch's banner, written later, is not where this run
// began. Without it in the tail, from the last banner of any run.
LogTail read_desktop_tail(const std::filesystem::path& file) {
  if (const std::optional<std::string> own = own_start_marker()) {
    LogTail tail = read_log_tail(file, *own);
    // A missing marker leaves the tail uncut, so this test tells whether the banner was found.
    // Once a long run has pushed it out of the last 240,000 bytes, the file is read again below.
    if (tail.text.starts_with(*own)) return tail;
  }
  return read_log_tail(file, kDesktopStartMarker);
}

}  // namespace

support::json::Value DebugLogs::to_json() const {
  support::json::Value out = support::json::Object{};
  out["desktop_path"] = desktop_path;
  out["backend_path"] = backend_path;
  out["breadcrumb_path"] = breadcrumb_path;
  out["desktop"] = desktop;
  out["backend"] = backend;
  out["breadcrumbs"] = breadcrumbs;
  out["combined"] = combined;
  out["truncated"] = truncated;
  return out;
}

DebugLogs get_debug_logs(const std::filesystem::path& logs) {
  const auto desktop_file = logs / kDesktopLogFileName;
  const auto backend_file = logs / kBackendLogFileName;
  const auto breadcrumb_file = logs / kBreadcrumbsFileName;
  LogTail desktop = read_desktop_tail(desktop_file);
  LogTail backend = read_log_tail(backend_file, kBackendStartMarker);
  LogTail crumbs = read_log_tail(breadcrumb_file, "");

  DebugLogs out;
  out.desktop_path = path_text(desktop_file);
  out.backend_path = path_text(backend_file);
  out.breadcrumb_path = path_text(breadcrumb_file);
  // Formatted before the tails are moved into the result below.
  out.combined = fmt::format(
      "── Tolvane desktop ({}) ──\n{}\n\n── tolvane-backend ({}) ──\n{}\n\n── crash breadcrumbs ({}) ──\n{}",
      out.desktop_path, section(desktop.text, "(no desktop log found)"), out.backend_path,
      section(backend.text, "(no backend log found)"), out.breadcrumb_path,
      section(crumbs.text, "(no crash breadcrumbs found)"));
  // Reflects the byte limit only: a tail cut at its marker does not count as truncated.
  out.truncated = desktop.truncated || backend.truncated || crumbs.truncated;
  out.desktop = std::move(desktop.text);
  out.backend = std::move(backend.text);
  out.breadcrumbs = std::move(crumbs.text);
  return out;
}

DebugLogs get_debug_logs() { return get_debug_logs(program_logs_dir()); }

support::Result<std::string> read_backend_log(const std::filesystem::path& logs, std::optional<std::size_t> max_lines) {
  // Only an absent count becomes 600; an explicit 0 stays 0 and gives an empty text if the file
  // opens.
  return read_last_lines(logs / kBackendLogFileName, max_lines.value_or(kDefaultBackendLogLines));
}

support::Result<std::string> read_backend_log(std::optional<std::size_t> max_lines) {
  return read_backend_log(program_logs_dir(), max_lines);
}

std::string backend_log_location() { return path_text(backend_log_path()); }

}  // namespace hesk::shell
