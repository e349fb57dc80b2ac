// Writes the seed corpus of each model family's fuzz target at build time: one tiny model per
// family from the test writers (tens of KiB each, so they are not committed), to
// <folder>/model_<family>/tiny.gguf, and the legacy whisper file and the voice-activity model to
// <folder>/whisper_bin/tiny.bin and <folder>/vad_model/silero.bin. Each file is loaded back before
// the build goes on, so a writer that drifts from its loader fails here rather than leaving a
// target without a valid seed.

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "testing/family_models/tiny_family_models.h"
#include "testing/silero_models/silero_writer.h"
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
  for (const auto& [family, write] : test_families::tiny_family_models()) {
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
