// Several utterances in one call: parallel front ends, the encoder and adaptor one utterance at a
// time, then one prefill into a batched cache and one step graph for all, when the decoder uses
// flash attention, dumping is off and there is more than one utterance; otherwise one by one
// through run().
#include "speech-engine/blocks/causal_lm/audio_prompt_layout.h"
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"
#include "speech-engine/blocks/causal_lm/generate_batched.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/core/threads/thread_count.h"
#include "speech-engine/families/funasr_nano/funasr_nano_decoder_graph.h"
#include "speech-engine/families/funasr_nano/funasr_nano_encoder_graph.h"
#include "speech-engine/families/funasr_nano/funasr_nano_model.h"
#include "speech-engine/families/funasr_nano/funasr_nano_prompt.h"
#include "speech-engine/families/sensevoice/sanm/sinusoid_positions.h"

#include "ggml-alloc.h"

#include <algorithm>

namespace transcribe::funasr_nano {
namespace {

// Sizes handed to transcribe_reset_graph_ctx, one for each graph of the batched road. The encoder
// and adaptor graphs are rebuilt for every utterance they run on, the prefill and step graphs once
// per call.
constexpr std::size_t kBatchEncoderCtxMib = 32;
constexpr std::size_t kBatchAdaptorCtxMib = 8;
constexpr std::size_t kBatchPrefillCtxMib = 32;
constexpr std::size_t kBatchStepCtxMib = 16;

// Per-utterance working state of the batched road.
struct Utterance {
  // Turns true after the front end, the encoder, the prompt and the length check have all passed.
  // Invalid utterances keep their index and their place in the batch, so results line up with the
  // input.
  bool valid = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;  // what a never-valid utterance reports
  // Feature frames from the front end; 0 means no usable audio, and the encoder loop skips the
  // utterance.
  std::int32_t t_lfr = 0;
  std::int32_t t_audio = 0;
  std::vector<float> features;
  std::vector<float> audio;  // t_audio rows of the decoder width
  causal_lm::AudioPrompt prompt;
};

// Computes one graph already built in the session's context; false on any failure.
bool compute(FunAsrNanoSession& s, ggml_cgraph* graph,
             const std::vector<std::pair<ggml_tensor*, const std::vector<float>*>>& uploads, std::int64_t& elapsed_us) {
  // Drops the allocation of the previous graph. The scheduler is shared by all graphs of the
  // session, so this must come before the next allocation.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, graph)) return false;
  for (const auto& [tensor, values] : uploads) {
    // Uploads wait until after the allocation, because a graph input has no memory before it. The
    // smaller of the two sizes is copied, so neither the vector nor the tensor is overrun.
    ggml_backend_tensor_set(tensor, values->data(), 0, std::min(values->size() * sizeof(float), ggml_nbytes(tensor)));
  }
  transcribe_set_n_threads(s.sched, s.n_threads);
  const std::int64_t start = ggml_time_us();
  const bool ok = ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS;
  // Adds to the caller's total instead of replacing it, so one counter can run over the encoder
  // and adaptor of many utterances. Allocation and uploads are not counted.
  elapsed_us += ggml_time_us() - start;
  return ok;
}

}  // namespace

// The encoder and the adaptor for one utterance of the batched road; 4 on any graph failure.
transcribe_status encode_utterance(FunAsrNanoSession& s, const FunAsrNanoModel& m, const std::vector<float>& features,
                                   std::int32_t t_lfr, std::vector<float>& audio, std::int32_t& t_audio,
                                   std::int64_t& encode_us) {
  const FunAsrNanoHParams& h = m.hparams;
  if (t_lfr < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (transcribe_status status = transcribe_reset_graph_ctx(&s, kBatchEncoderCtxMib); status != TRANSCRIBE_OK)
    return status;
  const FunAsrNanoEncoderGraph eg = encoder(s.graph_ctx, m.weights, h, t_lfr);
  if (eg.graph == nullptr || eg.output == nullptr || !ensure_sched(s)) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<float> positions;
  sensevoice::sinusoid_pos_enc(positions, h.enc_d_input, t_lfr);
  if (!compute(s, eg.graph, {{eg.features, &features}, {eg.positions, &positions}}, encode_us)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The encoder output is copied to the host here because the reset below discards the encoder
  // graph and its tensors. The copy then becomes the adaptor's input.
  std::vector<float> encoded(static_cast<std::size_t>(ggml_nelements(eg.output)));
  ggml_backend_tensor_get(eg.output, encoded.data(), 0, encoded.size() * sizeof(float));
  if (transcribe_status status = transcribe_reset_graph_ctx(&s, kBatchAdaptorCtxMib); status != TRANSCRIBE_OK)
    return status;
  const FunAsrNanoAdaptorGraph ag = adaptor(s.graph_ctx, m.weights, h, t_lfr);
  if (ag.graph == nullptr || ag.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!compute(s, ag.graph, {{ag.input, &encoded}}, encode_us)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Reads back the first t_audio rows of the adaptor output, so audio holds exactly t_audio *
  // ad_llm_dim floats. build_prompt later gets the same t_audio, which keeps placeholders and
  // frames equal in number.
  t_audio = audio_token_count(t_lfr, h.ad_use_low_frame_rate);
  audio.resize(static_cast<std::size_t>(t_audio) * static_cast<std::size_t>(h.ad_llm_dim));
  ggml_backend_tensor_get(ag.output, audio.data(), 0, audio.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// Trouble with one utterance goes into its record and the call goes on; trouble with shared work,
// such as the cache or a batched graph, ends the call with an error status. Records are appended
// in input order, and on the batched road not before all decoding is done.
transcribe_status FunAsrNanoSession::run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n,
                                               const transcribe_run_params& params) {
  if (pcm == nullptr || n_samples == nullptr || n < 1 || model == nullptr || funasr().backends.backends.empty() ||
      !funasr().frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Read the dump switch before asking for it, so a first batch already sees it.
  transcribe_dump_init();
  // prefill_batched and step_batched refuse to build without flash attention, so that case must
  // leave here.
  if (!dec_flash || transcribe_dump_enabled() || n == 1) {
    return causal_lm::run_batch_one_by_one(*this, pcm, n_samples, n, params);
  }
  const FunAsrNanoModel& m = funasr();
  const FunAsrNanoHParams& h = m.hparams;
  // One language serves every prompt of the call; a refused one is refused for the call.
  if (!language_is_plain(params.language)) {
    return fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "funasr_nano: language \"%s\" holds a chat marker",
                params.language);
  }
  const std::size_t count = static_cast<std::size_t>(n);
  // The token limit for one utterance, prompt and output together, from the model's positions and
  // the session's n_ctx. It also bounds the size of the batched cache.
  const std::int32_t cap = causal_lm::context_limit(h.dec_max_positions, n_ctx);
  std::vector<Utterance> u(count);

  // Front ends side by side; each job writes only its own utterance.
  std::int64_t start = ggml_time_us();
  const int workers = n_threads >= 1 ? n_threads : transcribe_clamp_n_threads(8);
  // u already has its full size, so no job can move another job's element. A bad utterance returns
  // true as well: it just keeps t_lfr at 0, and the other jobs are unaffected.
  transcribe_parallel_for(n, workers, [&](int i) {
    const std::size_t index = static_cast<std::size_t>(i);
    if (pcm[index] == nullptr || n_samples[index] < 1) return true;
    const int frames = sensevoice::compute_fbank(*m.frontend, pcm[index], static_cast<std::uint64_t>(n_samples[index]),
                                                 u[index].features);
    if (frames >= 1) u[index].t_lfr = frames;
    return true;
  });
  const std::int64_t frontend_total = ggml_time_us() - start;

  // Encoder, adaptor and prompt, one utterance at a time.
  std::int64_t encode_total = 0;
  // This loop cannot run in parallel like the front ends: encode_utterance uses the session's one
  // graph context and one scheduler.
  for (std::size_t i = 0; i < count; ++i) {
    if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = u[i];
    if (x.t_lfr < 1) continue;
    // An utterance that fails here, or in the prompt below, keeps the status it started with and
    // stays invalid.
    if (encode_utterance(*this, m, x.features, x.t_lfr, x.audio, x.t_audio, encode_total) != TRANSCRIBE_OK) continue;
    if (build_prompt(m.tokenizer_, m.chat, params.language, params.itn == 2, x.t_audio, x.prompt) != TRANSCRIBE_OK) {
      continue;
    }
    const auto length = static_cast<std::int32_t>(x.prompt.tokens.size());
    // The prompt must leave kGenerationReserve tokens free for output. If the cap were 1000 and
    // the reserve 200, 800 prompt tokens would pass and 801 would not. The sum is made in 64 bits
    // so it cannot overflow.
    if (std::int64_t{length} + kGenerationReserve > cap) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "funasr_nano run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens "
                     "leave no room for output within the %d-token context (need %d). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it.",
                     static_cast<int>(i), x.t_audio, length - x.t_audio, cap, length + kGenerationReserve);
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    x.valid = true;
  }
  std::int32_t t_max = 0;
  // Starts at 1 because prefill_batched refuses a smaller A_max, which a batch without audio
  // tokens would otherwise give.
  std::int32_t a_max = 1;
  std::int32_t n_valid = 0;
  for (const Utterance& x : u) {
    if (!x.valid) continue;
    t_max = std::max(t_max, static_cast<std::int32_t>(x.prompt.tokens.size()));
    a_max = std::max(a_max, x.t_audio);
    ++n_valid;
  }
  // Leaves before a graph is asked for with a prompt length of 0. It also guarantees that n_valid
  // is at least 1 where the times are divided below.
  if (n_valid == 0) {
    for (const Utterance& x : u) batch_records.emplace_back().status = x.status;
    return TRANSCRIBE_OK;
  }

  // The batched cache, kept while the batch's shape repeats.
  const std::int32_t kv_n = std::min(causal_lm::power_of_two_cover(t_max + kGenerationReserve, kKvFloor), cap);
  if (kv_batched.k != nullptr && kv_batched_n == n && kv_batched_ctx == kv_n) {
    causal_lm::kv_clear(kv_batched);
  } else {
    causal_lm::kv_free(kv_batched);
    // The remembered shape is zeroed before the new allocation, so a failure cannot leave a shape
    // that belongs to the freed cache.
    kv_batched_n = 0;
    kv_batched_ctx = 0;
    if (!causal_lm::kv_init_batched(kv_batched, m.primary_backend, kv_n, h.dec_n_kv_heads, h.dec_head_dim,
                                    h.dec_n_layers, n, kv_type_for(precision))) {
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 "
                  "out of memory. Lower transcribe_session_params.n_ctx or the batch size.",
                  kv_n, n);
    }
    kv_batched_n = n;
    kv_batched_ctx = kv_n;
  }

  // One prefill of every valid prompt.
  if (transcribe_reset_graph_ctx(this, kBatchPrefillCtxMib) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The batch dimension is n, not n_valid. Invalid utterances hold an idle slot, so index i means
  // the same utterance in the cache, the inputs and the results.
  const FunAsrNanoPrefillBatchGraph pg =
      prefill_batched(graph_ctx, m.weights, h, kv_batched, t_max, a_max, n, dec_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, pg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<causal_lm::PrefillUtterance> rows(count);
  // The rows hold pointers into u, which must stay unchanged until the inputs have been built from
  // them.
  for (std::size_t i = 0; i < count; ++i) rows[i] = {u[i].valid, &u[i].prompt, u[i].audio.data()};
  causal_lm::BatchedPrefillInputs in;
  if (!causal_lm::batched_prefill_inputs(rows, t_max, h.dec_hidden, in)) return TRANSCRIBE_ERR_GGUF_LOAD;
  causal_lm::set_batched_prefill_inputs(pg.inputs, in, in.last);
  transcribe_set_n_threads(sched, n_threads);
  if (ggml_backend_sched_graph_compute(sched, pg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  // One token id per utterance, copied out before the graph context is reset for the step graph.
  // What the prefill stored in kv_batched survives that reset and is what the steps build on.
  std::vector<std::int32_t> first(count, 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, count * sizeof(std::int32_t));

  // One step graph for every utterance.
  if (transcribe_reset_graph_ctx(this, kBatchStepCtxMib) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  const FunAsrNanoStepBatchGraph sg = step_batched(graph_ctx, m.weights, h, kv_batched, kv_n, n, dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  transcribe_set_n_threads(sched, n_threads);
  causal_lm::GenerateInput input;
  // Slots start inactive; the loop below switches on the valid ones alone.
  input.active.assign(count, 0);
  input.first_token = first;
  input.next_position.assign(count, 0);
  std::vector<std::vector<std::int32_t>> generated(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!u[i].valid) continue;
    input.active[i] = 1;
    // Positions count from 0: a prompt of 50 tokens holds positions 0 to 49, so its first
    // generated token goes to 50.
    input.next_position[i] = static_cast<std::int32_t>(u[i].prompt.tokens.size());
    // The prefill has already chosen the first token, so the output starts with it and the step
    // loop adds the rest.
    generated[i] = {first[i]};
  }
  const EncDecStepIO io{sg.inputs.token_ids, sg.inputs.positions, sg.inputs.cache_rows,
                        sg.inputs.masks,     sg.argmax,           sg.graph};
  causal_lm::GenerateStats stats;
  std::vector<std::uint8_t> cut;
  if (transcribe_status status = causal_lm::generate_batched(this, sched, io, n, kv_n, h.eos_id, kGenerationReserve,
                                                             input, generated, &stats, &cut);
      status != TRANSCRIBE_OK) {
    return status;
  }

  // The work was shared, so its time is split evenly over the valid utterances: 90 ms for three
  // gives 30 ms each. The encoder total also includes utterances refused later as too long.
  const double share = n_valid;
  for (std::size_t i = 0; i < count; ++i) {
    if (!u[i].valid) {
      batch_records.emplace_back().status = u[i].status;
      continue;
    }
    transcribe::transcribe_batch_record record = result_record(m, generated[i], n_samples[i]);
    // A cut utterance keeps its text in the record and gets the truncated status; the session's
    // flag is raised as soon as one is cut. The size check covers a cut list shorter than the
    // batch.
    if (i < cut.size() && cut[i] != 0) {
      truncated = true;
      record.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    }
    record.frontend_us = static_cast<std::int64_t>(static_cast<double>(frontend_total) / share);
    record.encode_us = static_cast<std::int64_t>(static_cast<double>(encode_total) / share);
    record.decode_us = static_cast<std::int64_t>(static_cast<double>(stats.elapsed_us) / share);
    batch_records.push_back(std::move(record));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano
