#pragma once
// After a learned edit: follows the backend's retraining for about thirty seconds and tells the
// pages when it started, when it finished (duration and outcome), or that it never started.

#include <functional>
#include <string_view>

#include "desktop/backend_client/endpoint.h"
#include "desktop/backend_client/retrain.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"

namespace hesk::vocabulary {

inline constexpr int kRetrainPolls = 30;

struct RetrainPollDeps {
  std::function<support::Result<backend_client::RetrainStatus>()> read_status;
  std::function<void(const shell::AppHandle&, std::string_view reason)> present_status_bar;
};

// The poll on the calling thread: one read for the baseline, then up to 30 reads one second
// (on the app's clock) after the previous one ended. It ends after "done"; "unavailable" goes
// out only when no read showed training running and none showed a finished one.
void poll_retrain_status(const shell::AppHandle& app, const RetrainPollDeps& deps);

// The poll against the backend, on the executor, not waited for.
void spawn_retrain_poll(const shell::AppHandle& app, backend_client::BackendEndpoint endpoint);

}  // namespace hesk::vocabulary
