/*
 * Runs one graph pass at a time for a session: the encoder over a clip, or the decoder over a
 * single token. Both build a graph, reset the scheduler, allocate, write the inputs, compute and
 * copy the results to host memory. That order is needed because input tensors have no storage
 * until the graph is allocated. Encoder output passes to later stages through enc_out and n_enc,
 * while decoder steps build on each other through the KV cache and n_past. A decoder step does not
 * create the scheduler, so encode or ensure_sched must have succeeded before it.
 */
#include "speech-engine/families/moonshine/moonshine_passes.h"

#include "speech-engine/blocks/moonshine/graph_context.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/families/moonshine/moonshine_graphs.h"

#include <cmath>
#include <numeric>

namespace transcribe::moonshine {
namespace {

// Graph capacity given to the scheduler when it is created. Encoder and decoder graphs share that
// scheduler, so the largest of them has to fit.
constexpr std::size_t kSchedulerNodes = 16384;

// Lets the caller choose the wording or, with null, silence; the status comes back either way.
transcribe_status failed(transcribe_status status, const char* message) {
  if (message != nullptr) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return status;
}

// Reads tensors of the graph that has just run, so it belongs after the compute and before the
// scheduler is reset for another graph.
void dump_encoder(const MoonshineEncoderGraph& g) {
  dump_tensor("enc.audio.in", g.tap_audio, "encoder.audio.in");
  dump_tensor("enc.conv1.out", g.tap_conv1, "encoder.conv1");
  dump_tensor("enc.groupnorm.out", g.tap_groupnorm, "encoder.groupnorm");
  dump_tensor("enc.conv2.out", g.tap_conv2, "encoder.conv2");
  dump_tensor("enc.conv3.out", g.tap_conv3, "encoder.conv3");
  for (std::size_t i = 0; i < g.block_outs.size(); ++i) {
    const std::string name = "enc.block." + std::to_string(i) + ".out";
    const std::string source = "encoder.block" + std::to_string(i) + ".out";
    dump_tensor(name.c_str(), g.block_outs[i], source.c_str());
  }
  dump_tensor("enc.final", g.tap_final, "encoder.final");
}

void dump_first_step(const MoonshineDecoderGraph& g) {
  dump_tensor("dec.token_emb", g.tap_token_emb, "decoder.embedding");
  dump_tensor("dec.embed_sum", g.tap_embed_sum, "decoder.embed_sum");
  for (std::size_t i = 0; i < g.block_outs.size(); ++i) {
    const std::string name = "dec.block." + std::to_string(i) + ".out";
    const std::string source = "decoder.block" + std::to_string(i) + ".out";
    dump_tensor(name.c_str(), g.block_outs[i], source.c_str());
  }
  dump_tensor("dec.out_before_head", g.tap_out_before_head, "decoder.output_before_head");
  dump_tensor("dec.logits_raw", g.tap_logits_raw, "decoder.logits_raw");
  dump_tensor("dec.logits", g.tap_logits, "decoder.logits");
}

}  // namespace

const EncodeMessages kRunEncodeMessages{
    "moonshine run: compute context allocation failed (encoder) \xE2\x80\x94 out of memory.",
    "moonshine run: ggml_backend_sched_new failed",
    "moonshine run: encoder graph allocation failed \xE2\x80\x94 out of memory.",
    "moonshine run: encoder compute failed"};
// The null entries leave scheduler and compute failures unlogged by the pass; the caller still
// gets their status.
const EncodeMessages kBatchEncodeMessages{
    "moonshine encode: compute context allocation failed \xE2\x80\x94 out of memory.", nullptr,
    "moonshine encode: encoder graph allocation failed \xE2\x80\x94 out of memory.", nullptr};

// The scheduler is kept for the session's later passes. If creation fails the pointer stays null,
// so the next call tries again.
bool ensure_sched(MoonshineSession& s) {
  if (s.sched != nullptr) return true;
  s.sched = transcribe_new_session_sched(s.compute_backends, s.moonshine().backends, kSchedulerNodes);
  return s.sched != nullptr;
}

// The session's enc_out and n_enc change only after a successful compute, so a failed call leaves
// the values of an earlier clip in place. compute_us is added to, not set, which lets a caller sum
// several clips but means it must start from a known value.
transcribe_status encode(MoonshineSession& s, const float* pcm, std::int32_t n_samples, const EncodeMessages& messages,
                         bool dump, std::int64_t* compute_us) {
  if (pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const MoonshineModel& m = s.moonshine();
  if (!reset_graph_ctx(&s, 8 * kMiB)) return failed(TRANSCRIBE_ERR_OUT_OF_MEMORY, messages.no_context);
  const MoonshineEncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, m.hparams, n_samples, s.flash_enc);
  if (g.audio_in == nullptr || g.out == nullptr || g.graph == nullptr || g.T_enc < 1) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!ensure_sched(s)) return failed(TRANSCRIBE_ERR_GGUF_LOAD, messages.no_scheduler);
  // The scheduler still holds the previous graph's allocation, which has to be dropped before
  // another graph can be allocated.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return failed(TRANSCRIBE_ERR_OUT_OF_MEMORY, messages.no_allocation);
  }
  ggml_backend_tensor_set(g.audio_in, pcm, 0, static_cast<std::size_t>(n_samples) * sizeof(float));
  // Frames are numbered from zero: a clip that yields 4 frames gets positions 0, 1, 2, 3.
  std::vector<std::int32_t> positions(static_cast<std::size_t>(g.T_enc));
  std::iota(positions.begin(), positions.end(), 0);
  ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  transcribe_set_n_threads(s.sched, s.n_threads);
  const std::int64_t start = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    return failed(TRANSCRIBE_ERR_GGUF_LOAD, messages.compute_failed);
  }
  if (compute_us != nullptr) *compute_us += ggml_time_us() - start;
  if (dump && transcribe_dump_enabled()) dump_encoder(g);
  // The decoder width can stand in for the encoder's because validate requires them to be equal.
  // 40 frames of width 288 make 11520 floats, and the read below takes its byte count from that
  // size.
  s.enc_out.resize(static_cast<std::size_t>(g.T_enc) * static_cast<std::size_t>(m.hparams.dec_d_model));
  ggml_backend_tensor_get(g.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  s.n_enc = g.T_enc;
  return TRANSCRIBE_OK;
}

// The strict comparison keeps the earlier of two equal values, so {1, 3, 3} gives 1. An empty row,
// or one holding nothing but NaN or minus infinity, gives 0, which cannot be told apart from a
// real win at index 0.
std::int32_t host_argmax(const float* values, std::int64_t n) {
  std::int32_t best = 0;
  float best_value = -INFINITY;
  for (std::int64_t i = 0; i < n; ++i) {
    if (values[i] > best_value) {
      best_value = values[i];
      best = static_cast<std::int32_t>(i);
    }
  }
  return best;
}

// n_past moves on only once the compute has succeeded, so after an error it still names the
// position that was not filled.
transcribe_status decode_step(MoonshineSession& s, std::int32_t& n_past, std::int32_t token, bool first,
                              const char* dump_name, std::int32_t* next) {
  constexpr std::int32_t n_tokens = 1;
  const MoonshineModel& m = s.moonshine();
  if (!reset_graph_ctx(&s, 4 * kMiB)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine run: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
  }
  const MoonshineDecoderGraph g = build_decoder_kv_graph(s.graph_ctx, m.weights, m.hparams, s.kv_cache, n_tokens,
                                                         n_past, s.n_enc, !first, s.flash_dec);
  if (g.logits == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine run: step graph allocation failed \xE2\x80\x94 out of memory.");
  }
  std::vector<std::int32_t> ids(n_tokens, 0);
  ids[0] = token;
  std::vector<std::int32_t> positions(n_tokens);
  // The token's position is the number of tokens already cached: with n_past at 4, the fifth token
  // gets position 4.
  std::iota(positions.begin(), positions.end(), n_past);
  ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(std::int32_t));
  ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  // The mask has one row per fed token and one column per cached or fed position. With n_past at 3
  // and one token there are 4 columns, and the loop opens columns 0 to 3. A closed column keeps
  // -1e9, which softmax turns into practically zero weight.
  if (g.causal_mask != nullptr) {
    const std::int64_t n_kv = std::int64_t{n_past} + n_tokens;
    std::vector<float> mask(static_cast<std::size_t>(n_kv * n_tokens), -1e9f);
    for (std::int64_t j = 0; j < n_tokens; ++j) {
      for (std::int64_t k = 0; k <= n_past + j; ++k) mask[static_cast<std::size_t>(j * n_kv + k)] = 0.0f;
    }
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  transcribe_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine run: decoder compute failed (n_past=%d)", n_past);
  }
  if (first) {
    if (transcribe_dump_enabled()) dump_first_step(g);
  } else if (dump_name != nullptr) {
    dump_tensor(dump_name, g.logits, "decoder.logits_raw.gen");
  }
  // When the graph picks the token itself, one integer is copied back instead of a full row of
  // vocabulary scores.
  if (g.argmax != nullptr) {
    ggml_backend_tensor_get(g.argmax, next, 0, sizeof(std::int32_t));
  } else {
    const std::int64_t vocab = g.logits->ne[0];
    std::vector<float> logits(static_cast<std::size_t>(vocab));
    // The byte offset selects the row of the last fed token, which is 0 while a step feeds one
    // token.
    ggml_backend_tensor_get(g.logits, logits.data(), static_cast<std::size_t>(n_tokens - 1) * g.logits->nb[1],
                            logits.size() * sizeof(float));
    *next = host_argmax(logits.data(), vocab);
  }
  n_past += n_tokens;
  // The cache keeps its own copy of the count, so both must move together or the next graph would
  // disagree with the caller.
  s.kv_cache.n_past = n_past;
  return TRANSCRIBE_OK;
}

std::string transcript(const MoonshineModel& m, const std::vector<std::int32_t>& tokens) {
  std::string text = m.tokenizer_.decode(tokens.data(), static_cast<std::int32_t>(tokens.size()));
  // The empty test guards front(), which is undefined on an empty string. Only one space goes: two
  // leading spaces leave one.
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

}  // namespace transcribe::moonshine
