/*
 * Picks the recogniser for a meeting and gathers its settings in one pass: the setup policy's
 * model first, then the whisper tool, the whisper model, the decode knobs and last the
 * voice-activity model. The first step that fails ends the pass with its own sentence, so the user
 * hears of one missing piece at a time. The unavailable-reason query runs the same pass and keeps
 * only that sentence, while the label and language helpers read an engine that is already
 * resolved.
 */
#include "desktop/meeting/engine/models/asr_engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "desktop/meeting/engine/models/model_search.h"
#include "desktop/meeting/engine/models/whisper_knobs.h"
#include "desktop/meeting/engine/models/whisper_tool_search.h"
#include "desktop/meeting/model/log_targets.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/meeting/model/meeting_telemetry.h"
#include "desktop/stt/local_models.h"
#include "support/base/text.h"
#include "support/base/utf8.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

// Taken when the setting is absent or is not a finite number; it has an effect only while the
// confidence gate is switched on.
constexpr double kDefaultMinSegmentConfidence = 0.75;

// A decimal number as text; none for anything else or a value that is not finite.
std::optional<double> parse_finite_f64(std::string_view text) {
  // The parser takes no leading "+"; one is allowed, but not before another sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "0.8x" gives none. from_chars also accepts "inf" and "nan",
  // which the finite test turns away.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The result stays within 0 to 1 whatever the setting holds: "1.7" gives 1, "-0.2" gives 0, and
// "high" or no setting gives 0.75.
double min_segment_confidence() {
  std::optional<std::string> raw = meeting_setting("TOLVANE_MEETING_WHISPER_MIN_SEGMENT_CONFIDENCE");
  double value = kDefaultMinSegmentConfidence;
  if (raw) value = parse_finite_f64(support::trim(*raw)).value_or(kDefaultMinSegmentConfidence);
  return std::clamp(value, 0.0, 1.0);
}

// Keeps an unset threshold apart from a threshold of 0 in the log.
std::string float_text(std::optional<float> value) { return value ? fmt::format("{}", *value) : std::string("none"); }

// Leaves the language at the struct's default. The knobs' vad_enabled flag has no field here, so
// the caller must compare it with vad_model itself.
MeetingWhisperConfig gather_whisper_config(fs::path whisper_bin, fs::path model_path, const WhisperDecodeKnobs& knobs) {
  MeetingWhisperConfig config;
  config.whisper_bin = std::move(whisper_bin);
  config.model_path = std::move(model_path);
  config.prompt = knobs.prompt;
  config.max_context_tokens = knobs.max_context_tokens;
  config.suppress_non_speech = knobs.suppress_non_speech;
  config.no_fallback = knobs.no_fallback;
  config.no_speech_threshold = knobs.no_speech_threshold;
  config.logprob_threshold = knobs.logprob_threshold;
  config.entropy_threshold = knobs.entropy_threshold;
  // With the gate off the field stays empty, which is not the same as a threshold of 0.
  if (meeting_setting_bool("TOLVANE_MEETING_WHISPER_CONFIDENCE_GATE", false)) {
    config.min_segment_confidence = min_segment_confidence();
  }
  config.vad_model = knobs.vad_model;
  config.vad_threshold = knobs.vad_threshold;
  config.vad_speech_pad_ms = knobs.vad_speech_pad_ms;
  config.vad_min_silence_ms = knobs.vad_min_silence_ms;
  config.romanize = knobs.romanize;
  return config;
}

}  // namespace

support::Result<MeetingAsrEngine> resolve_meeting_asr_engine(const MeetingAsrSources& sources) {
  const stt::SttSetupPolicy& policy = sources.setup_policy();
  // A policy that names Nemotron is final: if the model is not installed the call fails and does
  // not fall through to whisper.
  if (policy.local_model == stt::kNemotronQ4Key) {
    if (stt::nemotron_model_installed(sources.folder_provider(), stt::NemotronVariant::Q4)) return NemotronEngine{};
    return std::unexpected(std::string(kNemotronMissingSentence));
  }

  std::optional<fs::path> whisper_bin = find_whisper_tool(sources);
  if (!whisper_bin) return std::unexpected(std::string(kWhisperToolMissingSentence));

  std::optional<fs::path> model_path = resolve_whisper_model_path(sources);
  if (!model_path) return std::unexpected(std::string(kWhisperModelMissingSentence));
  support::log::Fields model_fields{{"model", model_path->string()}};
  // Logged as it is set, next to the path the search settled on, so the two can be compared.
  if (std::optional<std::string> override_value = sources.env.get_bytes("TOLVANE_WHISPER_CPP_MODEL")) {
    model_fields.push_back({"env_override", *override_value});
  }
  support::log::info(kMeetingLog, "[meeting_engine] whisper model resolved", std::move(model_fields));

  const WhisperDecodeKnobs knobs = read_whisper_decode_knobs(sources);
  MeetingWhisperConfig config = gather_whisper_config(std::move(*whisper_bin), std::move(*model_path), knobs);
  support::log::info(kMeetingLog, "[meeting_engine] whisper config resolved",
                     {{"vad", config.vad_model ? "true" : "false"},
                      {"vad_model", config.vad_model ? config.vad_model->string() : std::string()},
                      {"entropy_threshold", float_text(config.entropy_threshold)},
                      {"no_fallback", config.no_fallback ? "true" : "false"},
                      {"romanize", config.romanize ? "true" : "false"}});

  // Comes after the config is logged, so a start refused here still leaves its settings in the
  // log. With voice activity switched off, a missing model is no error.
  if (knobs.vad_enabled && !config.vad_model) return std::unexpected(std::string(kSileroMissingSentence));
  return WhisperCppEngine{std::move(config)};
}

// Does the full resolution, disk searches and log lines included, so it is no cheaper than
// resolving the engine.
std::optional<std::string> meeting_asr_unavailable_reason(const MeetingAsrSources& sources) {
  support::Result<MeetingAsrEngine> engine = resolve_meeting_asr_engine(sources);
  if (engine) return std::nullopt;
  return std::move(engine.error());
}

std::string meeting_asr_model_label(const MeetingAsrEngine& engine) {
  if (std::holds_alternative<NemotronEngine>(engine)) return std::string(kNemotronModelLabel);
  const fs::path& model = std::get<WhisperCppEngine>(engine).config.model_path;
  // A path need not be valid UTF-8, so its bytes are converted lossily before the name is taken
  // from them.
  return telemetry_model_name(support::from_utf8_lossy(model.native()));
}

std::string meeting_asr_language(const MeetingAsrEngine& engine) {
  if (std::holds_alternative<NemotronEngine>(engine)) return std::string(kMeetingLanguage);
  return std::get<WhisperCppEngine>(engine).config.language;
}

}  // namespace hesk::meeting
