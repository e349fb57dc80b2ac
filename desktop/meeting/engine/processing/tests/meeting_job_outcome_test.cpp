// The retry rule over the texts the transcription steps really produce: every row of the rule,
// the first matching row deciding, on a first, second and final attempt.
#include "desktop/meeting/engine/processing/meeting_job_outcome.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/meeting/engine/processing/meeting_job_worker.h"
#include "desktop/meeting/engine/processing/transcription_errors.h"

namespace hesk::meeting {
namespace {

using Kind = MeetingJobOutcome::Kind;

// The table feeds finished error texts to transcription_error_verdict and compares its answer per
// attempt. Where a producer function or constant exists the text comes from it, so a reworded
// message that stops matching its row shows up here as a wrong verdict.
TEST(MeetingJobRetryRule, EveryRowOnEveryAttempt) {
  struct Case {
    // Appears just in the failure message; the verdict depends on the error text and the
    // final-attempt flag.
    const char* name;
    std::string error;
    // The verdict on the attempts before the final one, and on the final one.
    Kind before_final, on_final;
  };
  // Used in three places: alone, after "system: " in a joined error, and at the end of a chunk
  // error. The rule therefore has to find the text wherever it stands, not just at the start.
  const std::string timed_out = tool_timed_out_error(kWhisperCliLabel, 900);
  // A case that expects Retry before the final attempt expects Failed on it, because no attempt is
  // left. Failed and Cancelled cases expect the same verdict on both. A new case that differs
  // between its two columns should follow that pattern.
  const Case cases[] = {
      // Row 1 wins over row 2's "timed out".
      {"the whisper tool's time-out", timed_out, Kind::Failed, Kind::Failed},
      {"the tool's time-out inside a joined two-track error",
       std::string(kBothTracksFailedPrefix) + "mic: " + std::string(kBelowSpeechThreshold) + "; system: " + timed_out,
       Kind::Failed, Kind::Failed},
      {"the tool's time-out of one chunk", chunk_failed_error(kWhisperCliLabel, 2, 3, 300'000, timed_out), Kind::Failed,
       Kind::Failed},
      // Row 2, each piece; it is tried before row 3, wherever the pieces sit in the text.
      {"a rate limit", "provider said Rate-Limit exceeded", Kind::Retry, Kind::Failed},
      {"a rate limit in words", "rate limit reached", Kind::Retry, Kind::Failed},
      {"status 429", "HTTP 429 from the service", Kind::Retry, Kind::Failed},
      {"another tool's time-out", tool_timed_out_error(kNemotronLabel, 60), Kind::Retry, Kind::Failed},
      {"a timeout", "Nemotron session timeout", Kind::Retry, Kind::Failed},
      {"a network failure beside a silent track",
       std::string(kBothTracksFailedPrefix) + "mic: " + std::string(kBelowSpeechThreshold) +
           "; system: Network is unreachable",
       Kind::Retry, Kind::Failed},
      {"a lost connection", "Connection reset by peer", Kind::Retry, Kind::Failed},
      {"a temporary failure", "resource temporarily unavailable", Kind::Retry, Kind::Failed},
      {"a full disk", "disk quota exceeded", Kind::Retry, Kind::Failed},
      {"no space left for the transcript text", transcript_text_write_error("No space left on device"), Kind::Retry,
       Kind::Failed},
      // Row 3, each piece, with the producers' own texts where they have one.
      {"no confident speech", std::string(kNoConfidentSpeechError), Kind::Failed, Kind::Failed},
      {"the microphone gate of a single track", mic_gate_error(0.001f), Kind::Failed, Kind::Failed},
      {"both tracks below the gate",
       std::string(kBothTracksFailedPrefix) + "mic: " + std::string(kBelowSpeechThreshold) +
           "; system: " + std::string(kBelowSpeechThreshold),
       Kind::Failed, Kind::Failed},
      {"empty", "the WAV is empty", Kind::Failed, Kind::Failed},
      {"no audio samples", std::string(kNoChunkSamplesError), Kind::Failed, Kind::Failed},
      {"an API key", "no API key for the provider", Kind::Failed, Kind::Failed},
      {"a key variable", "set GROQ_API_KEY first", Kind::Failed, Kind::Failed},
      {"authentication", "Authentication failed for the account", Kind::Failed, Kind::Failed},
      {"unauthorized", "401 Unauthorized", Kind::Failed, Kind::Failed},
      {"a missing whisper", "missing whisper model", Kind::Failed, Kind::Failed},
      {"the tool not found", whisper_binary_missing_error("/opt/bin/whisper-cli"), Kind::Failed, Kind::Failed},
      {"the tool crashed", whisper_crashed_error("signal: 9 (SIGKILL)"), Kind::Failed, Kind::Failed},
      {"the tool could not load the model", whisper_model_refused_error("/m/ggml.bin", "exit code: 3"), Kind::Failed,
       Kind::Failed},
      {"a binary not found", "ffmpeg binary not found", Kind::Failed, Kind::Failed},
      {"the model file missing", whisper_model_missing_error("/m/ggml.bin"), Kind::Failed, Kind::Failed},
      {"reinstall", "please Reinstall the engine", Kind::Failed, Kind::Failed},
      {"no such file", whisper_output_read_error("No such file or directory"), Kind::Failed, Kind::Failed},
      {"nothing transcribable", "no transcribable audio in the meeting", Kind::Failed, Kind::Failed},
      // Row 4: anything else is tried again until the final attempt.
      {"Nemotron heard nothing", std::string(kNemotronNoSpeechError), Kind::Retry, Kind::Failed},
      {"Silero found no speech", std::string(kSileroNoSpeechError), Kind::Retry, Kind::Failed},
      {"the tool could not start", whisper_spawn_error("Permission denied"), Kind::Retry, Kind::Failed},
      {"an unknown failure", "something odd happened", Kind::Retry, Kind::Failed},
      // A cancellation is none of these, whatever else the text holds.
      {"the runner's cancellation", job_cancelled_error(kWhisperCliLabel), Kind::Cancelled, Kind::Cancelled},
      {"a cancelled chunk", chunk_failed_error(kNemotronLabel, 1, 2, 0, job_cancelled_error(kNemotronLabel)),
       Kind::Cancelled, Kind::Cancelled},
      {"canceled with one l is not a cancellation", "job canceled", Kind::Retry, Kind::Failed},
  };
  for (const Case& c : cases) {
    // Attempts count from zero, so the final one is reached through `<=`; with `<` the on_final
    // column would go unchecked.
    for (std::uint32_t attempt = 0; attempt <= kFinalJobAttempt; ++attempt) {
      // The rule is given this flag and not the attempt number, so the attempts before the final
      // one must get the same verdict.
      const bool final_attempt = attempt >= kFinalJobAttempt;
      // EXPECT rather than ASSERT, so that one wrong row does not hide the rows after it. The
      // message carries the case, the attempt and the full text, enough to see which piece
      // matched.
      EXPECT_EQ(transcription_error_verdict(c.error, final_attempt), final_attempt ? c.on_final : c.before_final)
          << c.name << ", attempt " << attempt << ": " << c.error;
    }
  }
}

// Compares whole texts, where the table above checks verdicts. The rule works on wording, so a
// change to one of these sentences has to be weighed against the rows that look for pieces of it.
TEST(MeetingJobRetryRule, ProducersWriteTheTextsTheRuleReads) {
  EXPECT_EQ(tool_timed_out_error(kWhisperCliLabel, 900), "whisper.cpp timed out after 900s");
  // Spelled with two l's; the table above shows that "canceled" with one l does not count as a
  // cancellation and is tried again.
  EXPECT_EQ(job_cancelled_error(kWhisperCliLabel), "whisper.cpp cancelled");
  // The peak is written with six decimals, so 0.0025 reads 0.002500.
  EXPECT_EQ(mic_gate_error(0.0025f), "mic track peak 0.002500 is below speech threshold; skipping transcription");
  // Given just the exit text, the producer fills in "no output" after it inside the brackets.
  EXPECT_EQ(whisper_crashed_error("exit code: 3"),
            "whisper.cpp crashed (exit code: 3, no output) \u2014 likely out of memory or a corrupt model; try a "
            "smaller model");
  // The offset is in milliseconds and printed as minutes and seconds: 300,000 ms is 300 s, so
  // 05:00. The inner error follows unchanged at the end, which is how a chunk's time-out or
  // cancellation still reaches the rule.
  EXPECT_EQ(chunk_failed_error(kWhisperCliLabel, 2, 3, 300'000, "boom"), "whisper.cpp chunk 2/3 at 05:00 failed: boom");
  EXPECT_EQ(whisper_model_missing_error("/m/a.bin"),
            "whisper model file is missing or corrupt: /m/a.bin \u2014 reinstall it from Settings \u2192 Meeting");
}

}  // namespace
}  // namespace hesk::meeting
