#pragma once
// The meeting side of the Nemotron speech model: one WAV file's bytes to text. The router calls
// it through this interface so its tests can script the answers; the program's one is the
// process's model cache.

#include <memory>
#include <string_view>

#include "desktop/stt/nemotron_transcript.h"
#include "support/base/result.h"

namespace hesk::stt {
class NemotronModels;
}

namespace hesk::meeting {

class NemotronTrackTranscriber {
 public:
  virtual ~NemotronTrackTranscriber() = default;
  // Blocks until the model has run over the whole file. The error is the model's own sentence,
  // "No speech detected — try speaking again." among them.
  virtual support::Result<stt::NemotronTranscript> transcribe(std::string_view wav_bytes,
                                                              std::string_view language) = 0;
};

// The Q4 model of `models`, the variant meetings use.
std::shared_ptr<NemotronTrackTranscriber> nemotron_models_transcriber(std::shared_ptr<stt::NemotronModels> models);

}  // namespace hesk::meeting
