// Speed of the runtime's attention, normalisation, convolution, rotary, GELU, copy and add ops at
// whisper shapes.
// Every shape runs twice per thread count: with the vector kernels the processor supports
// ("vector") and with the portable kernels through the plan's use_ref flag ("portable"), so each
// figure stands next to its comparison measured in the same run.
#include "ggml-cpu.h"
#include "ggml.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Graph {
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* out = nullptr;
  std::vector<uint8_t> work;

  Graph() {
    ggml_init_params params{size_t{512} << 20, nullptr, false};
    ctx = ggml_init(params);
  }
  ~Graph() { ggml_free(ctx); }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  ggml_tensor* random(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1, int64_t ne3 = 1) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    std::mt19937 rng(static_cast<uint32_t>(ggml_nelements(t)));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int64_t n = ggml_nelements(t);
    if (type == GGML_TYPE_F32) {
      auto* f = static_cast<float*>(t->data);
      for (int64_t i = 0; i < n; ++i) {
        f[i] = dist(rng);
      }
    } else {
      auto* h = static_cast<ggml_fp16_t*>(t->data);
      for (int64_t i = 0; i < n; ++i) {
        h[i] = ggml_fp32_to_fp16(dist(rng));
      }
    }
    return t;
  }

  void finish(ggml_tensor* node) {
    out = node;
    graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
  }

  void compute(int n_threads, bool portable) {
    ggml_cplan plan = ggml_graph_plan(graph, n_threads, nullptr);
    if (work.size() < plan.work_size) {
      work.resize(plan.work_size);
    }
    plan.work_data = work.data();
    plan.use_ref = portable;
    if (ggml_graph_compute(graph, &plan) != GGML_STATUS_SUCCESS) {
      std::abort();
    }
  }
};

int all_threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

void run(benchmark::State& state, Graph& g, double flops) {
  const int n_threads = static_cast<int>(state.range(0));
  const bool portable = state.range(1) != 0;
  g.compute(n_threads, portable);  // warm-up: pools, work memory, caches
  for (auto _ : state) {
    g.compute(n_threads, portable);
  }
  state.SetLabel(portable ? "portable" : "vector");
  if (flops > 0) {
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  }
}

// Encoder self-attention of whisper-base: 1500 queries over 1500 keys, 8 heads of 64, F16 K/V.
void BM_FlashAttnEncoder(benchmark::State& state) {
  Graph g;
  ggml_tensor* q = g.random(GGML_TYPE_F32, 64, 1500, 8);
  ggml_tensor* k = g.random(GGML_TYPE_F16, 64, 1500, 8);
  ggml_tensor* v = g.random(GGML_TYPE_F16, 64, 1500, 8);
  g.finish(ggml_flash_attn_ext(g.ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f));
  run(state, g, 4.0 * 1500 * 1500 * 64 * 8);
}

// Decoder step: one query per head over the 1500 encoder keys (cross-attention), F16 K/V.
void BM_FlashAttnDecoderStep(benchmark::State& state) {
  Graph g;
  ggml_tensor* q = g.random(GGML_TYPE_F32, 64, 1, 8);
  ggml_tensor* k = g.random(GGML_TYPE_F16, 64, 1500, 8);
  ggml_tensor* v = g.random(GGML_TYPE_F16, 64, 1500, 8);
  g.finish(ggml_flash_attn_ext(g.ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f));
  run(state, g, 4.0 * 1500 * 64 * 8);
}

// The cross-attention of a whole decoder step: six layers, each one query per head over the 1500
// encoder keys, K and V laid out as the decoder caches them ([512, 1500] per layer, head h at
// columns 64h..64h+63), so a head's rows sit 1 KiB apart and the six layers' 18 MB leave the cache.
void BM_FlashAttnDecoderCrossLayers(benchmark::State& state) {
  Graph g;
  ggml_tensor* q = g.random(GGML_TYPE_F32, 64, 1, 8);
  auto heads = [&](ggml_tensor* cache) {
    return ggml_view_3d(g.ctx, cache, 64, 1500, 8, cache->nb[1], 64 * cache->nb[0], 0);
  };
  for (int layer = 0; layer < 6; ++layer) {
    ggml_tensor* k = heads(g.random(GGML_TYPE_F16, 512, 1500));
    ggml_tensor* v = heads(g.random(GGML_TYPE_F16, 512, 1500));
    ggml_tensor* out = ggml_flash_attn_ext(g.ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
    if (layer == 0) {
      g.finish(out);
    } else {
      ggml_build_forward_expand(g.graph, out);
    }
  }
  run(state, g, 6 * 4.0 * 1500 * 64 * 8);
}

// The scores of the encoder's non-flash attention: 8 heads of 1500 x 1500, scaled.
void BM_SoftMax(benchmark::State& state) {
  Graph g;
  ggml_tensor* kq = g.random(GGML_TYPE_F32, 1500, 1500, 8);
  g.finish(ggml_soft_max_ext(g.ctx, kq, nullptr, 0.125f, 0.0f));
  run(state, g, 0);
}

// Layer norm over the encoder's 1500 frames of 512 channels.
void BM_Norm(benchmark::State& state) {
  Graph g;
  ggml_tensor* x = g.random(GGML_TYPE_F32, 512, 1500);
  g.finish(ggml_norm(g.ctx, x, 1e-5f));
  run(state, g, 0);
}

// Depthwise 3x3 convolution, stride 1, padding 1, over 256 channels of 64 x 64.
void BM_ConvDepthwise(benchmark::State& state) {
  Graph g;
  ggml_tensor* kernel = g.random(GGML_TYPE_F32, 3, 3, 1, 256);
  ggml_tensor* data = g.random(GGML_TYPE_F32, 64, 64, 256, 1);
  g.finish(ggml_conv_2d_dw_direct(g.ctx, kernel, data, 1, 1, 1, 1, 1, 1));
  run(state, g, 2.0 * 9 * 64 * 64 * 256);
}

// Rotary embedding over 1500 positions of 8 heads of 64, NEOX pairing (no whisper layer uses it;
// the shape is the encoder's so the figures compare with the ops above).
void BM_Rope(benchmark::State& state) {
  Graph g;
  ggml_tensor* x = g.random(GGML_TYPE_F32, 64, 8, 1500);
  ggml_tensor* positions = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I32, 1500);
  for (int32_t i = 0; i < 1500; ++i) {
    static_cast<int32_t*>(positions->data)[i] = i;
  }
  g.finish(
      ggml_rope_ext(g.ctx, x, positions, nullptr, 64, GGML_ROPE_TYPE_NEOX, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f));
  run(state, g, 0);
}

// The erf GELU of whisper tiny's feed-forward: 1536 channels over 1500 frames, inputs in [-3, 3).
void BM_GeluErf(benchmark::State& state) {
  Graph g;
  ggml_tensor* x = g.random(GGML_TYPE_F32, 1536, 1500);
  auto* f = static_cast<float*>(x->data);
  for (int64_t i = 0; i < ggml_nelements(x); ++i) {
    f[i] *= 3.0f;
  }
  g.finish(ggml_gelu_erf(g.ctx, x));
  run(state, g, 0);
}

// The encoder's conv front makes time-major rows channel-major: 3000 frames of 384 channels
// copied through a transposed view.
void BM_CopyTransposed(benchmark::State& state) {
  Graph g;
  ggml_tensor* x = g.random(GGML_TYPE_F32, 3000, 384);
  g.finish(ggml_cont(g.ctx, ggml_transpose(g.ctx, x)));
  run(state, g, 0);
}

// Splitting the encoder's 1500 frames into 6 heads of 64 (whisper tiny): packed rows of 64
// floats gathered from a permuted view.
void BM_CopyHeads(benchmark::State& state) {
  Graph g;
  ggml_tensor* x = g.random(GGML_TYPE_F32, 64, 6, 1500);
  g.finish(ggml_cont(g.ctx, ggml_permute(g.ctx, x, 0, 2, 1, 3)));
  run(state, g, 0);
}

// A bias row added to each of 1500 frames of 384 channels, and the residual add of two such.
void BM_AddBias(benchmark::State& state) {
  Graph g;
  ggml_tensor* x = g.random(GGML_TYPE_F32, 384, 1500);
  ggml_tensor* bias = g.random(GGML_TYPE_F32, 384, 1);
  g.finish(ggml_add(g.ctx, x, bias));
  run(state, g, 0);
}

void BM_AddResidual(benchmark::State& state) {
  Graph g;
  ggml_tensor* x = g.random(GGML_TYPE_F32, 384, 1500);
  ggml_tensor* y = g.random(GGML_TYPE_F32, 384, 1500);
  g.finish(ggml_add(g.ctx, x, y));
  run(state, g, 0);
}

void thread_and_path_args(benchmark::internal::Benchmark* b) {
  for (int n : {1, 2, 4, 6, all_threads()}) {
    for (int portable : {0, 1}) {
      b->Args({n, portable});
    }
  }
  b->ArgNames({"threads", "portable"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FlashAttnEncoder)->Apply(thread_and_path_args);
BENCHMARK(BM_FlashAttnDecoderStep)->Apply(thread_and_path_args);
BENCHMARK(BM_FlashAttnDecoderCrossLayers)->Apply(thread_and_path_args);
BENCHMARK(BM_SoftMax)->Apply(thread_and_path_args);
BENCHMARK(BM_Norm)->Apply(thread_and_path_args);
BENCHMARK(BM_ConvDepthwise)->Apply(thread_and_path_args);
BENCHMARK(BM_Rope)->Apply(thread_and_path_args);
BENCHMARK(BM_GeluErf)->Apply(thread_and_path_args);
BENCHMARK(BM_CopyTransposed)->Apply(thread_and_path_args);
BENCHMARK(BM_CopyHeads)->Apply(thread_and_path_args);
BENCHMARK(BM_AddBias)->Apply(thread_and_path_args);
BENCHMARK(BM_AddResidual)->Apply(thread_and_path_args);

}  // namespace

BENCHMARK_MAIN();
