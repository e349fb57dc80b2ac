// Writes the seed corpus of each model family's fuzz target at build time: one tiny model per
// family from the test writers (tens of KiB each, so they are not committed), to
// <folder>/model_<family>/tiny.gguf. Each file is loaded back before the build goes on, so a
// writer that drifts from its loader fails here rather than leaving a target without a valid seed.

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "testing/family_models/tiny_family_models.h"
#include "transcribe.h"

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
    transcribe_model* model = nullptr;
    const transcribe_status status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (status != TRANSCRIBE_OK) {
      std::fprintf(stderr, "fuzz_seed_models: %s does not load (status %d)\n", path.c_str(), status);
      return 1;
    }
    transcribe_model_free(model);
  }
  return 0;
}
