// The whisper decoder of a tiny-sized model (d_model 384, 6 heads, 4 decoder layers) and of a
// base-sized one (d_model 512, 8 heads, 6 decoder layers), both with vocabulary 51865, decoder
// context 448 and random weights, in F16, Q8_0, F32 and (base only: 384 is no whole number of
// super-blocks) Q4_K, with 1, 4 and 6 threads:
//  - one decoder step at position 224: the one-token cached decoder graph that host back ends
//    build, allocate and compute per step, and the fixed-window step graph that GPU back ends
//    build once per attempt and only refill per step;
//  - a 30-token greedy decode: the prompt pass over the three start tokens, then 30 host steps,
//    each with the token choice (suppression, timestamp rules, argmax) on the logits row.
// The decoder graphs are driven directly over one encoded window, so the encoder pass and the
// cross keys/values are made once outside the timed loop and the figures are the decoder's alone.
// The model file is written into a temporary folder, loaded through the C entry and removed.
// With --logits-hash the program times nothing and prints a hash of the decoder's logits per
// model, weight type and thread count instead.

#include <benchmark/benchmark.h>

#include "speech-engine/families/whisper/selection/token_classes.h"
#include "speech-engine/families/whisper/whisper_decode.h"
#include "speech-engine/families/whisper/whisper_decode_support.h"
#include "speech-engine/families/whisper/whisper_encoder_pass.h"
#include "speech-engine/families/whisper/whisper_graphs.h"
#include "testing/whisper_models/gguf_writer.h"

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

namespace w = transcribe::whisper;

constexpr std::int32_t kFrames = 3000;
constexpr std::int32_t kMidPosition = 224;
constexpr std::int32_t kGreedySteps = 30;
constexpr std::size_t kPromptCtxBytes = 16u << 20;
constexpr std::size_t kStepCtxBytes = 4u << 20;
constexpr std::size_t kWindowedCtxBytes = 8u << 20;

// The whisper-base ids of the control tokens, so that the token choice works on the real split
// of 50257 text ids and 1501 timestamps.
constexpr std::int32_t kEot = 50257;
constexpr std::int32_t kSot = 50258;
constexpr std::int32_t kEnglish = 50259;
constexpr std::int32_t kGerman = 50261;
constexpr std::int32_t kTranslate = 50358;
constexpr std::int32_t kTranscribe = 50359;
constexpr std::int32_t kNoTimestamps = 50363;

struct ModelFree {
  void operator()(transcribe_model* model) const noexcept { transcribe_model_free(model); }
};

// Model sizes of the first benchmark argument.
enum class ModelSize : std::int64_t { kTiny = 0, kBase = 1 };

test_whisper::Geometry decode_bench_geometry(ModelSize size, ggml_type type) {
  return size == ModelSize::kTiny ? test_whisper::tiny_sized_geometry(type) : test_whisper::base_sized_geometry(type);
}

const char* size_name(ModelSize size) { return size == ModelSize::kTiny ? "tiny" : "base"; }

// The tiny width (384) is no whole number of K-quant super-blocks, so that model has no Q4_K file.
bool size_takes(ModelSize size, ggml_type type) { return size != ModelSize::kTiny || type != GGML_TYPE_Q4_K; }

transcribe_model* write_and_load(ModelSize size, ggml_type type) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("whisper-decode-bench-" + std::to_string(getpid()) + "-" + size_name(size) + "-" + ggml_type_name(type));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / (std::string("whisper-") + size_name(size) + ".gguf")).string();
  test_whisper::TinyWhisper weights = test_whisper::make_tiny_whisper(decode_bench_geometry(size, type));
  weights.vocab.resize(static_cast<std::size_t>(weights.geometry.n_vocab));
  for (std::size_t i = 0; i < weights.vocab.size(); ++i) weights.vocab[i] = "t" + std::to_string(i);
  weights.vocab[kEot] = "<|endoftext|>";
  weights.vocab[kSot] = "<|startoftranscript|>";
  weights.vocab[kEnglish] = "<|en|>";
  weights.vocab[kGerman] = "<|de|>";
  test_whisper::GgufKeys keys = test_whisper::whisper_gguf_keys(weights, std::string("whisper-") + size_name(size));
  keys.set("stt.whisper.decoder_start_token_id", std::uint32_t{kSot})
      .set("stt.whisper.no_timestamps_token_id", std::uint32_t{kNoTimestamps})
      .set("stt.whisper.transcribe_token_id", std::uint32_t{kTranscribe})
      .set("stt.whisper.translate_token_id", std::uint32_t{kTranslate})
      .set("stt.whisper.suppress_tokens", std::vector<std::int32_t>{1, 2, 7, 8, 9, 10, 14, 25, 26, 27})
      .set("stt.whisper.begin_suppress_tokens", std::vector<std::int32_t>{220, kEot})
      .set("tokenizer.ggml.eos_token_id", std::uint32_t{kEot});
  transcribe_model* loaded = nullptr;
  if (test_whisper::write_gguf(path, keys, weights.tensors)) {
    transcribe_model_load_file(path.c_str(), nullptr, &loaded);
  }
  std::filesystem::remove_all(dir);
  return loaded;
}

// Written and loaded once per size and weight type for all rows.
transcribe_model* bench_model(std::int64_t size_code, std::int64_t type_code) {
  const auto size = static_cast<ModelSize>(size_code);
  const auto type = static_cast<ggml_type>(type_code);
  static std::map<std::pair<ModelSize, ggml_type>, std::unique_ptr<transcribe_model, ModelFree>> models;
  auto found = models.find({size, type});
  if (found == models.end()) {
    found =
        models.emplace(std::pair{size, type}, std::unique_ptr<transcribe_model, ModelFree>(write_and_load(size, type)))
            .first;
  }
  return found->second.get();
}

// A session over one encoded window with the cross keys/values of every block in its cache:
// the state a decoding attempt starts from.
class DecoderSetup {
 public:
  DecoderSetup(transcribe_model* model, std::int32_t threads) {
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = threads;
    transcribe_session* raw = nullptr;
    if (transcribe_session_init(model, &params, &raw) != TRANSCRIBE_OK) return;
    session_.reset(raw);
    session = &dynamic_cast<w::WhisperSession&>(*raw);
    this->model = &dynamic_cast<const w::WhisperModel&>(*model);
    const w::WhisperHParams& h = this->model->hparams;
    const std::vector<float> mel = test_whisper::random_values(static_cast<std::size_t>(kFrames) * 80, 17, 1.0f);
    if (w::run_encoder(*session, *this->model, mel.data(), 80, kFrames, false, n_enc) != TRANSCRIBE_OK) return;
    if (!w::kv_cache_init(session->kv, this->model->primary_backend, h.dec_max_target_positions, n_enc, h.dec_d_model,
                          h.dec_n_layers, w::kv_cache_type(*session, *this->model)))
      return;
    if (!w::ensure_compute_ctx(*session, kWindowedCtxBytes)) return;
    const w::WhisperDecoderGraph cross =
        w::build_cross_kv(session->compute_ctx, this->model->tensors, h, session->kv, session->enc_out, n_enc);
    if (cross.graph == nullptr || !w::allocate_graph(*session, cross.graph) || !w::compute_graph(*session, cross.graph))
      return;
    session->kv.cross_ready = true;
    ready = true;
  }

  // The one-token cached decoder graph at `n_past`, built, allocated and computed as a host
  // step does it; the logits row lands in `logits`.
  bool host_step(std::int32_t token, std::int32_t n_past, std::vector<float>& logits) {
    const w::WhisperHParams& h = model->hparams;
    if (!w::ensure_compute_ctx(*session, kStepCtxBytes)) return false;
    const w::WhisperDecoderGraph g = w::build_decoder_kv(session->compute_ctx, model->tensors, h, session->kv, 1,
                                                         n_past, n_enc, 1, true, session->flash_dec);
    if (g.graph == nullptr || g.logits == nullptr || !w::allocate_graph(*session, g.graph)) return false;
    w::set_input(g.token_ids, &token, sizeof token);
    w::set_input(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), &n_past, sizeof n_past);
    if (g.causal_mask != nullptr) {
      std::vector<float> causal(static_cast<std::size_t>(g.causal_mask->ne[0]), w::kBlocked);
      for (std::int32_t k = 0; k <= n_past && k < static_cast<std::int32_t>(causal.size()); ++k)
        causal[static_cast<std::size_t>(k)] = 0.0f;
      w::set_input(g.causal_mask, causal.data(), causal.size() * sizeof(float));
    }
    if (g.cross_mask != nullptr) {
      const std::vector<float> cross = w::cross_mask_rows(static_cast<std::int32_t>(g.cross_mask->ne[0]), 1, n_enc);
      w::set_input(g.cross_mask, cross.data(), cross.size() * sizeof(float));
    }
    if (!w::compute_graph(*session, g.graph)) return false;
    session->kv.n_past = n_past + 1;
    w::read_logits_row(g.logits, 0, logits);
    return true;
  }

  // The prompt pass over `prefix` at position 0; the last row's logits land in `logits`.
  bool prompt(const std::vector<std::int32_t>& prefix, std::vector<float>& logits) {
    const auto L = static_cast<std::int32_t>(prefix.size());
    if (!w::ensure_compute_ctx(*session, kPromptCtxBytes)) return false;
    const w::WhisperDecoderGraph g = w::build_decoder_kv(session->compute_ctx, model->tensors, model->hparams,
                                                         session->kv, L, 0, n_enc, 1, true, session->flash_dec);
    if (g.graph == nullptr || g.logits == nullptr || !w::allocate_graph(*session, g.graph)) return false;
    std::vector<std::int32_t> positions(prefix.size());
    for (std::int32_t i = 0; i < L; ++i) positions[static_cast<std::size_t>(i)] = i;
    w::set_input(g.token_ids, prefix.data(), prefix.size() * sizeof(std::int32_t));
    w::set_input(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), positions.data(),
                 positions.size() * sizeof(std::int32_t));
    if (g.causal_mask != nullptr) {
      const auto n_keys = static_cast<std::size_t>(g.causal_mask->ne[0]);
      std::vector<float> causal(n_keys * prefix.size(), w::kBlocked);
      for (std::size_t r = 0; r < prefix.size(); ++r) {
        for (std::size_t k = 0; k <= r && k < n_keys; ++k) causal[r * n_keys + k] = 0.0f;
      }
      w::set_input(g.causal_mask, causal.data(), causal.size() * sizeof(float));
    }
    if (g.cross_mask != nullptr) {
      const std::vector<float> cross = w::cross_mask_rows(static_cast<std::int32_t>(g.cross_mask->ne[0]), L, n_enc);
      w::set_input(g.cross_mask, cross.data(), cross.size() * sizeof(float));
    }
    if (!w::compute_graph(*session, g.graph)) return false;
    session->kv.n_past = L;
    w::read_logits_row(g.logits, L - 1, logits);
    return true;
  }

  bool ready = false;
  w::WhisperSession* session = nullptr;
  const w::WhisperModel* model = nullptr;
  std::int32_t n_enc = 0;

 private:
  std::unique_ptr<transcribe_session, decltype(&transcribe_session_free)> session_{nullptr, &transcribe_session_free};
};

void add_counters(benchmark::State& state, std::int32_t threads, double tokens_per_iteration) {
  state.counters["threads"] = threads;
  state.counters["tokens/s"] = benchmark::Counter(tokens_per_iteration, benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: model size (ModelSize), weight type (ggml_type code), threads.
void BM_WhisperDecoderHostStep(benchmark::State& state) {
  const auto threads = static_cast<std::int32_t>(state.range(2));
  transcribe_model* model = bench_model(state.range(0), state.range(1));
  if (model == nullptr) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  DecoderSetup setup(model, threads);
  if (!setup.ready) {
    state.SkipWithError("decoder set-up failed");
    return;
  }
  std::vector<float> logits;
  for (auto _ : state) {
    if (!setup.host_step(kSot + 100, kMidPosition, logits)) {
      state.SkipWithError("host step failed");
      break;
    }
    benchmark::DoNotOptimize(logits.data());
  }
  add_counters(state, threads, 1.0);
}

// Arguments: model size (ModelSize), weight type (ggml_type code), threads.
void BM_WhisperDecoderWindowedStep(benchmark::State& state) {
  const auto threads = static_cast<std::int32_t>(state.range(2));
  transcribe_model* model = bench_model(state.range(0), state.range(1));
  if (model == nullptr) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  DecoderSetup setup(model, threads);
  if (!setup.ready || !w::ensure_compute_ctx(*setup.session, kWindowedCtxBytes)) {
    state.SkipWithError("decoder set-up failed");
    return;
  }
  w::WhisperSession& s = *setup.session;
  const w::WhisperHParams& h = setup.model->hparams;
  // The window a three-token prefix gets: every position its 256 steps can reach.
  const std::int32_t n_kv = w::step_kv_window(3, h.dec_max_target_positions);
  const w::WhisperStepGraph g =
      w::build_step(s.compute_ctx, setup.model->tensors, h, s.kv, n_kv, setup.n_enc, s.flash_dec);
  if (g.graph == nullptr || g.logits == nullptr || !w::allocate_graph(s, g.graph)) {
    state.SkipWithError("step graph could not be built");
    return;
  }
  const ggml_fp16_t blocked = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(n_kv), blocked);
  for (std::int32_t k = 0; k <= kMidPosition; ++k) mask[static_cast<std::size_t>(k)] = ggml_fp32_to_fp16(0.0f);
  if (g.cross_mask != nullptr) {
    const std::vector<float> cross = w::cross_mask_rows(static_cast<std::int32_t>(g.cross_mask->ne[0]), 1, setup.n_enc);
    w::set_input(g.cross_mask, cross.data(), cross.size() * sizeof(float));
  }
  const std::int32_t token = kSot + 100;
  const std::int32_t position = kMidPosition;
  const std::int64_t slot = kMidPosition;
  std::vector<float> logits;
  for (auto _ : state) {
    w::set_input(g.token_ids, &token, sizeof token);
    w::set_input(g.pos_ids, &position, sizeof position);
    w::set_input(g.kv_idx, &slot, sizeof slot);
    w::set_input(g.self_mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    if (!w::compute_graph(s, g.graph)) {
      state.SkipWithError("step compute failed");
      break;
    }
    w::read_logits_row(g.logits, 0, logits);
    benchmark::DoNotOptimize(logits.data());
  }
  state.counters["n_kv"] = n_kv;
  add_counters(state, threads, 1.0);
}

// Arguments: model size (ModelSize), weight type (ggml_type code), threads.
void BM_WhisperGreedyDecode30(benchmark::State& state) {
  const auto threads = static_cast<std::int32_t>(state.range(2));
  transcribe_model* model = bench_model(state.range(0), state.range(1));
  if (model == nullptr) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  DecoderSetup setup(model, threads);
  if (!setup.ready) {
    state.SkipWithError("decoder set-up failed");
    return;
  }
  const w::WhisperModel& m = *setup.model;
  w::SelectionRules rules;
  rules.classes =
      w::make_token_classes(m.hparams.dec_vocab_size, m.tokenizer_.eos_id, m.hparams.no_timestamps_token_id);
  rules.want_ts = true;
  rules.max_initial_index = 50;
  rules.suppress = &m.hparams.suppress_tokens;
  rules.begin_suppress = &m.hparams.begin_suppress_tokens;
  w::SamplingRng rng(1);
  std::vector<double> scratch;
  const std::vector<std::int32_t> prefix{kSot, kEnglish, kTranscribe};
  std::vector<float> logits;
  std::vector<std::int32_t> tokens;
  for (auto _ : state) {
    tokens.clear();
    double logprob_sum = 0.0;
    if (!setup.prompt(prefix, logits)) {
      state.SkipWithError("prompt pass failed");
      break;
    }
    std::int32_t token = w::choose_token(logits, tokens, rules, true, 0.0f, rng, scratch, nullptr, logprob_sum);
    bool failed = false;
    // A fixed number of steps whatever the random model picks, end-of-text included.
    for (std::int32_t step = 0; step < kGreedySteps; ++step) {
      tokens.push_back(token);
      if (!setup.host_step(token, setup.session->kv.n_past, logits)) {
        failed = true;
        break;
      }
      token = w::choose_token(logits, tokens, rules, false, 0.0f, rng, scratch, nullptr, logprob_sum);
    }
    if (failed) {
      state.SkipWithError("decoder step failed");
      break;
    }
    benchmark::DoNotOptimize(logprob_sum);
  }
  add_counters(state, threads, kGreedySteps + 1.0);
}

void weight_types_and_threads(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"size", "type", "threads"});
  for (ModelSize size : {ModelSize::kTiny, ModelSize::kBase}) {
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_F32}) {
      if (!size_takes(size, type)) continue;
      for (std::int64_t threads : {1, 4, 6}) {
        bench->Args({static_cast<std::int64_t>(size), static_cast<std::int64_t>(type), threads});
      }
    }
  }
}

BENCHMARK(BM_WhisperDecoderHostStep)->Apply(weight_types_and_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperDecoderWindowedStep)->Apply(weight_types_and_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperGreedyDecode30)->Apply(weight_types_and_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

// FNV-1a over the bytes of a float row, so two builds' logits compare as one number.
std::uint64_t hash_floats(const std::vector<float>& values, std::uint64_t h) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  for (std::size_t i = 0; i < values.size() * sizeof(float); ++i) {
    h = (h ^ bytes[i]) * 1099511628211ull;
  }
  return h;
}

// --logits-hash: instead of timing, prints per size, weight type and thread count one hash over
// the logits of the prompt pass and of ten host steps, to check that a change to the runtime
// leaves every bit of the decoder's output as it was at every thread count.
int print_logits_hashes() {
  const std::vector<std::int32_t> prefix{kSot, kEnglish, kTranscribe};
  for (ModelSize size : {ModelSize::kTiny, ModelSize::kBase}) {
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_F32}) {
      if (!size_takes(size, type)) continue;
      transcribe_model* model = bench_model(static_cast<std::int64_t>(size), static_cast<std::int64_t>(type));
      for (std::int32_t threads : {1, 2, 3, 4, 8}) {
        DecoderSetup setup(model, threads);
        std::vector<float> logits;
        if (model == nullptr || !setup.ready || !setup.prompt(prefix, logits)) {
          std::printf("%s %s threads=%d failed\n", size_name(size), ggml_type_name(type), threads);
          return 1;
        }
        std::uint64_t h = hash_floats(logits, 14695981039346656037ull);
        for (std::int32_t step = 0; step < 10; ++step) {
          if (!setup.host_step(kSot + 100 + step, setup.session->kv.n_past, logits)) return 1;
          h = hash_floats(logits, h);
        }
        std::printf("%s %s threads=%d %016llx\n", size_name(size), ggml_type_name(type), threads,
                    static_cast<unsigned long long>(h));
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--logits-hash") == 0) return print_logits_hashes();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
