/*
 * Builds the JSON payloads the shell emits for voice and meeting events, and turns raw error text
 * into short text for the user. Builders return a value and the emit functions send it, so stream
 * handlers can use either. Error text passes through friendly_error_text, which strips the error
 * marker, tries an ordered list of rules on a lower-cased copy and falls back to a shortened
 * original. Meeting status is copied from shared atomics and one mutex-guarded text into a plain
 * snapshot before it is encoded.
 */
#include "desktop/shell/events/voice_events.h"

#include <fmt/format.h>
#include <cmath>

#include <array>

#include "core/text/lowercase.h"
#include "desktop/shell/tray/tray_menu.h"
#include "support/base/text.h"

namespace hesk::shell {
namespace {

using support::json::Object;
using support::json::Value;

// An absent value becomes JSON null instead of a missing key, so a payload keeps the same keys
// whatever the backend left out.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }
Value optional_flag(const std::optional<bool>& flag) { return flag ? Value(*flag) : Value(nullptr); }

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The fold stops at the first part found. Matching is by substring and case-sensitive, so parts
// must be written in lower case to match the lowered text.
template <class... Parts>
bool has_any(std::string_view text, Parts... parts) {
  return (has(text, parts) || ...);
}

// Wordings of a rate limit. A bare "rate" would also catch "generate", "separate" and "accurate".
bool mentions_rate_limit(std::string_view t) {
  return has_any(t, "rate limit", "rate-limit", "ratelimit", "too many requests", "429");
}

// The first rule whose test holds decides; the order matters (a failed transcription that also
// mentions a rate limit is a recognition failure).
std::optional<std::string_view> friendly_rule(std::string_view t) {
  // This must stand above the general "transcript" test below, which would otherwise report "empty
  // transcript" as a recognition failure.
  if (has_any(t, "empty transcript", "nothing spoken")) return "Couldn't hear anything";
  if (has(t, "recording interrupted")) return "Recording interrupted";
  // A text such as "local speech model missing" also fits the next rule and gets the download
  // advice only because this one comes first.
  if (has(t, "speech model")) return "Download the local speech model first";
  if (has_any(t, "local speech", "transcript")) return "Speech recognition failed — try again";
  if (has(t, "openai") && has_any(t, "not connected", "401", "403")) return "OpenAI not connected";
  if (has(t, "groq") && has_any(t, "401", "403")) return "Groq key invalid";
  if (has(t, "groq") && has(t, "not set")) return "Groq key missing";
  if (has(t, "gemini") && has_any(t, "401", "403")) return "Gemini key invalid";
  // The provider's own rule must precede the general one: "deepinfra returned 429" stops here,
  // while "groq returned 429" passes the Groq rules and ends at the next line.
  if (has(t, "deepinfra") && has_any(t, "rate limit", "429")) return "DeepInfra rate limit hit";
  if (mentions_rate_limit(t)) return "Rate limited — wait a moment";
  if (has(t, "preferences not found")) return "Loading settings…";
  if (has_any(t, "missing_api_keys", "api keys required")) return "API keys needed";
  // The installation's speech address, refused before anything was sent: no network is at fault.
  if (has(t, "speech service address") && has(t, "refused")) {
    return has(t, "plain http://")
               ? "Speech service address refused — plain http:// is allowed only on this machine; set an https:// "
                 "address."
               : "Speech service address refused — it must be an https:// address.";
  }
  // A sound server that is not there refuses the connection too, but the network is fine.
  if (has_any(t, "pulseaudio server", "pipewire server", "sound server")) {
    return "No sound server — start PulseAudio or PipeWire, then try again.";
  }
  // A timeout is settled before the network and backend rules, so "backend unavailable: timed out"
  // reads as a timeout.
  if (has_any(t, "timeout", "timed out")) return "Connection timed out";
  if (has_any(t, "dns", "unreachable", "failed to connect")) return "Network unreachable";
  if (has(t, "backend") && has_any(t, "not started", "lock")) return "Backend starting…";
  // The common causes of a failed first take, as sentences that say what to do.
  if (has_any(t, "key is configured", "api_key is not set")) {
    return "No speech service key is set — add DEEPINFRA_API_KEY to the environment or a .env file, then try again.";
  }
  if (has(t, "no input device")) {
    return "No microphone found — check that PulseAudio or PipeWire is running and a microphone is connected.";
  }
  // Backend errors that say "not started" or "lock" were already answered as starting up by the
  // rule above, so this one sees only the rest.
  if (has(t, "backend") && has_any(t, "not found", "not running", "unavailable")) {
    return "No backend service is running — start the Tolvane backend, then try again.";
  }
  if (has_any(t, "couldn't reach", "could not reach", "no network", "connection refused")) {
    return "Couldn't reach the network — check your internet connection and try again.";
  }
  return std::nullopt;
}

constexpr std::size_t kFailedPrefixChars = 30;

bool is_trailing_separator(char c) { return c == ' ' || c == ',' || c == ';' || c == ':' || c == '-'; }

// At most `max_chars` characters, cut after the last whole word that fits, with separators left
// at the cut dropped and an ellipsis added; the whole text when it fits. A first word longer than
// the budget is the one case cut inside a word.
std::string cut_at_word(std::string_view text, std::size_t max_chars) {
  // The character budget is turned into a byte offset once, and the comparisons below are all in
  // bytes. Equal sizes mean nothing was cut.
  const std::size_t limit = support::cut_to_chars(text, max_chars).size();
  if (limit == text.size()) return std::string(text);
  std::size_t end = 0;
  // The subtraction is valid only because the words are views into text itself; copies would break
  // the offsets. With a budget of 30, "decoder crashed while reading the input frame" has words
  // ending at 7, 15, 21, 29 and 33, so end stays at 29 and the result is "decoder crashed while
  // reading…".
  for (std::string_view word : support::split_words(text)) {
    const std::size_t word_end = static_cast<std::size_t>(word.data() - text.data()) + word.size();
    if (word_end > limit) break;
    end = word_end;
  }
  if (end == 0) end = limit;
  std::string_view kept = text.substr(0, end);
  // Trimming repeats because removing one separator can expose another: "upload stopped: —" loses
  // the dash, then the space, then the colon. Each pass shortens the text or ends the loop.
  for (;;) {
    kept = support::trim_end(kept);
    if (kept.ends_with("—") || kept.ends_with("–")) {
      // Both dashes take three bytes in UTF-8, so the size of one serves for either.
      kept.remove_suffix(std::string_view("—").size());
    } else if (!kept.empty() && is_trailing_separator(kept.back())) {
      kept.remove_suffix(1);
    } else {
      break;
    }
  }
  return std::string(kept) + "…";
}

}  // namespace

// The marker travels as a prefix of the error text, so it survives wherever only a string is
// handed on.
std::string mark_error_emitted(std::string_view error) {
  std::string out(kErrorEmittedMarker);
  out.append(error);
  return out;
}

bool has_error_emitted_marker(std::string_view text) { return text.starts_with(kErrorEmittedMarker); }

std::string_view strip_error_emitted_marker(std::string_view text) {
  // At most one marker comes off, so a text marked twice still starts with one.
  if (has_error_emitted_marker(text)) text.remove_prefix(kErrorEmittedMarker.size());
  return text;
}

std::string friendly_error_text(std::string_view error) {
  // The marker goes first so that it neither takes part in matching nor uses up the fallback's 30
  // characters. The lowered copy serves matching alone; text returned from the original keeps its
  // case.
  const std::string_view original = strip_error_emitted_marker(error);
  const std::string lower = core::text::to_lower(original);
  // A speech service on this machine that refused the connection: the sentence names its address,
  // which says more than any short form (and the network is not at fault).
  if (has(lower, "speech service at") && has(lower, "is not answering")) return std::string(original);
  if (auto rule = friendly_rule(lower)) return std::string(*rule);
  // The prefix is not counted in the budget. An empty error matches no rule and gives just
  // "Failed: ".
  return "Failed: " + cut_at_word(original, kFailedPrefixChars);
}

Value voice_status_payload(std::string_view phase, const std::optional<std::string>& transcript,
                           const std::optional<std::string>& run_id) {
  Object payload;
  payload.append_unchecked("phase", Value(phase));
  // Both id keys carry the same run id, and both are null for repair and refine, which pass none.
  payload.append_unchecked("recording_id", optional_text(run_id));
  payload.append_unchecked("run_id", optional_text(run_id));
  payload.append_unchecked("transcript", optional_text(transcript));
  return Value(std::move(payload));
}

void emit_voice_status(const AppHandle& app, std::string_view phase, const std::optional<std::string>& transcript,
                       const std::optional<std::string>& run_id) {
  (void)app.shell().emit("voice-status", voice_status_payload(phase, transcript, run_id));
}

void emit_voice_token(const AppHandle& app, std::string_view token) {
  Object payload;
  payload.append_unchecked("token", Value(token));
  (void)app.shell().emit("voice-token", Value(std::move(payload)));
}

Value voice_done_payload(const backend_client::VoiceDone& done, const std::optional<std::string>& run_id) {
  // A negative duration is clamped to 0 before the cast, since -5 as an unsigned 64-bit value
  // would be 18446744073709551611.
  auto millis = [](std::int64_t value) { return Value(static_cast<std::uint64_t>(value < 0 ? 0 : value)); };
  Object latency;
  latency.append_unchecked("embed", millis(done.embed_ms));
  latency.append_unchecked("polish", millis(done.polish_ms));
  latency.append_unchecked("retrieve", millis(done.retrieve_ms));
  latency.append_unchecked("total", millis(done.total_ms));
  latency.append_unchecked("transcribe", millis(done.transcribe_ms));

  Object payload;
  payload.append_unchecked("audio_id", optional_text(done.audio_id));
  // JSON has no NaN or infinity, so a non-finite confidence is sent as null, just like an absent
  // one.
  payload.append_unchecked(
      "confidence", done.confidence && std::isfinite(*done.confidence) ? Value(*done.confidence) : Value(nullptr));
  payload.append_unchecked("enriched_transcript", optional_text(done.enriched_transcript));
  payload.append_unchecked("examples_used", Value(done.examples_used));
  payload.append_unchecked("latency_ms", Value(std::move(latency)));
  payload.append_unchecked("model_used", Value(done.model_used));
  payload.append_unchecked("output_language", optional_text(done.output_language));
  payload.append_unchecked("polished", Value(done.polished));
  // This id comes from the backend's result and the run id below from the caller, so unlike in the
  // status payload the two can differ.
  payload.append_unchecked("recording_id", Value(done.recording_id));
  payload.append_unchecked("run_id", optional_text(run_id));
  payload.append_unchecked("source", optional_text(done.source));
  payload.append_unchecked("target_app", optional_text(done.target_app));
  payload.append_unchecked("transcript", Value(done.transcript));
  return Value(std::move(payload));
}

void emit_voice_done(const AppHandle& app, const backend_client::VoiceDone& done,
                     const std::optional<std::string>& run_id) {
  (void)app.shell().emit("voice-done", voice_done_payload(done, run_id));
}

// The form for a failed polish: the friendly text goes out as message, with the backend's own
// words beside it as raw_error. The run id is the one in the error, without the fallback to the
// request's id that the cached failure has.
Value full_voice_error_payload(const backend_client::VoiceStreamError& error) {
  Object payload;
  payload.append_unchecked("audio_id", optional_text(error.audio_id));
  payload.append_unchecked("auto_hide_ms", Value(4000));
  payload.append_unchecked("diagnostic", optional_text(error.diagnostic));
  payload.append_unchecked("error_code", optional_text(error.error_code));
  payload.append_unchecked("message", Value(friendly_error_text(error.message)));
  payload.append_unchecked("owned_by_tolvane", optional_flag(error.owned_by_tolvane));
  payload.append_unchecked("raw_error", Value(error.message));
  payload.append_unchecked("retryable", optional_flag(error.retryable));
  payload.append_unchecked("run_id", optional_text(error.run_id));
  return Value(std::move(payload));
}

// The form for repair and refine. It carries no raw text, diagnostic or hide time, so the friendly
// message and the error code are all the UI learns about the cause.
Value short_voice_error_payload(const backend_client::VoiceStreamError& error) {
  Object payload;
  payload.append_unchecked("audio_id", optional_text(error.audio_id));
  payload.append_unchecked("error_code", optional_text(error.error_code));
  payload.append_unchecked("message", Value(friendly_error_text(error.message)));
  return Value(std::move(payload));
}

// The message goes out exactly as given, with no marker stripped and no rule applied; text that
// needs either belongs in emit_voice_error_raw.
void emit_voice_error_message(const AppHandle& app, std::string_view message) {
  Object payload;
  payload.append_unchecked("audio_id", Value(nullptr));
  payload.append_unchecked("message", Value(message));
  (void)app.shell().emit("voice-error", Value(std::move(payload)));
}

void emit_voice_error_raw(const AppHandle& app, std::string_view error) {
  Object payload;
  payload.append_unchecked("audio_id", Value(nullptr));
  payload.append_unchecked("message", Value(friendly_error_text(error)));
  // Sent untouched, so a marker the caller left on is still in it, while the message above has
  // lost it.
  payload.append_unchecked("raw_error", Value(error));
  (void)app.shell().emit("voice-error", Value(std::move(payload)));
}

// The hint uses the error event as its channel, with a shorter hide time than a failed polish:
// 1800 against 4000.
void emit_hold_to_record_hint(const AppHandle& app) {
  std::string key = "caps_lock";
  // The temporary lock lasts to the end of this statement, long enough to copy the key name out.
  // Without a tray cache the default above stands.
  if (auto cache = app.try_state<TrayCache>()) key = cache->values.lock()->record_hotkey;
  // Only right_option has a label of its own; other key names are shown as Caps Lock.
  const std::string_view display = key == "right_option" ? "Right Alt" : "Caps Lock";
  Object payload;
  payload.append_unchecked("audio_id", Value(nullptr));
  payload.append_unchecked("auto_hide_ms", Value(1800));
  payload.append_unchecked("message", Value(fmt::format("Hold {} to record", display)));
  (void)app.shell().emit("voice-error", Value(std::move(payload)));
}

Value to_json(const MeetingSttStatus& status) {
  Object payload;
  payload.append_unchecked("active", Value(status.active));
  payload.append_unchecked("muted", Value(status.muted));
  payload.append_unchecked("capture_running", Value(status.capture_running));
  payload.append_unchecked("speaker_reference_available", Value(status.speaker_reference_available));
  payload.append_unchecked("echo_gate_active", Value(status.echo_gate_active));
  payload.append_unchecked("local_speech_active", Value(status.local_speech_active));
  payload.append_unchecked("last_gate_reason", Value(status.last_gate_reason));
  return Value(std::move(payload));
}

// Copies the state field by field. The atomics are loaded one after another under no common lock,
// so a change in between can give a mix of old and new values.
MeetingSttStatus meeting_stt_status(const MeetingModeState& state) {
  MeetingSttStatus status;
  status.active = state.active->load();
  status.muted = state.stopping->load();
  // Derived from the two copies just read, not from fresh loads, so the three fields agree: active
  // and muted both true give false here.
  status.capture_running = status.active && !status.muted;
  const EchoGateStatus& gate = *state.echo_gate;
  status.speaker_reference_available = gate.speaker_reference_available.load();
  status.echo_gate_active = gate.echo_gate_active.load();
  status.local_speech_active = gate.local_speech_active.load();
  {
    // The mutex guards only the reason text. If it is poisoned a fixed text stands in, and the
    // flags read above are still reported.
    auto text = state.echo_gate->status.lock();
    status.last_gate_reason = text.poisoned() ? std::string("status_unavailable") : *text;
  }
  return status;
}

// Without meeting state there is nothing to report and no event goes out.
void emit_meeting_stt_state(const AppHandle& app) {
  auto state = app.try_state<MeetingModeState>();
  if (!state) return;
  (void)app.shell().emit("meeting-stt-state", to_json(meeting_stt_status(*state)));
}

// One snapshot serves both the event and the return value, so the UI and the caller get the same
// status; reading the state twice could give two answers.
MeetingSttStatus get_meeting_stt_status(const AppHandle& app, const MeetingModeState& state) {
  MeetingSttStatus status = meeting_stt_status(state);
  (void)app.shell().emit("meeting-stt-state", to_json(status));
  return status;
}

}  // namespace hesk::shell
