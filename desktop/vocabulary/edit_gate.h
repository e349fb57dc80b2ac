#pragma once
// The end of a watch: what the user kept of the inserted text, and whether the change is a
// correction worth classifying. Unreadable or unchanged fields, a lost span, a deletion, an
// unrelated replacement and changes of punctuation, layout or read jitter each end the watch
// with one telemetry patch; a meaningful correction goes on to classification.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/events/telemetry_run.h"
#include "desktop/vocabulary/edit_matching.h"
#include "support/time/clock.h"

namespace hesk::vocabulary {

// What the watcher hands over when it has a final field text.
struct WatchOutcome {
  std::string final_text;
  std::string baseline;
  std::optional<std::uint32_t> final_pid;
  std::optional<std::string> boundary;  // app_switched, field_cleared or new_recording
  bool app_switched = false;
  bool edited = false;
  ObservationLog observations;
  EditWatchBaseline context;
  std::string output;  // the polished text that was inserted
  std::string recording_id;
  std::optional<std::string> run_id;
  support::SteadyTime pasted_at{};
};

// A correction that passed the gate, as classification receives it.
struct MeaningfulEdit {
  WatchOutcome watch;
  std::string kept_text;
  std::string capture_method = "ax";
  backend_client::BackendEndpoint endpoint;
};

// Where a meaningful correction goes next: the backend's classification of the edit.
class EditClassification {
 public:
  virtual ~EditClassification() = default;
  virtual void classify_edit(const shell::AppHandle& app, MeaningfulEdit edit) = 0;
};

// The gate's decision for one outcome: the patch to send (none when the edit goes on to
// classification) and, for a meaningful edit, the kept text.
struct EditVerdict {
  std::optional<shell::TelemetryRunPatch> patch;
  std::optional<std::string> classify_kept_text;
};

// Overlap of the kept text with the output (shared words of 3 or more characters, or for short
// outputs a share of shared characters), or the kept text has the form of an address, a link, a
// handle, an identifier or a phone number.
bool kept_text_relates_to_output(std::string_view output, std::string_view kept);

// After normalising typography and lower-casing: whether some word changed beyond its
// punctuation, and by enough characters (1 when a changed word looks like a term, else 3).
bool is_meaningful_edit(std::string_view output, std::string_view kept);

// Decides, with the log lines of each step; sends nothing.
EditVerdict decide_edit(const WatchOutcome& outcome);

// Decides and acts: sends the verdict's patch (only with a run id and a backend endpoint) or
// hands the meaningful edit to `classification` (only with an endpoint).
void capture_edit(const shell::AppHandle& app, const std::shared_ptr<backend_client::BackendState>& backend,
                  WatchOutcome outcome, EditClassification& classification);

// The patch for a span lost during the watch.
void send_ownership_lost(const shell::AppHandle& app, const std::shared_ptr<backend_client::BackendState>& backend,
                         const std::optional<std::string>& run_id, std::string_view reason);

}  // namespace hesk::vocabulary
