// Writes the seed corpus of each model family's fuzz target at build time: one tiny model per
// family from the test writers (tens of KiB each, so they are not committed), to
// <folder>/model_<family>/tiny.gguf, and the legacy whisper file and the voice-activity model to
// <folder>/whisper_bin/tiny.bin and <folder>/vad_model/silero.bin. Each file is loaded back before
// the build goes on, so a writer that drifts from its loader fails here rather than leaving a
// target without a valid seed.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "testing/canary_models/tiny_canary.h"
#include "testing/canary_qwen_models/tiny_canary_qwen.h"
#include "testing/cohere_models/tiny_cohere.h"
#include "testing/funasr_nano_models/tiny_funasr_nano.h"
#include "testing/gigaam_models/tiny_gigaam.h"
#include "testing/granite_models/tiny_granite.h"
#include "testing/granite_nar_models/tiny_granite_nar.h"
#include "testing/medasr_models/tiny_medasr.h"
#include "testing/moonshine_models/tiny_moonshine.h"
#include "testing/moonshine_streaming_models/tiny_moonshine_streaming.h"
#include "testing/parakeet_models/tiny_parakeet.h"
#include "testing/qwen3_asr_models/tiny_qwen3_asr.h"
#include "testing/sensevoice_models/tiny_sensevoice.h"
#include "testing/silero_models/silero_writer.h"
#include "testing/voxtral_models/tiny_voxtral.h"
#include "testing/voxtral_realtime_models/tiny_voxtral_realtime.h"
#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/legacy_writer.h"
#include "testing/whisper_models/tiny_whisper.h"
#include "transcribe.h"
#include "whisper.h"

namespace {

bool loads_as_model(const std::string& path) {
  transcribe_model* model = nullptr;
  const transcribe_status status = transcribe_model_load_file(path.c_str(), nullptr, &model);
  if (status != TRANSCRIBE_OK) {
    std::fprintf(stderr, "fuzz_seed_models: %s does not load (status %d)\n", path.c_str(), status);
    return false;
  }
  transcribe_model_free(model);
  return true;
}

std::string made_folder(const std::filesystem::path& folder, const std::string& name) {
  std::error_code error;
  std::filesystem::create_directories(folder / name, error);
  return error ? std::string() : (folder / name).string();
}

// The smallest geometry the legacy format takes: its vocabulary is the full multilingual one.
std::string legacy_whisper_bytes() {
  test_whisper::Geometry g;
  g.n_mels = 80;
  g.n_vocab = 51864;
  g.enc_layers = 1;
  g.dec_layers = 1;
  g.n_audio_ctx = 16;
  g.n_text_ctx = 8;
  g.matrix_type = GGML_TYPE_F16;
  g.conv_type = GGML_TYPE_F16;
  return test_whisper::legacy_bytes(test_whisper::legacy_from(test_whisper::make_tiny_whisper(g)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seed_models FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  using Writer = std::function<bool(const std::string&)>;
  const std::vector<std::pair<std::string, Writer>> families = {
      {"whisper",
       [](const std::string& path) {
         const auto model = test_whisper::make_tiny_whisper(test_whisper::Geometry{});
         return test_whisper::write_gguf(path, test_whisper::whisper_gguf_keys(model), model.tensors);
       }},
      {"canary",
       [](const std::string& path) {
         return test_canary::write_canary(path, test_canary::make_tiny_canary(test_canary::Geometry{}));
       }},
      {"canary_qwen",
       [](const std::string& path) {
         return test_canary_qwen::write_canary_qwen(
             path, test_canary_qwen::make_tiny_canary_qwen(test_canary_qwen::Geometry{}));
       }},
      {"cohere",
       [](const std::string& path) {
         return test_cohere::write_cohere(path, test_cohere::make_tiny_cohere(test_cohere::Geometry{}));
       }},
      {"funasr_nano",
       [](const std::string& path) {
         return test_funasr_nano::write_funasr_nano(
             path, test_funasr_nano::make_tiny_funasr_nano(test_funasr_nano::Geometry{}));
       }},
      {"gigaam",
       [](const std::string& path) {
         return test_gigaam::write_gigaam(path, test_gigaam::make_tiny_gigaam(test_gigaam::Geometry{}));
       }},
      {"granite",
       [](const std::string& path) {
         return test_granite::write_granite(path, test_granite::make_tiny_granite(test_granite::Geometry{}));
       }},
      {"granite_nar",
       [](const std::string& path) {
         return test_granite_nar::write_granite_nar(
             path, test_granite_nar::make_tiny_granite_nar(test_granite_nar::Geometry{}));
       }},
      {"medasr",
       [](const std::string& path) {
         return test_medasr::write_medasr(path, test_medasr::make_tiny_medasr(test_medasr::Geometry{}));
       }},
      {"moonshine",
       [](const std::string& path) {
         return test_moonshine::write_moonshine(path, test_moonshine::make_tiny_moonshine(test_moonshine::Geometry{}));
       }},
      {"moonshine_streaming",
       [](const std::string& path) {
         return test_moonshine_streaming::write_moonshine_streaming(
             path, test_moonshine_streaming::make_tiny_moonshine_streaming(test_moonshine_streaming::Geometry{}));
       }},
      {"parakeet",
       [](const std::string& path) {
         return test_parakeet::write_parakeet(path, test_parakeet::make_tiny_parakeet(test_parakeet::Geometry{}));
       }},
      {"qwen3_asr",
       [](const std::string& path) {
         return test_qwen3_asr::write_qwen3_asr(path, test_qwen3_asr::make_tiny_qwen3_asr(test_qwen3_asr::Geometry{}));
       }},
      {"sensevoice",
       [](const std::string& path) {
         return test_sensevoice::write_sensevoice(path,
                                                  test_sensevoice::make_tiny_sensevoice(test_sensevoice::Geometry{}));
       }},
      {"voxtral",
       [](const std::string& path) {
         return test_voxtral::write_voxtral(path, test_voxtral::make_tiny_voxtral(test_voxtral::Geometry{}));
       }},
      {"voxtral_realtime",
       [](const std::string& path) {
         return test_voxtral_realtime::write_voxtral_realtime(
             path, test_voxtral_realtime::make_tiny_voxtral_realtime(test_voxtral_realtime::Geometry{}));
       }},
  };
  for (const auto& [family, write] : families) {
    const std::filesystem::path dir = folder / ("model_" + family);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    const std::string path = (dir / "tiny.gguf").string();
    if (error || !write(path)) {
      std::fprintf(stderr, "fuzz_seed_models: cannot write %s\n", path.c_str());
      return 1;
    }
    if (!loads_as_model(path)) return 1;
  }

  const std::string legacy = made_folder(folder, "whisper_bin") + "/tiny.bin";
  if (!test_whisper::write_bytes_to(legacy, legacy_whisper_bytes()) || !loads_as_model(legacy)) {
    std::fprintf(stderr, "fuzz_seed_models: no legacy whisper seed at %s\n", legacy.c_str());
    return 1;
  }
  const std::string silero = made_folder(folder, "vad_model") + "/silero.bin";
  if (!test_silero::write_silero(silero, test_silero::make_silero(7))) {
    std::fprintf(stderr, "fuzz_seed_models: cannot write %s\n", silero.c_str());
    return 1;
  }
  whisper_vad_context* vad =
      whisper_vad_init_from_file_with_params(silero.c_str(), whisper_vad_default_context_params());
  if (vad == nullptr) {
    std::fprintf(stderr, "fuzz_seed_models: %s does not load\n", silero.c_str());
    return 1;
  }
  whisper_vad_free(vad);
  return 0;
}
