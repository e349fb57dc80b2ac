/*
 * Carries one batch from raw samples to records on the session. Each utterance is sorted by
 * length, given features on worker threads and encoded in turn; those that pass are decoded
 * together, and the rest take the single run at the end. The flags on each utterance steer this:
 * `batched` admits it to the shared decoder, and `done` keeps later stages from touching its
 * record. The cache and masks have a row for every utterance, batched or not, so a row index is
 * also the input index. Cross keys must be computed before the step graph is built, because both
 * graphs use the session's one compute context.
 */
#include "speech-engine/families/whisper/whisper_batch_state.h"

#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/core/threads/thread_count.h"
#include "speech-engine/families/whisper/selection/compression_ratio.h"
#include "speech-engine/families/whisper/selection/window_segments.h"
#include "speech-engine/families/whisper/whisper_batch_decode.h"
#include "speech-engine/families/whisper/whisper_encoder_pass.h"
#include "speech-engine/families/whisper/whisper_kv_cache.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace transcribe::whisper {
namespace {

constexpr std::size_t kBatchCrossCtxBytes = 16u << 20;
constexpr int kDefaultFrontendThreads = 8;
constexpr int kReportLevel = 4;
// Seed base when the caller gives none: every call samples the same sequence, so a batch is
// reproducible without the caller choosing a seed.
constexpr std::uint32_t kDefaultSeedBase = 1463005566u;

// `done` stays false, so the closing loop of run() or run_remaining_serially still picks the
// utterance up.
void make_serial(BatchUtterance& u) {
  u.batched = false;
  u.serial = true;
}

}  // namespace

// The initializers depend on the declaration order of the members: plan_ takes over the moved
// plan, prompt_part_ is made from plan_, and sot_index_ from prompt_part_. The sample pointers are
// borrowed, so the caller's buffers must stay alive until run() returns.
BatchDecodeState::BatchDecodeState(WhisperSession& session, const WhisperModel& model, RunPlan plan,
                                   const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances)
    : session_(session),
      model_(model),
      plan_(std::move(plan)),
      prompt_part_(prompt_part(plan_)),
      sot_index_(static_cast<std::int32_t>(prompt_part_.size())),
      utterances_(static_cast<std::size_t>(n_utterances)),
      n_batch_(n_utterances) {
  for (std::int32_t i = 0; i < n_utterances; ++i) {
    utterances_[static_cast<std::size_t>(i)].pcm = pcm[i];
    utterances_[static_cast<std::size_t>(i)].n_samples = n_samples[i];
  }
}

// Records are appended in the last step, so an early error or abort return adds none of them to
// the session, even those already finished.
transcribe_status BatchDecodeState::run(const transcribe_run_params& params) {
  for (BatchUtterance& u : utterances_) {
    // A bad utterance does not fail the call. It keeps its place in the output with an error
    // record, and `done` makes the later stages skip it.
    if (u.pcm == nullptr || u.n_samples <= 0) {
      u.record.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      u.done = true;
    } else if (u.n_samples > plan_.window.window_samples) {
      u.serial = true;
    } else {
      u.batched = true;
    }
  }

  const int threads =
      session_.n_threads >= 1 ? session_.n_threads : transcribe_clamp_n_threads(kDefaultFrontendThreads);
  const std::int64_t frontend_start = now_us();
  // The jobs need no lock because each one writes only to its own utterance. A job that fails just
  // clears `batched`, and the loop after the join turns that into a serial run.
  transcribe_parallel_for(n_batch_, threads, [this](int index) { return batch_mel_job(index); });
  frontend_us_ = now_us() - frontend_start;
  for (BatchUtterance& u : utterances_) {
    if (!u.done && !u.batched) {
      u.serial = true;
    }
  }

  if (const transcribe_status s = encode_and_prefix(); s != TRANSCRIBE_OK) {
    return s;
  }
  if (batched_count() == 0 || n_enc_max_ < 1) {
    return run_remaining_serially(params);
  }
  const auto first =
      std::find_if(utterances_.begin(), utterances_.end(), [](const BatchUtterance& u) { return u.batched; });
  // Batched prefixes share one length, so that of the first sets the cache size and the number of
  // prefix steps for the whole batch.
  prompt_len_ = static_cast<std::int32_t>(first->prefix.size());
  cap_ = batch_kv_cap(prompt_len_, plan_.window.n_text_ctx);
  if (prompt_len_ >= cap_) {
    // The cache could not hold the prefix; the single run refuses such a prefix with its
    // own message.
    for (BatchUtterance& u : utterances_) {
      if (u.batched) {
        make_serial(u);
      }
    }
    return run_remaining_serially(params);
  }
  if (const transcribe_status s = prepare_cache(); s != TRANSCRIBE_OK) {
    return s;
  }
  if (const transcribe_status s = decode_batched(); s != TRANSCRIBE_OK) {
    return s;
  }

  for (std::size_t i = 0; i < utterances_.size(); ++i) {
    if (utterances_[i].done) {
      continue;
    }
    if (session_.check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    make_serial_record(static_cast<std::int32_t>(i), params);
  }
  if (transcribe_env_flag("TRANSCRIBE_PERF_DEBUG")) {
    report();
  }
  append_records();
  return TRANSCRIBE_OK;
}

bool BatchDecodeState::batch_mel_job(std::int32_t index) {
  BatchUtterance& u = utterances_[static_cast<std::size_t>(index)];
  if (!u.batched) {
    return true;
  }
  const std::int32_t window = plan_.window.window_samples;
  // Short audio is filled up with silence to a full window. With a window of 480000 samples, an
  // utterance of 16000 gets 464000 zeros, so every batched utterance yields features of the same
  // shape.
  std::vector<float> padded(static_cast<std::size_t>(window), 0.0f);
  std::copy_n(u.pcm, std::min(u.n_samples, window), padded.begin());
  std::vector<float> features;
  std::int32_t n_mels = 0;
  std::int32_t n_frames = 0;
  const int status =
      model_.frontend->compute(padded.data(), static_cast<std::uint64_t>(window), features, n_mels, n_frames, 1);
  // The encoder reads exactly one window of features; a front end that makes another amount
  // is left to the single run, which reports it.
  if (status != 0 || n_mels != plan_.window.n_mels || n_frames != plan_.window.window_frames) {
    u.batched = false;
    return false;
  }
  to_frame_major(features, n_mels, n_frames, u.mel);
  return true;
}

transcribe_status BatchDecodeState::encode_and_prefix() {
  const WhisperHParams& h = model_.hparams;
  for (BatchUtterance& u : utterances_) {
    if (!u.batched) {
      continue;
    }
    if (session_.check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    const std::int64_t start = now_us();
    std::int32_t n_enc = 0;
    const transcribe_status status =
        run_encoder(session_, model_, u.mel.data(), plan_.window.n_mels, plan_.window.window_frames, false, n_enc);
    // An encoder failure costs only this utterance its place in the batch; the single run starts
    // it again from the samples.
    if (status != TRANSCRIBE_OK || n_enc < 1) {
      make_serial(u);
      continue;
    }
    encode_us_ += now_us() - start;
    u.n_enc = n_enc;
    // The next encoder run replaces the session's output, so the frames are copied to the
    // utterance for compute_cross to assemble later.
    u.enc_host.resize(static_cast<std::size_t>(ggml_nelements(session_.enc_out)));
    ggml_backend_tensor_get(session_.enc_out, u.enc_host.data(), 0, u.enc_host.size() * sizeof(float));

    std::int32_t language_token = plan_.task.language_token;
    if (plan_.task.multilingual && language_token < 0 && !model_.language_token_ids.empty()) {
      // detect_language takes no frames as an argument, so this utterance's frames are put on the
      // session first. An error from it ends the whole call, whereas a token that is still
      // negative afterwards only sends the utterance to the single run.
      session_.enc_host = u.enc_host;
      if (detect_language(session_, model_, n_enc, language_token, u.language) != TRANSCRIBE_OK) {
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
    }
    if (plan_.task.multilingual && language_token < 0) {
      make_serial(u);
      continue;
    }
    // The language token is the only input that varies between utterances. The shared prompt part
    // comes first, which puts the start token at sot_index_ in every row.
    u.prefix = prompt_part_;
    append_task_tokens(plan_, h, language_token, u.prefix);
  }
  // Taken after the loop above so that utterances which dropped out do not widen the cache.
  for (const BatchUtterance& u : utterances_) {
    if (u.batched) {
      n_enc_max_ = std::max(n_enc_max_, u.n_enc);
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status BatchDecodeState::run_remaining_serially(const transcribe_run_params& params) {
  for (std::size_t i = 0; i < utterances_.size(); ++i) {
    if (!utterances_[i].done) {
      make_serial_record(static_cast<std::int32_t>(i), params);
    }
  }
  append_records();
  return TRANSCRIBE_OK;
}

// A cache of the same batch size, encoder length and capacity is kept, which saves an allocation.
// Its contents belong to an earlier call, so it is zeroed, its counters are reset and cross_ready
// is cleared until compute_cross fills it again.
transcribe_status BatchDecodeState::prepare_cache() {
  const WhisperHParams& h = model_.hparams;
  WhisperKVCache& kv = session_.kv;
  if (kv.buf != nullptr && (kv.n_batch != n_batch_ || kv.n_cross != n_enc_max_ || kv.n_ctx != cap_)) {
    kv_cache_free(kv);
  }
  if (kv.buf != nullptr) {
    ggml_backend_buffer_clear(kv.buf, 0);
    kv.n_past = 0;
    kv.n_used = 0;
    kv.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  if (!kv_cache_init_batched(kv, model_.primary_backend, cap_, n_enc_max_, h.dec_d_model, h.dec_n_layers, n_batch_,
                             kv_cache_type(session_, model_))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

// Runs once per call, since the cross keys and values depend on the encoder output alone and serve
// every attempt.
transcribe_status BatchDecodeState::compute_cross() {
  const WhisperHParams& h = model_.hparams;
  if (!recreate_compute_ctx(session_, kBatchCrossCtxBytes)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const WhisperDecoderGraph g =
      build_cross_kv_batched(session_.compute_ctx, model_.tensors, h, session_.kv, n_enc_max_, n_batch_);
  if (g.graph == nullptr || g.encoder_out == nullptr || !allocate_graph(session_, g.graph)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // [D, T_enc_max, B]: each utterance's frames first, zeros after them and in the rows of
  // utterances that are not decoded here.
  const auto d = static_cast<std::size_t>(h.dec_d_model);
  // Rows are spaced by the longest encoder output. With D = 512 and 1500 frames a row takes 768000
  // floats, so utterance 2 starts at 1536000 even if utterance 1 is shorter.
  const std::size_t per_utterance = d * static_cast<std::size_t>(n_enc_max_);
  std::vector<float> encoder_out(per_utterance * static_cast<std::size_t>(n_batch_), 0.0f);
  for (std::size_t i = 0; i < utterances_.size(); ++i) {
    const BatchUtterance& u = utterances_[i];
    if (u.batched) {
      const std::size_t count = std::min(u.enc_host.size(), static_cast<std::size_t>(u.n_enc) * d);
      std::copy_n(u.enc_host.begin(), count, encoder_out.begin() + static_cast<std::ptrdiff_t>(i * per_utterance));
    }
  }
  set_input(g.encoder_out, encoder_out.data(), encoder_out.size() * sizeof(float));
  if (!compute_graph(session_, g.graph)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  session_.kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

transcribe_status BatchDecodeState::decode_batched() {
  const std::int64_t decode_start = now_us();
  if (const transcribe_status s = compute_cross(); s != TRANSCRIBE_OK) {
    return s;
  }
  // Rows of utterances decoded elsewhere keep one open key so their attention stays finite.
  const ggml_fp16_t blocked = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const auto keys = static_cast<std::size_t>(n_enc_max_);
  // Keys past an utterance's own frames stay blocked so the zero padding draws no attention. With
  // 700 frames and a maximum of 1500, 700 keys are open and 800 blocked.
  cross_mask_.assign(keys * static_cast<std::size_t>(n_batch_), blocked);
  for (std::size_t i = 0; i < utterances_.size(); ++i) {
    const BatchUtterance& u = utterances_[i];
    const auto n_open = static_cast<std::size_t>(u.batched ? u.n_enc : 1);
    std::fill_n(cross_mask_.begin() + static_cast<std::ptrdiff_t>(i * keys), std::min(n_open, keys), open);
  }
  kv_window_ = initial_kv_window(cap_);
  self_mask_.assign(static_cast<std::size_t>(kv_window_) * static_cast<std::size_t>(n_batch_), blocked);
  if (!build_batched_step(kv_window_)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  // A seed of 0 means none was given. Adding the row index gives each utterance its own stream, so
  // identical audio in two rows is not tied to the same draws.
  const std::uint32_t seed_base = plan_.ext.seed != 0 ? plan_.ext.seed : kDefaultSeedBase;
  for (std::size_t i = 0; i < utterances_.size(); ++i) {
    utterances_[i].rng.seed(seed_base + static_cast<std::uint32_t>(i));
  }

  // Each schedule entry is the temperature of one attempt, and only utterances not yet accepted
  // are tried again. Judging must come before the next pass, which clears the tokens.
  for (std::size_t j = 0; j < plan_.schedule.size(); ++j) {
    const bool waiting = std::any_of(utterances_.begin(), utterances_.end(),
                                     [](const BatchUtterance& u) { return u.batched && !u.accepted; });
    if (!waiting) {
      break;
    }
    if (const transcribe_status s = batched_decode_pass(plan_.schedule[j], j); s != TRANSCRIBE_OK) {
      return s;
    }
    for (std::size_t i = 0; i < utterances_.size(); ++i) {
      if (utterances_[i].batched && !utterances_[i].accepted) {
        judge_attempt(static_cast<std::int32_t>(i));
      }
    }
  }
  // When every attempt was rejected, the last one becomes the result, so a batched utterance
  // always leaves here with a record.
  for (std::size_t i = 0; i < utterances_.size(); ++i) {
    BatchUtterance& u = utterances_[i];
    if (u.batched && !u.accepted) {
      finish_batch_item(static_cast<std::int32_t>(i), u.latest_tokens, u.latest_text_tokens);
    }
  }
  decode_us_ += now_us() - decode_start;
  for (BatchUtterance& u : utterances_) {
    if (u.batched) {
      // Set last because the total is known only now; finish_batch_item had already built the
      // records without it.
      u.record.decode_us = per_batched(decode_us_);
    }
  }
  return TRANSCRIBE_OK;
}

// Silence is tested first and gives an empty accepted result. With thresholds of 0.6 for
// no-speech, -1.0 for log probability and 2.4 for compression, a no-speech value of 0.8 and an
// average of -1.2 count as silent. An average of -0.5 with a ratio of 2.6 is neither silent nor
// accepted, so the utterance waits for the next temperature.
void BatchDecodeState::judge_attempt(std::int32_t index) {
  BatchUtterance& u = utterances_[static_cast<std::size_t>(index)];
  const transcribe_whisper_run_ext& ext = plan_.ext;
  std::vector<std::int32_t> for_ratio = u.tokens;
  if (u.ended_on_eot) {
    for_ratio.push_back(plan_.classes.eot);
  }
  const float ratio = compression_ratio(for_ratio, plan_.classes.n_vocab);
  const float average = u.generated < 1 ? -std::numeric_limits<float>::infinity()
                                        : static_cast<float>(u.logprob_sum / static_cast<double>(u.generated));
  u.latest_tokens = u.tokens;
  u.latest_text_tokens = u.text_tokens;
  if (u.no_speech > ext.no_speech_threshold && average < ext.logprob_threshold) {
    finish_batch_item(index, {}, {});  // judged silent
  } else if (ratio <= ext.compression_ratio_threshold && average >= ext.logprob_threshold) {
    finish_batch_item(index, u.tokens, u.text_tokens);
  }
}

// `tokens` still holds timestamps, which build_segments needs to place its segments, while
// `text_tokens` gives the plain text. Without timestamps the whole text becomes a single segment.
// Both arguments may refer to vectors of the same utterance, since only its record and flags are
// changed.
void BatchDecodeState::finish_batch_item(std::int32_t index, const std::vector<std::int32_t>& tokens,
                                         const std::vector<std::int32_t>& text_tokens) {
  BatchUtterance& u = utterances_[static_cast<std::size_t>(index)];
  const Tokenizer& tokenizer = model_.tokenizer_;
  transcribe_batch_record record;
  if (!text_tokens.empty()) {
    record.text = trim_whitespace(tokenizer.decode(text_tokens.data(), static_cast<std::int32_t>(text_tokens.size())));
  }
  if (plan_.want_ts) {
    record.segments = build_segments(tokens, tokenizer, 0, plan_.window.window_frames, true,
                                     plan_.classes.timestamp_begin, plan_.classes.n_vocab)
                          .segments;
  } else {
    transcribe_segment whole;
    whole.text = record.text;
    record.segments.push_back(std::move(whole));
  }
  record.timestamp_kind = timestamp_kind(plan_);
  record.language = u.language;
  record.valid = true;
  record.status = TRANSCRIBE_OK;
  record.frontend_us = per_batched(frontend_us_);
  record.encode_us = per_batched(encode_us_);
  u.record = std::move(record);
  u.done = true;
  u.accepted = true;
}

// Starts over from the samples, and any failure is stored as the record's own status, so the
// remaining utterances still run.
void BatchDecodeState::make_serial_record(std::int32_t index, const transcribe_run_params& params) {
  BatchUtterance& u = utterances_[static_cast<std::size_t>(index)];
  u.record = run_one_serially(session_, u.pcm, u.n_samples, params);
  u.done = true;
}

// Moves the records out, so it must run once, after every utterance is done.
void BatchDecodeState::append_records() {
  for (BatchUtterance& u : utterances_) {
    session_.batch_records.push_back(std::move(u.record));
  }
}

std::int32_t BatchDecodeState::batched_count() const {
  return static_cast<std::int32_t>(
      std::count_if(utterances_.begin(), utterances_.end(), [](const BatchUtterance& u) { return u.batched; }));
}

// The maximum avoids a division by zero when nothing is batched. With 3 batched utterances, 900000
// µs gives 300000 to each.
std::int64_t BatchDecodeState::per_batched(std::int64_t total_us) const {
  return total_us / std::max(1, batched_count());
}

// Rejected utterances count as neither batched nor serial, so the two can add up to less than n:
// five inputs with one null buffer and one long one show batched=3 serial=1.
void BatchDecodeState::report() const {
  const auto serial = static_cast<int>(
      std::count_if(utterances_.begin(), utterances_.end(), [](const BatchUtterance& u) { return u.serial; }));
  const int batched = batched_count();
  transcribe_log(kReportLevel,
                 "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d "
                 "(cap %d) prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                 n_batch_, batched, serial, static_cast<int>(plan_.schedule.size()), plan_.want_ts ? 1 : 0, n_enc_max_,
                 kv_window_, cap_, prompt_len_, static_cast<double>(frontend_us_) / 1000.0,
                 static_cast<double>(encode_us_) / 1000.0, batched, static_cast<double>(decode_us_) / 1000.0);
}

}  // namespace transcribe::whisper
