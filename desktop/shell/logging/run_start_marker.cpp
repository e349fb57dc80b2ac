/*
 * Builds this run's start banner and keeps a copy behind a mutex, so that a later log reader on
 * any thread can look for the place where the run began.
 */
#include "desktop/shell/logging/run_start_marker.h"

#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

#include "desktop/shell/logging/logging.h"

namespace hesk::shell {
namespace {

struct OwnMarker {
  std::mutex mutex;
  std::optional<std::string> banner;
};

OwnMarker& own_marker() {
  static OwnMarker marker;
  return marker;
}

}  // namespace

std::string start_banner(const std::filesystem::path& log_file) {
  std::string banner = fmt::format("{} — log file: {} (pid {})", kStartMarkerPrefix, log_file.string(), ::getpid());
  std::lock_guard lock(own_marker().mutex);
  // Another call replaces the remembered text, so own_start_marker returns the latest banner only.
  own_marker().banner = banner;
  return banner;
}

std::optional<std::string> own_start_marker() {
  std::lock_guard lock(own_marker().mutex);
  return own_marker().banner;
}

void reset_own_start_marker_for_tests() {
  std::lock_guard lock(own_marker().mutex);
  own_marker().banner.reset();
}

}  // namespace hesk::shell
