/*
 * Turns a download report into JSON and emits it, either directly or through a task posted to the
 * event-loop thread that makes the same call.
 */
#include "desktop/shell/events/model_download_progress.h"

#include <utility>

namespace hesk::shell {

support::json::Value ModelDownloadProgress::to_json() const {
  support::json::Value out = support::json::Object{};
  out["name"] = name;
  out["received"] = received;
  out["total"] = total;
  out["status"] = status;
  out["error"] = error ? support::json::Value(*error) : support::json::Value(nullptr);
  return out;
}

void emit_model_download_progress(const AppHandle& app, std::string_view event, const ModelDownloadProgress& progress) {
  // The shell checks the name itself; a refusal means nobody could have listened anyway.
  (void)app.shell().emit(event, progress.to_json());
}

// The posted task owns its app handle, event name and report, because it may run after the caller
// has returned and its own objects are gone.
void post_model_download_progress(const AppHandle& app, std::string event, ModelDownloadProgress progress) {
  (void)app.shell().main_thread().post("model_download.progress",
                                       [app, event = std::move(event), progress = std::move(progress)] {
                                         emit_model_download_progress(app, event, progress);
                                       });
}

}  // namespace hesk::shell
