/*
 * Connects the dictation pipeline to the speech dispatcher, the models folder and the shared
 * long-dictation flags. The factory builds the parts once, and the speech object then forwards
 * each transcription to the dispatcher and repacks the transcript and its metadata for the
 * pipeline. Errors from the dispatcher pass through unchanged, and a missing dispatcher gives an
 * error of its own. The voice-activity model is looked up on disk at each question, so nothing is
 * cached here.
 */
#include "desktop/dictation/program_seams.h"

#include <filesystem>
#include <system_error>

#include "desktop/meeting/engine/models/vad_model_store.h"
#include "desktop/stt/local_models.h"
#include "desktop/stt/speech_readiness.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

namespace fs = std::filesystem;

}  // namespace

std::shared_ptr<ProgramSpeech> program_speech(const stt::DictationSttWiring& wiring) {
  stt::DictationSttDeps deps = stt::dictation_stt_deps(wiring);
  stt::SpeechReadinessDeps label_deps;
  // Copied before the move below empties the dependencies. The label function captures its own
  // copy, so it stays usable after this function returns.
  label_deps.cloud_whisper_selected = deps.cloud_whisper_selected;
  label_deps.nemotron_selected = deps.nemotron_selected;
  ProgramSpeechParts parts;
  parts.dispatcher = std::make_shared<stt::DictationSttDispatcher>(std::move(deps));
  parts.model_label = [label_deps] { return stt::dictation_cloud_model_label(label_deps); };
  parts.folders = wiring.folders;
  return std::make_shared<ProgramSpeech>(std::move(parts));
}

support::Result<DictationSttResult> ProgramSpeech::transcribe_dictation(const std::string& wav,
                                                                        const std::string& language,
                                                                        bool meeting_chunk) {
  if (!parts_.dispatcher) return std::unexpected(std::string("speech-to-text is not available"));
  TRY_ASSIGN(stt::DictationTranscript heard, parts_.dispatcher->transcribe_dictation(wav, language, meeting_chunk));
  return DictationSttResult{std::move(heard.transcript), std::move(heard.meta)};
}

support::Result<DictationSttResult> ProgramSpeech::transcribe_conditioned_dictation(const std::string& wav,
                                                                                    std::span<const float> conditioned,
                                                                                    const std::string& language,
                                                                                    bool meeting_chunk) {
  if (!parts_.dispatcher) return std::unexpected(std::string("speech-to-text is not available"));
  TRY_ASSIGN(stt::DictationTranscript heard,
             parts_.dispatcher->transcribe_conditioned_dictation(wav, conditioned, language, meeting_chunk));
  return DictationSttResult{std::move(heard.transcript), std::move(heard.meta)};
}

std::string ProgramSpeech::dictation_cloud_model_label() {
  return parts_.model_label ? parts_.model_label() : std::string("none");
}

bool ProgramSpeech::silero_vad_installed() {
  if (!parts_.folders) return false;
  std::error_code error;
  // A models folder that can't be opened sets the error code and gives an empty loop, so the
  // answer is false rather than an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(stt::models_dir(*parts_.folders), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("ggml-silero") || !name.ends_with(".bin")) continue;
    std::error_code size_error;
    // On failure file_size returns the largest uintmax_t, which would pass the size test, so the
    // error is checked after both calls. A file of 100000 bytes counts, one of 99999 does not.
    if (entry.is_regular_file(size_error) && entry.file_size(size_error) >= kMinVadModelBytes && !size_error) {
      return true;
    }
  }
  return false;
}

void ProgramSpeech::download_dictation_silero_vad(const shell::AppHandle& app) {
  std::shared_ptr<stt::VadModelSource> source = parts_.vad_source;
  if (!source) source = meeting::meeting_vad_model_store(app, parts_.folders);
  (void)stt::spawn_download_vad_model(app.executor(), std::move(source));
}

bool ShellLongDictation::release_lock() {
  // Each flag is exchanged in its own statement. Joined in one || expression, a set first flag
  // would skip the second exchange and leave the pending lock behind.
  const bool was_locked = state_.locked->exchange(false);
  const bool was_pending = state_.lock_pending->exchange(false);
  return was_locked || was_pending;
}

}  // namespace hesk::dictation
