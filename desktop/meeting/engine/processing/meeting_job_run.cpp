/*
 * Runs one meeting job from its recorded tracks to a finished transcript and, where wanted, a
 * summary. A run either resumes from a transcript an earlier run saved, or picks an engine,
 * transcribes, decodes weak stretches again, cleans up, transliterates where needed and writes the
 * artifacts; both ways end in the same finishing step. Progress is kept in two places: the status
 * record behind a lock, and the phase in the meeting folder's state file, which a later run reads
 * to decide whether it may resume. Cancellation is looked for between the long steps.
 */
#include "desktop/meeting/engine/processing/meeting_job_run.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/script/devanagari.h"
#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/processing/low_confidence_redecode.h"
#include "desktop/meeting/engine/processing/startup_recovery.h"
#include "desktop/meeting/engine/processing/track_merge.h"
#include "desktop/meeting/engine/processing/track_progress.h"
#include "desktop/meeting/engine/processing/transcript_artifacts.h"
#include "desktop/meeting/engine/processing/transcript_cleanup.h"
#include "desktop/meeting/intelligence/meeting_minutes.h"
#include "desktop/meeting/model/intelligence_result.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/meeting/model/transcript_artifact.h"
#include "support/base/panic.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

using Status = support::Mutex<TranscriptionState>;

// One status update: the assignments, with the progress record cleared. A poisoned lock is
// taken over (and logged).
template <class Assign>
void update_status(Status& status, Assign assign) {
  // The guard lives to the end of the function, so the assignments and the progress reset are seen
  // as one change. The callback runs under the lock and must not lock the status itself.
  auto job = lock_or_recover(status);
  assign(*job);
  job->progress.reset();
}

// The same, where a record a panicking holder left must not be built on: the run ends.
template <class Assign>
void update_status_strictly(Status& status, Assign assign) {
  {
    // The inner block ends the guard's life before the panic below, so the panic does not start
    // with the status still locked.
    auto job = status.lock();
    if (!job.poisoned()) {
      assign(*job);
      job->progress.reset();
      return;
    }
  }
  support::panic(std::string(kStatusLockPoisoned));
}

// The same, skipped when the lock is poisoned.
template <class Assign>
void update_status_unless_poisoned(Status& status, Assign assign) {
  auto job = status.lock();
  if (job.poisoned()) return;
  assign(*job);
  job->progress.reset();
}

// A job without a folder has no state file, and the call then does nothing.
void write_job_state(const std::optional<fs::path>& folder, std::string_view phase, std::optional<std::string> error,
                     const support::Clock& clock) {
  // A failed write is logged by the writer; the run goes on either way.
  if (folder) (void)write_meeting_state(*folder, phase, std::move(error), clock);
}

std::string_view job_provider_name(const MeetingAsrEngine& engine) {
  return std::holds_alternative<NemotronEngine>(engine) ? "transcribe-cpp" : "whisper.cpp";
}

support::Result<std::string> read_artifact_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read error"));
  return bytes.str();
}

// Gives back an artifact only if a run can be finished from it. Each way to fail becomes an error
// text, which the resuming caller logs before it transcribes afresh.
support::Result<MeetingTranscriptArtifact> load_completed_artifact(const fs::path& path) {
  auto text = read_artifact_text(path);
  if (!text)
    return std::unexpected(fmt::format("failed to read transcript artifact {}: {}", path.string(), text.error()));
  auto artifact = read_transcript_artifact(*text);
  if (!artifact) {
    return std::unexpected(fmt::format("failed to parse transcript artifact {}: {}", path.string(), artifact.error()));
  }
  // Parsing is not enough: artifacts of failed and skipped runs use the same format with another
  // status and no text. A "completed" one whose transcript is only blanks is refused too.
  if (artifact->status != "completed" || support::trim(artifact->transcript).empty()) {
    return std::unexpected(std::string("saved transcript artifact is not completed"));
  }
  return std::move(*artifact);
}

// The artifacts of a run that made no transcript, unless the file already holds one: an
// earlier transcript is never lost to a failed re-run (the state file and the job status say
// why this one failed).
void write_unfinished_artifacts(TranscriptArtifactInput input, const support::Clock& clock) {
  // Tested before the write, since writing first would replace the very words this protects.
  if (holds_transcript_words(input.transcript_json_path)) {
    support::log::info(
        kMeetingEngineLog, "[meeting_engine] kept the earlier transcript; this run made none",
        {{"status", input.status}, {"error", input.error.value_or("")}, {"path", input.transcript_json_path.string()}});
    return;
  }
  write_transcript_artifacts(std::move(input), clock);
}

// The records of a run that skipped or failed its transcription.
void record_skipped_run(Status& status, const MeetingTranscriptionRequest& plan, std::string_view transcription_status,
                        const CleanupState& cleanup, const std::string& error) {
  // Provider, model, language and text fields are left alone. They hold what the run set so far:
  // nothing when no engine was resolved, the engine's details when transcription itself failed.
  update_status(status, [&](TranscriptionState& job) {
    job.running = false;
    job.status = std::string(transcription_status);
    job.cleanup = cleanup;
    job.diarization = skipped_final_diarization_status(error, final_artifact_paths(plan.output_paths.transcript_json));
    job.error = error;
  });
}

// Ends a run whose error is not to be tried again. The same error text goes to the state file, the
// cleanup record, the artifacts, the status and the outcome, so they all give one reason.
MeetingJobOutcome fail_transcription(const MeetingTranscriptionRequest& plan, const MeetingAsrEngine& engine,
                                     const std::optional<fs::path>& folder, Status& status, const std::string& error,
                                     const MeetingJobServices& services) {
  write_job_state(folder, "failed", error, *services.clock);
  const CleanupState cleanup = skipped_cleanup_status("skipped_no_transcript", error);
  write_unfinished_artifacts(TranscriptArtifactInput{plan.output_paths.transcript_json,
                                                     plan.audio,
                                                     "failed",
                                                     engine,
                                                     meeting_asr_language(engine),
                                                     "",
                                                     std::nullopt,
                                                     std::nullopt,
                                                     cleanup,
                                                     {},
                                                     plan.source_wavs,
                                                     error},
                             *services.clock);
  record_skipped_run(status, plan, "failed", cleanup, error);
  return MeetingJobOutcome::failed(error);
}

// No value means that the saved transcript could not be used and the caller should transcribe as
// usual; a value, cancellation included, ends the run.
std::optional<MeetingJobOutcome> resume_from_artifact(const std::string& meeting_id,
                                                      const MeetingTranscriptionRequest& plan, const fs::path& folder,
                                                      Status& status, const std::shared_ptr<MeetingJobQueue>& queue,
                                                      const MeetingJobServices& services) {
  if (auto cancelled = check_job_cancelled(meeting_id, *queue, folder, *services.clock)) return cancelled;
  // Loaded before the status is touched, so a failed resume leaves the "running" record in place
  // for the normal transcription that follows.
  auto artifact = load_completed_artifact(plan.output_paths.transcript_json);
  if (!artifact) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] saved transcript resume failed; re-running transcription",
                       {{"error", artifact.error()}, {"dir", folder.string()}});
    return std::nullopt;
  }
  // The cleanup result is taken from the artifact as well, so a resumed run does not clean the
  // transcript a second time.
  const CleanupState cleanup{artifact->cleanup_status, artifact->cleanup_provider, artifact->cleanup_model,
                             artifact->cleanup_latency_ms, artifact->cleanup_error};
  // An artifact without a latency counts as 0 from here on: the "resuming" record still shows
  // none, the finished one shows 0.
  const std::uint64_t latency_ms = artifact->latency_ms.value_or(0);
  update_status_strictly(status, [&](TranscriptionState& job) {
    job.language = artifact->language;
    job.provider = artifact->provider;
    job.model = artifact->model;
    job.latency_ms = artifact->latency_ms;
    job.transcript_text = artifact->transcript;
    job.cleaned_text = artifact->cleaned_transcript;
    job.final_text.reset();
    job.cleanup = cleanup;
    job.diarization = DiarizationState{};
    job.error.reset();
    job.running = true;
    job.status = "resuming";
  });
  support::log::info(kMeetingEngineLog, "[meeting_engine] resuming meeting pipeline from saved transcript artifact",
                     {{"dir", folder.string()}});
  return finish_transcribed_meeting(status, folder, artifact->transcript, artifact->cleaned_transcript, cleanup,
                                    latency_ms, services);
}

// Tries the sources of a transcript from cheapest to dearest: the text already made live, then a
// transcriber supplied by the services, then the dual-track one.
support::Result<MeetingAsrOutcome> transcribe_plan(const std::string& meeting_id,
                                                   const MeetingTranscriptionRequest& plan,
                                                   const MeetingAsrEngine& engine, const MeetingJobContext& context,
                                                   Status& status, const MeetingJobServices& services) {
  const std::optional<MeetingJobContext> job_context = context;
  if (live_reuse_applies(plan, engine, job_context)) {
    // A live transcript that yields no result is no error; control falls through to a full
    // transcription.
    if (auto reused = finalize_from_live_transcript(plan, engine, job_context, meeting_id, services.live)) {
      return std::move(*reused);
    }
  }
  // Holds the status by reference, so it must not be called once that record is gone.
  auto progress = [&status](TranscriptionProgress report) { store_transcription_progress(status, std::move(report)); };
  if (services.transcribe) return services.transcribe(plan, engine, context, progress);
  return transcribe_dual_track(plan, engine, job_context, progress, services.router);
}

bool should_transliterate(const MeetingAsrEngine& engine, std::string_view transcript) {
  // The romanize setting belongs to the whisper engine alone. With another engine there is no such
  // switch, and Devanagari in the transcript is enough.
  const auto* whisper = std::get_if<WhisperCppEngine>(&engine);
  return (!whisper || whisper->config.romanize) && core::contains_devanagari(transcript);
}

}  // namespace

// The folder is derived from the text output path: "m1/transcript.txt" gives "m1", while a bare
// "transcript.txt" has no parent and gives no value, which turns off the steps that need a folder.
std::optional<fs::path> plan_meeting_folder(const MeetingTranscriptionRequest& plan) {
  fs::path folder = plan.output_paths.transcript_txt.parent_path();
  if (folder.empty()) return std::nullopt;
  return folder;
}

// Called between the steps of a run; a value means stop now and return it. A user's request is
// looked at before the folder, so it gives the reason even when the files are gone too.
std::optional<MeetingJobOutcome> check_job_cancelled(std::string_view meeting_id, MeetingJobQueue& queue,
                                                     const std::optional<fs::path>& meeting_folder,
                                                     const support::Clock& clock) {
  std::error_code ec;
  if (cancel_requested_for(queue, meeting_id)) {
    // The phase is written only while the folder is there, as the user may have deleted the
    // meeting along with cancelling it.
    if (meeting_folder && fs::is_directory(*meeting_folder, ec)) {
      write_job_state(meeting_folder, "cancelled", std::string(kUserCancelledReason), clock);
    }
    return MeetingJobOutcome::cancelled(std::string(kUserCancelledReason));
  }
  // A lookup that fails with an error also reports "does not exist". Testing the error code keeps
  // an unreadable disk from passing for a deleted meeting; a path that is plainly absent leaves
  // the code clear.
  if (meeting_folder && !fs::exists(*meeting_folder, ec) && !ec) {
    return MeetingJobOutcome::cancelled(std::string(kFilesDeletedReason));
  }
  return std::nullopt;
}

// The shared last step of fresh and resumed runs. The transcript counts as done before the summary
// is tried, so no summary problem can turn the outcome into a failure or a retry.
MeetingJobOutcome finish_transcribed_meeting(Status& status, const std::optional<fs::path>& meeting_folder,
                                             const std::string& raw, const std::optional<std::string>& cleaned,
                                             const CleanupState& cleanup, std::uint64_t latency_ms,
                                             const MeetingJobServices& services) {
  const SourcedTranscript summary_source{cleaned ? "cleaned" : "raw", cleaned ? *cleaned : raw};
  // Running goes false here and stays so: the later "summarizing" update changes the status text
  // only, so a reader can already use the transcript while the summary is being made.
  update_status_strictly(status, [&](TranscriptionState& job) {
    job.running = false;
    job.status = "completed";
    job.latency_ms = latency_ms;
    job.transcript_text = raw;
    job.cleaned_text = cleaned;
    job.final_text.reset();
    job.cleanup = cleanup;
    job.diarization = DiarizationState{};
    job.error.reset();
  });
  if (!meeting_folder) return MeetingJobOutcome::completed();
  const fs::path& folder = *meeting_folder;
  const support::Clock& clock = *services.clock;

  std::error_code ec;
  // A summary already on disk is kept and no new one is asked for. If the lookup fails, the file
  // counts as absent and the normal way is taken.
  if (fs::is_regular_file(folder / kMeetingIntelligenceFileName, ec)) {
    write_job_state(folder, "summarized", std::nullopt, clock);
    prune_meeting_work_files(folder);
    return MeetingJobOutcome::completed();
  }
  // Written before the summary starts, so a program stopped halfway through it leaves a phase that
  // says the transcript is there.
  write_job_state(folder, "transcribed", std::nullopt, clock);
  prune_meeting_work_files(folder);
  if (!meeting_setting_bool("TOLVANE_MEETING_AUTO_SUMMARY", true) || support::trim(summary_source.text).empty()) {
    return MeetingJobOutcome::completed();
  }
  update_status_unless_poisoned(status, [](TranscriptionState& job) { job.status = "summarizing"; });
  // On success the summary step writes meeting.ai.json and the phase itself.
  auto summary = generate_meeting_intelligence(services.llm, summary_source, folder, std::nullopt);
  // The error is kept in the state file beside the "transcribed" phase, for example "summary
  // failed: timeout", and the job still ends as completed.
  if (!summary) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] meeting summary generation failed",
                       {{"error", summary.error()}, {"dir", folder.string()}});
    write_job_state(folder, "transcribed", "summary failed: " + summary.error(), clock);
  }
  update_status_unless_poisoned(status, [](TranscriptionState& job) { job.status = "completed"; });
  return MeetingJobOutcome::completed();
}

// The caller acts on the returned outcome: Retry asks for another run, and final_attempt must be
// true when there will be none, or the failure is not recorded anywhere but in the log.
MeetingJobOutcome run_meeting_job(const std::string& meeting_id, const MeetingTranscriptionRequest& plan,
                                  Status& status, bool final_attempt, const std::shared_ptr<MeetingJobQueue>& queue,
                                  const MeetingJobServices& services) {
  const support::Clock& clock = *services.clock;
  const std::optional<fs::path> folder = plan_meeting_folder(plan);
  if (auto cancelled = check_job_cancelled(meeting_id, *queue, folder, clock)) return *cancelled;

  bool resume_candidate = false;
  if (folder) {
    // Read before the write of "transcribing" below, which replaces the phase this test needs. A
    // settled phase rules out a resume, so running a finished meeting again really transcribes it
    // again.
    const std::optional<MeetingProcessingState> state = read_meeting_state(*folder);
    // An empty or broken final transcript is no finished one to resume from.
    resume_candidate = state && !is_settled_phase(state->phase) &&
                       meeting_has_completed_transcript(*folder, FinalTranscriptCheck::ParsesAsObject);
    write_job_state(folder, "transcribing", std::nullopt, clock);
  }

  // Clears what an earlier run left, since the early exits below set only some fields and would
  // otherwise show an old transcript or model beside a new error.
  update_status(status, [&](TranscriptionState& job) {
    job.transcript_text_path = plan.output_paths.transcript_txt;
    job.transcript_json_path = plan.output_paths.transcript_json;
    job.provider.reset();
    job.model.reset();
    job.language.reset();
    job.latency_ms.reset();
    job.transcript_text.reset();
    job.cleaned_text.reset();
    job.final_text.reset();
    job.error.reset();
    job.cleanup = CleanupState{};
    job.diarization = DiarizationState{};
    job.running = true;
    job.status = "running";
  });

  // Comes before the track and engine checks, so a saved transcript can be finished even when the
  // tracks are empty or no model is installed.
  if (resume_candidate) {
    if (auto resumed = resume_from_artifact(meeting_id, plan, *folder, status, queue, services)) return *resumed;
  }

  // One track with samples is enough to go on: 0 from the microphone and 16000 from the system
  // still gets transcribed.
  const bool no_system_audio = !plan.system_track || plan.system_track->samples_written == 0;
  if (plan.mic_track.samples_written == 0 && no_system_audio) {
    const std::string error(kEmptyTracksError);
    const CleanupState cleanup = skipped_cleanup_status("skipped_no_audio", error);
    record_skipped_run(status, plan, "skipped_empty_audio", cleanup, error);
    write_unfinished_artifacts(TranscriptArtifactInput{plan.output_paths.transcript_json,
                                                       plan.audio,
                                                       "skipped_empty_audio",
                                                       std::nullopt,
                                                       std::string(kMeetingLanguage),
                                                       "",
                                                       std::nullopt,
                                                       std::nullopt,
                                                       cleanup,
                                                       {},
                                                       plan.source_wavs,
                                                       error},
                               clock);
    write_job_state(folder, "failed", error, clock);
    return MeetingJobOutcome::failed(error);
  }

  auto resolved =
      services.resolve_engine ? services.resolve_engine(services.asr) : resolve_meeting_asr_engine(services.asr);
  if (!resolved) {
    // The state file keeps "transcribing": the meeting is queued again at every start and
    // transcribed once its model is installed.
    const std::string error = resolved.error();
    const CleanupState cleanup = skipped_cleanup_status("skipped_missing_local_model", error);
    record_skipped_run(status, plan, "skipped_missing_local_model", cleanup, error);
    write_unfinished_artifacts(TranscriptArtifactInput{plan.output_paths.transcript_json,
                                                       plan.audio,
                                                       "skipped_missing_local_model",
                                                       std::nullopt,
                                                       std::string(kMeetingLanguage),
                                                       "",
                                                       std::nullopt,
                                                       std::nullopt,
                                                       cleanup,
                                                       {},
                                                       plan.source_wavs,
                                                       error},
                               clock);
    return MeetingJobOutcome::failed(error);
  }
  // Settled once for the whole run, so the status, the transcription and the artifacts name the
  // same engine.
  const MeetingAsrEngine engine = std::move(*resolved);
  update_status(status, [&](TranscriptionState& job) {
    job.language = meeting_asr_language(engine);
    job.provider = std::string(job_provider_name(engine));
    job.model = meeting_asr_model_label(engine);
  });

  if (auto cancelled = check_job_cancelled(meeting_id, *queue, folder, clock)) return *cancelled;

  const MeetingJobContext context{queue, meeting_id, folder, nullptr};
  auto transcribed = transcribe_plan(meeting_id, plan, engine, context, status, services);
  if (!transcribed) {
    const std::string& error = transcribed.error();
    // Checking again gives the precise reason and writes the "cancelled" phase for a user's
    // request. If the check finds nothing, the error text itself serves as the reason.
    if (is_cancelled_error(error)) {
      if (auto cancelled = check_job_cancelled(meeting_id, *queue, folder, clock)) return *cancelled;
      return MeetingJobOutcome::cancelled(error);
    }
    support::log::warn(kMeetingEngineLog, "[meeting_engine] local meeting transcription failed", {{"error", error}});
    // A retry leaves without touching status, artifacts or state file: the phase stays
    // "transcribing" and the job still shows as running until the next attempt.
    if (transcription_error_verdict(error, final_attempt) == MeetingJobOutcome::Kind::Retry) {
      return MeetingJobOutcome::retry(error);
    }
    return fail_transcription(plan, engine, folder, status, error, services);
  }
  MeetingAsrOutcome outcome = std::move(*transcribed);

  if (auto cancelled = check_job_cancelled(meeting_id, *queue, folder, clock)) return *cancelled;

  (void)run_redecode_second_pass(outcome, plan, engine, context, services.asr, services.router.whisper);

  // Runs after the second decoding pass, which may have changed the transcript in place, so that
  // the cleanup works on the improved text.
  TranscriptCleanupResult cleanup =
      run_transcript_cleanup(outcome.transcript, outcome.latency_ms, folder, status, services.llm);

  // The segments are changed first and the transcript is rendered from them, so the two cannot
  // differ. The cleaned text was made earlier and is not touched here.
  if (should_transliterate(engine, outcome.transcript)) {
    outcome.segments = transliterate_segments(std::move(outcome.segments), folder, services.llm);
    outcome.transcript = render_transcript_text(outcome.segments);
  }

  // The last check of the run: a request that arrives later no longer stops it, and the results
  // are written.
  if (auto cancelled = check_job_cancelled(meeting_id, *queue, folder, clock)) return *cancelled;

  // A merge a full disk cut short at the stop is made now, so the meeting plays both sides.
  if (folder && plan.system_track) (void)restore_merged_meeting_wav(*folder, plan.mic_track, *plan.system_track, clock);

  // Written before the finishing step, so the phase says "transcribed" only after the artifact
  // write was made. Unlike an unfinished run, this one writes without looking for an earlier
  // transcript, because it has a new one to put in its place.
  write_transcript_artifacts(
      TranscriptArtifactInput{plan.output_paths.transcript_json, outcome.audio, "completed", engine,
                              meeting_asr_language(engine), outcome.transcript, outcome.latency_ms, cleanup.cleaned,
                              cleanup.status, outcome.segments, outcome.source_wavs, std::nullopt},
      clock);
  return finish_transcribed_meeting(status, folder, outcome.transcript, cleanup.cleaned, cleanup.status,
                                    outcome.latency_ms, services);
}

}  // namespace hesk::meeting
