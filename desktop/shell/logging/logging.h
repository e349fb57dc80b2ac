#pragma once
// The program's text log: the level filter, standard error, hesk.log in the logs folder (when it
// opens) and the diagnostics error layer, composed once at start-up.

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/fs/size_rotation.h"
#include "support/log/logger.h"

namespace hesk::shell {

inline constexpr std::string_view kStartMarkerPrefix = "[main] hesk desktop starting";
// hesk.log is rotated at 10 MB, three older files kept: enough for days of a busy machine's
// lines, and at most 40 MB on disk however long the program runs.
inline constexpr support::SizeRotation kDesktopLogRotation{10'000'000, 3};

struct ComposedLogging {
  std::shared_ptr<support::log::Logger> logger;
  std::filesystem::path log_file;  // hesk.log, for the start marker
  bool file_open = false;          // false: standard error only
};

// Builds the logger over the logs folder `logs`: creates the folder (user-only) and hesk.log
// (user-only; hesk.log holds dictated text), or writes the one standard-error warning and goes
// on without the file. Installs nothing.
ComposedLogging compose_logging(const std::filesystem::path& logs, const support::Env& env);

// Start-up's form: composes over the system's logs folder and the process environment, installs
// the logger process-wide, and returns hesk.log's path. Fails only when a logger is installed.
support::Result<std::filesystem::path> init_logging();

}  // namespace hesk::shell
