/*
 * Picks the language code for one track, running the whisper tool as a child process when neither
 * the model path nor the settings decide it first. choose_track_language starts the probe and
 * hands its joined output to language_from_probe_output, which looks for the marker, the code and
 * the probability. The two fallbacks differ: a probe that cannot be run gives the configured
 * language, while output that was read but is not convincing gives Hindi.
 */
#include "desktop/meeting/engine/processing/track_language.h"

#include <charconv>
#include <optional>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/processing/subprocess_wait.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "support/base/text.h"
#include "support/log/log.h"
#include "support/process/child.h"
#include "support/process/command.h"

namespace hesk::meeting {
namespace {

constexpr std::string_view kMarker = "auto-detected language:";
constexpr std::string_view kHindi = "hi";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Accepts digits and dots from the start and requires the parse to use them all: "0.97)" gives
// 0.97, while "1.2.3", a lone dot or a leading sign gives nothing.
std::optional<float> leading_number(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  if (end == 0) return std::nullopt;
  float value = 0;
  auto [last, error] = std::from_chars(text.data(), text.data() + end, value);
  if (error != std::errc() || last != text.data() + end) return std::nullopt;
  return value;
}

}  // namespace

std::string language_from_probe_output(std::string_view output) {
  const std::size_t marker = output.find(kMarker);
  if (marker == std::string_view::npos) return std::string(kHindi);
  const std::string_view after = output.substr(marker + kMarker.size());
  std::size_t begin = 0;
  while (begin < after.size() && is_ascii_space(after[begin])) ++begin;
  std::size_t end = begin;
  while (end < after.size() && !is_ascii_space(after[end])) ++end;
  // The code is the word up to the next whitespace, lowercased, so "EN (p = 0.83)" yields "en".
  const std::string code = support::to_ascii_lower(after.substr(begin, end - begin));
  std::optional<float> probability;
  if (std::size_t p = after.find("p ="); p != std::string_view::npos) {
    probability = leading_number(support::trim(after.substr(p + 3)));
  }
  // A missing or unreadable probability counts against English. With "en", 0.50 passes the floor
  // and 0.42 falls back to Hindi.
  if (code == "en" && probability && *probability >= kEnglishProbabilityFloor) return "en";
  return std::string(kHindi);
}

std::string choose_track_language(const TrackSummary& track, const MeetingWhisperConfig& config,
                                  const std::shared_ptr<support::Clock>& clock) {
  const std::string model = support::to_ascii_lower(support::from_utf8_lossy(config.model_path.string()));
  // The whole path is searched, folders included, and this check comes first, so it overrides both
  // the setting and the configured language.
  if (model.find("oriserve") != std::string::npos) return std::string(kHindi);
  if (!meeting_setting_bool("TOLVANE_MEETING_LANG_AUTODETECT", true)) return config.language;

  support::process::Command command(config.whisper_bin.string());
  command.args({"-m", config.model_path.string(), "-f", track.path.string(), "-dl"})
      .stdin_mode(support::process::Stdio::Null)
      .stdout_mode(support::process::Stdio::Piped)
      .stderr_mode(support::process::Stdio::Piped);
  std::string language = config.language;
  if (auto child = support::process::spawn(command, clock); !child) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] track language detect spawn failed; using default",
                       {{"error", child.error()}});
  } else if (auto output = run_subprocess_with_timeout(*child, kLanguageProbeTimeout, std::nullopt, *clock); !output) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] track language detect failed; using default",
                       {{"error", output.error()}});
  } else {
    // Both streams are joined, so the marker is found whichever one the tool prints it on.
    language = language_from_probe_output(support::from_utf8_lossy(output->stdout_bytes + output->stderr_bytes));
  }
  support::log::info(kMeetingEngineLog, "[meeting_engine] per-track language routed",
                     {{"track", track.path.string()}, {"language", language}});
  return language;
}

}  // namespace hesk::meeting
