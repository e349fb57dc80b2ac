/*
 * Transcribes several utterances in one call, either together in a shared decoder or one after
 * another through the single run. run_batch validates the call and picks the path:
 * BatchDecodeState needs at least two utterances, a GPU, flash attention in the decoder, dumping
 * switched off and a plan that is not refused. Otherwise run_batch_serial appends one record per
 * utterance to the session. The window functions size the key/value cache, which starts small and
 * doubles up to a cap.
 */
#include "speech-engine/families/whisper/whisper_batch_decode.h"

#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/families/whisper/whisper_batch_state.h"
#include "speech-engine/families/whisper/whisper_decode.h"
#include "speech-engine/families/whisper/whisper_decode_support.h"
#include "speech-engine/families/whisper/whisper_model.h"

#include <algorithm>
#include <utility>

namespace transcribe::whisper {
namespace {

constexpr std::int32_t kCapStep = 256;  // tokens an attempt may add after its prefix
constexpr std::int32_t kFirstKvWindow = 64;

}  // namespace

// A failure becomes the status of this record, so one bad utterance does not stop the rest of the
// batch.
transcribe_batch_record run_one_serially(WhisperSession& session, const float* pcm, std::int32_t n_samples,
                                         const transcribe_run_params& params) {
  transcribe_batch_record record;
  if (pcm == nullptr || n_samples <= 0) {
    record.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return record;
  }
  const transcribe_status status = run(&session, pcm, n_samples, params);
  if (status == TRANSCRIBE_OK) {
    session.snapshot_result(record, TRANSCRIBE_OK);
  } else {
    record.status = status;
  }
  return record;
}

// Tensors and graphs described in the old context become invalid here. The new one is created with
// no_alloc, so bytes has to cover descriptions only, not tensor data.
bool recreate_compute_ctx(WhisperSession& session, std::size_t bytes) {
  if (session.compute_ctx != nullptr) {
    ggml_free(session.compute_ctx);
    session.compute_ctx = nullptr;
    session.compute_ctx_size = 0;
  }
  session.compute_ctx = ggml_init(ggml_init_params{bytes, nullptr, true});
  if (session.compute_ctx == nullptr) {
    return false;
  }
  session.compute_ctx_size = bytes;
  return true;
}

// A prefix of 4 needs 260 positions, which doubles 256 to 512; a context of 448 then limits it to
// 448.
std::int32_t batch_kv_cap(std::int32_t prefix_len, std::int32_t n_text_ctx) {
  std::int64_t cap = kCapStep;
  while (cap < std::int64_t{prefix_len} + kCapStep) {
    cap *= 2;
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(cap, n_text_ctx));
}

// The largest power of two within a small cap: 48 gives 32.
std::int32_t initial_kv_window(std::int32_t cap) {
  if (cap >= kFirstKvWindow) {
    return kFirstKvWindow;
  }
  std::int32_t window = 1;
  while (window * 2 <= cap) {
    window *= 2;
  }
  return window;
}

// Positions count from zero, so position 64 needs 65 keys and a window of 64 grows to 128. The cap
// wins over the need, so callers must keep position below it.
std::int32_t grown_kv_window(std::int32_t current, std::int32_t position, std::int32_t cap) {
  if (current >= position + 1) {
    return current;
  }
  // Starting from at least 1 matters, since doubling 0 would never end.
  std::int64_t window = std::max(current, 1);
  while (window < cap && window < std::int64_t{position} + 1) {
    window *= 2;
  }
  return static_cast<std::int32_t>(std::min<std::int64_t>(cap, window));
}

transcribe_status run_batch_serial(transcribe_session* base, const float* const* pcm, const std::int32_t* n_samples,
                                   std::int32_t n_utterances, const transcribe_run_params& params) {
  auto* session = dynamic_cast<WhisperSession*>(base);
  if (session == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  for (std::int32_t i = 0; i < n_utterances; ++i) {
    // Checked before each utterance; records already appended stay in the session.
    if (session->check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    session->batch_records.push_back(run_one_serially(*session, pcm[i], n_samples[i], params));
  }
  return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session* base, const float* const* pcm, const std::int32_t* n_samples,
                            std::int32_t n_utterances, const transcribe_run_params& params) {
  auto* session = dynamic_cast<WhisperSession*>(base);
  if (session == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 || session->model == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const auto* model = dynamic_cast<const WhisperModel*>(session->model);
  if (model == nullptr || model->backends.backends.empty() || !model->frontend.has_value()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  transcribe_whisper_run_ext ext;
  // Read before the path is chosen, so an unreadable extension fails the whole call instead of
  // each record.
  if (const transcribe_status s = read_run_ext(params, ext); s != TRANSCRIBE_OK) {
    return s;
  }
  const auto serial = [&] { return run_batch_serial(session, pcm, n_samples, n_utterances, params); };

  // The shared decoder needs the batched flash-attention step graph on a GPU; anything else is
  // the single run's business.
  if (n_utterances == 1 || !session->flash_dec || !is_gpu_kind(model->backends.primary_kind) ||
      transcribe_dump_enabled()) {
    return serial();
  }
  transcribe_dump_init();

  // Whatever the plan refuses (word timestamps, the task or language, the prompt, ALL_SEGMENTS
  // without conditioning) is left to the single run, so that it reports the refusal for each
  // utterance with its own message. Conditioning on earlier windows plays no part here: a
  // batched utterance has one window.
  RunPlan plan;
  if (make_run_plan(*model, params, ext, false, plan) != TRANSCRIBE_OK) {
    return serial();
  }
  BatchDecodeState state(*session, *model, std::move(plan), pcm, n_samples, n_utterances);
  return state.run(params);
}

}  // namespace transcribe::whisper
