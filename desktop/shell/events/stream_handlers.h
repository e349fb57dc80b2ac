#pragma once
// What the events of the backend's voice streams become in the shell: UI events, log lines and,
// for the polish of a new dictation, a cached failure for retry and the flag that tells the
// pipeline an error was already shown. The handlers keep no state; each `*_observer` wraps one as
// the observer the stream reader calls, in stream order, on the reading task.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/backend_client/voice_stream.h"
#include "desktop/shell/app_handle.h"

namespace hesk::shell {

// A token the backend sends to clear what was streamed so far; the pill never shows it.
inline constexpr std::string_view kResetToken = "\x1f__RESET__\x1f";

// Characters of the polished text the done line logs.
inline constexpr std::size_t kPolishedPreviewChars = 400;

// Built by the dictation hand-off for one polish request.
struct PolishStreamContext {
  explicit PolishStreamContext(AppHandle app_handle) : app(std::move(app_handle)) {}

  AppHandle app;
  std::string stream_run_id;
  std::optional<std::string> target_app;
  std::optional<std::string> client_run_id;
  // Set when an error event arrives; the hand-off reads it after the stream.
  std::shared_ptr<std::atomic<bool>> error_emitted = std::make_shared<std::atomic<bool>>(false);
  // The dictation session's generation when the request started: once a newer session has begun,
  // the stream's status, tokens and result are stale.
  std::uint64_t session_generation = 0;
  bool suppress_voice_done = false;
  bool message_polish = false;
};

struct RepairStreamContext {
  AppHandle app;
};

struct RefineStreamContext {
  AppHandle app;
};

void on_polish_stream_event(const PolishStreamContext& context, backend_client::VoiceStreamEvent event);
void on_repair_stream_event(const RepairStreamContext& context, backend_client::VoiceStreamEvent event);
void on_refine_stream_event(const RefineStreamContext& context, backend_client::VoiceStreamEvent event);

backend_client::VoiceObserver polish_stream_observer(PolishStreamContext context);
backend_client::VoiceObserver repair_stream_observer(RepairStreamContext context);
backend_client::VoiceObserver refine_stream_observer(RefineStreamContext context);

}  // namespace hesk::shell
