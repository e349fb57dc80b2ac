/*
 * Builds the queue's location by joining fixed names onto the application data folder, without
 * touching the disk.
 */
#include "core/reporter/queue_paths.h"

#include "core/paths/app_paths.h"

namespace hesk::core {

std::filesystem::path diagnostics_dir(const FolderProvider& folders) { return app_data_dir(folders) / "diagnostics"; }

std::filesystem::path diagnostics_queue_path(const FolderProvider& folders) {
  return diagnostics_dir(folders) / "queue.ndjson";
}

}  // namespace hesk::core
