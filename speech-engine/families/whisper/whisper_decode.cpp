/*
 * Turns PCM samples into text: features of the whole buffer are walked window by window, and each
 * window is encoded, given its cross keys and values, decoded at the plan's temperatures until an
 * attempt is kept, and cut into segments. The entry point checks its arguments, computes the
 * features, builds the plan and hands over to a window loop, which drives a decoder for single
 * attempts. Both work on the session's compute context, KV cache, perf slots and result lists. The
 * order is fixed: encoder output before language detection and the cross pass, cross pass before
 * the prompt pass, prompt pass before the token steps.
 */
#include "speech-engine/families/whisper/whisper_decode.h"

#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/loader/registry.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/families/whisper/selection/compression_ratio.h"
#include "speech-engine/families/whisper/selection/timestamp_rules.h"
#include "speech-engine/families/whisper/selection/token_choice.h"
#include "speech-engine/families/whisper/selection/token_classes.h"
#include "speech-engine/families/whisper/selection/window_segments.h"
#include "speech-engine/families/whisper/whisper_decode_support.h"
#include "speech-engine/families/whisper/whisper_encoder_pass.h"
#include "speech-engine/families/whisper/whisper_graph_dump.h"
#include "speech-engine/families/whisper/whisper_graphs.h"
#include "speech-engine/families/whisper/whisper_model.h"
#include "speech-engine/families/whisper/whisper_run_ext.h"
#include "speech-engine/families/whisper/whisper_run_plan.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace transcribe::whisper {
namespace {

// Bytes asked of ensure_compute_ctx for each kind of graph; 16u << 20 is 16 MiB. The reused step
// graph gets twice the room of the one built per token.
constexpr std::size_t kPromptCtxBytes = 16u << 20;
constexpr std::size_t kCrossCtxBytes = 8u << 20;
constexpr std::size_t kStepCtxBytes = 4u << 20;
constexpr std::size_t kWindowedStepCtxBytes = 8u << 20;
// Bounds the step loop of an attempt and also sizes the step window in step_kv_window, so a change
// here moves both together.
constexpr std::int32_t kMaxSteps = 256;

// What one decoding attempt of a window produced.
struct Attempt {
  std::vector<std::int32_t> tokens;       // chosen tokens, eot left out
  std::vector<std::int32_t> text_tokens;  // the text tokens among them
  // Computed over the tokens plus a closing eot when the attempt ended on one.
  float compression_ratio = 0.0f;
  // The sum is divided by the number of choices made, which counts the choice of a closing eot
  // too.
  float avg_logprob = 0.0f;
};

// Everything a window's attempts share.
struct WindowContext {
  // Previous text, if there is any, then the task tokens. The prompt pass feeds it whole, at
  // positions 0 to L - 1.
  std::vector<std::int32_t> prefix;
  // Index of the first task token in the prefix, and so the logits row from which the no-speech
  // probability is read.
  std::int32_t sot_index = 0;
  std::int32_t n_enc = 0;
  bool first_window = false;
};

// Adds the time since start_us to the perf slot.
void add_perf_since(WhisperSession& session, std::size_t slot, std::int64_t start_us) {
  // Time and count grow together, so avg_us can divide one by the other.
  session.perf[slot].total_us += now_us() - start_us;
  session.perf[slot].count += 1;
}

// Perf slots of the decoding phases; the encoder pass owns 0–3.
enum : std::size_t {
  // print_perf addresses these slots by plain numbers, so a renumbering here has to be repeated
  // there.
  kCrossBuild = 4,
  kCrossAlloc = 5,
  kCrossCompute = 6,
  kPromptBuild = 7,
  kPromptAlloc = 8,
  kPromptCompute = 9,
  kPromptGet = 10,
  kPromptCpu = 11,
  kStepBuild = 12,
  kStepAlloc = 13,
  kStepCompute = 14,
  kStepGet = 15,
  kStepCpu = 16,
  kCpuSuppress = 17,  // +4 for steps
  kCpuTs = 18,
  kCpuSample = 19,
  kCpuLogprob = 20,
  // Added to 17 to 20 for every choice after an attempt's first, which gives slots 21 to 24,
  // printed as the step cpu figures.
  kStepCpuOffset = 4,
};

// Decodes one window at one temperature: a prompt pass over the whole prefix, then one pass per
// token. Each pass copies a logits row to logits_ and advances kv.n_past, and choose then picks
// the next token from that row. Steps either reuse one graph for the attempt or build a new graph
// per token; windowed_ decides which for the decoder's lifetime.
class WindowDecoder {
 public:
  // Keeps references to all four arguments and into plan.classes, so they must outlive the
  // decoder. The generator is shared, so a later attempt continues its sequence instead of
  // replaying the draws of the one before.
  WindowDecoder(WhisperSession& session, const WhisperModel& model, const RunPlan& plan, SamplingRng& rng)
      : session_(session),
        model_(model),
        plan_(plan),
        classes_(plan.classes),
        rng_(rng),
        // Dumps need the named intermediates of the one-token decoder graph.
        windowed_(is_gpu_kind(model.backends.primary_kind) && !transcribe_dump_enabled()),
        // Metal's flash kernel wants the key length in whole blocks of 32.
        kv_pad_(session.flash_dec && model.backends.primary_kind == TRANSCRIBE_BACKEND_KIND_METAL ? 32 : 1) {}

  // One attempt at temperature `temperature`. `no_speech` is filled on the first attempt.
  transcribe_status attempt(const WindowContext& w, float temperature, bool first_attempt, float& no_speech,
                            Attempt& out) {
    const WhisperHParams& h = model_.hparams;
    // The caller passes the same Attempt for each temperature, so the tokens of a rejected attempt
    // have to go first.
    out = Attempt{};
    out.tokens.reserve(128);
    out.text_tokens.reserve(64);
    // Rewinding is enough to start over: the prefix is written again from position 0, while the
    // window's cross keys and values stay as compute_cross left them.
    session_.kv.n_past = 0;
    const auto L = static_cast<std::int32_t>(w.prefix.size());

    std::int64_t start = now_us();
    if (!ensure_compute_ctx(session_, kPromptCtxBytes)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const WhisperDecoderGraph g = build_decoder_kv(session_.compute_ctx, model_.tensors, h, session_.kv, L, 0, w.n_enc,
                                                   kv_pad_, true, session_.flash_dec);
    if (g.graph == nullptr || g.logits == nullptr) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    add_perf_since(session_, kPromptBuild, start);
    start = now_us();
    if (!allocate_graph(session_, g.graph)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: alloc_graph failed (prompt)");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<std::int32_t> positions(static_cast<std::size_t>(L));
    for (std::int32_t i = 0; i < L; ++i) {
      positions[static_cast<std::size_t>(i)] = i;
    }
    // Inputs are written after allocation because a graph tensor has no memory before it.
    set_input(g.token_ids, w.prefix.data(), w.prefix.size() * sizeof(std::int32_t));
    set_input(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), positions.data(), positions.size() * sizeof(std::int32_t));
    if (g.causal_mask != nullptr) {
      const auto n_keys = static_cast<std::int32_t>(g.causal_mask->ne[0]);
      // One row per prefix token, one column per cache key, all blocked at first. Row r then opens
      // keys 0 to r: with L = 3 and 32 keys, row 1 opens floats 32 and 33 and leaves keys 2 to 31
      // blocked, including those that are only padding.
      std::vector<float> causal(static_cast<std::size_t>(n_keys) * static_cast<std::size_t>(L), kBlocked);
      for (std::int32_t r = 0; r < L; ++r) {
        for (std::int32_t k = 0; k <= r && k < n_keys; ++k) {
          causal[static_cast<std::size_t>(r) * static_cast<std::size_t>(n_keys) + static_cast<std::size_t>(k)] = 0.0f;
        }
      }
      set_input(g.causal_mask, causal.data(), causal.size() * sizeof(float));
    }
    if (g.cross_mask != nullptr) {
      const std::vector<float> cross = cross_mask_rows(static_cast<std::int32_t>(g.cross_mask->ne[0]), L, w.n_enc);
      set_input(g.cross_mask, cross.data(), cross.size() * sizeof(float));
    }
    add_perf_since(session_, kPromptAlloc, start);
    start = now_us();
    if (!compute_graph(session_, g.graph)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    add_perf_since(session_, kPromptCompute, start);
    // Advanced only after the pass succeeded; from here on n_past is both the number of filled
    // rows and the position of the next token.
    session_.kv.n_past = L;
    session_.kv.n_used = L;
    if (w.first_window && first_attempt && transcribe_dump_enabled()) {
      dump_prompt(g);
    }

    start = now_us();
    // The prompt pass does not depend on the temperature, so its no-speech value is read once and
    // the caller carries it through the later attempts.
    if (first_attempt) {
      // Stays 0 when the vocabulary has no usable no-speech token, which keeps the window from
      // being judged silent under any threshold of 0 or more.
      no_speech = 0.0f;
      if (classes_.no_speech >= 0 && classes_.no_speech < classes_.n_vocab) {
        read_logits_row(g.logits, w.sot_index, logits_);
        no_speech = no_speech_probability(logits_, classes_.no_speech);
      }
    }
    // The row of the last prefix token predicts the first new token. It overwrites logits_, so the
    // no-speech row must have been used by now.
    read_logits_row(g.logits, L - 1, logits_);
    add_perf_since(session_, kPromptGet, start);

    double logprob_sum = 0.0;
    std::int32_t generated = 0;
    start = now_us();
    std::int32_t token = choose(out.tokens, temperature, true, logprob_sum);
    add_perf_since(session_, kPromptCpu, start);
    ++generated;

    // The prompt graph's tensors die here: the step graph reuses the compute context.
    if (windowed_) {
      if (const transcribe_status s = prepare_windowed(w); s != TRANSCRIBE_OK) {
        return s;
      }
    }

    bool ended_on_eot = token == classes_.eot;
    for (std::int32_t step = 1; !ended_on_eot; ++step) {
      // Asked before each step, so a stop takes effect within about one token. The tokens of this
      // attempt are then dropped by the caller.
      if (session_.check_abort()) {
        return TRANSCRIBE_ERR_ABORTED;
      }
      // A token is recorded when its own step begins, not when it is chosen, which is what keeps
      // eot out of the list.
      out.tokens.push_back(token);
      if (is_text_token(token, classes_.timestamp_begin, classes_.n_vocab)) {
        out.text_tokens.push_back(token);
      }
      // No cache row is left for this token. With 448 positions a step still runs at n_past = 447,
      // and at 448 the loop ends with the token recorded but not fed to the decoder.
      if (session_.kv.n_past + 1 > h.dec_max_target_positions) {
        break;
      }
      const transcribe_status s = windowed_ ? step_windowed(token) : step_once(w, token);
      if (s != TRANSCRIBE_OK) {
        return s;
      }
      start = now_us();
      token = choose(out.tokens, temperature, false, logprob_sum);
      add_perf_since(session_, kStepCpu, start);
      ++generated;
      if (step == kMaxSteps) {
        break;
      }
      ended_on_eot = token == classes_.eot;
    }

    // The ratio is taken with eot put back, on a copy, so that the recorded tokens stay without
    // it.
    std::vector<std::int32_t> for_ratio = out.tokens;
    if (ended_on_eot) {
      for_ratio.push_back(classes_.eot);
    }
    out.compression_ratio = compression_ratio(for_ratio, classes_.n_vocab);
    // The divisor is at least 1, since the prompt pass has already made one choice. Three choices
    // summing to -1.5 give -0.5.
    out.avg_logprob = static_cast<float>(logprob_sum / static_cast<double>(generated));
    return TRANSCRIBE_OK;
  }

 private:
  // The attempt's step graph: keys over a window of the cache that every reachable position
  // fits in, so only the token, its position, its cache row and the mask change per step.
  transcribe_status prepare_windowed(const WindowContext& w) {
    const WhisperHParams& h = model_.hparams;
    // The prompt pass has just set n_past to the prefix length, so this is the number of keys
    // already filled.
    const std::int32_t L = session_.kv.n_past;
    std::int64_t start = now_us();
    if (!ensure_compute_ctx(session_, kWindowedStepCtxBytes)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    step_ = build_step(session_.compute_ctx, model_.tensors, h, session_.kv,
                       step_kv_window(L, h.dec_max_target_positions), w.n_enc, session_.flash_dec);
    if (step_.graph == nullptr || step_.logits == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: build_step_graph failed");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    add_perf_since(session_, kStepBuild, start);
    start = now_us();
    if (!allocate_graph(session_, step_.graph)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const auto n_kv = static_cast<std::size_t>(step_.max_n_kv);
    // Rebuilt in full for each attempt, which closes the keys an earlier attempt opened. With a
    // prefix of 4 and a window of 448, keys 0 to 3 are open and 4 to 447 blocked. The values are
    // half floats, unlike the float masks of the other graphs.
    step_mask_.assign(n_kv, ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    std::fill_n(step_mask_.begin(), std::min(n_kv, static_cast<std::size_t>(std::max(L, 0))), ggml_fp32_to_fp16(0.0f));
    if (step_.cross_mask != nullptr) {
      // Uploaded once: the padded encoder rows stay blocked for the whole attempt.
      const std::vector<float> cross = cross_mask_rows(static_cast<std::int32_t>(step_.cross_mask->ne[0]), 1, w.n_enc);
      set_input(step_.cross_mask, cross.data(), cross.size() * sizeof(float));
    }
    add_perf_since(session_, kStepAlloc, start);
    return TRANSCRIBE_OK;
  }

  // Windowed step: the token goes into cache row n_past and that key is opened in the mask.
  transcribe_status step_windowed(std::int32_t token) {
    const std::int32_t n_past = session_.kv.n_past;
    if (n_past < 0 || n_past >= step_.max_n_kv) {
      return TRANSCRIBE_ERR_GGUF_LOAD;  // the window is sized so that this cannot happen
    }
    std::int64_t start = now_us();
    const auto slot = static_cast<std::int64_t>(n_past);
    // Opened before the pass so that the token can attend to itself. Keys stay open afterwards:
    // with a prefix of 4 the first step opens key 4, the second key 5.
    step_mask_[static_cast<std::size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
    set_input(step_.token_ids, &token, sizeof token);
    set_input(step_.pos_ids, &n_past, sizeof n_past);
    set_input(step_.kv_idx, &slot, sizeof slot);
    // The whole mask is uploaded again although a single entry changed.
    set_input(step_.self_mask, step_mask_.data(), step_mask_.size() * sizeof(ggml_fp16_t));
    add_perf_since(session_, kStepAlloc, start);
    start = now_us();
    if (!compute_graph(session_, step_.graph)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    add_perf_since(session_, kStepCompute, start);
    // Moved on only after success, together with the row just written; the next step takes its
    // position, row and mask entry from it.
    session_.kv.n_past = n_past + 1;
    session_.kv.n_used = n_past + 1;
    start = now_us();
    read_logits_row(step_.logits, 0, logits_);
    add_perf_since(session_, kStepGet, start);
    return TRANSCRIBE_OK;
  }

  // Host step: a one-token graph at position n_past over the cache.
  transcribe_status step_once(const WindowContext& w, std::int32_t token) {
    const std::int32_t n_past = session_.kv.n_past;
    std::int64_t start = now_us();
    if (!ensure_compute_ctx(session_, kStepCtxBytes)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The graph is tied to n_past, so it has to be built and allocated anew for each token, in a
    // compute context that is set up again each time.
    const WhisperDecoderGraph g = build_decoder_kv(session_.compute_ctx, model_.tensors, model_.hparams, session_.kv, 1,
                                                   n_past, w.n_enc, kv_pad_, true, session_.flash_dec);
    if (g.graph == nullptr || g.logits == nullptr) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    add_perf_since(session_, kStepBuild, start);
    start = now_us();
    if (!allocate_graph(session_, g.graph)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    set_input(g.token_ids, &token, sizeof token);
    set_input(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), &n_past, sizeof n_past);
    if (g.causal_mask != nullptr) {
      // A single row, as there is one query. At n_past = 4 with 32 keys, keys 0 to 4 are open, the
      // token's own among them, and 5 to 31 blocked.
      std::vector<float> causal(static_cast<std::size_t>(g.causal_mask->ne[0]), kBlocked);
      for (std::int32_t k = 0; k <= n_past && k < static_cast<std::int32_t>(causal.size()); ++k) {
        causal[static_cast<std::size_t>(k)] = 0.0f;
      }
      set_input(g.causal_mask, causal.data(), causal.size() * sizeof(float));
    }
    if (g.cross_mask != nullptr) {
      const std::vector<float> cross = cross_mask_rows(static_cast<std::int32_t>(g.cross_mask->ne[0]), 1, w.n_enc);
      set_input(g.cross_mask, cross.data(), cross.size() * sizeof(float));
    }
    add_perf_since(session_, kStepAlloc, start);
    start = now_us();
    if (!compute_graph(session_, g.graph)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    add_perf_since(session_, kStepCompute, start);
    session_.kv.n_past = n_past + 1;
    session_.kv.n_used = n_past + 1;
    start = now_us();
    read_logits_row(g.logits, 0, logits_);
    add_perf_since(session_, kStepGet, start);
    // True once in an attempt that gets this far, after its 20th step: with a prefix of 4, when
    // n_past reaches 24. The prompt pass chose the first token, so this row predicts the 21st.
    if (transcribe_dump_enabled() && session_.kv.n_past - static_cast<std::int32_t>(w.prefix.size()) == 20) {
      dump_tensor("dec.logits_raw.gen20", g.logits, "decoder.logits_raw.gen20");
    }
    return TRANSCRIBE_OK;
  }

  // Suppression, timestamp rules and the choice of the next token from logits_.
  std::int32_t choose(const std::vector<std::int32_t>& tokens, float temperature, bool first, double& logprob_sum) {
    const SelectionRules rules = selection_rules(plan_, model_.hparams);
    // Points at the first slot of a group: 17 for the choice after the prompt pass, 21 for the
    // choices after steps.
    WhisperPerfSlot* timing = &session_.perf[kCpuSuppress + (first ? std::size_t{0} : std::size_t{kStepCpuOffset})];
    return choose_token(logits_, tokens, rules, first, temperature, rng_, session_.sample_scratch, timing, logprob_sum);
  }

  // Must run right after the prompt pass, while its graph is still in the compute context; the
  // first step graph takes that context over.
  void dump_prompt(const WhisperDecoderGraph& g) {
    dump_graph_stages({{g.token_emb, "dec.token_emb", "decoder.embedding"},
                       {g.pos_emb, "dec.pos_emb", "decoder.position_embedding"},
                       {g.embed_sum, "dec.embed_sum", "decoder.embed_sum"}},
                      g.block_outs, "dec", "decoder",
                      {{g.out_before_head, "dec.out_before_head", "decoder.output_before_head"},
                       {g.logits_raw, "dec.logits_raw", "decoder.logits_raw"},
                       {g.logits, "dec.logits", "decoder.logits"}});
  }

  WhisperSession& session_;
  const WhisperModel& model_;
  const RunPlan& plan_;
  const TokenClasses& classes_;
  SamplingRng& rng_;
  // Fixed at construction: true selects prepare_windowed and step_windowed, false selects
  // step_once.
  const bool windowed_;
  const std::int32_t kv_pad_;
  // The logits row last read; the next read replaces it.
  std::vector<float> logits_;
  WhisperStepGraph step_;               // valid from prepare_windowed to the end of the attempt
  std::vector<ggml_fp16_t> step_mask_;  // the step graph's self mask, kept on the host
};

// Cross keys and values of the window just encoded.
transcribe_status compute_cross(WhisperSession& session, const WhisperModel& model, std::int32_t n_enc) {
  std::int64_t start = now_us();
  if (!ensure_compute_ctx(session, kCrossCtxBytes)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Takes enc_out as input and fills session.kv, so the encoder must have run and ensure_kv must
  // have made a fitting cache. One pass serves all attempts on the window.
  const WhisperDecoderGraph g =
      build_cross_kv(session.compute_ctx, model.tensors, model.hparams, session.kv, session.enc_out, n_enc);
  if (g.graph == nullptr) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  add_perf_since(session, kCrossBuild, start);
  start = now_us();
  if (!allocate_graph(session, g.graph)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: alloc_graph failed (cross_kv)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  add_perf_since(session, kCrossAlloc, start);
  start = now_us();
  // The scheduler is called directly here so that the log line can carry the status ggml returned.
  const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(status));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  add_perf_since(session, kCrossCompute, start);
  session.kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

// Keeps the session's cache when it fits this window, else makes a new one.
transcribe_status ensure_kv(WhisperSession& session, const WhisperModel& model, std::int32_t n_enc) {
  const WhisperHParams& h = model.hparams;
  WhisperKVCache& kv = session.kv;
  // Old contents do no harm in a reused cache: compute_cross refills the cross part for each
  // window and each attempt rewinds the self part. The cross length must match exactly, not merely
  // be large enough.
  if (kv.buf != nullptr && kv.n_batch <= 1 && kv.n_ctx == h.dec_max_target_positions && kv.n_cross == n_enc) {
    return TRANSCRIBE_OK;
  }
  // Freed before the new one is made, so that the two are not held in memory at the same time.
  kv_cache_free(kv);
  const ggml_type type = kv_cache_type(session, model);
  if (!kv_cache_init(kv, model.primary_backend, h.dec_max_target_positions, n_enc, h.dec_d_model, h.dec_n_layers,
                     type)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: KV cache init failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

double total_ms(const WhisperSession& session, std::size_t slot) {
  return static_cast<double>(session.perf[slot].total_us) / 1000.0;
}

// A slot that was not used has count 0 and gives 0 instead of a division by zero.
double avg_us(const WhisperSession& session, std::size_t slot) {
  const WhisperPerfSlot& p = session.perf[slot];
  return p.count == 0 ? 0.0 : static_cast<double>(p.total_us) / p.count;
}

// Both ends are included: first 4 and last 6 add slots 4, 5 and 6.
double sum_ms(const WhisperSession& session, std::size_t first, std::size_t last) {
  double total = 0.0;
  for (std::size_t i = first; i <= last; ++i) {
    total += total_ms(session, i);
  }
  return total;
}

// Closes a run that reached its end as well as one that was stopped. A negative decode_start_us
// means that no window got past its encoder, and decode_us is then left alone.
void finish_run(WhisperSession& session, const WhisperModel& model, const RunPlan& plan,
                const std::vector<std::int32_t>& text_tokens, std::int64_t decode_start_us) {
  if (decode_start_us >= 0) {
    session.decode_us = now_us() - decode_start_us;
  }
  // The tokens of all windows are decoded in one call and trimmed once, so whitespace between
  // windows is kept and only the outer ends lose theirs.
  const std::string text =
      trim_whitespace(model.tokenizer_.decode(text_tokens.data(), static_cast<std::int32_t>(text_tokens.size())));
  // Without timestamps the whole text becomes one segment, added even when the text is empty.
  if (!plan.want_ts) {
    transcribe_segment segment;
    segment.text = text;
    session.segments.push_back(std::move(segment));
  }
  session.text = text;
  session.timestamp_kind = timestamp_kind(plan);
  // Set after an abort too, so that the text of the finished windows can be read.
  session.valid = true;
  if (transcribe_env_flag("TRANSCRIBE_PERF_DEBUG")) {
    print_perf(session);
  }
}

}  // namespace

bool accepts_ext(const transcribe_model* /*model*/, std::int32_t context, std::uint32_t tag) {
  return context == TRANSCRIBE_EXT_CONTEXT_RUN && tag == ext_tag("WHRN");
}

transcribe_status validate_run(transcribe_session* /*session*/, const transcribe_run_params& params) {
  return transcribe_check_ext_struct(params.ext, "WHRN", sizeof(transcribe_whisper_run_ext));
}

// The slot numbers used below follow the enum at the top and the encoder's slots 0 to 3. Each
// attempt that gets through its prompt pass adds one to prompts, so chunks=2 with prompts=3 tells
// that one window needed a second temperature.
void print_perf(const WhisperSession& s) {
  constexpr int kLevel = 4;
  transcribe_log(kLevel, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", s.n_chunks,
                 s.perf[kPerfEncoderCompute].count, s.perf[kCrossCompute].count, s.perf[kPromptCompute].count,
                 s.perf[kStepCompute].count);
  transcribe_log(kLevel, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
                 sum_ms(s, 0, 3), total_ms(s, 0), total_ms(s, 1), total_ms(s, 2), total_ms(s, 3));
  transcribe_log(kLevel, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
                 sum_ms(s, 4, 6), total_ms(s, 4), total_ms(s, 5), total_ms(s, 6));
  transcribe_log(kLevel,
                 "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                 sum_ms(s, 7, 11), total_ms(s, 7), total_ms(s, 8), total_ms(s, 9), total_ms(s, 10), total_ms(s, 11));
  transcribe_log(
      kLevel, "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
      sum_ms(s, 12, 16), total_ms(s, 12), total_ms(s, 13), total_ms(s, 14), total_ms(s, 15), total_ms(s, 16));
  // With the reused step graph, build is counted once per attempt, so its average is per graph and
  // not per token. Alloc then counts the one allocation as well as the input uploads of each step.
  transcribe_log(kLevel, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
                 avg_us(s, 12), avg_us(s, 13), avg_us(s, 14), avg_us(s, 15), avg_us(s, 16));
  const char* value = transcribe_getenv_nonempty("TRANSCRIBE_PERF_DEBUG");
  // A null pointer must not reach the string_view constructor, so an unset variable becomes an
  // empty view, in which neither word is found.
  const std::string_view v = value == nullptr ? std::string_view{} : std::string_view{value};
  if (v.find("cpu") != std::string_view::npos || v.find("all") != std::string_view::npos) {
    transcribe_log(kLevel, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                   total_ms(s, 17), total_ms(s, 18), total_ms(s, 19), total_ms(s, 20));
    transcribe_log(kLevel, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                   total_ms(s, 21), total_ms(s, 22), total_ms(s, 23), total_ms(s, 24));
    transcribe_log(kLevel, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                   avg_us(s, 21), avg_us(s, 22), avg_us(s, 23), avg_us(s, 24));
  }
}

// Number of cache keys the reused step graph covers: the smallest of 256, 512, 1024 and so on that
// holds the prefix and kMaxSteps tokens, capped at n_ctx. A prefix of 4 needs 260, so 256 doubles
// to 512, and a context of 448 cuts that to 448. The cap loses nothing, because the step loop
// stops at the last position anyway.
std::int32_t step_kv_window(std::int32_t prefix_length, std::int32_t n_ctx) {
  // Summed in 64 bits, so that a large prefix length cannot overflow.
  const std::int64_t needed = static_cast<std::int64_t>(prefix_length) + kMaxSteps;
  std::int64_t window = 256;
  while (window < needed && window < n_ctx) {
    window *= 2;
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(window, n_ctx));
}

namespace {

// Features of the whole buffer, frame-major in the session's mel_host. A buffer of at most one
// window is padded to exactly one window first.
transcribe_status compute_features(WhisperSession& session, const WhisperModel& model, const float* pcm,
                                   std::int32_t n_samples, const WindowSizes& window, std::int32_t& n_frames) {
  const std::int64_t start = now_us();
  if (!model.frontend.has_value()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // RunWindows is given the result of the same test, and the two must agree: a short run is
  // treated as one padded window.
  const bool short_form = n_samples <= window.window_samples;
  std::vector<float> padded;
  const float* samples = pcm;
  std::int32_t count = n_samples;
  if (short_form) {
    // Silence fills the rest: with a window of 480000 samples, 100000 samples are followed by
    // 380000 zeros.
    padded.assign(static_cast<std::size_t>(window.window_samples), 0.0f);
    std::copy(pcm, pcm + n_samples, padded.begin());
    samples = padded.data();
    count = window.window_samples;
  }
  std::vector<float> features;
  std::int32_t n_mels = 0;
  n_frames = 0;
  const int status = model.frontend->compute(samples, static_cast<std::uint64_t>(count), features, n_mels, n_frames, 0);
  if (status != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", status);
    return static_cast<transcribe_status>(status);
  }
  // Later code finds a frame at frame * n_mels in mel_host, so another count would make it read
  // the wrong values.
  if (n_mels != window.n_mels) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", n_mels, window.n_mels);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // A short run moves on by its whole window at once, so the padded buffer must have given exactly
  // one window of frames.
  if (short_form && n_frames != window.window_frames) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", n_frames,
                   window.window_frames);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // With frames in sequence, a window is one contiguous range of mel_host that can be copied in a
  // single call.
  to_frame_major(features, n_mels, n_frames, session.mel_host);
  session.frontend_us = now_us() - start;
  return n_frames < 1 ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

// The windows of one run over the features in mel_host: each is encoded, decoded at the
// temperatures of the plan until an attempt is kept, and cut into segments; what it kept
// conditions the next window.
class RunWindows {
 public:
  // A seed of 0 takes one from the system, so sampled runs differ; another value repeats the same
  // draws. A prompt meant for the start alone enters the history as its first entry, where later
  // text can push it out of the kept tail. One meant for all segments stays out, since
  // previous_text adds it to every window itself.
  RunWindows(WhisperSession& session, const WhisperModel& model, const RunPlan& plan, bool short_form)
      : session_(session),
        model_(model),
        plan_(plan),
        short_form_(short_form),
        rng_(plan.ext.seed != 0 ? plan.ext.seed : std::random_device{}()),
        decoder_(session, model, plan, rng_),
        condition_(plan.ext.condition_on_prev_tokens != 0),
        language_token_(plan.task.language_token) {
    text_tokens_.reserve(256);
    if (!plan.all_segments && !plan.prompt.empty()) {
      history_.push_back(plan.prompt);
    }
  }

  transcribe_status run(std::int32_t n_frames, bool dump) {
    // Counted in feature frames, not in samples.
    std::int32_t seek = 0;
    while (seek < n_frames) {
      if (session_.check_abort()) {
        return abort();
      }
      std::int32_t advance = 0;
      // The last window may be short: with 7000 frames and windows of 3000, the one at 6000 has
      // 1000.
      if (const transcribe_status s =
              window(seek, std::min(plan_.window.window_frames, n_frames - seek), dump && seek == 0, advance);
          s != TRANSCRIBE_OK) {
        // A stop given inside one of the window's graphs fails that graph; the windows finished
        // before it are kept all the same.
        return s != TRANSCRIBE_ERR_ABORTED && session_.aborted ? abort() : s;
      }
      // An advance of at least one frame is guaranteed by the end of window, so the loop comes to
      // an end.
      seek += advance;
    }
    finish_run(session_, model_, plan_, text_tokens_, decode_start_);
    return TRANSCRIBE_OK;
  }

 private:
  // One window from frame `seek`; `advance` receives the frames to move on by.
  transcribe_status window(std::int32_t seek, std::int32_t window_frames, bool dump, std::int32_t& advance) {
    session_.n_chunks += 1;
    const WindowSizes& sizes = plan_.window;
    // A frame is 10 ms, so frame 3000 starts at 30000 ms.
    const std::int64_t offset_ms = static_cast<std::int64_t>(seek) * 10;
    // The encoder is given a full window each time; frames past the end of the features stay zero.
    std::vector<float> window_mel(
        static_cast<std::size_t>(sizes.window_frames) * static_cast<std::size_t>(sizes.n_mels), 0.0f);
    std::copy_n(session_.mel_host.begin() + static_cast<std::ptrdiff_t>(seek) * sizes.n_mels,
                static_cast<std::ptrdiff_t>(window_frames) * sizes.n_mels, window_mel.begin());

    const bool first_window = seek == 0;
    const std::int64_t enc_start = now_us();
    std::int32_t n_enc = 0;
    if (const transcribe_status s =
            run_encoder(session_, model_, window_mel.data(), sizes.n_mels, sizes.window_frames, dump, n_enc);
        s != TRANSCRIBE_OK) {
      return s;
    }
    // encode_us covers the first window's encoder alone. The decoding clock starts right after it
    // and runs on through later windows, their encoder passes included.
    if (first_window) {
      session_.encode_us = now_us() - enc_start;
      decode_start_ = now_us();
      // Has to come before window_context, which puts the language token in the prefix.
      if (const transcribe_status s = detect_language_once(n_enc); s != TRANSCRIBE_OK) {
        return s;
      }
    }
    WindowContext w;
    if (const transcribe_status s = window_context(n_enc, first_window, w); s != TRANSCRIBE_OK) {
      return s;
    }
    // The cache must fit this window's encoder length before compute_cross writes to it.
    if (const transcribe_status s = ensure_kv(session_, model_, n_enc); s != TRANSCRIBE_OK) {
      return s;
    }
    if (const transcribe_status s = compute_cross(session_, model_, n_enc); s != TRANSCRIBE_OK) {
      return s;
    }

    Attempt kept;
    WhisperWindowStats stats;
    stats.start_ms = offset_ms;
    // Uses the real frames, not the padded window, so a short last window ends where the audio
    // does.
    stats.end_ms = offset_ms + static_cast<std::int64_t>(window_frames) * 10;
    // A stop seen between steps ends the run here, before anything of this window reaches the
    // results.
    if (const transcribe_status s = decode_attempts(w, stats, kept); s == TRANSCRIBE_ERR_ABORTED) {
      return abort();
    } else if (s != TRANSCRIBE_OK) {
      return s;
    }
    // Silent windows get an entry as well, with skipped set.
    session_.windows.push_back(stats);
    // Decided anew after each window, for the next one: text kept at 0.4 may condition it, text
    // kept at 0.6 may not.
    condition_ = plan_.ext.condition_on_prev_tokens != 0 && stats.temperature < 0.5f;

    const WhisperWindowSegments cut =
        build_segments(kept.tokens, model_.tokenizer_, offset_ms, window_frames, plan_.want_ts,
                       plan_.classes.timestamp_begin, plan_.classes.n_vocab);
    session_.segments.insert(session_.segments.end(), cut.segments.begin(), cut.segments.end());
    // A silent window adds nothing to the history, so the next prefix still ends on the last text
    // that was heard.
    if (stats.skipped == 0) {
      history_.insert(history_.end(), cut.token_lists.begin(), cut.token_lists.end());
    }
    text_tokens_.insert(text_tokens_.end(), kept.text_tokens.begin(), kept.text_tokens.end());
    // A short run, a silent window or a cut without a usable position moves on by the whole
    // window. Otherwise the next window starts where the cut ended: after 2600 of 3000 frames, the
    // last 400 are encoded again with what follows. The result is positive in each case, on which
    // the loop in run depends.
    advance = short_form_ || stats.skipped != 0 || cut.advance_frames <= 0 ? window_frames : cut.advance_frames;
    return TRANSCRIBE_OK;
  }

  // A multilingual model without the caller's language takes the one its first window sounds like.
  transcribe_status detect_language_once(std::int32_t n_enc) {
    // A token given by the caller is kept as it is, and a model of one language has nothing to
    // detect.
    if (!plan_.task.multilingual || language_token_ >= 0) {
      return TRANSCRIBE_OK;
    }
    // The encoder output is brought to host memory before the detection runs on the session.
    session_.enc_host.resize(static_cast<std::size_t>(ggml_nelements(session_.enc_out)));
    ggml_backend_tensor_get(session_.enc_out, session_.enc_host.data(), 0, session_.enc_host.size() * sizeof(float));
    if (const transcribe_status s = detect_language(session_, model_, n_enc, language_token_, session_.language);
        s != TRANSCRIBE_OK) {
      return s;
    }
    // Success without a token is still an error, since each later prefix needs one.
    if (language_token_ < 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: could not resolve a decoder language token");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
  }

  // The window's prefix: the previous text (the prompt, earlier windows' tokens), then the task
  // tokens. TRANSCRIBE_ERR_INVALID_ARGUMENT when it leaves the decoder no position to generate in.
  transcribe_status window_context(std::int32_t n_enc, bool first_window, WindowContext& w) const {
    const WhisperHParams& h = model_.hparams;
    w.n_enc = n_enc;
    w.first_window = first_window;
    w.prefix = previous_text(first_window);
    // Taken before the task tokens are appended: 10 tokens of previous text and 4 task tokens give
    // sot_index 10 and L = 14.
    w.sot_index = static_cast<std::int32_t>(w.prefix.size());
    append_task_tokens(plan_, h, language_token_, w.prefix);
    const auto L = static_cast<std::int32_t>(w.prefix.size());
    // One position must be left to generate in: with 448 positions a prefix of 447 passes and one
    // of 448 is refused.
    if (L + 1 > h.dec_max_target_positions) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld", L,
                     static_cast<long long>(h.dec_max_target_positions));
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    return TRANSCRIBE_OK;
  }

  // Builds what goes before the task tokens. With conditioning on and a history, that is the sop
  // token and the tail of the earlier text; otherwise the caller's prompt where it applies to this
  // window; otherwise nothing, and the prefix starts with the task tokens.
  std::vector<std::int32_t> previous_text(bool first_window) const {
    if (condition_ && !history_.empty() && plan_.sop >= 0) {
      std::vector<std::int32_t> part{plan_.sop};
      if (plan_.all_segments) {
        // Added outside the limit below, so the repeated prompt does not take room from the
        // earlier text and is not cut itself.
        part.insert(part.end(), plan_.prompt.begin(), plan_.prompt.end());
      }
      std::vector<std::int32_t> earlier;
      for (const std::vector<std::int32_t>& entry : history_) {
        auto end = entry.end();
        // A slice that closes on a timestamp pair contributes only its first timestamp.
        if (entry.size() > 2 &&
            is_timestamp_token(entry[entry.size() - 2], plan_.classes.timestamp_begin, plan_.classes.n_vocab)) {
          --end;
        }
        earlier.insert(earlier.end(), entry.begin(), end);
      }
      // The newest tokens are kept: with 300 earlier ones and a limit of 223, the first 77 are
      // dropped. A negative limit counts as 0 and leaves none.
      const std::size_t keep = std::min(earlier.size(), static_cast<std::size_t>(std::max(0, plan_.max_prompt)));
      part.insert(part.end(), earlier.end() - static_cast<std::ptrdiff_t>(keep), earlier.end());
      return part;
    }
    if (plan_.sop >= 0 && (first_window || plan_.all_segments)) {
      return prompt_part(plan_);
    }
    return {};
  }

  // The temperatures of the plan in turn until an attempt is kept or the window is judged silent.
  transcribe_status decode_attempts(const WindowContext& w, WhisperWindowStats& stats, Attempt& kept) {
    const transcribe_whisper_run_ext& ext = plan_.ext;
    float no_speech = 0.0f;
    for (std::size_t j = 0; j < plan_.schedule.size(); ++j) {
      // Each call replaces kept, so when no temperature passes the checks below, the last attempt
      // is the one used.
      if (const transcribe_status s = decoder_.attempt(w, plan_.schedule[j], j == 0, no_speech, kept);
          s != TRANSCRIBE_OK) {
        return s;
      }
      stats.temperature = plan_.schedule[j];
      stats.compression_ratio = kept.compression_ratio;
      stats.avg_logprob = kept.avg_logprob;
      stats.no_speech_prob = no_speech;
      stats.fallback_index = static_cast<std::int32_t>(j);
      // Both signs are needed. With thresholds of 0.6 and -1.0, a no-speech value of 0.8 and an
      // average of -1.2 empty the window, while the same 0.8 with an average of -0.7 goes on to
      // the next check.
      if (no_speech > ext.no_speech_threshold && kept.avg_logprob < ext.logprob_threshold) {
        kept.tokens.clear();
        kept.text_tokens.clear();
        stats.skipped = 1;
        break;
      }
      // A high ratio points to text that repeats itself, a low average to a doubtful one; either
      // sends the window on to the next temperature. With limits of 2.4 and -1.0, a ratio of 3.1
      // is rejected and one of 1.8 with an average of -0.4 is kept.
      if (kept.compression_ratio <= ext.compression_ratio_threshold && kept.avg_logprob >= ext.logprob_threshold) {
        break;
      }
    }
    return TRANSCRIBE_OK;
  }

  // An aborted run still leaves the text of the windows it finished.
  transcribe_status abort() {
    // The interrupted window adds no text, since text_tokens_ is extended only at the end of a
    // window.
    session_.aborted = true;
    finish_run(session_, model_, plan_, text_tokens_, decode_start_);
    return TRANSCRIBE_ERR_ABORTED;
  }

  WhisperSession& session_;
  const WhisperModel& model_;
  const RunPlan& plan_;
  const bool short_form_;
  // Declared before decoder_ because members are initialized in declaration order and the decoder
  // takes a reference to it.
  SamplingRng rng_;
  WindowDecoder decoder_;
  bool condition_;  // whether the next window is conditioned on the earlier ones
  // Negative until known. Once detected on the first window, it holds for the rest of the run.
  std::int32_t language_token_;
  std::vector<std::vector<std::int32_t>> history_;  // token lists of the kept windows
  std::vector<std::int32_t> text_tokens_;           // the text tokens of the whole run
  // Negative until the first window has been encoded, which tells finish_run that there is no
  // decoding time to report.
  std::int64_t decode_start_ = -1;
};

}  // namespace

transcribe_status run(transcribe_session* base, const float* pcm, std::int32_t n_samples,
                      const transcribe_run_params& params) {
  // The cast gives null for a null session as well as for one of another family, so one check
  // covers both.
  auto* session = dynamic_cast<WhisperSession*>(base);
  if (session == nullptr || pcm == nullptr || n_samples < 1 || session->model == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* model = dynamic_cast<WhisperModel*>(session->model);
  if (model == nullptr || model->backends.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (session->check_abort()) {
    return TRANSCRIBE_ERR_ABORTED;
  }
  const bool dump = transcribe_dump_init();
  // The counters belong to a single run and start again from zero.
  session->perf = {};
  session->n_chunks = 0;

  const WindowSizes window = window_sizes(model->hparams);
  std::int32_t n_frames = 0;
  if (const transcribe_status s = compute_features(*session, *model, pcm, n_samples, window, n_frames);
      s != TRANSCRIBE_OK) {
    return s;
  }
  RunPlan plan;
  if (const transcribe_status s = plan_request(*model, params, true, plan); s != TRANSCRIBE_OK) {
    return s;
  }
  // A call that fails before this point leaves the text and segments of the previous run in place;
  // from here on they are gone, even if a later step fails.
  session->clear_result();
  session->windows.clear();
  transcribe_whisper_run_ext ext;
  if (const transcribe_status s = read_run_ext(params, ext); s != TRANSCRIBE_OK) {
    return s;
  }
  // Completes the plan that plan_request began, so the two calls must stay in this order.
  if (const transcribe_status s = plan_decoding(*model, ext, true, plan); s != TRANSCRIBE_OK) {
    return s;
  }
  // Keeps a reference to plan, which therefore has to live until the loop returns.
  RunWindows windows(*session, *model, plan, n_samples <= window.window_samples);
  return windows.run(n_frames, dump);
}

}  // namespace transcribe::whisper

extern "C" void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
  if (ext == nullptr) {
    return;
  }
  // Fields not named below start at zero, condition_on_prev_tokens among them, so conditioning on
  // earlier windows is off unless the caller turns it on.
  std::memset(ext, 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  ext->tag = transcribe::ext_tag("WHRN");
  ext->max_prompt_tokens = 223;
  ext->temperature = 0.0f;
  ext->temperature_increment = 0.2f;
  // Together with the next two values this decides between keeping an attempt, trying another
  // temperature and dropping a window as silent.
  ext->compression_ratio_threshold = 2.4f;
  ext->logprob_threshold = -1.0f;
  ext->no_speech_threshold = 0.6f;
  // Zero asks for a seed from the system; a caller who wants repeatable sampling sets another
  // value.
  ext->seed = 0;
  ext->max_initial_timestamp = 1.0f;
}
