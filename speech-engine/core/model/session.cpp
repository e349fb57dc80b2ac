/*
 * Carries the work that families share when they fill a session: clearing the current result,
 * copying it into batch records, asking for an abort and replacing the graph context.
 * run_batch_sequential ties the first three together, using the session's own result members as
 * working space for one utterance after another. Each result therefore has to be copied out before
 * the next clear, and the last utterance's result is still in the session when the batch ends.
 */
#include "speech-engine/core/model/session.h"

transcribe_session::~transcribe_session() {
  if (graph_ctx != nullptr) {
    ggml_free(graph_ctx);
    graph_ctx = nullptr;
  }
}

transcribe_status transcribe_session::run(const float* /*pcm*/, std::int32_t /*n_samples*/,
                                          const transcribe_run_params& /*params*/) {
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

transcribe_status transcribe_session::run_batch(const float* const* /*pcm*/, const std::int32_t* /*n_samples*/,
                                                std::int32_t /*n_utterances*/,
                                                const transcribe_run_params& /*params*/) {
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

transcribe_status transcribe_session::validate_run(const transcribe_run_params& /*params*/) { return TRANSCRIBE_OK; }

transcribe_status transcribe_session::stream_check(const transcribe_run_params& /*params*/, const void* /*ext*/) {
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

transcribe_status transcribe_session::stream_begin(const transcribe_run_params& /*params*/, const void* /*ext*/) {
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

transcribe_status transcribe_session::stream_feed(const float* /*pcm*/, std::int32_t /*n_samples*/,
                                                  transcribe::StreamUpdate* /*update*/) {
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

transcribe_status transcribe_session::stream_finish(transcribe::StreamUpdate* /*update*/) {
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

transcribe_status transcribe_session::stream_reset() { return TRANSCRIBE_ERR_NOT_IMPLEMENTED; }

void transcribe_session::clear_result() {
  tokens.clear();
  words.clear();
  segments.clear();
  text.clear();
  language.clear();
  timestamp_kind = 0;
  valid = false;
  stream_n_updates = 0;
  stream_n_segments = 0;
  stream_n_words = 0;
  stream_n_tokens = 0;
  stream_audio_fed_us = 0;
  stream_audio_processed_us = 0;
  stream_texts[2].clear();
  stream_texts[3].clear();
  stream_value = 0;
  stream_queue.clear();
}

void transcribe_session::snapshot_result(transcribe::transcribe_batch_record& record, transcribe_status status) const {
  record.tokens = tokens;
  record.words = words;
  record.segments = segments;
  record.text = text;
  record.language = language;
  record.timestamp_kind = timestamp_kind;
  record.valid = valid;
  record.status = status;
  record.frontend_us = frontend_us;
  record.encode_us = encode_us;
  record.decode_us = decode_us;
}

bool transcribe_session::check_abort() {
  if (abort_callback == nullptr) {
    return false;
  }
  // The flag is only ever raised here; a later "go on" from the callback does not lower it.
  // Whoever starts a new run has to reset it.
  if (abort_callback(abort_user_data)) {
    aborted = true;
    return true;
  }
  return false;
}

transcribe_status transcribe_session::run_batch_sequential(
    std::int32_t n_utterances, const float* base, std::int64_t stride, std::int64_t encode_us_total,
    std::int64_t frontend_us_total,
    const std::function<transcribe_status(std::int32_t index, const float* slice)>& run_one) {
  // Keeps the division defined for an empty batch. Shares are whole microseconds with the
  // remainder dropped: 10 us over 3 utterances gives 3 each.
  const std::int64_t divisor = n_utterances > 1 ? n_utterances : 1;
  const std::int64_t frontend_share = frontend_us_total / divisor;
  const std::int64_t encode_share = encode_us_total / divisor;
  for (std::int32_t i = 0; i < n_utterances; ++i) {
    if (check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    clear_result();
    // The index is widened before the multiplication so that a large batch cannot overflow 32
    // bits. A null base reaches run_one as a null slice for every index.
    const float* slice = base != nullptr ? base + static_cast<std::int64_t>(i) * stride : nullptr;
    const transcribe_status status = run_one(i, slice);
    // Records are appended after whatever batch_records already holds. The reference is good only
    // until the next emplace_back, which may move the vector's elements.
    transcribe::transcribe_batch_record& record = batch_records.emplace_back();
    snapshot_result(record, status);
    // Replaces the session-wide times that the snapshot has just copied, because these two stages
    // were timed for the batch as a whole.
    record.frontend_us = frontend_share;
    record.encode_us = encode_share;
    record.decode_us = decode_us;
  }
  return TRANSCRIBE_OK;
}

namespace transcribe {

transcribe_status transcribe_reset_graph_ctx(transcribe_session* session, std::size_t size_mib) {
  if (session == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (session->graph_ctx != nullptr) {
    ggml_free(session->graph_ctx);
    session->graph_ctx = nullptr;
  }
  // With a null buffer ggml allocates the memory itself, and no_alloc = true keeps tensor data out
  // of it, so the size has to cover only tensor and graph records. Tensors made in the previous
  // context are gone by now and must not be used again.
  session->graph_ctx = ggml_init(ggml_init_params{size_mib * 1048576u, nullptr, true});
  return session->graph_ctx == nullptr ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe
