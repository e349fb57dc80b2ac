#include "speech-engine/families/whisper/whisper_decode.h"

#include "speech-engine/core/backend/backend_set.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/families/whisper/selection/compression_ratio.h"
#include "speech-engine/families/whisper/selection/timestamp_rules.h"
#include "speech-engine/families/whisper/selection/token_choice.h"
#include "speech-engine/families/whisper/selection/token_classes.h"
#include "speech-engine/families/whisper/selection/window_segments.h"
#include "speech-engine/families/whisper/whisper_decode_support.h"
#include "speech-engine/families/whisper/whisper_encoder_pass.h"
#include "speech-engine/families/whisper/whisper_graphs.h"
#include "speech-engine/families/whisper/whisper_model.h"
#include "speech-engine/families/whisper/whisper_run_ext.h"
#include "speech-engine/core/loader/registry.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace transcribe::whisper {
namespace {

constexpr std::size_t kPromptCtxBytes = 16u << 20;
constexpr std::size_t kCrossCtxBytes = 8u << 20;
constexpr std::size_t kStepCtxBytes = 4u << 20;
constexpr std::size_t kWindowedStepCtxBytes = 8u << 20;
constexpr std::int32_t kMaxSteps = 256;

// The quality settings of a run; the values a run without an extension record uses.
struct DecodeOptions {
    float temperature = 0.0f;
    float temperature_increment = 0.2f;
    float compression_ratio_threshold = 2.4f;
    float logprob_threshold = -1.0f;
    float no_speech_threshold = 0.6f;
    float max_initial_timestamp = 1.0f;
    std::uint32_t seed = 0;
};

// What one decoding attempt of a window produced.
struct Attempt {
    std::vector<std::int32_t> tokens;       // chosen tokens, eot left out
    std::vector<std::int32_t> text_tokens;  // the text tokens among them
    float compression_ratio = 0.0f;
    float avg_logprob = 0.0f;
};

// Everything a window's attempts share.
struct WindowContext {
    std::vector<std::int32_t> prefix;
    std::int32_t sot_index = 0;
    std::int32_t n_enc = 0;
    std::int32_t max_initial_index = -1;
    bool want_ts = false;
    bool first_window = false;
};

void add_perf(WhisperSession& session, std::size_t slot, std::int64_t start_us) {
    session.perf[slot].total_us += now_us() - start_us;
    session.perf[slot].count += 1;
}

// Perf slots of the decoding phases; the encoder pass owns 0–3.
enum : std::size_t {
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
    kStepCpuOffset = 4,
};

class WindowDecoder {
public:
    WindowDecoder(WhisperSession& session, const WhisperModel& model, const TokenClasses& classes, SamplingRng& rng)
        : session_(session), model_(model), classes_(classes), rng_(rng),
          // Dumps need the named intermediates of the one-token decoder graph.
          windowed_(is_gpu_kind(model.backends.primary_kind) && !transcribe_dump_enabled()),
          // Metal's flash kernel wants the key length in whole blocks of 32.
          kv_pad_(session.flash_dec && model.backends.primary_kind == TRANSCRIBE_BACKEND_KIND_METAL ? 32 : 1) {}

    // One attempt at temperature `temperature`. `no_speech` is filled on the first attempt.
    transcribe_status attempt(const WindowContext& w, float temperature, bool first_attempt, float& no_speech,
                              Attempt& out) {
        const WhisperHParams& h = model_.hparams;
        out = Attempt{};
        out.tokens.reserve(128);
        out.text_tokens.reserve(64);
        session_.kv.n_past = 0;
        const auto L = static_cast<std::int32_t>(w.prefix.size());

        std::int64_t start = now_us();
        if (!ensure_compute_ctx(session_, kPromptCtxBytes)) {
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const WhisperDecoderGraph g = build_decoder_kv(session_.compute_ctx, model_.tensors, h, session_.kv, L, 0,
                                                       w.n_enc, kv_pad_, true, session_.flash_dec);
        if (g.graph == nullptr || g.logits == nullptr) {
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        add_perf(session_, kPromptBuild, start);
        start = now_us();
        if (!allocate_graph(session_, g.graph)) {
            transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: alloc_graph failed (prompt)");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        std::vector<std::int32_t> positions(static_cast<std::size_t>(L));
        for (std::int32_t i = 0; i < L; ++i) {
            positions[static_cast<std::size_t>(i)] = i;
        }
        set_input(g.token_ids, w.prefix.data(), w.prefix.size() * sizeof(std::int32_t));
        set_input(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), positions.data(),
                  positions.size() * sizeof(std::int32_t));
        if (g.causal_mask != nullptr) {
            const auto n_keys = static_cast<std::int32_t>(g.causal_mask->ne[0]);
            std::vector<float> causal(static_cast<std::size_t>(n_keys) * static_cast<std::size_t>(L), kBlocked);
            for (std::int32_t r = 0; r < L; ++r) {
                for (std::int32_t k = 0; k <= r && k < n_keys; ++k) {
                    causal[static_cast<std::size_t>(r) * static_cast<std::size_t>(n_keys) +
                           static_cast<std::size_t>(k)] = 0.0f;
                }
            }
            set_input(g.causal_mask, causal.data(), causal.size() * sizeof(float));
        }
        if (g.cross_mask != nullptr) {
            const std::vector<float> cross =
                cross_mask_rows(static_cast<std::int32_t>(g.cross_mask->ne[0]), L, w.n_enc);
            set_input(g.cross_mask, cross.data(), cross.size() * sizeof(float));
        }
        add_perf(session_, kPromptAlloc, start);
        start = now_us();
        if (!compute_graph(session_, g.graph)) {
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        add_perf(session_, kPromptCompute, start);
        session_.kv.n_past = L;
        session_.kv.n_used = L;
        if (w.first_window && first_attempt && transcribe_dump_enabled()) {
            dump_prompt(g);
        }

        start = now_us();
        if (first_attempt) {
            no_speech = 0.0f;
            if (classes_.no_speech >= 0 && classes_.no_speech < classes_.n_vocab) {
                read_logits_row(g.logits, w.sot_index, logits_);
                no_speech = no_speech_probability(logits_, classes_.no_speech);
            }
        }
        read_logits_row(g.logits, L - 1, logits_);
        add_perf(session_, kPromptGet, start);

        double logprob_sum = 0.0;
        std::int32_t generated = 0;
        start = now_us();
        std::int32_t token = choose(out.tokens, w, temperature, true, logprob_sum);
        add_perf(session_, kPromptCpu, start);
        ++generated;

        // The prompt graph's tensors die here: the step graph reuses the compute context.
        if (windowed_) {
            if (const transcribe_status s = prepare_windowed(w); s != TRANSCRIBE_OK) {
                return s;
            }
        }

        bool ended_on_eot = token == classes_.eot;
        for (std::int32_t step = 1; !ended_on_eot; ++step) {
            if (session_.check_abort()) {
                return TRANSCRIBE_ERR_ABORTED;
            }
            out.tokens.push_back(token);
            if (is_text_token(token, classes_.timestamp_begin, classes_.n_vocab)) {
                out.text_tokens.push_back(token);
            }
            if (session_.kv.n_past + 1 > h.dec_max_target_positions) {
                break;
            }
            const transcribe_status s = windowed_ ? step_windowed(token) : step_once(w, token);
            if (s != TRANSCRIBE_OK) {
                return s;
            }
            start = now_us();
            token = choose(out.tokens, w, temperature, false, logprob_sum);
            add_perf(session_, kStepCpu, start);
            ++generated;
            if (step == kMaxSteps) {
                break;
            }
            ended_on_eot = token == classes_.eot;
        }

        std::vector<std::int32_t> for_ratio = out.tokens;
        if (ended_on_eot) {
            for_ratio.push_back(classes_.eot);
        }
        out.compression_ratio = compression_ratio(for_ratio, classes_.n_vocab);
        out.avg_logprob = static_cast<float>(logprob_sum / static_cast<double>(generated));
        return TRANSCRIBE_OK;
    }

private:
    // The attempt's step graph: keys over a window of the cache that every reachable position
    // fits in, so only the token, its position, its cache row and the mask change per step.
    transcribe_status prepare_windowed(const WindowContext& w) {
        const WhisperHParams& h = model_.hparams;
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
        add_perf(session_, kStepBuild, start);
        start = now_us();
        if (!allocate_graph(session_, step_.graph)) {
            transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const auto n_kv = static_cast<std::size_t>(step_.max_n_kv);
        step_mask_.assign(n_kv, ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
        std::fill_n(step_mask_.begin(), std::min(n_kv, static_cast<std::size_t>(std::max(L, 0))),
                    ggml_fp32_to_fp16(0.0f));
        if (step_.cross_mask != nullptr) {
            // Uploaded once: the padded encoder rows stay blocked for the whole attempt.
            const std::vector<float> cross =
                cross_mask_rows(static_cast<std::int32_t>(step_.cross_mask->ne[0]), 1, w.n_enc);
            set_input(step_.cross_mask, cross.data(), cross.size() * sizeof(float));
        }
        add_perf(session_, kStepAlloc, start);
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
        step_mask_[static_cast<std::size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
        set_input(step_.token_ids, &token, sizeof token);
        set_input(step_.pos_ids, &n_past, sizeof n_past);
        set_input(step_.kv_idx, &slot, sizeof slot);
        set_input(step_.self_mask, step_mask_.data(), step_mask_.size() * sizeof(ggml_fp16_t));
        add_perf(session_, kStepAlloc, start);
        start = now_us();
        if (!compute_graph(session_, step_.graph)) {
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        add_perf(session_, kStepCompute, start);
        session_.kv.n_past = n_past + 1;
        session_.kv.n_used = n_past + 1;
        start = now_us();
        read_logits_row(step_.logits, 0, logits_);
        add_perf(session_, kStepGet, start);
        return TRANSCRIBE_OK;
    }

    // Host step: a one-token graph at position n_past over the cache.
    transcribe_status step_once(const WindowContext& w, std::int32_t token) {
        const std::int32_t n_past = session_.kv.n_past;
        std::int64_t start = now_us();
        if (!ensure_compute_ctx(session_, kStepCtxBytes)) {
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const WhisperDecoderGraph g = build_decoder_kv(session_.compute_ctx, model_.tensors, model_.hparams,
                                                       session_.kv, 1, n_past, w.n_enc, kv_pad_, true,
                                                       session_.flash_dec);
        if (g.graph == nullptr || g.logits == nullptr) {
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        add_perf(session_, kStepBuild, start);
        start = now_us();
        if (!allocate_graph(session_, g.graph)) {
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        set_input(g.token_ids, &token, sizeof token);
        set_input(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), &n_past, sizeof n_past);
        if (g.causal_mask != nullptr) {
            std::vector<float> causal(static_cast<std::size_t>(g.causal_mask->ne[0]), kBlocked);
            for (std::int32_t k = 0; k <= n_past && k < static_cast<std::int32_t>(causal.size()); ++k) {
                causal[static_cast<std::size_t>(k)] = 0.0f;
            }
            set_input(g.causal_mask, causal.data(), causal.size() * sizeof(float));
        }
        if (g.cross_mask != nullptr) {
            const std::vector<float> cross =
                cross_mask_rows(static_cast<std::int32_t>(g.cross_mask->ne[0]), 1, w.n_enc);
            set_input(g.cross_mask, cross.data(), cross.size() * sizeof(float));
        }
        add_perf(session_, kStepAlloc, start);
        start = now_us();
        if (!compute_graph(session_, g.graph)) {
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        add_perf(session_, kStepCompute, start);
        session_.kv.n_past = n_past + 1;
        session_.kv.n_used = n_past + 1;
        start = now_us();
        read_logits_row(g.logits, 0, logits_);
        add_perf(session_, kStepGet, start);
        if (transcribe_dump_enabled() && session_.kv.n_past - static_cast<std::int32_t>(w.prefix.size()) == 20) {
            dump_tensor("dec.logits_raw.gen20", g.logits, "decoder.logits_raw.gen20");
        }
        return TRANSCRIBE_OK;
    }

    // Suppression, timestamp rules and the choice of the next token from logits_.
    std::int32_t choose(const std::vector<std::int32_t>& tokens, const WindowContext& w, float temperature,
                        bool first, double& logprob_sum) {
        SelectionRules rules;
        rules.classes = classes_;
        rules.want_ts = w.want_ts;
        rules.max_initial_index = w.max_initial_index;
        rules.suppress = &model_.hparams.suppress_tokens;
        rules.begin_suppress = &model_.hparams.begin_suppress_tokens;
        WhisperPerfSlot* timing = &session_.perf[kCpuSuppress + (first ? std::size_t{0} : std::size_t{kStepCpuOffset})];
        return choose_token(logits_, tokens, rules, first, temperature, rng_, session_.sample_scratch, timing,
                            logprob_sum);
    }

    void dump_prompt(const WhisperDecoderGraph& g) {
        const struct {
            const ggml_tensor* tensor;
            const char* name;
            const char* stage;
        } named[] = {
            {g.token_emb, "dec.token_emb", "decoder.embedding"},
            {g.pos_emb, "dec.pos_emb", "decoder.position_embedding"},
            {g.embed_sum, "dec.embed_sum", "decoder.embed_sum"},
        };
        for (const auto& item : named) {
            if (item.tensor != nullptr) {
                dump_tensor(item.name, item.tensor, item.stage);
            }
        }
        char name[64];
        char stage[64];
        for (std::size_t i = 0; i < g.block_outs.size(); ++i) {
            std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
            std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
            dump_tensor(name, g.block_outs[i], stage);
        }
        if (g.out_before_head != nullptr) {
            dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
        }
        if (g.logits_raw != nullptr) {
            dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
        }
        if (g.logits != nullptr) {
            dump_tensor("dec.logits", g.logits, "decoder.logits");
        }
    }

    WhisperSession& session_;
    const WhisperModel& model_;
    const TokenClasses& classes_;
    SamplingRng& rng_;
    const bool windowed_;
    const std::int32_t kv_pad_;
    std::vector<float> logits_;
    WhisperStepGraph step_;                // valid from prepare_windowed to the end of the attempt
    std::vector<ggml_fp16_t> step_mask_;  // the step graph's self mask, kept on the host
};

// Cross keys and values of the window just encoded.
transcribe_status compute_cross(WhisperSession& session, const WhisperModel& model, std::int32_t n_enc) {
    std::int64_t start = now_us();
    if (!ensure_compute_ctx(session, kCrossCtxBytes)) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const WhisperDecoderGraph g =
        build_cross_kv(session.compute_ctx, model.tensors, model.hparams, session.kv, session.enc_out, n_enc);
    if (g.graph == nullptr) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    add_perf(session, kCrossBuild, start);
    start = now_us();
    if (!allocate_graph(session, g.graph)) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: alloc_graph failed (cross_kv)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    add_perf(session, kCrossAlloc, start);
    start = now_us();
    const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    add_perf(session, kCrossCompute, start);
    session.kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

// Keeps the session's cache when it fits this window, else makes a new one.
transcribe_status ensure_kv(WhisperSession& session, const WhisperModel& model, std::int32_t n_enc) {
    const WhisperHParams& h = model.hparams;
    WhisperKVCache& kv = session.kv;
    if (kv.buf != nullptr && kv.n_batch <= 1 && kv.n_ctx == h.dec_max_target_positions && kv.n_cross == n_enc) {
        return TRANSCRIBE_OK;
    }
    kv_cache_free(kv);
    const ggml_type type = kv_cache_type(session, model);
    if (!kv_cache_init(kv, model.primary_backend, h.dec_max_target_positions, n_enc, h.dec_d_model,
                       h.dec_n_layers, type)) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: KV cache init failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

double total_ms(const WhisperSession& session, std::size_t slot) {
    return static_cast<double>(session.perf[slot].total_us) / 1000.0;
}

double avg_us(const WhisperSession& session, std::size_t slot) {
    const WhisperPerfSlot& p = session.perf[slot];
    return p.count == 0 ? 0.0 : static_cast<double>(p.total_us) / p.count;
}

double sum_ms(const WhisperSession& session, std::size_t first, std::size_t last) {
    double total = 0.0;
    for (std::size_t i = first; i <= last; ++i) {
        total += total_ms(session, i);
    }
    return total;
}

void finish_run(WhisperSession& session, const WhisperModel& model, const std::vector<std::int32_t>& text_tokens,
                bool want_ts, std::int64_t decode_start_us) {
    if (decode_start_us >= 0) {
        session.decode_us = now_us() - decode_start_us;
    }
    const std::string text = trim_whitespace(
        model.tokenizer_.decode(text_tokens.data(), static_cast<std::int32_t>(text_tokens.size())));
    if (!want_ts) {
        transcribe_segment segment;
        segment.text = text;
        session.segments.push_back(std::move(segment));
    }
    session.text = text;
    session.timestamp_kind = want_ts ? 2 : 0;
    session.valid = true;
    if (transcribe_env_flag("TRANSCRIBE_PERF_DEBUG")) {
        print_perf(session);
    }
}

}  // namespace

bool accepts_ext(const transcribe_model* /*model*/, std::int32_t context, std::uint32_t tag) {
    return context == TRANSCRIBE_EXT_CONTEXT_RUN && tag == transcribe_tag("WHRN");
}

transcribe_status validate_run(transcribe_session* /*session*/, const transcribe_run_params& params) {
    return transcribe_check_ext_struct(params.ext, "WHRN", sizeof(transcribe_whisper_run_ext));
}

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
    transcribe_log(kLevel,
                   "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                   sum_ms(s, 12, 16), total_ms(s, 12), total_ms(s, 13), total_ms(s, 14), total_ms(s, 15),
                   total_ms(s, 16));
    transcribe_log(kLevel, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
                   avg_us(s, 12), avg_us(s, 13), avg_us(s, 14), avg_us(s, 15), avg_us(s, 16));
    const char* value = transcribe_getenv_nonempty("TRANSCRIBE_PERF_DEBUG");
    const std::string_view v = value == nullptr ? std::string_view{} : std::string_view{value};
    if (v.find("cpu") != std::string_view::npos || v.find("all") != std::string_view::npos) {
        transcribe_log(kLevel,
                       "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                       total_ms(s, 17), total_ms(s, 18), total_ms(s, 19), total_ms(s, 20));
        transcribe_log(kLevel,
                       "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                       total_ms(s, 21), total_ms(s, 22), total_ms(s, 23), total_ms(s, 24));
        transcribe_log(kLevel, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                       avg_us(s, 21), avg_us(s, 22), avg_us(s, 23), avg_us(s, 24));
    }
}

std::int32_t step_kv_window(std::int32_t prefix_length, std::int32_t n_ctx) {
    const std::int64_t needed = static_cast<std::int64_t>(prefix_length) + kMaxSteps;
    std::int64_t window = 256;
    while (window < needed && window < n_ctx) {
        window *= 2;
    }
    return static_cast<std::int32_t>(std::min<std::int64_t>(window, n_ctx));
}

std::vector<float> temperature_schedule(float first, float increment) {
    std::vector<float> schedule{first};
    if (increment > 0.0f) {
        for (float t = first + increment; t <= 1.0001f; t += increment) {
            schedule.push_back(t);
        }
    }
    return schedule;
}

transcribe_status run(transcribe_session* base, const float* pcm, std::int32_t n_samples,
                      const transcribe_run_params& params) {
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
    session->perf = {};
    session->n_chunks = 0;
    const WhisperHParams& h = model->hparams;

    // Features for the whole buffer, frame-major.
    const std::int64_t fe_start = now_us();
    const std::int32_t window_samples = h.fe_n_samples < 1 ? 480000 : h.fe_n_samples;
    const std::int32_t nb_max_frames = h.fe_nb_max_frames < 1 ? 3000 : h.fe_nb_max_frames;
    if (!model->frontend.has_value()) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const bool short_form = n_samples <= window_samples;
    std::vector<float> padded;
    const float* samples = pcm;
    std::int32_t count = n_samples;
    if (short_form) {
        padded.assign(static_cast<std::size_t>(window_samples), 0.0f);
        std::copy(pcm, pcm + n_samples, padded.begin());
        samples = padded.data();
        count = window_samples;
    }
    std::vector<float> features;
    std::int32_t n_mels = 0;
    std::int32_t n_frames = 0;
    const int fe_status =
        model->frontend->compute(samples, static_cast<std::uint64_t>(count), features, n_mels, n_frames, 0);
    if (fe_status != 0) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", fe_status);
        return static_cast<transcribe_status>(fe_status);
    }
    if (n_mels != h.enc_num_mel_bins) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", n_mels, h.enc_num_mel_bins);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (short_form && n_frames != nb_max_frames) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", n_frames,
                       nb_max_frames);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    to_frame_major(features, n_mels, n_frames, session->mel_host);
    session->frontend_us = now_us() - fe_start;
    if (n_frames < 1) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }

    // Task and language.
    if (params.timestamps == 3) {
        return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    }
    const bool want_ts = params.timestamps == 1 || params.timestamps == 2;
    TaskAndLanguage tl;
    if (const transcribe_status s = resolve_task_and_language(*model, params, true, tl); s != TRANSCRIBE_OK) {
        return s;
    }
    const bool multilingual = tl.multilingual;
    const std::int32_t task_token = tl.task_token;
    std::int32_t language_token = tl.language_token;

    session->clear_result();
    session->windows.clear();
    std::vector<std::int32_t> run_text_tokens;
    run_text_tokens.reserve(256);

    transcribe_whisper_run_ext ext;
    if (const transcribe_status s = read_run_ext(params, ext); s != TRANSCRIBE_OK) {
        return s;
    }
    DecodeOptions options;
    options.temperature = ext.temperature;
    options.temperature_increment = ext.temperature_increment;
    options.compression_ratio_threshold = ext.compression_ratio_threshold;
    options.logprob_threshold = ext.logprob_threshold;
    options.no_speech_threshold = ext.no_speech_threshold;
    options.max_initial_timestamp = ext.max_initial_timestamp;
    options.seed = ext.seed;
    if (ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && ext.condition_on_prev_tokens == 0) {
        transcribe_log(TRANSCRIBE_LOG_ERROR,
                       "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true");
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const bool all_segments = ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
    const TokenClasses classes = make_token_classes(h.dec_vocab_size, model->tokenizer_.eos_id, h.no_timestamps_token_id);
    const std::int32_t sop = previous_text_token(*model);
    std::vector<std::int32_t> prompt;
    if (const transcribe_status s = build_prompt(*model, ext, sop, classes.eot, true, prompt); s != TRANSCRIBE_OK) {
        return s;
    }
    std::vector<std::vector<std::int32_t>> history;
    if (!all_segments && !prompt.empty()) {
        history.push_back(prompt);
    }
    const std::int32_t max_prompt = ext.max_prompt_tokens < 1 ? h.dec_max_target_positions / 2 - 1 : ext.max_prompt_tokens;
    bool condition = ext.condition_on_prev_tokens != 0;
    SamplingRng rng(options.seed != 0 ? options.seed : std::random_device{}());
    const std::vector<float> schedule = temperature_schedule(options.temperature, options.temperature_increment);
    WindowDecoder decoder(*session, *model, classes, rng);

    std::int64_t decode_start = -1;
    std::int32_t seek = 0;
    while (seek < n_frames) {
        if (session->check_abort()) {
            session->aborted = true;
            finish_run(*session, *model, run_text_tokens, want_ts, decode_start);
            return TRANSCRIBE_ERR_ABORTED;
        }
        session->n_chunks += 1;
        const std::int32_t window_frames = std::min(nb_max_frames, n_frames - seek);
        const std::int64_t offset_ms = static_cast<std::int64_t>(seek) * 10;
        std::vector<float> window_mel(static_cast<std::size_t>(nb_max_frames) * static_cast<std::size_t>(n_mels), 0.0f);
        std::copy_n(session->mel_host.begin() + static_cast<std::ptrdiff_t>(seek) * n_mels,
                    static_cast<std::ptrdiff_t>(window_frames) * n_mels, window_mel.begin());

        const std::int64_t enc_start = now_us();
        std::int32_t n_enc = 0;
        const transcribe_status enc_status =
            run_encoder(*session, *model, window_mel.data(), n_mels, nb_max_frames, dump && seek == 0, n_enc);
        if (enc_status != TRANSCRIBE_OK) {
            return enc_status;
        }
        const bool first_window = seek == 0;
        if (first_window) {
            session->encode_us = now_us() - enc_start;
            decode_start = now_us();
        }
        if (first_window && multilingual && language_token < 0) {
            session->enc_host.resize(static_cast<std::size_t>(ggml_nelements(session->enc_out)));
            ggml_backend_tensor_get(session->enc_out, session->enc_host.data(), 0,
                                    session->enc_host.size() * sizeof(float));
            const transcribe_status lang_status =
                detect_language(*session, *model, n_enc, language_token, session->language);
            if (lang_status != TRANSCRIBE_OK) {
                return lang_status;
            }
            if (language_token < 0) {
                transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: could not resolve a decoder language token");
                return TRANSCRIBE_ERR_GGUF_LOAD;
            }
        }

        WindowContext w;
        w.n_enc = n_enc;
        w.want_ts = want_ts;
        w.first_window = first_window;
        if (condition && !history.empty() && sop >= 0) {
            w.prefix.push_back(sop);
            if (all_segments) {
                w.prefix.insert(w.prefix.end(), prompt.begin(), prompt.end());
            }
            std::vector<std::int32_t> earlier;
            for (const std::vector<std::int32_t>& entry : history) {
                auto end = entry.end();
                // A slice that closes on a timestamp pair contributes only its first timestamp.
                if (entry.size() > 2 && is_timestamp_token(entry[entry.size() - 2], classes.timestamp_begin,
                                                           classes.n_vocab)) {
                    --end;
                }
                earlier.insert(earlier.end(), entry.begin(), end);
            }
            const std::size_t keep = std::min(earlier.size(), static_cast<std::size_t>(std::max(0, max_prompt)));
            w.prefix.insert(w.prefix.end(), earlier.end() - static_cast<std::ptrdiff_t>(keep), earlier.end());
        } else if (!prompt.empty() && sop >= 0 && (first_window || all_segments)) {
            w.prefix.push_back(sop);
            w.prefix.insert(w.prefix.end(), prompt.begin(), prompt.end());
        }
        w.sot_index = static_cast<std::int32_t>(w.prefix.size());
        w.prefix.push_back(h.decoder_start_token_id);
        if (multilingual) {
            w.prefix.push_back(language_token);
            w.prefix.push_back(task_token);
        }
        if (!want_ts) {
            w.prefix.push_back(h.no_timestamps_token_id);
        }
        const auto L = static_cast<std::int32_t>(w.prefix.size());
        if (L + 1 > h.dec_max_target_positions) {
            transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld", L,
                           static_cast<long long>(h.dec_max_target_positions));
            return TRANSCRIBE_ERR_INVALID_ARGUMENT;
        }
        w.max_initial_index = max_initial_index(options.max_initial_timestamp);

        if (const transcribe_status s = ensure_kv(*session, *model, n_enc); s != TRANSCRIBE_OK) {
            return s;
        }
        if (const transcribe_status s = compute_cross(*session, *model, n_enc); s != TRANSCRIBE_OK) {
            return s;
        }

        Attempt kept;
        WhisperWindowStats stats;
        stats.start_ms = offset_ms;
        stats.end_ms = offset_ms + static_cast<std::int64_t>(window_frames) * 10;
        float no_speech = 0.0f;
        for (std::size_t j = 0; j < schedule.size(); ++j) {
            const transcribe_status s = decoder.attempt(w, schedule[j], j == 0, no_speech, kept);
            if (s == TRANSCRIBE_ERR_ABORTED) {
                session->aborted = true;
                finish_run(*session, *model, run_text_tokens, want_ts, decode_start);
                return s;
            }
            if (s != TRANSCRIBE_OK) {
                return s;
            }
            stats.temperature = schedule[j];
            stats.compression_ratio = kept.compression_ratio;
            stats.avg_logprob = kept.avg_logprob;
            stats.no_speech_prob = no_speech;
            stats.fallback_index = static_cast<std::int32_t>(j);
            if (no_speech > options.no_speech_threshold && kept.avg_logprob < options.logprob_threshold) {
                kept.tokens.clear();
                kept.text_tokens.clear();
                stats.skipped = 1;
                break;
            }
            if (kept.compression_ratio <= options.compression_ratio_threshold &&
                kept.avg_logprob >= options.logprob_threshold) {
                break;
            }
        }
        session->windows.push_back(stats);
        condition = ext.condition_on_prev_tokens != 0 && stats.temperature < 0.5f;

        const WhisperWindowSegments cut = build_segments(kept.tokens, model->tokenizer_, offset_ms, window_frames,
                                                         want_ts, classes.timestamp_begin, classes.n_vocab);
        session->segments.insert(session->segments.end(), cut.segments.begin(), cut.segments.end());
        if (stats.skipped == 0) {
            history.insert(history.end(), cut.token_lists.begin(), cut.token_lists.end());
        }
        run_text_tokens.insert(run_text_tokens.end(), kept.text_tokens.begin(), kept.text_tokens.end());
        if (short_form || stats.skipped != 0 || cut.advance_frames <= 0) {
            seek += window_frames;
        } else {
            seek += cut.advance_frames;
        }
    }
    finish_run(*session, *model, run_text_tokens, want_ts, decode_start);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper

extern "C" void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
    if (ext == nullptr) {
        return;
    }
    std::memset(ext, 0, sizeof *ext);
    ext->struct_size = sizeof *ext;
    ext->tag = transcribe_tag("WHRN");
    ext->max_prompt_tokens = 223;
    ext->temperature = 0.0f;
    ext->temperature_increment = 0.2f;
    ext->compression_ratio_threshold = 2.4f;
    ext->logprob_threshold = -1.0f;
    ext->no_speech_threshold = 0.6f;
    ext->seed = 0;
    ext->max_initial_timestamp = 1.0f;
}
