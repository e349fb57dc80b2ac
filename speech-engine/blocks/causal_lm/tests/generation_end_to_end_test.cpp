// A one-layer language model on a fake GPU device: prompts prefilled one sequence at a time
// into a batched cache, then decoded together by the generation loop over a batched step graph,
// against a plain greedy loop over the reference layer.
#include "speech-engine/blocks/causal_lm/generate_batched.h"
#include "speech-engine/blocks/causal_lm/layer_blocks.h"
#include "speech-engine/blocks/causal_lm/tests/tiny_layer.h"

#include "ggml-alloc.h"
#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace transcribe {

namespace {

using namespace causal_lm::testing;
using Tokens = std::vector<std::int32_t>;

// Checks generate_batched against a reference that uses no cache and works from the same random
// weights. TinyModel holds the embedding, layer and head in host memory, and the test copies them
// to the device, so both sides start from equal numbers. Each prefill leaves its prompt's rows in
// its own sequence of the shared cache. The step graph then continues from those rows, so the
// prefills must run first and the cache must outlive both stages. The reference instead recomputes
// the entire sequence for each token.
constexpr std::int32_t kGenVocab = 16;
// Positions per sequence in the cache. The longer prompt fills 0 to 2, the predicted token goes to
// 3 and up to three produced tokens are fed back at 4 to 6, so both prompts fit.
constexpr std::int32_t kKv = 8;
// An ordinary id inside the vocabulary, so the model can really pick it and end a sequence early.
constexpr std::int32_t kEndToken = 0;
// Counts the tokens produced after the prefill's own prediction, with the end token included.
constexpr std::int32_t kMaxTokens = 4;

// The fixed seeds, 51 for the layer and 52 for the two tables, give the same model on each run.
// Drawing the tables in another order would change the weights and so the expected tokens.
struct TinyModel {
  HostLayer layer = random_layer(51, true, false);
  Matrix embed;  // [token][d]
  Matrix head;   // [token][d]

  TinyModel() {
    std::mt19937 random(52);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int i = 0; i < kGenVocab; ++i) {
      std::vector<float> e(kHidden), h(kHidden);
      for (int j = 0; j < kHidden; ++j) {
        e[j] = dist(random);
        h[j] = dist(random);
      }
      embed.push_back(e);
      head.push_back(h);
    }
  }

  Matrix embeddings(const Tokens& tokens) const {
    Matrix x;
    for (std::int32_t t : tokens) {
      x.push_back(embed[t]);
    }
    return x;
  }

  // The greedy next token after the sequence; fails the test on a near tie, where rounding
  // could pick either.
  std::int32_t next(const Tokens& sequence) const {
    // Runs the layer over all tokens so far and keeps the last position's output, so no state is
    // carried from one call to the next.
    const std::vector<float> last = reference_layer(layer, tiny_hparams(), embeddings(sequence)).out.back();
    std::vector<float> logits;
    for (const std::vector<float>& row : head) {
      float sum = 0.0f;
      for (int j = 0; j < kHidden; ++j) {
        sum += row[j] * last[j];
      }
      logits.push_back(sum);
    }
    std::vector<float> sorted = logits;
    std::sort(sorted.begin(), sorted.end());
    // An EXPECT records the failure but lets the function go on and return a token, which a
    // non-void function needs.
    EXPECT_GT(sorted[kGenVocab - 1] - sorted[kGenVocab - 2], 1e-3f) << "near tie";
    return static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }
};

// What the loop should produce after the prefill predicted `first`.
Tokens greedy_after(const TinyModel& model, Tokens sequence, std::int32_t first) {
  // The first token is appended to the input but not to the result, because the loop under test
  // receives it as given and returns just what follows.
  Tokens produced;
  sequence.push_back(first);
  while (true) {
    const std::int32_t token = model.next(sequence);
    produced.push_back(token);
    // The last condition stops once the sequence fills the cache: with 7 tokens 7 + 1 > 8 is false
    // and one more can be fed, with 8 it is true. For a prompt of three, the fourth call sees 7
    // tokens, so the token limit stops it first.
    if (token == kEndToken || produced.size() >= static_cast<std::size_t>(kMaxTokens) ||
        sequence.size() + 1 > static_cast<std::size_t>(kKv)) {
      return produced;
    }
    sequence.push_back(token);
  }
}

TEST(GenerationEndToEnd, BatchedGenerationFollowsTheGreedyReference) {
  ggml_fake_devices::DeviceConfig config;
  config.name = "FakeGPU0";
  ggml_backend_dev_t device = ggml_fake_devices::register_device(config);
  ggml_backend_t gpu = ggml_backend_dev_init(device, nullptr);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  // The scheduler prefers earlier back ends and requires the CPU one to be last.
  ggml_backend_t backends[2] = {gpu, cpu};
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 2, 4096, false, true);
  {
    const TinyModel model;
    const causal_lm::HParams hp = tiny_hparams();
    DeviceLayer layer(gpu, model.layer);
    // Room for the two tensor headers alone; no_alloc is set, so their data comes from the device
    // buffer allocated below.
    ggml_context* weights_ctx = ggml_init(ggml_init_params{2 * ggml_tensor_overhead(), nullptr, true});
    ggml_tensor* embed = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, kHidden, kGenVocab);
    ggml_tensor* head = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, kHidden, kGenVocab);
    ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(weights_ctx, gpu);
    // The scheduler looks at this usage flag to place operations on the back end that holds their
    // weights.
    ggml_backend_buffer_set_usage(weights, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (int t = 0; t < kGenVocab; ++t) {
      ggml_backend_tensor_set(embed, model.embed[t].data(), t * kHidden * sizeof(float), kHidden * sizeof(float));
      ggml_backend_tensor_set(head, model.head[t].data(), t * kHidden * sizeof(float), kHidden * sizeof(float));
    }

    causal_lm::KvCache cache;
    ASSERT_TRUE(causal_lm::kv_init_batched(cache, gpu, kKv, 2, 4, 1, 2, 0));
    const Tokens prompts[2] = {{3, 5, 9}, {2, 7}};
    for (std::int32_t b = 0; b < 2; ++b) {
      const auto T = static_cast<std::int32_t>(prompts[b].size());
      Tokens positions(T);
      for (std::int32_t t = 0; t < T; ++t) {
        positions[t] = t;
      }
      // The run is needed for the cache rows it writes for sequence b. Its output values are
      // dropped, as the first tokens come from the reference model.
      GraphRunner g(sched);
      ggml_tensor* out = causal_lm::block_prefill(g.ctx(), g.graph(), g.hidden(model.embeddings(prompts[b]), T, 1),
                                                  layer.weights, hp, cache, 0, T, g.mask(GGML_TYPE_F16, T, {positions}),
                                                  g.i32(positions), causal_lm::PrefillOptions{1, 1, b, 2});
      ASSERT_NE(out, nullptr);
      std::vector<float> values;
      ASSERT_TRUE(g.run(out, values));
    }
    // The last pair holds the prompt lengths, which are also the first free positions: sequence 0
    // goes on at 3 and sequence 1 at 2.
    const causal_lm::GenerateInput input{{1, 1}, {model.next(prompts[0]), model.next(prompts[1])}, {3, 2}};

    // The step graph, built once for n_kv positions.
    ggml_backend_sched_reset(sched);
    ggml_context* ctx = ggml_init(
        ggml_init_params{256 * ggml_tensor_overhead() + ggml_graph_overhead_custom(1024, false), nullptr, true});
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 1024, false);
    EncDecStepIO io;
    io.token_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
    io.pos_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
    // One target position per sequence, as the two prompts differ in length and write to different
    // rows in the same step.
    io.kv_idx = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, 2);
    io.self_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kKv, 1, 1, 2);
    for (ggml_tensor* in : {io.token_ids, io.pos_ids, io.kv_idx, io.self_mask}) {
      ggml_set_input(in);
    }
    ggml_tensor* hidden = ggml_get_rows(ctx, embed, io.token_ids);
    ggml_tensor* y = causal_lm::block_step_batched(ctx, graph, hidden, layer.weights, hp, cache, 0, kKv, 2,
                                                   io.self_mask, io.pos_ids, io.kv_idx, true);
    ASSERT_NE(y, nullptr);
    // Multiplying by the head gives 16 scores for each of the two sequences, and argmax reduces
    // them to one token id each.
    io.argmax = ggml_argmax(ctx, ggml_mul_mat(ctx, head, y));
    // Marked as output so that the allocator doesn't reuse its memory before the result is read.
    ggml_set_output(io.argmax);
    ggml_build_forward_expand(graph, io.argmax);
    io.graph = graph;
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));

    transcribe_session session;
    std::vector<Tokens> produced(2);
    causal_lm::GenerateStats stats;
    std::vector<std::uint8_t> truncated;
    const int computes_before = ggml_fake_devices::stats(device).graph_computes;
    ASSERT_EQ(causal_lm::generate_batched(&session, sched, io, 2, kKv, kEndToken, kMaxTokens, input, produced, &stats,
                                          &truncated),
              TRANSCRIBE_OK);
    // Shows that the fake device computed something during generation, rather than the CPU back
    // end doing all the work.
    EXPECT_GT(ggml_fake_devices::stats(device).graph_computes, computes_before);

    const Tokens expected[2] = {greedy_after(model, prompts[0], input.first_token[0]),
                                greedy_after(model, prompts[1], input.first_token[1])};
    EXPECT_EQ(produced[0], expected[0]);
    EXPECT_EQ(produced[1], expected[1]);
    // Both sequences advance in one step, so the count follows the longer result: lengths 4 and 2
    // would give 4 steps.
    EXPECT_EQ(stats.n_steps, static_cast<std::int32_t>(std::max(expected[0].size(), expected[1].size())));
    for (int b = 0; b < 2; ++b) {
      // A sequence counts as truncated when a limit stopped it, that is, when its last token isn't
      // the end token.
      EXPECT_EQ(truncated[b], expected[b].back() != kEndToken ? 1 : 0) << b;
    }

    // Drops the scheduler's hold on the step graph before the context that owns its tensors is
    // freed.
    ggml_backend_sched_reset(sched);
    ggml_free(ctx);
    causal_lm::kv_free(cache);
    ggml_backend_buffer_free(weights);
    ggml_free(weights_ctx);
  }
  ggml_backend_sched_free(sched);
  ggml_backend_free(gpu);
  ggml_backend_free(cpu);
  ggml_fake_devices::reset();
}

}  // namespace

}  // namespace transcribe
