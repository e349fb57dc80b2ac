// Loading a base-sized whisper model (d_model 512, 6 + 6 layers, 51864 ids, random F16 weights)
// through the C entry, from a legacy single file and from a GGUF file that the bench writes into a
// temporary folder first. Each iteration is one transcribe_model_load_file on the CPU back end with
// the file in the page cache (the first, untimed load warms it), so the figure is the loader's own
// work: parsing, allocating the weights buffer and moving the tensor bytes into it. Freeing the
// model is not timed.

#include <benchmark/benchmark.h>

#include "bench/common/scratch_folder.h"
#include "speech-engine/include/transcribe.h"
#include "testing/whisper_models/gguf_writer.h"
#include "testing/whisper_models/legacy_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

// The English-only vocabulary of the legacy file and the multilingual one of the GGUF file, whose
// keys name the languages en and de, so their tokens must be in the vocabulary.
constexpr std::int32_t kLoadBenchLegacyVocab = 51864;
constexpr std::int32_t kLoadBenchLegacyEot = 50256;
constexpr std::int32_t kLoadBenchGgufVocab = 51865;
constexpr std::int32_t kLoadBenchGgufEot = 50257;
constexpr std::int32_t kLoadBenchGgufSot = 50258;
constexpr std::int32_t kLoadBenchGgufEnglish = 50259;
constexpr std::int32_t kLoadBenchGgufGerman = 50261;

const std::filesystem::path& load_bench_dir() {
  static const std::filesystem::path dir = bench::process_bench_dir("model-load-bench");
  return dir;
}

test_whisper::TinyWhisper load_bench_weights(std::int32_t n_vocab) {
  test_whisper::Geometry g = test_whisper::base_sized_geometry(GGML_TYPE_F16);
  g.n_vocab = n_vocab;
  return test_whisper::make_tiny_whisper(g);
}

const std::string& legacy_model_path() {
  static const std::string path = [] {
    std::filesystem::create_directories(load_bench_dir());
    test_whisper::LegacyFile file = test_whisper::legacy_from(load_bench_weights(kLoadBenchLegacyVocab));
    file.vocab.resize(kLoadBenchLegacyEot + 1);
    for (std::size_t i = 26; i < file.vocab.size(); ++i) file.vocab[i] = "t" + std::to_string(i);
    file.vocab[kLoadBenchLegacyEot] = "<|endoftext|>";
    const std::string out = (load_bench_dir() / "whisper-base.bin").string();
    return test_whisper::write_bytes_to(out, test_whisper::legacy_bytes(file)) ? out : std::string();
  }();
  return path;
}

const std::string& gguf_model_path() {
  static const std::string path = [] {
    std::filesystem::create_directories(load_bench_dir());
    test_whisper::TinyWhisper weights = load_bench_weights(kLoadBenchGgufVocab);
    weights.vocab.resize(kLoadBenchGgufVocab);
    for (std::size_t i = 0; i < weights.vocab.size(); ++i) weights.vocab[i] = "t" + std::to_string(i);
    weights.vocab[kLoadBenchGgufEot] = "<|endoftext|>";
    weights.vocab[kLoadBenchGgufSot] = "<|startoftranscript|>";
    weights.vocab[kLoadBenchGgufEnglish] = "<|en|>";
    weights.vocab[kLoadBenchGgufGerman] = "<|de|>";
    test_whisper::GgufKeys keys = test_whisper::whisper_gguf_keys(weights, "whisper-base");
    keys.set("stt.whisper.decoder_start_token_id", std::uint32_t{kLoadBenchGgufSot})
        .set("tokenizer.ggml.eos_token_id", std::uint32_t{kLoadBenchGgufEot});
    const std::string out = (load_bench_dir() / "whisper-base.gguf").string();
    return test_whisper::write_gguf(out, keys, weights.tensors) ? out : std::string();
  }();
  return path;
}

void run_loads(benchmark::State& state, const std::string& path) {
  transcribe_model* warm = nullptr;
  if (path.empty() || transcribe_model_load_file(path.c_str(), nullptr, &warm) != TRANSCRIBE_OK) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  transcribe_model_free(warm);
  for (auto _ : state) {
    transcribe_model* model = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const transcribe_status status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    transcribe_model_free(model);
    if (status != TRANSCRIBE_OK) {
      state.SkipWithError("load failed");
      return;
    }
  }
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

void BM_LoadLegacyBase(benchmark::State& state) { run_loads(state, legacy_model_path()); }
void BM_LoadGgufBase(benchmark::State& state) { run_loads(state, gguf_model_path()); }

BENCHMARK(BM_LoadLegacyBase)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadGgufBase)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks_then_remove(argc, argv, load_bench_dir()); }
