#include "desktop/shell/logging/logging.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "core/paths/app_paths.h"
#include "core/paths/system_folder_provider.h"
#include "core/reporter/error_layer.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/logging/debug_logs.h"
#include "support/fs/private_append.h"
#include "support/log/console_sink.h"
#include "support/log/file_sink.h"
#include "support/log/filter.h"

namespace hesk::shell {
namespace {

// Makes the file user-only, and a file rather than a planted link, before the log sink opens it
// for appending. Errors are left for the sink's own open to report.
void make_private_file(const std::filesystem::path& file) {
  const int fd = support::open_private_append(file);
  if (fd >= 0) ::close(fd);
}

}  // namespace

ComposedLogging compose_logging(const std::filesystem::path& logs, const support::Env& env) {
  ComposedLogging out;
  out.log_file = logs / kDesktopLogFileName;
  create_private_folder(logs);
  make_private_file(out.log_file);

  std::vector<std::shared_ptr<support::log::LogSink>> sinks{support::log::make_stderr_sink()};
  if (auto file = support::log::open_log_file_or_warn(out.log_file, kDesktopLogRotation)) {
    sinks.push_back(std::move(file));
    out.file_open = true;
  }
  out.logger = std::make_shared<support::log::Logger>(support::log::filter_from_env(env), std::move(sinks),
                                                      std::make_shared<core::DiagnosticsErrorLayer>());
  return out;
}

support::Result<std::filesystem::path> init_logging() {
  ComposedLogging composed = compose_logging(core::logs_dir(core::system_folder_provider()), support::Env::process());
  TRY(support::log::install_logger(std::move(composed.logger)));
  return composed.log_file;
}

}  // namespace hesk::shell
