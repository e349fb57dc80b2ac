#pragma once
// The pipeline's seams filled from the program's own parts: speech-to-text through the dictation
// dispatcher, and the long-dictation lock through the record key's shared flags.

#include <functional>
#include <memory>
#include <string>

#include "core/paths/folder_provider.h"
#include "desktop/dictation/seams.h"
#include "desktop/shell/hotkeys/long_dictation.h"
#include "desktop/stt/dictation_stt.h"
#include "desktop/stt/dictation_stt_wiring.h"
#include "desktop/stt/vad_model_download.h"

namespace hesk::dictation {

struct ProgramSpeechParts {
  std::shared_ptr<stt::DictationSpeechToText> dispatcher;
  std::function<std::string()> model_label;
  std::shared_ptr<const core::FolderProvider> folders;  // where the voice-activity model lives
  // Installs the voice-activity model; null: the meeting model store over `folders`.
  std::shared_ptr<stt::VadModelSource> vad_source;
};

class ProgramSpeech final : public SpeechToText {
 public:
  explicit ProgramSpeech(ProgramSpeechParts parts) : parts_(std::move(parts)) {}
  support::Result<DictationSttResult> transcribe_dictation(const std::string& wav, const std::string& language,
                                                           bool meeting_chunk) override;
  support::Result<DictationSttResult> transcribe_conditioned_dictation(const std::string& wav,
                                                                       std::span<const float> conditioned,
                                                                       const std::string& language,
                                                                       bool meeting_chunk) override;
  std::string dictation_cloud_model_label() override;
  bool silero_vad_installed() override;
  void download_dictation_silero_vad(const shell::AppHandle& app) override;

 private:
  ProgramSpeechParts parts_;
};

// The program's speech-to-text: the dictation dispatcher over `wiring`, labelled with the model the
// dispatcher's cloud path names, and the voice-activity model looked for in `wiring.folders`.
std::shared_ptr<ProgramSpeech> program_speech(const stt::DictationSttWiring& wiring);

// A file named "ggml-silero…bin" of at least this size in the models folder is a voice-activity model.
inline constexpr std::uintmax_t kMinVadModelBytes = 100'000;

class ShellLongDictation final : public LongDictation {
 public:
  explicit ShellLongDictation(shell::LongDictationState state) : state_(std::move(state)) {}
  bool release_lock() override;
  bool take_lock_pending() override { return state_.lock_pending->exchange(false); }
  bool locked() const override { return state_.locked->load(); }
  bool finishing() const override { return state_.finishing->load(); }
  void clear_finishing(const shell::AppHandle& app, std::string_view outcome) override {
    shell::clear_long_dictation_finishing(app, outcome);
  }
  void emit_locked(const shell::AppHandle& app) override { shell::emit_long_dictation_locked(app); }

 private:
  shell::LongDictationState state_;
};

}  // namespace hesk::dictation
