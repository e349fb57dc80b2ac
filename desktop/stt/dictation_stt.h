#pragma once
// One finished dictation recording to a transcript: the single entry the dictation pipeline
// calls, once per dictation and again for the retry of a saved recording. It picks the cloud
// service, the Nemotron model, the on-device whisper router or, for a meeting-mode recording, the
// meeting's local path, and fills the transcript metadata the backend gets with the recording.
//
// The dispatcher holds no state of its own: every decision reads the policy and the preferences
// at the moment of the call, so a preference change takes effect with the next dictation.
//
//   DictationSttDispatcher stt(deps);
//   auto heard = stt.transcribe_dictation(wav, "hi", /*meeting_mode=*/false);
//   if (!heard) show(heard.error());  // one sentence for the user

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr-cloud/deepinfra.h"
#include "asr-core/asr_error.h"
#include "asr-core/local_asr_output.h"
#include "desktop/backend_client/transcript_meta.h"
#include "desktop/stt/local_models.h"
#include "desktop/stt/nemotron_transcript.h"
#include "support/base/result.h"
#include "support/runtime/worker_pool.h"
#include "support/time/clock.h"

namespace hesk::stt {

inline constexpr std::string_view kNoSpeechSentence = "No speech detected — try speaking again.";
inline constexpr std::string_view kNemotronNotInstalledSentence =
    "Nemotron is selected but not installed. Download it in Settings → Speech recognition.";
inline constexpr std::string_view kNemotronNotSelectedSentence = "Nemotron is not selected.";
inline constexpr std::string_view kLocalModelRequiredSentence =
    "Local speech model is required. Download the on-device model in Settings.";
inline constexpr std::string_view kMeetingQ4Label = "Nemotron Streaming 3.5 (Q4)";

// A transient cloud failure is sent once more after this pause; the second answer is final.
inline constexpr std::chrono::milliseconds kCloudRetryPause{250};

struct DictationTranscript {
  std::string transcript;
  backend_client::TranscriptMeta meta;

  bool operator==(const DictationTranscript&) const = default;
};

// What the dictation pipeline calls. The fake in desktop/stt/testing/ stands in for the pipeline's
// tests.
class DictationSpeechToText {
 public:
  virtual ~DictationSpeechToText() = default;

  // `wav`: one whole WAV file. `language`: the dictation's hint ("hi" when the caller has none).
  // `meeting_mode`: recorded while meeting mode was on (false for a retry). Blocks the calling
  // task while a recogniser or the cloud request runs; the error is one sentence for the user.
  virtual support::Result<DictationTranscript> transcribe_dictation(std::string_view wav, std::string_view language,
                                                                    bool meeting_mode) = 0;
  // The same for a take whose audio for the cloud upload was conditioned while it recorded:
  // `conditioned` is what decode_wav gives for `wav`. A path that has no use for it transcribes
  // `wav` as above.
  virtual support::Result<DictationTranscript> transcribe_conditioned_dictation(std::string_view wav,
                                                                                std::span<const float> conditioned,
                                                                                std::string_view language,
                                                                                bool meeting_mode) {
    (void)conditioned;
    return transcribe_dictation(wav, language, meeting_mode);
  }
};

// What the dispatcher asks of the rest of the program, each read at the moment of the call.
struct DictationSttDeps {
  std::shared_ptr<support::Clock> clock = support::real_clock();
  // Every recogniser call runs as one task here, off the caller's thread.
  std::shared_ptr<support::WorkerPool> blocking_pool;

  // The cloud service: chosen by the policy or the stored route.
  std::function<bool()> cloud_whisper_selected;
  std::function<asr_cloud::ClientResult()> cloud_client;
  std::function<asr_cloud::TranscribeResult(const asr_cloud::DeepInfraClient&, std::string_view wav)> send_cloud =
      [](const asr_cloud::DeepInfraClient& client, std::string_view wav) {
        return asr_cloud::transcribe_deepinfra(client, wav);
      };
  // Decoding and conditioning before the cloud upload.
  std::function<std::expected<std::vector<float>, asr_core::AsrError>(std::string_view wav)> decode_wav;

  // The Nemotron path.
  std::function<bool()> nemotron_selected;
  std::function<std::optional<NemotronVariant>()> selected_nemotron_variant;
  std::function<bool()> selected_nemotron_installed;
  std::function<support::Result<NemotronTranscript>(NemotronVariant, std::string_view wav, std::string_view language)>
      run_nemotron;

  // The on-device whisper path (the router blocks; it runs on the blocking pool).
  std::function<bool()> local_whisper_model_present;
  std::function<support::Result<asr_core::LocalAsrOutput>(std::string_view wav, std::string_view language)>
      route_local_asr;

  // Meeting mode: why no meeting engine can run now (none: it can), and whether the policy
  // recommends the Nemotron Q4 model.
  std::function<std::optional<std::string>()> meeting_asr_unavailable_reason;
  std::function<bool()> recommended_model_is_nemotron;
};

class DictationSttDispatcher final : public DictationSpeechToText {
 public:
  explicit DictationSttDispatcher(DictationSttDeps deps);

  support::Result<DictationTranscript> transcribe_dictation(std::string_view wav, std::string_view language,
                                                            bool meeting_mode) override;
  support::Result<DictationTranscript> transcribe_conditioned_dictation(std::string_view wav,
                                                                        std::span<const float> conditioned,
                                                                        std::string_view language,
                                                                        bool meeting_mode) override;

 private:
  support::Result<DictationTranscript> transcribe(std::string_view wav,
                                                  std::optional<std::span<const float>> conditioned,
                                                  std::string_view language, bool meeting_mode);
  support::Result<DictationTranscript> meeting_path(std::string_view wav, std::string_view language);
  support::Result<DictationTranscript> cloud_path(std::string_view wav,
                                                  std::optional<std::span<const float>> conditioned,
                                                  std::string_view language);
  support::Result<DictationTranscript> nemotron_path(std::string_view wav, std::string_view language);
  support::Result<DictationTranscript> whisper_path(std::string_view wav, std::string_view language);
  std::uint64_t ms_since(support::SteadyTime start) const;

  DictationSttDeps deps_;
};

// The samples as a 16 kHz mono 16-bit PCM WAV file: a 44-byte header, then two bytes a sample.
// Each sample is clamped to [-1, 1], scaled by 32767 and truncated toward zero.
std::string encode_pcm16_wav(std::span<const float> samples);

}  // namespace hesk::stt
