#pragma once
// The progress of a model download as the pages see it. The download runs on a worker; its
// reports are posted to the event-loop thread and emitted from there, so the pages get them in
// the order they were made, with the other window work.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.h"
#include "support/json/value.h"

namespace hesk::shell {

struct ModelDownloadProgress {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::string status;
  std::optional<std::string> error;  // written as null while none
  friend bool operator==(const ModelDownloadProgress&, const ModelDownloadProgress&) = default;

  // {"name", "received", "total", "status", "error"}, in that order.
  support::json::Value to_json() const;
};

// Emits `progress` under `event` to every window. Runs on the event-loop thread; an invalid event
// name or a failed emission ends it without a word.
void emit_model_download_progress(const AppHandle& app, std::string_view event, const ModelDownloadProgress& progress);

// What the download code calls from its worker: posts emit_model_download_progress to the
// event-loop thread. A post the loop no longer takes is dropped.
void post_model_download_progress(const AppHandle& app, std::string event, ModelDownloadProgress progress);

}  // namespace hesk::shell
