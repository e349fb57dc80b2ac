#pragma once
// The backend's verdict on a meaningful correction and what the program makes of it: the
// request with its capture trace, then the log line, the run's telemetry, the learning events
// and status-bar toasts, and for a learned edit the retrain poll.

#include <functional>
#include <string_view>

#include "desktop/backend_client/edit_records.h"
#include "desktop/backend_client/endpoint.h"
#include "desktop/shell/app_handle.h"
#include "desktop/vocabulary/edit_gate.h"
#include "support/json/value.h"
#include "support/time/clock.h"

namespace hesk::vocabulary {

// What acting on a verdict reaches besides the events; tests record both.
struct LearningHooks {
  std::function<void(const shell::AppHandle&, std::string_view reason)> present_status_bar;
  std::function<void(const shell::AppHandle&, backend_client::BackendEndpoint)> start_retrain_poll;
};
// The status-bar window and the retrain poll on the executor.
LearningHooks program_learning_hooks();

// The classify-edit body, keys in byte order; `now` fixes time_since_paste_ms.
support::json::Value classify_edit_body(const MeaningfulEdit& edit, support::SteadyTime now);

// Everything that follows a parsed verdict, in order.
void act_on_classification(const shell::AppHandle& app, const MeaningfulEdit& edit,
                           const backend_client::ClassifyEditResponse& reply, const LearningHooks& hooks);

// Sends the edit to the backend (20 s) and acts on the verdict; a failed call is one warn line.
void classify_and_learn(const shell::AppHandle& app, const MeaningfulEdit& edit, const LearningHooks& hooks);

class BackendEditClassification final : public EditClassification {
 public:
  explicit BackendEditClassification(LearningHooks hooks = program_learning_hooks()) : hooks_(std::move(hooks)) {}
  void classify_edit(const shell::AppHandle& app, MeaningfulEdit edit) override {
    classify_and_learn(app, edit, hooks_);
  }

 private:
  LearningHooks hooks_;
};

}  // namespace hesk::vocabulary
