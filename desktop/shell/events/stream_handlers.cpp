/*
 * Dispatches each voice stream event by its variant type, with one path for a dictation's polish
 * and a thinner one shared by repair and refine. The polish path takes errors first, then drops
 * what a newer session has made stale, and only then logs and forwards status, tokens and the
 * result. The observers own their context and pass each event straight on. The error flag sits
 * behind a shared pointer, so the code that built the context can read it once the stream has
 * ended.
 */
#include "desktop/shell/events/stream_handlers.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/state/dictation_states.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

using backend_client::VoiceDone;
using backend_client::VoiceStatus;
using backend_client::VoiceStreamError;
using backend_client::VoiceToken;

// A newer dictation session has begun since the request started. Read without the session
// lock: a session that begins while one event is handled may let that event through.
bool is_stale(const PolishStreamContext& context) {
  // With no session state registered, nothing counts as stale. The test is for inequality, not
  // order: a request made at generation 4 is stale as soon as the counter reads 5.
  auto sessions = context.app.try_state<RecordingSessionState>();
  return sessions && sessions->generation.load() != context.session_generation;
}

void log_done(const VoiceDone& done) {
  support::log::info(kPipelineLog, [&] {
    return fmt::format("[pipeline] ✓ done: {} chars, model={}, latency: stt={}ms embed={}ms polish={}ms total={}ms",
                       support::count_scalars(done.polished), done.model_used, done.transcribe_ms, done.embed_ms,
                       done.polish_ms, done.total_ms);
  });
  support::log::info(kPipelineLog, [&] {
    // The length is compared in characters, not bytes, so a text of exactly 400 is logged without
    // an ellipsis and one of 401 is cut and gets it.
    const bool longer = support::count_scalars(done.polished) > kPolishedPreviewChars;
    return fmt::format("[pipeline] polished text: \"{}{}\"",
                       support::cut_to_chars(done.polished, kPolishedPreviewChars), longer ? "…" : "");
  });
}

void handle_polish_error(const PolishStreamContext& context, const VoiceStreamError& error) {
  // The flag goes up before the failure is cached and shown. The store works through a const
  // context because the const covers the pointer, not the atomic it points to.
  context.error_emitted->store(true);
  support::log::error(kPipelineLog, [&] { return fmt::format("[pipeline] backend error: {}", error.message); });
  // The cached error takes the diagnostic when there is one and the message otherwise. The run id
  // that came with the error wins; the request's own id only fills the gap.
  cache_failed_voice_action(context.app, FailedVoiceRun{
                                             .audio_id = error.audio_id,
                                             .error = error.diagnostic.value_or(error.message),
                                             .error_code = error.error_code,
                                             .target_app = context.target_app,
                                             .client_run_id = error.run_id ? error.run_id : context.client_run_id,
                                             .message_polish = context.message_polish,
                                         });
  (void)context.app.shell().emit("voice-error", full_voice_error_payload(error));
}

// Repair and refine: no stale check, no reset-token filter, no run id, no log.
void handle_follow_up(const AppHandle& app, backend_client::VoiceStreamEvent event) {
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, VoiceStatus>) {
          emit_voice_status(app, value.phase, value.transcript, std::nullopt);
        } else if constexpr (std::is_same_v<T, VoiceToken>) {
          emit_voice_token(app, value.token);
        } else if constexpr (std::is_same_v<T, VoiceDone>) {
          emit_voice_done(app, value, std::nullopt);
        } else {
          (void)app.shell().emit("voice-error", short_voice_error_payload(value));
        }
      },
      event);
}

}  // namespace

void on_polish_stream_event(const PolishStreamContext& context, backend_client::VoiceStreamEvent event) {
  std::visit(
      [&](auto& value) {
        using T = std::decay_t<decltype(value)>;
        // For an error the compiler discards the rest of this chain, so is_stale is not even
        // asked. For the other types it runs ahead of logging and emitting, so a stale event
        // leaves no trace.
        if constexpr (std::is_same_v<T, VoiceStreamError>) {
          handle_polish_error(context, value);  // an error is never stale
        } else if (is_stale(context)) {
          return;
        } else if constexpr (std::is_same_v<T, VoiceStatus>) {
          support::log::info(kPipelineLog, [&] {
            return fmt::format("[pipeline] status: phase={} transcript={}", value.phase,
                               value.transcript ? std::string_view(*value.transcript) : std::string_view("—"));
          });
          emit_voice_status(context.app, value.phase, value.transcript, context.stream_run_id);
        } else if constexpr (std::is_same_v<T, VoiceToken>) {
          // The comparison is with the whole token; one that merely contains the reset text is
          // passed on.
          if (value.token != kResetToken) emit_voice_token(context.app, value.token);
        } else {
          // The result is logged even when the event itself is suppressed.
          log_done(value);
          if (!context.suppress_voice_done) emit_voice_done(context.app, value, context.stream_run_id);
        }
      },
      event);
}

void on_repair_stream_event(const RepairStreamContext& context, backend_client::VoiceStreamEvent event) {
  handle_follow_up(context.app, std::move(event));
}

void on_refine_stream_event(const RefineStreamContext& context, backend_client::VoiceStreamEvent event) {
  handle_follow_up(context.app, std::move(event));
}

backend_client::VoiceObserver polish_stream_observer(PolishStreamContext context) {
  // The closure owns the context, so it can outlive the caller's frame. A caller that wants the
  // error flag must keep its own copy of the shared pointer before moving the context in here.
  return [context = std::move(context)](backend_client::VoiceStreamEvent event) {
    on_polish_stream_event(context, std::move(event));
  };
}

backend_client::VoiceObserver repair_stream_observer(RepairStreamContext context) {
  return [context = std::move(context)](backend_client::VoiceStreamEvent event) {
    on_repair_stream_event(context, std::move(event));
  };
}

backend_client::VoiceObserver refine_stream_observer(RefineStreamContext context) {
  return [context = std::move(context)](backend_client::VoiceStreamEvent event) {
    on_refine_stream_event(context, std::move(event));
  };
}

}  // namespace hesk::shell
