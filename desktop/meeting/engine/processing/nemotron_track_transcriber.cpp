/*
 * A thin adapter that sends a WAV's bytes and language to the Q4 variant of the shared speech
 * models and hands the result or error back unchanged.
 */
#include "desktop/meeting/engine/processing/nemotron_track_transcriber.h"

#include <utility>

#include "desktop/stt/nemotron_transcription.h"

namespace hesk::meeting {
namespace {

class ModelsTranscriber final : public NemotronTrackTranscriber {
 public:
  explicit ModelsTranscriber(std::shared_ptr<stt::NemotronModels> models) : models_(std::move(models)) {}

  support::Result<stt::NemotronTranscript> transcribe(std::string_view wav_bytes, std::string_view language) override {
    return models_->run_nemotron_transcription(stt::NemotronVariant::Q4, wav_bytes, language);
  }

 private:
  // Shared ownership: the models stay alive as long as this transcriber does, even after the
  // caller drops its own pointer.
  std::shared_ptr<stt::NemotronModels> models_;
};

}  // namespace

std::shared_ptr<NemotronTrackTranscriber> nemotron_models_transcriber(std::shared_ptr<stt::NemotronModels> models) {
  return std::make_shared<ModelsTranscriber>(std::move(models));
}

}  // namespace hesk::meeting
