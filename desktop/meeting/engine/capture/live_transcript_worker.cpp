/*
 * Turns the audio copied from a running recording into live transcript chunks on a thread of its
 * own. The loop sorts incoming audio into one buffer per source and cuts windows from it; a window
 * then passes through a WAV file, a loudness gate, the engine and the durable files before its
 * chunks reach the shared live state. A snapshot of that state is posted to the main thread as an
 * event. The shared state is touched only under its mutex, and changed only while it still carries
 * this worker's meeting id.
 */
#include "desktop/meeting/engine/capture/live_transcript_worker.h"

#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/whisper_json/whisper_words.h"
#include "desktop/meeting/engine/capture/live_transcript_files.h"
#include "desktop/meeting/engine/capture/live_window.h"
#include "desktop/meeting/engine/capture/meeting_sample_sink.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/engine/processing/rms_gate.h"
#include "desktop/meeting/engine/processing/whisper_cli_runner.h"
#include "desktop/meeting/model/file_text.h"
#include "desktop/meeting/model/saturating.h"
#include "desktop/meeting/model/track_output_paths.h"
#include "desktop/meeting/model/track_wav_repair.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/json/record.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

// Tells by the error text whether a window merely had nothing to say or was cut off by a stop.
// Such a window leaves the live status and error as they were, so the wording matched here must
// stay in step with the text the engines return.
bool is_skippable_window_error(std::string_view error) {
  return error.find("no confident speech") != std::string_view::npos || is_cancelled_error(error);
}

// Writes the window's WAV and describes it as a track writer would.
support::Result<TrackSummary> write_window_file(const std::filesystem::path& path,
                                                const std::vector<std::int16_t>& samples) {
  TRY_ASSIGN(TrackWavWriter writer, create_track_wav_writer(path, "live transcript"));
  std::int32_t peak = 0;
  for (std::int16_t sample : samples) {
    auto written = writer.write_sample(sample);
    if (!written) return std::unexpected("failed to write live transcript sample: " + written.error());
    // The lowest 16-bit value has no positive counterpart, so it counts as 32767. This keeps the
    // peak within 0..1: a loudest sample of -32768 gives exactly 1.0, and one of 16384 gives about
    // 0.5.
    const std::int32_t magnitude = sample == -32768 ? 32767 : std::abs(static_cast<std::int32_t>(sample));
    peak = std::max(peak, magnitude);
  }
  auto finalized = writer.finalize();
  if (!finalized) return std::unexpected("failed to finalize live transcript WAV: " + finalized.error());
  // Runs after finalize, once the writer is done with the file, and before the summary is handed
  // on to a decoder.
  TRY(repair_wav_header(path));
  TrackSummary report;
  report.path = path;
  report.samples_written = samples.size();
  report.dropped_chunks = 0;
  report.duration_ms = track_duration_ms(samples.size());
  report.native_rate = static_cast<std::uint32_t>(kTrackSampleRate);
  report.peak = static_cast<float>(peak) / 32767.0f;
  return report;
}

// The same, leaving no cut-short file behind on a failure (a full disk): it would be taken for
// the window's audio later and hold space the disk needs back.
support::Result<TrackSummary> write_window_wav(const std::filesystem::path& path,
                                               const std::vector<std::int16_t>& samples) {
  auto written = write_window_file(path, samples);
  if (!written) {
    // A failed removal is not reported, so the caller sees the write error that started it.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  return written;
}

// Used from a single thread: the buffers, the counter and the settings need no lock, and only the
// live state, shared with the session, has one.
class LiveTranscriptWorker {
 public:
  LiveTranscriptWorker(ActiveMeetingSession session, LiveTranscriptSettings settings, std::filesystem::path live_dir,
                       std::shared_ptr<support::Mutex<LiveTranscriptState>> live, const LiveWorkerServices& services,
                       std::shared_ptr<std::atomic<bool>> stop_flag)
      : session_(std::move(session)),
        settings_(std::move(settings)),
        live_dir_(std::move(live_dir)),
        live_(std::move(live)),
        services_(services),
        stop_flag_(std::move(stop_flag)) {
    // A window's run ends as soon as the worker is asked to stop: the stop need not wait out a
    // long decode, and the worker is done with the live folder before the meeting goes to its job.
    stop_context_ = MeetingJobContext{nullptr, session_.meeting_id, std::nullopt, stop_flag_};
    // The tag travels with the buffer, so transcribe_due_windows can pass the source on without
    // knowing which buffer it holds.
    mic_.source = MeetingSource::mic;
    system_.source = MeetingSource::system;
    model_label_ = meeting_asr_model_label(settings_.engine);
    language_ = meeting_asr_language(settings_.engine);
  }

  // Alternates between gathering audio and transcribing it. A wait that times out still goes on to
  // the stop checks and the due windows, while a closed channel ends the loop.
  void run(support::Receiver<LiveAudioChunk>& chunks, support::Receiver<Signal>& stop) {
    support::Clock& clock = *services_.transcription.whisper.clock;
    for (;;) {
      bool closed = false;
      auto first = chunks.recv_until(clock.now() + settings_.poll_interval);
      if (first) {
        // Everything already queued is taken before any window is cut. Decoding can take many
        // seconds, during which chunks pile up in the bounded channel, and one chunk per pass
        // would fall ever further behind.
        take(std::move(*first));
        while (auto more = chunks.try_recv()) take(std::move(*more));
      } else if (first.error() == support::RecvError::Closed) {
        closed = true;
      }
      // Checked before the windows, so audio taken in this same pass is not transcribed once a
      // stop has been seen.
      if (stop.try_recv().has_value() || stop_flag_->load() || closed) break;
      transcribe_due_windows();
    }
    finish();
  }

 private:
  void take(LiveAudioChunk chunk) {
    LiveSourceBuffer& buffer = chunk.source == MeetingSource::mic ? mic_ : system_;
    buffer.samples.insert(buffer.samples.end(), chunk.samples.begin(), chunk.samples.end());
  }

  // Works off all due windows of the microphone before those of the system track. The flag is read
  // again before every window, so a backlog is not decoded after a stop; a window already running
  // is ended through stop_context_ if the whisper tool decodes it.
  void transcribe_due_windows() {
    for (LiveSourceBuffer* buffer : {&mic_, &system_}) {
      for (;;) {
        if (stop_flag_->load()) return;
        std::optional<LiveWindow> window = cut_live_window(*buffer, settings_);
        if (!window) break;
        process_window(buffer->source, *window);
      }
    }
  }

  // Carries one window from samples to published chunks. A failure to write or decode is recorded
  // in the live state and the worker goes on with the next window.
  void process_window(MeetingSource source, const LiveWindow& window) {
    // The stem names both the WAV and the engine's output files, so persist later finds the
    // whisper JSON that belongs to this window.
    const std::string stem = live_window_stem(source, window.start_ms);
    auto report = write_window_wav(live_dir_ / (stem + ".wav"), window.samples);
    if (!report) return window_failed(report.error());
    // A window too quiet for the gate ends here without an error and without moving the manifest
    // forward.
    if (!track_passes_rms_gate(*report)) return;

    const TrackOutputPaths outputs = track_output_paths(live_dir_, stem);
    const auto* whisper = std::get_if<WhisperCppEngine>(&settings_.engine);
    // The run limit is passed to the whisper tool only; Nemotron gets the stop context but no
    // timeout.
    support::Result<TrackAsrResult> result =
        whisper ? run_whisper_cli_track(*report, outputs, whisper->config, source == MeetingSource::system,
                                        settings_.timeout, stop_context_, services_.transcription.whisper)
                : nemotron_transcribe_track(*report, stop_context_, services_.transcription);
    if (!result) {
      if (is_skippable_window_error(result.error())) {
        support::log::debug(kMeetingEngineLog, "[meeting_engine] live window had no confident speech \u2014 skipping",
                            {{"error", result.error()}});
        return;
      }
      return window_failed(result.error());
    }

    const LiveSourceLabels& labels = live_source_labels(source);
    const std::vector<MeetingTranscriptSegment> segments =
        to_transcript_segments(*result, labels.label, labels.speaker_id, labels.speaker_name, report->duration_ms);
    // Works with the counter as it stood after the last published window; publish advances it
    // afterwards.
    std::vector<MeetingLiveTranscriptChunk> chunks = new_live_chunks(segments, window, source, chunk_counter_);

    // Comes before publish, which moves the chunks away. A failure here is only logged, so a full
    // disk does not keep words from the screen.
    auto persisted = persist(window, report->duration_ms, outputs, whisper != nullptr, chunks);
    if (!persisted) {
      support::log::warn(kMeetingEngineLog, "[meeting_engine] live transcript persist failed (non-fatal)",
                         {{"error", persisted.error()}});
    }
    // Read before the move, which leaves the vector's contents unspecified.
    const std::size_t published = chunks.size();
    publish(std::move(chunks));
    // Said once its lines are in the live transcript, so whoever reads the line finds them there.
    support::log::info(kMeetingEngineLog, "[meeting_engine] live transcript window completed",
                       {{"session_id", session_.meeting_id},
                        {"source", std::string(labels.label)},
                        {"start_ms", std::to_string(window.start_ms)},
                        {"chunks", std::to_string(published)}});
  }

  support::Result<void> persist(const LiveWindow& window, std::uint64_t duration_ms, const TrackOutputPaths& outputs,
                                bool whisper, const std::vector<MeetingLiveTranscriptChunk>& chunks) {
    // Written even when the window gave no new chunks, so that silence or repeated speech still
    // counts as progress. A window starting at 60000 that lasts 30000 ms moves the mark to 90000.
    TRY(write_live_manifest(live_dir_,
                            LiveManifest{model_label_, language_, saturating_add(window.start_ms, duration_ms)}));
    if (chunks.empty()) return {};
    // Stays empty for Nemotron or when the JSON cannot be read; the records are then written
    // without words, and their end equals their start.
    std::vector<core::WjSegmentWords> entries;
    if (whisper) {
      if (std::optional<std::string> json = read_file_text(outputs.whisper_json)) {
        entries = core::parse_whisper_json_words(*json);
      }
    }
    std::vector<PersistedLiveSegment> records;
    records.reserve(chunks.size());
    for (const MeetingLiveTranscriptChunk& chunk : chunks) {
      records.push_back(persisted_live_segment(chunk, entries, window.start_ms));
    }
    return append_live_records(live_dir_, records);
  }

  // Adds the chunks to the shared state and sends the whole state as it then stands. The payload
  // is built under the lock, but the post is made after releasing it, so the main thread is never
  // waited for while the session needs the state.
  void publish(std::vector<MeetingLiveTranscriptChunk> chunks) {
    if (chunks.empty()) return;
    MeetingLiveTranscriptPayload payload;
    {
      auto live = lock_or_recover(*live_);
      // A worker that outlived its session (a stop that did not wait for it) keeps its words: the
      // live transcript now belongs to no session, or to the next one.
      if (!owns(*live)) return;
      for (MeetingLiveTranscriptChunk& chunk : chunks) {
        // Counts only chunks that entered the live state.
        chunk_counter_ = saturating_add(chunk_counter_, 1);
        live->chunks.push_back(std::move(chunk));
        // New words also clear an earlier window's failure: "running_with_errors" goes back to
        // "running".
        live->status = "running";
        live->error.reset();
      }
      payload = live_transcript_payload(*live);
    }
    // The post may run after the worker is gone, so it captures the events object itself and its
    // own payload, not the worker or its services.
    support::AppEvents& events = services_.events;
    (void)services_.main_thread.post("meeting_engine.live_transcript", [&events, payload = std::move(payload)] {
      events.emit(kLiveTranscriptEvent, support::json::to_value(payload));
    });
  }

  // Keeps the latest error for the session to show. Only "running" is downgraded, so a status set
  // by someone else is not overwritten.
  void window_failed(const std::string& error) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] live transcript window failed", {{"error", error}});
    auto live = lock_or_recover(*live_);
    if (!owns(*live)) return;
    live->error = error;
    if (live->status == "running") live->status = "running_with_errors";
  }

  // Clears the running mark at the end of the loop. "running_with_errors" is left standing, so a
  // failure in the last windows stays visible after the stop.
  void finish() {
    auto live = lock_or_recover(*live_);
    if (!owns(*live)) return;
    live->running = false;
    if (live->status == "running") live->status = "stopped";
  }

  bool owns(const LiveTranscriptState& live) const { return live.session_id == session_.meeting_id; }

  ActiveMeetingSession session_;
  LiveTranscriptSettings settings_;
  std::filesystem::path live_dir_;
  std::shared_ptr<support::Mutex<LiveTranscriptState>> live_;
  // A reference, so the caller's services must outlive the worker; the spawned thread keeps a copy
  // in its closure for this.
  const LiveWorkerServices& services_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  // Shares stop_flag_, so raising the flag reaches a decode in progress without a further message.
  std::optional<MeetingJobContext> stop_context_;
  std::string model_label_;
  std::string language_;
  LiveSourceBuffer mic_;
  LiveSourceBuffer system_;
  std::uint64_t chunk_counter_ = 0;
};

}  // namespace

void run_live_transcript_worker(ActiveMeetingSession session, LiveTranscriptSettings settings,
                                std::filesystem::path live_dir,
                                std::shared_ptr<support::Mutex<LiveTranscriptState>> live,
                                const LiveWorkerServices& services, support::Receiver<LiveAudioChunk> chunks,
                                support::Receiver<Signal> stop, std::shared_ptr<std::atomic<bool>> stop_flag) {
  LiveTranscriptWorker worker(std::move(session), std::move(settings), std::move(live_dir), std::move(live), services,
                              std::move(stop_flag));
  worker.run(chunks, stop);
}

support::Result<LiveWorkerHandle> spawn_live_transcript_worker(
    ActiveMeetingSession session, LiveTranscriptSettings settings, std::filesystem::path live_dir,
    std::shared_ptr<support::Mutex<LiveTranscriptState>> live, const LiveWorkerServices& services) {
  // The channels share the worker's clock, because run computes its receive deadline from that
  // clock and the channel must measure it by the same one.
  const std::shared_ptr<support::Clock>& clock = services.transcription.whisper.clock;
  auto samples = support::bounded_channel<LiveAudioChunk>(kLiveAudioChannelCapacity, clock);
  auto stop = support::unbounded_channel<Signal>(clock);
  auto done = support::unbounded_channel<Signal>(clock);
  LiveWorkerHandle handle;
  handle.audio = samples.sender;
  handle.stop = stop.sender;
  handle.done = done.receiver;
  // Copied before the closure below moves the path away.
  handle.live_dir = live_dir;
  try {
    handle.thread = support::spawn_thread(
        std::string(kLiveTranscriptThreadName),
        [session = std::move(session), settings = std::move(settings), live_dir = std::move(live_dir),
         live = std::move(live), services, chunks = std::move(samples.receiver), stop = std::move(stop.receiver),
         stop_flag = handle.stop_flag, done = std::move(done.sender)]() mutable {
          run_live_transcript_worker(std::move(session), std::move(settings), std::move(live_dir), std::move(live),
                                     services, std::move(chunks), std::move(stop), std::move(stop_flag));
          (void)done.try_send(Signal{});
        });
  } catch (const support::Panic& refused) {
    // A refused thread becomes an ordinary error, and the half-filled handle is dropped with its
    // channel ends.
    return std::unexpected("failed to spawn live transcript worker: " + std::string(refused.what()));
  }
  return handle;
}

}  // namespace hesk::meeting
