#pragma once
// What a finished watch tells the run's telemetry: a coarse size class of the user's edit (by
// byte lengths and word counts only; the edit itself is classified by the backend), or that the
// span was lost, or that nothing changed. Each report is one patch sent in the background.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/backend_client/endpoint.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/events/telemetry_run.h"

namespace hesk::vocabulary {

struct EditSize {
  std::string bucket;  // none, deleted, full_replace, minor, small_phrase, medium or heavy
  bool edit_detected = false;
  std::int32_t distance_chars = 0;  // difference of UTF-8 byte lengths
  std::int32_t distance_words = 0;  // difference of word counts
  friend bool operator==(const EditSize&, const EditSize&) = default;
};

// Compares the polished and the kept text, both trimmed.
EditSize classify_edit_size(std::string_view polished, std::string_view kept);

struct EditFlags {
  bool accepted_as_is = false;
  bool deleted_entire_output = false;
  bool finalize = false;
};

shell::TelemetryRunPatch edit_bucket_patch(std::string_view polished, std::string_view kept, EditFlags flags);
shell::TelemetryRunPatch edit_excluded_patch(std::string_view reason);
shell::TelemetryRunPatch edit_unchanged_patch();

// The three reports, each sent through spawn_patch_telemetry_run on the application's executor.
void classify_edit_bucket(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                          const std::string& run_id, std::string_view polished, std::string_view kept, EditFlags flags);
void report_edit_excluded(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                          const std::string& run_id, std::string_view reason);
void report_edit_unchanged(const shell::AppHandle& app, const backend_client::BackendEndpoint& endpoint,
                           const std::string& run_id);

}  // namespace hesk::vocabulary
