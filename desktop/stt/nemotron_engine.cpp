// The speech engine behind the Nemotron models: the binding's owned handles, its errors as text.
#include "desktop/stt/nemotron_transcription.h"

#include <utility>

#include "speech-engine/binding/engine_binding.h"

namespace hesk::stt {

namespace {

namespace binding = transcribe::binding;

// Runs audio through one binding session and translates between the two interfaces: a binding
// error becomes its text, and a transcript's strings are moved rather than copied. The session
// handle is owned by this object and lives as long as it does.
class BindingSession final : public NemotronEngineSession {
 public:
  explicit BindingSession(binding::EngineSession session) : session_(std::move(session)) {}

  support::Result<NemotronEngineText> run(std::span<const float> pcm,
                                          std::optional<std::string_view> language) override {
    auto transcript = session_.run(pcm, language);
    if (!transcript) return std::unexpected(transcript.error().to_string());
    return NemotronEngineText{std::move(transcript->text), std::move(transcript->language)};
  }

 private:
  binding::EngineSession session_;
};

// Owns a loaded binding model and opens sessions from it. Each open_session call returns a
// separate session owned by the caller, so several can come from one model.
class BindingModel final : public NemotronEngineModel {
 public:
  explicit BindingModel(binding::EngineModel model) : model_(std::move(model)) {}

  support::Result<std::unique_ptr<NemotronEngineSession>> open_session() override {
    auto session = binding::EngineSession::open(model_);
    if (!session) return std::unexpected(session.error().to_string());
    return std::make_unique<BindingSession>(std::move(*session));
  }
  std::string backend_name() const override { return model_.backend_name(); }
  std::string architecture() const override { return model_.architecture(); }

 private:
  binding::EngineModel model_;
};

// Holds no state: each load returns a new model owned by the caller, and reuse of a loaded model
// is left to the cache in NemotronModels. A failed load returns the binding's text, to which that
// class adds the model's display name.
class BindingEngine final : public NemotronEngine {
 public:
  support::Result<std::unique_ptr<NemotronEngineModel>> load(const std::filesystem::path& path) override {
    // Automatic back end, GPU device 0; the binding checks the engine's version and the path's UTF-8.
    auto model = binding::EngineModel::load(path.native(), 0, 0);
    if (!model) return std::unexpected(model.error().to_string());
    return std::make_unique<BindingModel>(std::move(*model));
  }
};

}  // namespace

std::shared_ptr<NemotronEngine> engine_nemotron_engine() { return std::make_shared<BindingEngine>(); }

}  // namespace hesk::stt
