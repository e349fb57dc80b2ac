/*
 * Collects the whisper decoding options into one struct, read afresh from the meeting settings at
 * each call. The sources are used only to find the voice-activity model file. Defaults given here
 * repeat those in WhisperDecodeKnobs, so change both together.
 */
#include "desktop/meeting/engine/models/whisper_knobs.h"

#include <string_view>

#include "desktop/meeting/engine/models/model_search.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/meeting_settings.h"

namespace hesk::meeting {

namespace {

// An unset gate counts as on. With the gate off the result is nullopt and the threshold setting is
// not read; with gate and threshold both unset, the log-probability knob becomes -0.35.
std::optional<float> gated_threshold(std::string_view gate, std::string_view threshold, float default_value) {
  if (!meeting_setting_bool(gate, true)) return std::nullopt;
  return meeting_setting_f32(threshold, default_value);
}

}  // namespace

WhisperDecodeKnobs read_whisper_decode_knobs(const MeetingAsrSources& sources) {
  WhisperDecodeKnobs knobs;
  knobs.vad_enabled = meeting_vad_enabled();
  // vad_enabled must be set first: when it is off, the file lookup is skipped and vad_model stays
  // nullopt.
  if (knobs.vad_enabled) knobs.vad_model = resolve_silero_vad_model(sources);
  knobs.max_context_tokens = meeting_setting_i32("TOLVANE_MEETING_WHISPER_MAX_CONTEXT_TOKENS", 0, -1);
  knobs.prompt = meeting_setting_string("TOLVANE_MEETING_WHISPER_PROMPT");
  knobs.suppress_non_speech = meeting_setting_bool("TOLVANE_MEETING_WHISPER_SUPPRESS_NON_SPEECH", true);
  knobs.no_fallback = meeting_setting_bool("TOLVANE_MEETING_WHISPER_NO_FALLBACK", false);
  knobs.no_speech_threshold =
      gated_threshold("TOLVANE_MEETING_WHISPER_NO_SPEECH_GATE", "TOLVANE_MEETING_WHISPER_NO_SPEECH_THRESHOLD", 0.75f);
  knobs.logprob_threshold =
      gated_threshold("TOLVANE_MEETING_WHISPER_LOGPROB_GATE", "TOLVANE_MEETING_WHISPER_LOGPROB_THRESHOLD", -0.35f);
  knobs.entropy_threshold =
      gated_threshold("TOLVANE_MEETING_WHISPER_ENTROPY_GATE", "TOLVANE_MEETING_WHISPER_ENTROPY_THRESHOLD", 3.0f);
  knobs.vad_threshold = meeting_setting_f32("TOLVANE_MEETING_VAD_THRESHOLD", 0.5f);
  knobs.vad_speech_pad_ms = meeting_setting_i32("TOLVANE_MEETING_VAD_SPEECH_PAD_MS", 250, 0);
  knobs.vad_min_silence_ms = meeting_setting_i32("TOLVANE_MEETING_VAD_MIN_SILENCE_MS", 100, 0);
  knobs.romanize = meeting_setting_bool("TOLVANE_MEETING_ROMANIZE", true);
  return knobs;
}

}  // namespace hesk::meeting
