/*
 * Turns a model path and the meeting knobs into the settings for dictation. The model is looked up
 * first and checked again, then the knobs are read once and copied with the mapped language. A
 * last step moves the result into the speech worker's own type, so a setting added to one struct
 * has to be carried through both copies by hand.
 */
#include "desktop/meeting/engine/models/local_whisper_decode.h"

#include <fmt/format.h>

#include "desktop/meeting/engine/models/detail/decode_for_model.h"
#include "desktop/meeting/engine/models/model_files.h"
#include "desktop/meeting/engine/models/model_search.h"
#include "desktop/meeting/engine/models/whisper_knobs.h"
#include "desktop/meeting/model/log_targets.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

// Folds the spellings of the two main languages into codes: " Hinglish " gives "hi" and "English"
// gives "en", while "TA" passes through as "ta". Unknown names are not refused here.
std::string local_whisper_language(std::string_view language) {
  std::string mapped = support::to_ascii_lower(support::trim(language));
  if (mapped == "en" || mapped == "english") return "en";
  if (mapped.empty() || mapped == "hi" || mapped == "hindi" || mapped == "hinglish") return "hi";
  return mapped;
}

support::Result<LocalWhisperDecodeConfig> local_whisper_decode_config(const MeetingAsrSources& sources,
                                                                      std::string_view language) {
  // The lookup is passed in as an argument, so the function below can be given a path, or none,
  // without a search.
  return detail::decode_config_for_model(resolve_whisper_model_path(sources), sources, language);
}

support::Result<LocalWhisperDecodeConfig> detail::decode_config_for_model(std::optional<fs::path> model,
                                                                          const MeetingAsrSources& sources,
                                                                          std::string_view language) {
  if (!model) return std::unexpected(std::string(kLocalWhisperModelMissingSentence));
  if (!is_valid_model_file(*model)) {
    return std::unexpected(fmt::format("whisper model file is missing or corrupt: {}", model->string()));
  }

  // Read only once the model has passed, so a missing model is reported without the voice-activity
  // warning below.
  const WhisperDecodeKnobs knobs = read_whisper_decode_knobs(sources);
  if (knobs.vad_enabled && !knobs.vad_model) {
    support::log::warn(kMeetingLog,
                       "[local_asr] VAD enabled but no Silero model found \u2014 running dictation without silence "
                       "filtering");
  }

  LocalWhisperDecodeConfig config;
  // Moved only now, after the validity check and its error text have used the path.
  config.model_path = std::move(*model);
  config.language = local_whisper_language(language);
  config.max_context_tokens = knobs.max_context_tokens;
  config.prompt = knobs.prompt;
  config.suppress_non_speech = knobs.suppress_non_speech;
  config.no_fallback = knobs.no_fallback;
  config.no_speech_threshold = knobs.no_speech_threshold;
  config.logprob_threshold = knobs.logprob_threshold;
  config.entropy_threshold = knobs.entropy_threshold;
  // May be empty even with voice activity enabled; that is how the run without silence filtering
  // is passed on.
  config.vad_model = knobs.vad_model;
  config.vad_threshold = knobs.vad_threshold;
  config.vad_speech_pad_ms = knobs.vad_speech_pad_ms;
  config.vad_min_silence_ms = knobs.vad_min_silence_ms;
  config.romanize = knobs.romanize;
  return config;
}

// Takes the settings by value so that the paths and strings can be moved; a caller that still
// needs its own copy passes an lvalue.
asr_core::DictationLocalAsrConfig dictation_local_asr_config(LocalWhisperDecodeConfig config) {
  asr_core::DictationLocalAsrConfig out;
  out.model = std::move(config.model_path);
  out.language = std::move(config.language);
  out.max_context_tokens = config.max_context_tokens;
  out.prompt = std::move(config.prompt);
  out.suppress_non_speech = config.suppress_non_speech;
  out.no_fallback = config.no_fallback;
  out.no_speech_threshold = config.no_speech_threshold;
  out.logprob_threshold = config.logprob_threshold;
  out.entropy_threshold = config.entropy_threshold;
  out.vad_model = std::move(config.vad_model);
  out.vad_threshold = config.vad_threshold;
  out.vad_speech_pad_ms = config.vad_speech_pad_ms;
  out.vad_min_silence_ms = config.vad_min_silence_ms;
  out.romanize = config.romanize;
  return out;
}

}  // namespace hesk::meeting
