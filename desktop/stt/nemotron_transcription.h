#pragma once
// A WAV recording to text with a local Nemotron model run by the speech engine. One loaded model
// is kept per process: loading the other variant drops the first, so at most one is in memory.
// The engine sits behind NemotronEngine so that the cache's behaviour can be tested on a scripted
// engine; engine_nemotron_engine() is the real one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr-core/asr_error.h"
#include "core/paths/folder_provider.h"
#include "desktop/stt/local_models.h"
#include "desktop/stt/nemotron_transcript.h"
#include "support/base/result.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::stt {

// What the engine reports for one run.
struct NemotronEngineText {
  std::string text;
  std::optional<std::string> language;
};

// One session on a loaded model, for one transcription.
class NemotronEngineSession {
 public:
  virtual ~NemotronEngineSession() = default;
  // The error is the engine's own text for the failure.
  virtual support::Result<NemotronEngineText> run(std::span<const float> pcm,
                                                  std::optional<std::string_view> language) = 0;
};

class NemotronEngineModel {
 public:
  virtual ~NemotronEngineModel() = default;
  virtual support::Result<std::unique_ptr<NemotronEngineSession>> open_session() = 0;
  virtual std::string backend_name() const = 0;
  virtual std::string architecture() const = 0;
};

class NemotronEngine {
 public:
  virtual ~NemotronEngine() = default;
  virtual support::Result<std::unique_ptr<NemotronEngineModel>> load(const std::filesystem::path& path) = 0;
};

// The speech engine through its binding: automatic back end, GPU device 0.
std::shared_ptr<NemotronEngine> engine_nemotron_engine();

// A loaded model as the cache and each running transcription hold it. Runs on it take turns.
struct LoadedNemotronModel {
  NemotronVariant variant = NemotronVariant::Q4;
  std::unique_ptr<NemotronEngineModel> model;
  std::mutex run_lock;
};

// "en"/"english" give "en-US", "hi"/"hindi" give "hi-IN" (trimmed, any case); anything else none.
std::optional<std::string> nemotron_language_code(std::string_view language);

// The engine's text without surrounding white space and without a trailing seven-byte language
// tag such as "<en-US>".
std::string clean_nemotron_text(std::string_view text);

struct NemotronServices {
  std::shared_ptr<const core::FolderProvider> folders;
  std::shared_ptr<NemotronEngine> engine;
  std::shared_ptr<support::Clock> clock = support::real_clock();
  // Decoding (and conditioning) of the recording; the real decoder when empty.
  std::function<std::expected<std::vector<float>, asr_core::AsrError>(std::string_view wav)> decode_wav;
};

// The process's one loaded Nemotron model and the transcriptions on it.
class NemotronModels {
 public:
  explicit NemotronModels(NemotronServices services);

  // The cached model when it is this variant, otherwise the variant's file loaded in its place.
  // Concurrent callers wait for one load rather than loading twice.
  support::Result<std::shared_ptr<LoadedNemotronModel>> load_nemotron_model(NemotronVariant variant);

  // Decodes the WAV, runs the model once over all of it and cleans the text. Blocks.
  support::Result<NemotronTranscript> run_nemotron_transcription(NemotronVariant variant, std::string_view wav,
                                                                 std::string_view language);

  // Drops the cached model; a transcription still running keeps its own reference.
  void clear_nemotron_model_cache();
  std::optional<NemotronVariant> cached_variant();

 private:
  struct Cache {
    std::shared_ptr<LoadedNemotronModel> model;
  };

  NemotronServices services_;
  support::Mutex<Cache> cache_;
};

}  // namespace hesk::stt
