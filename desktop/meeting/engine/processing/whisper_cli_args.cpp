/*
 * Turns a whisper configuration and one track's paths into the argument list for the command-line
 * tool. Each flag and each value is a separate element, so a path with spaces needs no quoting.
 */
#include "desktop/meeting/engine/processing/whisper_cli_args.h"

#include <charconv>

#include "desktop/meeting/model/meeting_setting_readers.h"
#include "support/base/text.h"

namespace hesk::meeting {

std::string format_cli_float(float value) {
  char buffer[64];
  // Gives the shortest digits that read back as the same float, with a dot in any locale: 0.6f
  // becomes "0.6", where std::to_string would give "0.600000".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

std::vector<std::string> whisper_cli_arguments(const MeetingWhisperConfig& config,
                                               const std::filesystem::path& conditioned_wav,
                                               const TrackOutputPaths& outputs, bool system_track) {
  std::vector<std::string> args = {"-m",    config.model_path.string(),
                                   "-f",    conditioned_wav.string(),
                                   "-l",    config.language,
                                   "-mc",   std::to_string(config.max_context_tokens),
                                   "-otxt", "-ojf",
                                   "-of",   outputs.whisper_prefix.string(),
                                   "-np"};
  if (config.suppress_non_speech) args.push_back("-sns");
  if (config.no_fallback) args.push_back("-nf");
  // An unset threshold adds no flag, which leaves the tool's own default in force.
  if (config.no_speech_threshold) args.insert(args.end(), {"-nth", format_cli_float(*config.no_speech_threshold)});
  if (config.logprob_threshold) args.insert(args.end(), {"-lpt", format_cli_float(*config.logprob_threshold)});
  if (config.entropy_threshold) args.insert(args.end(), {"-et", format_cli_float(*config.entropy_threshold)});
  // Translation is read from the settings for each track and not from `config`, so one track can
  // be translated while the other is not.
  const char* translate_knob =
      system_track ? "TOLVANE_MEETING_SYSTEM_WHISPER_TRANSLATE" : "TOLVANE_MEETING_MIC_WHISPER_TRANSLATE";
  if (meeting_setting_bool(translate_knob, false)) args.push_back("-tr");
  // A blank prompt is left out, but one with words is passed untrimmed.
  if (config.prompt && !support::trim(*config.prompt).empty()) args.insert(args.end(), {"--prompt", *config.prompt});
  // The tuning values go along only with a model, since they mean nothing without voice detection.
  if (config.vad_model) {
    args.insert(args.end(),
                {"--vad", "-vm", config.vad_model->string(), "-vt", format_cli_float(config.vad_threshold), "-vp",
                 std::to_string(config.vad_speech_pad_ms), "-vsd", std::to_string(config.vad_min_silence_ms)});
  }
  return args;
}

}  // namespace hesk::meeting
