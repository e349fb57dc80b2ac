/*
 * Wraps the ggml scheduler steps that a decoder pass goes through and holds the arithmetic around
 * them: masks, layout changes, language detection and the choice of one token. A pass runs in a
 * fixed order: build the graph, allocate it, set its inputs, compute it, then read a logits row.
 * All graphs share the session's one scheduler, so allocating the next graph gives up the previous
 * one's tensors. detect_language walks this whole path once, while choose_token works only on a
 * row that has already been copied to the host.
 */
#include "speech-engine/families/whisper/whisper_decode_support.h"

#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/whisper/selection/timestamp_rules.h"
#include "speech-engine/families/whisper/whisper_encoder_pass.h"
#include "speech-engine/families/whisper/whisper_graphs.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::whisper {
namespace {

constexpr std::size_t kLanguageCtxBytes = 16u << 20;
constexpr std::int32_t kZero = 0;

// A null slot means timing is off. Otherwise the slot gathers a total and a count, from which an
// average can be taken.
void add_time(WhisperPerfSlot* slot, std::int64_t start_us) {
  if (slot != nullptr) {
    slot->total_us += now_us() - start_us;
    slot->count += 1;
  }
}

}  // namespace

std::int64_t now_us() { return ggml_time_us(); }

// Written as a list of exclusions, so a kind that is not named here counts as a GPU.
bool is_gpu_kind(std::int32_t kind) {
  return kind != TRANSCRIBE_BACKEND_KIND_UNKNOWN && kind != TRANSCRIBE_BACKEND_KIND_CPU &&
         kind != TRANSCRIBE_BACKEND_KIND_ACCEL;
}

void set_input(ggml_tensor* tensor, const void* data, std::size_t bytes) {
  if (tensor != nullptr) {
    ggml_backend_tensor_set(tensor, data, 0, bytes);
  }
}

// Inputs can be written only after this succeeds, since graph tensors have no memory before it.
// Read the results of the previous graph first, because the reset releases its allocation.
bool allocate_graph(WhisperSession& session, ggml_cgraph* graph) {
  ggml_backend_sched_reset(session.sched);
  return ggml_backend_sched_alloc_graph(session.sched, graph);
}

bool compute_graph(WhisperSession& session, ggml_cgraph* graph) {
  return ggml_backend_sched_graph_compute(session.sched, graph) == GGML_STATUS_SUCCESS;
}

void read_logits_row(const ggml_tensor* logits, std::int32_t row, std::vector<float>& out) {
  const std::size_t n = static_cast<std::size_t>(logits->ne[0]);
  out.resize(n);
  // nb[1] is the byte stride between rows. The logits must be F32, because the bytes go straight
  // into the float vector.
  ggml_backend_tensor_get(logits, out.data(), static_cast<std::size_t>(row) * logits->nb[1], n * sizeof(float));
}

std::vector<float> cross_mask_rows(std::int32_t n_keys, std::int32_t n_rows, std::int32_t n_open) {
  const auto keys = static_cast<std::size_t>(n_keys);
  std::vector<float> mask(keys * static_cast<std::size_t>(n_rows), kBlocked);
  // The clamp keeps the fill inside its row. With 4 keys, 2 rows and 3 open keys the result is 0,
  // 0, 0, -1e9, twice over.
  const auto open = static_cast<std::size_t>(std::clamp(n_open, 0, n_keys));
  for (std::size_t r = 0; r < static_cast<std::size_t>(n_rows); ++r) {
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * keys), open, 0.0f);
  }
  return mask;
}

float no_speech_probability(const std::vector<float>& row, std::int32_t no_speech) {
  // Subtracting the largest finite logit keeps each exponential at or below 1. Two logits of 1000
  // give exp(0) + exp(0) = 2 and a probability of 0.5, where exp(1000) would overflow a double.
  double m = -std::numeric_limits<double>::infinity();
  for (float x : row) {
    if (std::isfinite(x)) {
      m = std::max(m, static_cast<double>(x));
    }
  }
  if (!std::isfinite(m)) {
    return 0.0f;
  }
  double sum = 0.0;
  for (float x : row) {
    if (std::isfinite(x)) {
      sum += std::exp(static_cast<double>(x) - m);
    }
  }
  // The index must lie inside the row. A token that was already banned with minus infinity yields
  // 0.
  const float x_ns = row[static_cast<std::size_t>(no_speech)];
  if (!(sum > 0.0) || !std::isfinite(x_ns)) {
    return 0.0f;
  }
  return static_cast<float>(std::exp(static_cast<double>(x_ns) - m) / sum);
}

ggml_type kv_cache_type(const WhisperSession& session, const WhisperModel& model) {
  if (session.precision == 1) {
    return GGML_TYPE_F32;
  }
  const auto& layers = model.tensors.dec_layers;
  // Mode 0 follows the weights: F32 when the first decoder layer's query weight is F32. Other
  // weight types, and other modes, fall through to F16.
  if (session.precision == 0 && !layers.empty() && layers[0].self_q_w != nullptr &&
      layers[0].self_q_w->type == GGML_TYPE_F32) {
    return GGML_TYPE_F32;
  }
  return GGML_TYPE_F16;
}

void to_frame_major(const std::vector<float>& features, std::int32_t n_mels, std::int32_t n_frames,
                    std::vector<float>& out) {
  const auto mels = static_cast<std::size_t>(n_mels);
  const auto frames = static_cast<std::size_t>(n_frames);
  out.assign(frames * mels, 0.0f);
  for (std::size_t bin = 0; bin < mels; ++bin) {
    for (std::size_t f = 0; f < frames; ++f) {
      // Two bins of three frames, a0 a1 a2 b0 b1 b2, become a0 b0 a1 b1 a2 b2. That is the order
      // of the encoder's mel input, where the bins are innermost.
      out[f * mels + bin] = features[bin * frames + f];
    }
  }
}

transcribe_status detect_language(WhisperSession& session, const WhisperModel& model, std::int32_t n_enc,
                                  std::int32_t& language_token, std::string& language_code) {
  const WhisperHParams& h = model.hparams;
  if (model.language_token_ids.empty()) {
    return TRANSCRIBE_OK;
  }
  if (!ensure_compute_ctx(session, kLanguageCtxBytes)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // A single start token needs neither a cache nor a causal mask, so the uncached decoder serves
  // here.
  const WhisperDecoderGraph g = build_decoder(session.compute_ctx, model.tensors, h, 1, n_enc, session.flash_dec);
  if (g.graph == nullptr || g.logits == nullptr || g.encoder_out == nullptr || !allocate_graph(session, g.graph)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::int32_t sot = h.decoder_start_token_id;
  set_input(g.token_ids, &sot, sizeof sot);
  set_input(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), &kZero, sizeof kZero);
  set_input(g.encoder_out, session.enc_host.data(), session.enc_host.size() * sizeof(float));
  if (!compute_graph(session, g.graph)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::vector<float> row;
  read_logits_row(g.logits, 0, row);
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < model.language_token_ids.size(); ++i) {
    const std::int32_t id = model.language_token_ids[i];
    if (id < 0 || id >= static_cast<std::int32_t>(row.size())) {
      continue;
    }
    // The first usable id is taken whatever its logit, and after that only a strictly larger one
    // replaces it, so on a tie the id listed earlier stays.
    if (language_token < 0 || row[static_cast<std::size_t>(id)] > best) {
      best = row[static_cast<std::size_t>(id)];
      language_token = id;
      if (i < model.language_codes.size()) {
        language_code = model.language_codes[i];
      }
    }
  }
  return TRANSCRIBE_OK;
}

std::int32_t choose_token(std::vector<float>& row, const std::vector<std::int32_t>& tokens, const SelectionRules& rules,
                          bool first, float temperature, SamplingRng& rng, std::vector<double>& scratch,
                          WhisperPerfSlot* timing, double& logprob_sum) {
  const auto slot = [timing](std::size_t i) { return timing == nullptr ? nullptr : timing + i; };
  std::int64_t start = now_us();
  const float ninf = -std::numeric_limits<float>::infinity();
  const auto suppress = [&](const std::vector<std::int32_t>* ids) {
    if (ids == nullptr) {
      return;
    }
    for (std::int32_t id : *ids) {
      if (id >= 0 && id < static_cast<std::int32_t>(row.size())) {
        row[static_cast<std::size_t>(id)] = ninf;
      }
    }
  };
  // Bans come before the timestamp rules, so those rules see a row in which the banned ids are
  // already at minus infinity.
  suppress(rules.suppress);
  if (first) {
    suppress(rules.begin_suppress);
  }
  add_time(slot(0), start);
  start = now_us();
  const TokenClasses& c = rules.classes;
  apply_timestamp_rules(row, tokens, rules.want_ts, c.no_timestamps, c.timestamp_begin, c.n_vocab, c.eot,
                        rules.max_initial_index);
  add_time(slot(1), start);
  std::int32_t token = 0;
  float logprob = 0.0f;
  start = now_us();
  if (temperature <= 0.0f) {
    // The greedy path gets the token and its log-probability from one call, so the fourth slot
    // receives time only when sampling.
    token = argmax_logprob(row, &logprob);
    add_time(slot(2), start);
  } else {
    token = sample_token(row, temperature, rng, &scratch);
    add_time(slot(2), start);
    start = now_us();
    logprob = token_logprob(row, token, temperature);
    add_time(slot(3), start);
  }
  logprob_sum += static_cast<double>(logprob);
  return token;
}

}  // namespace transcribe::whisper
