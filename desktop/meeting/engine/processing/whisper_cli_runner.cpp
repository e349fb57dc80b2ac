/*
 * Turns one recorded track into text by running the whisper tool as a child process and reading
 * the files it leaves behind. The audio header is repaired and the track conditioned first, and
 * the model and binary are checked, all before the process-wide lock is taken. Under that lock the
 * tool is spawned, its pid recorded, and its end awaited with a time-out and a cancel test. The
 * quality gate's segments are the preferred result, and the plain text output stands in only when
 * the gate has no usable JSON.
 */
#include "desktop/meeting/engine/processing/whisper_cli_runner.h"

#include <fstream>
#include <sstream>
#include <string>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/models/model_files.h"
#include "desktop/meeting/engine/processing/degenerate_text.h"
#include "desktop/meeting/engine/processing/subprocess_wait.h"
#include "desktop/meeting/engine/processing/whisper_cli_args.h"
#include "desktop/meeting/engine/processing/whisper_pid_record.h"
#include "desktop/meeting/engine/processing/whisper_quality_gate.h"
#include "desktop/meeting/model/track_wav_repair.h"
#include "support/base/text.h"
#include "support/fs/atomic_write.h"
#include "support/log/log.h"
#include "support/process/child.h"
#include "support/process/command.h"

namespace hesk::meeting {

namespace {

// A missing file gives empty text, not an error, so a run that left only JSON can still succeed.
support::Result<std::string> read_whisper_text(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(whisper_output_read_error(std::error_code(errno, std::generic_category()).message()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(whisper_output_read_error("read error"));
  return std::string(support::trim(support::from_utf8_lossy(bytes.str())));
}

// Blank segments are skipped before the separator is added, so no empty lines appear: " a ", ""
// and "b" give "a\nb".
std::string join_segment_texts(const std::vector<AsrSegment>& segments) {
  std::string text;
  for (const AsrSegment& segment : segments) {
    std::string_view trimmed = support::trim(segment.text);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += '\n';
    text += trimmed;
  }
  return text;
}

// Waits for the process lock, staying cancellable. A lock whose holder unwound guards no data,
// so it is taken again with a warning instead of failing every later run.
support::Result<support::MutexGuard<std::monostate>> take_process_lock(const std::optional<MeetingJobContext>& context,
                                                                       support::Clock& clock) {
  for (;;) {
    // Tested before every attempt, so a waiting caller notices a cancel after about one poll
    // interval, even if the lock never comes free.
    if (auto cancelled = check_track_cancelled(context, kWhisperCliLabel)) return std::unexpected(*cancelled);
    if (auto guard = whisper_cli_process_lock().try_lock()) {
      if (guard->poisoned()) {
        support::log::warn(kMeetingEngineLog, "[meeting_engine] whisper.cpp process lock was poisoned; recovering");
      }
      // Moving the guard out hands the held lock to the caller; it is not released in between.
      return std::move(*guard);
    }
    clock.sleep_for(kProcessLockPollInterval);
  }
}

}  // namespace

// The function-local static gives every caller the same lock, built on first use.
support::Mutex<std::monostate>& whisper_cli_process_lock() {
  static support::Mutex<std::monostate> lock;
  return lock;
}

support::Result<TrackAsrResult> run_whisper_cli_track(const TrackSummary& track, const TrackOutputPaths& outputs,
                                                      const MeetingWhisperConfig& config, bool system_track,
                                                      support::Duration timeout,
                                                      const std::optional<MeetingJobContext>& context,
                                                      const WhisperRunnerDeps& deps) {
  support::Clock& clock = *deps.clock;
  if (auto cancelled = check_track_cancelled(context, kWhisperCliLabel)) return std::unexpected(*cancelled);
  // Must come before conditioning, which reads the same file.
  TRY(repair_wav_header(track.path));
  TRY_ASSIGN(std::filesystem::path conditioned, condition_track_for_asr(track.path, false, deps.conditioning));
  // Built before the wait for the lock, so a translation setting changed during that wait does not
  // affect this run.
  std::vector<std::string> args = whisper_cli_arguments(config, conditioned, outputs, system_track);

  // Model and binary are tested ahead of the lock, so a missing one fails at once instead of after
  // another track's run.
  if (!is_valid_model_file(config.model_path)) {
    return std::unexpected(whisper_model_missing_error(config.model_path));
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(config.whisper_bin, ec)) {
    return std::unexpected(whisper_binary_missing_error(config.whisper_bin));
  }

  // The guard lives to the end of the function, so reading the output files and writing the
  // transcript also happen under the lock.
  TRY_ASSIGN(auto process_lock, take_process_lock(context, clock));
  // A cancel may have arrived between the last test in the wait loop and the lock being taken.
  if (auto cancelled = check_track_cancelled(context, kWhisperCliLabel)) return std::unexpected(*cancelled);
  // Started only here, so the latency leaves out conditioning and the wait for the lock.
  const support::SteadyTime started = clock.now();

  support::process::Command command(config.whisper_bin.string());
  command.args(args)
      .stdin_mode(support::process::Stdio::Null)
      .stdout_mode(support::process::Stdio::Null)
      .stderr_mode(support::process::Stdio::Null);
  auto child = support::process::spawn(command, deps.clock);
  if (!child) return std::unexpected(whisper_spawn_error(child.error()));
  // Kept while the tool runs, so that a start after a crash can end a tool still running here.
  const std::filesystem::path record_folder = outputs.whisper_txt.parent_path();
  record_whisper_pid(record_folder, child->pid());
  auto waited = run_subprocess_with_timeout(*child, timeout, context, clock);
  // Comes before the result is unpacked, because TRY_ASSIGN returns on failure and would leave the
  // record behind.
  forget_whisper_pid(record_folder);
  TRY_ASSIGN(ProcessOutput output, std::move(waited));
  const auto elapsed = clock.now() - started;
  const std::uint64_t latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  // Tested ahead of the general check so that the error names the model file instead of reporting
  // a crash.
  if (output.status.code() == kWhisperModelRefusedExitCode) {
    return std::unexpected(whisper_model_refused_error(config.model_path, output.status.display()));
  }
  if (!output.status.success()) {
    return std::unexpected(whisper_crashed_error(output.status.display()));
  }
  TRY_ASSIGN(std::string raw_text, read_whisper_text(outputs.whisper_txt));

  TrackAsrResult result;
  result.latency_ms = latency_ms;
  // An empty list still counts as a gate result: it leads to the no-speech error below, not to the
  // unfiltered text file.
  if (auto segments = apply_whisper_quality_gate(outputs.whisper_json, track.duration_ms, config)) {
    result.text = join_segment_texts(*segments);
    result.segments = std::move(*segments);
  } else {
    // Without timings from the JSON, the remaining lines become one segment over the whole track.
    result.text = keep_real_speech_lines(raw_text);
    result.segments = whole_text_segment(result.text, track.duration_ms);
  }
  // Returns before the write, so a track without speech produces no transcript file here.
  if (result.text.empty()) return std::unexpected(std::string(kNoConfidentSpeechError));
  auto written = support::write_file_atomic(outputs.transcript_txt, result.text);
  if (!written) return std::unexpected(transcript_text_write_error(written.error().message()));
  return result;
}

}  // namespace hesk::meeting
