#include "desktop/meeting/engine/processing/track_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/processing/rms_gate.h"
#include "desktop/meeting/engine/processing/source_activity.h"
#include "desktop/meeting/model/audio_artifact.h"
#include "desktop/meeting/model/saturating.h"
#include "desktop/meeting/model/track_wav_reader.h"
#include "desktop/meeting/model/track_wav_repair.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/base/utf8.h"
#include "support/fs/atomic_write.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMixBlockFrames = 4096;

std::string merge_path_text(const fs::path& path) { return support::from_utf8_lossy(path.native()); }

std::string number_text(float value) { return fmt::format("{}", value); }

struct MergePaths {
  fs::path merged;
  fs::path source_activity;
  fs::path audio_manifest;
};

struct MixedTracks {
  TrackSummary merged;
  std::vector<ActivityWindow> windows;
};

bool holds_header_at_most(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return false;
  const std::uintmax_t size = fs::file_size(path, error);
  return !error && size <= kTrackWavHeaderBytes;
}

// Removes the merged file when the mix that made it fails: a file cut short by a full disk
// may hold a header alone, and the library would offer it to play before the tracks.
class MergedFileGuard {
 public:
  explicit MergedFileGuard(fs::path path) : path_(std::move(path)) {}
  ~MergedFileGuard() {
    if (!armed_) return;
    std::error_code error;
    fs::remove(path_, error);
    if (error) {
      support::log::warn(kMeetingEngineLog, "[meeting_engine] failed to remove merged meeting WAV after a failed merge",
                         {{"error", error.message()}, {"path", merge_path_text(path_)}});
    }
  }
  MergedFileGuard(const MergedFileGuard&) = delete;
  MergedFileGuard& operator=(const MergedFileGuard&) = delete;

  void arm() { armed_ = true; }
  void keep() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = false;
};

// Both tracks mixed into the merged file in one streaming pass, with the windows measured on the
// way. A failure once the merged file is made removes it again; one before leaves an earlier
// merged file as it was.
support::Result<MixedTracks> mix_tracks(const TrackSummary& mic, const TrackSummary& system, const MergePaths& paths) {
  if (mic.samples_written == 0) return std::unexpected(std::string("mic WAV is empty; cannot merge meeting audio"));
  auto mic_reader = open_track_wav_reader(mic.path);
  if (!mic_reader) return std::unexpected(fmt::format("failed to open mic WAV for merge: {}", mic_reader.error()));
  auto system_reader = open_track_wav_reader(system.path);
  if (!system_reader) {
    return std::unexpected(fmt::format("failed to open system WAV for merge: {}", system_reader.error()));
  }
  TRY(require_merge_wav_spec("mic", mic_reader->spec()));
  TRY(require_merge_wav_spec("system", system_reader->spec()));

  const float mic_gain = mic_merge_gain(mic.peak);
  const float system_gain = system_merge_gain(system.peak);
  support::log::info(kMeetingEngineLog, "[meeting_engine] merging meeting audio with track leveling",
                     {{"mic_peak", number_text(mic.peak)},
                      {"system_peak", number_text(system.peak)},
                      {"mic_gain", number_text(mic_gain)},
                      {"system_gain", number_text(system_gain)}});

  // Declared before the writer, so the writer is dropped (and its file closed) before the guard
  // removes the file.
  MergedFileGuard guard(paths.merged);
  auto created = create_track_wav_writer(paths.merged, "merged meeting");
  // A writer that fails may have made (or truncated) the file first: one left with no audio in
  // it goes; a link or pipe it refused, or an earlier file it could not open, stays.
  if (created || holds_header_at_most(paths.merged)) guard.arm();
  TRY_ASSIGN(TrackWavWriter writer, std::move(created));
  // Mixed frames go to the writer a block at a time.
  std::array<std::int16_t, kMixBlockFrames> block;
  std::size_t blocked = 0;
  auto write_block = [&]() -> support::Result<void> {
    auto written = writer.write_samples(std::span<const std::int16_t>(block.data(), blocked));
    blocked = 0;
    if (!written) return std::unexpected(fmt::format("failed to write merged meeting sample: {}", written.error()));
    return support::ok();
  };
  MixedTracks out;
  OpenActivityWindow window;
  std::int32_t peak = 0;
  std::uint64_t frames = 0;
  for (;; ++frames) {
    // A read error ends the mix (and the guard removes what was written).
    TRY_ASSIGN(std::optional<std::int16_t> mic_sample, read_track_sample(*mic_reader, "mic"));
    TRY_ASSIGN(std::optional<std::int16_t> system_sample, read_track_sample(*system_reader, "system"));
    if (!mic_sample && !system_sample) break;
    // The tracks start together; the shorter one is padded with silence.
    const std::int16_t m = mic_sample.value_or(0);
    const std::int16_t s = system_sample.value_or(0);
    const std::int16_t mixed = mix_merge_frame(m, mic_gain, s, system_gain);
    block[blocked++] = mixed;
    if (blocked == block.size()) TRY(write_block());
    peak = std::max(peak, mixed == std::numeric_limits<std::int16_t>::min() ? 32767 : std::abs(mixed));
    window.add(frames, m, s);
    if (window.full()) out.windows.push_back(*close_activity_window(window, frames + 1));
  }
  if (auto last = close_activity_window(window, frames)) out.windows.push_back(*last);
  TRY(write_block());

  if (auto finalized = writer.finalize(); !finalized) {
    return std::unexpected(fmt::format("failed to finalize merged meeting WAV: {}", finalized.error()));
  }
  TRY(repair_wav_header(paths.merged));
  fsync_file(paths.merged);
  guard.keep();

  out.merged.path = paths.merged;
  out.merged.samples_written = frames;
  out.merged.dropped_chunks = saturating_add(mic.dropped_chunks, system.dropped_chunks);
  out.merged.duration_ms = track_duration_ms(frames);
  out.merged.native_rate = kTrackWavSampleRate;
  out.merged.peak = static_cast<float>(peak) / 32767.0f;
  return out;
}

// The manifest goes to both files, byte for byte; neither failure stops the merge.
void write_merge_manifests(const MergePaths& paths, const TrackSummary& mic, const TrackSummary& system,
                           const MixedTracks& mixed, const support::Clock& clock) {
  MeetingAudioArtifact artifact;
  artifact.mic_wav = merge_path_text(mic.path);
  artifact.system_wav = merge_path_text(system.path);
  artifact.merged_wav = merge_path_text(paths.merged);
  artifact.source_activity_path = merge_path_text(paths.source_activity);
  artifact.sample_rate = kTrackWavSampleRate;
  artifact.channels = kTrackWavChannels;
  artifact.duration_ms = mixed.merged.duration_ms;
  artifact.samples_written = mixed.merged.samples_written;
  artifact.source_activity_segments = source_activity_map(mixed.windows);
  artifact.generated_at_ms = now_unix_ms(clock);
  const std::string bytes = encode_audio_artifact(artifact);

  auto write = [&](const fs::path& path, std::string_view failure) {
    if (auto written = support::write_file_atomic(path, bytes); !written) {
      support::log::warn(kMeetingEngineLog, std::string(failure),
                         {{"error", written.error().message()}, {"path", merge_path_text(path)}});
    }
  };
  write(paths.audio_manifest, "[meeting_engine] failed to write audio manifest json");
  write(paths.source_activity, "[meeting_engine] failed to write source activity json");
}

void set_merge_state(MeetingEngineState& state, MergeState merge) { *lock_or_recover(state.merge) = std::move(merge); }

void set_merge_outcome(MeetingEngineState& state, std::string status, std::string error) {
  MergeState merge = idle_merge_state();
  merge.status = std::move(status);
  merge.error = std::move(error);
  set_merge_state(state, std::move(merge));
}

// A microphone track missing or empty loses nothing when the system track holds speech (it has
// passed the gate): that track is transcribed alone, as the meeting's transcript when the folder
// is known.
MeetingTranscriptionRequest system_only_request(const std::optional<ActiveMeetingSession>& session,
                                                const TrackSummary& system) {
  support::log::warn(kMeetingEngineLog, "[meeting_engine] mic track unusable; transcribing system audio only",
                     {{"path", merge_path_text(system.path)}});
  if (session) return single_track_request(session->dir, system);
  return single_track_request_for_wav(system);
}

bool system_track_usable(const std::optional<TrackSummary>& system) { return system && track_passes_rms_gate(*system); }

bool mic_track_empty(const TrackSummary& mic) { return mic.samples_written == 0; }

}  // namespace

float mic_merge_gain(float peak) {
  if (peak > 0.002f) return std::min(12.0f, std::max(1.0f, 0.6f / peak));
  return 1.0f;
}

float system_merge_gain(float peak) {
  if (peak > 0.6f) return std::min(1.0f, std::max(0.2f, 0.6f / peak));
  return 1.0f;
}

std::int16_t mix_merge_frame(std::int16_t mic, float mic_gain, std::int16_t system, float system_gain) {
  const float sum = static_cast<float>(system) * system_gain + static_cast<float>(mic) * mic_gain;
  // Gains are at most 12, so the sum stays far inside 32 bits, where the fraction left by
  // truncation is exact: rounding in integers is the library's round without its call per frame.
  std::int32_t rounded = static_cast<std::int32_t>(sum);
  const float fraction = sum - static_cast<float>(rounded);
  if (fraction >= 0.5f) ++rounded;
  if (fraction <= -0.5f) --rounded;
  return static_cast<std::int16_t>(std::clamp(rounded, std::int32_t{-32768}, std::int32_t{32767}));
}

MeetingTranscriptionRequest single_track_request(const fs::path& folder, const TrackSummary& track) {
  MeetingTranscriptionRequest request;
  request.mic_track = track;
  request.audio = track;
  request.output_paths = track_output_paths(folder, "meeting");
  request.source_wavs = {track.path};
  request.allow_live_reuse = true;
  return request;
}

MeetingTranscriptionRequest single_track_request_for_wav(const TrackSummary& track) {
  MeetingTranscriptionRequest request = single_track_request(fs::path(), track);
  request.output_paths = track_output_paths_for_wav(track.path);
  return request;
}

std::optional<MeetingTranscriptionRequest> merge_meeting_tracks(MeetingEngineState& state,
                                                                const std::optional<ActiveMeetingSession>& session,
                                                                const std::optional<TrackSummary>& mic,
                                                                const std::optional<TrackSummary>& system,
                                                                const support::Clock& clock) {
  if (!mic) {
    set_merge_outcome(state, "skipped_missing_mic_audio", "mic capture did not produce a WAV");
    if (system_track_usable(system)) return system_only_request(session, *system);
    return std::nullopt;
  }
  if (!session) {
    set_merge_outcome(state, "skipped_missing_session", "meeting session was not available for audio merge");
    if (mic_track_empty(*mic) && system_track_usable(system)) return system_only_request(session, *system);
    return single_track_request_for_wav(*mic);
  }
  if (!system) {
    std::optional<std::string> capture_error = *lock_or_recover(state.system_capture_error);
    set_merge_outcome(state, "skipped_missing_system_audio",
                      capture_error.value_or("system capture did not produce a WAV"));
    return single_track_request(session->dir, *mic);
  }
  if (!track_passes_rms_gate(*system)) {
    support::log::warn(
        kMeetingEngineLog, "[meeting_engine] system audio below speech threshold; transcribing mic only",
        {{"peak", number_text(system->peak)}, {"samples_written", std::to_string(system->samples_written)}});
    set_merge_outcome(state, "skipped_silent_system_audio", "system audio was silent; transcribing mic only");
    return single_track_request(session->dir, *mic);
  }

  const MergePaths paths{session->dir / kMergedWavName, session->dir / kSourceActivityName,
                         session->dir / kAudioManifestName};
  auto mixed = mix_tracks(*mic, *system, paths);
  if (!mixed) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] meeting audio merge failed", {{"error", mixed.error()}});
    set_merge_outcome(state, "failed", mixed.error());
    // The system track passed the gate above, so an empty microphone leaves it to be heard.
    if (mic_track_empty(*mic)) return system_only_request(session, *system);
    return single_track_request_for_wav(*mic);
  }
  write_merge_manifests(paths, *mic, *system, *mixed, clock);

  MergeState merge;
  merge.merged_duration_ms = mixed->merged.duration_ms;
  merge.status = "completed";
  merge.merged_wav_path = paths.merged;
  merge.source_activity_path = paths.source_activity;
  merge.merged_samples_written = mixed->merged.samples_written;
  set_merge_state(state, std::move(merge));

  MeetingTranscriptionRequest request;
  request.mic_track = *mic;
  request.audio = std::move(mixed->merged);
  request.output_paths = track_output_paths(session->dir, "meeting");
  request.source_wavs = {mic->path, system->path};
  request.system_track = *system;
  request.source_activity_path = paths.source_activity;
  request.allow_live_reuse = true;
  return request;
}

bool restore_merged_meeting_wav(const fs::path& folder, const TrackSummary& mic, const TrackSummary& system,
                                const support::Clock& clock) {
  const MergePaths paths{folder / kMergedWavName, folder / kSourceActivityName, folder / kAudioManifestName};
  std::error_code error;
  const bool merged_present =
      fs::exists(fs::symlink_status(paths.merged, error)) && !holds_header_at_most(paths.merged);
  if (merged_present || mic_track_empty(mic) || !track_passes_rms_gate(system)) return false;
  auto mixed = mix_tracks(mic, system, paths);
  if (!mixed) {
    // The tracks stay as they are, and the library offers the microphone track as before.
    support::log::warn(kMeetingEngineLog, "[meeting_engine] meeting audio merge after a re-run failed",
                       {{"error", mixed.error()}, {"dir", merge_path_text(folder)}});
    return false;
  }
  write_merge_manifests(paths, mic, system, *mixed, clock);
  support::log::info(kMeetingEngineLog, "[meeting_engine] merged meeting audio made by a re-run",
                     {{"path", merge_path_text(paths.merged)}});
  return true;
}

}  // namespace hesk::meeting
