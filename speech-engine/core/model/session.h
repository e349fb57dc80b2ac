#pragma once
// The base of every family's session: the parameters it was opened with, the current result,
// per-utterance batch records, the abort callback, the stage times and the back ends it computes
// on. A session borrows its model and is used by one thread at a time.

#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/core/model/extension.h"
#include "speech-engine/core/model/result_records.h"
#include "speech-engine/include/transcribe.h"

#include "ggml.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace transcribe {
using AbortCallback = bool (*)(void* user_data);
}  // namespace transcribe

struct transcribe_session {
  transcribe_session() = default;
  transcribe_session(const transcribe_session&) = delete;
  transcribe_session& operator=(const transcribe_session&) = delete;
  virtual ~transcribe_session();

  // The family's operations. The engine calls them only after its own checks, with parameter
  // records complete (fields beyond the caller's struct_size carry their defaults). A family
  // overrides what it offers; the base answers TRANSCRIBE_ERR_NOT_IMPLEMENTED, except
  // validate_run, whose base has nothing to add to the engine's checks (TRANSCRIBE_OK).

  // One utterance, from a cleared result. Fills the result and the stage times, sets `valid`
  // when the result may be read.
  virtual transcribe_status run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params);
  // Several utterances, one batch record each.
  virtual transcribe_status run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n_utterances,
                                      const transcribe_run_params& params);
  // The family's own checks of a run's parameters (its extension record, for example), after
  // the engine's.
  virtual transcribe_status validate_run(const transcribe_run_params& params);

  // Streaming: whether a stream may start with these parameters, its start (the parameters are
  // copied), feeding audio, finishing and dropping it.
  virtual transcribe_status stream_check(const transcribe_run_params& params, const void* ext);
  virtual transcribe_status stream_begin(const transcribe_run_params& params, const void* ext);
  virtual transcribe_status stream_feed(const float* pcm, std::int32_t n_samples, transcribe::StreamUpdate* update);
  virtual transcribe_status stream_finish(transcribe::StreamUpdate* update);
  virtual transcribe_status stream_reset();

  // Empties the result and the per-result stream bookkeeping. Stage times, the aborted,
  // truncated and stream-active flags, the batch records and the first two stream texts stay.
  void clear_result();

  // Copies the current result, the stage times and `status` into `record`.
  void snapshot_result(transcribe::transcribe_batch_record& record, transcribe_status status) const;

  // Asks the abort callback (if any); true means stop now, and sets the aborted flag.
  bool check_abort();

  // Decodes the utterances of a batch one after the other: for each, the abort check (TRANSCRIBE_ERR_ABORTED at once,
  // keeping the records made so far), clear_result, run_one(index, base + index * stride), and a
  // batch record with its status, an equal share of the batch's front-end and encode times and
  // the decode time run_one left. A failing utterance only marks its own record; answers TRANSCRIBE_OK.
  transcribe_status run_batch_sequential(
      std::int32_t n_utterances, const float* base, std::int64_t stride, std::int64_t encode_us_total,
      std::int64_t frontend_us_total,
      const std::function<transcribe_status(std::int32_t index, const float* slice)>& run_one);

  transcribe_model* model = nullptr;  // not owned unless owns_model
  bool owns_model = false;
  std::int32_t n_threads = 0;
  std::int32_t n_ctx = 0;  // 0 when the caller's record was shorter than 20 bytes
  std::int32_t precision = 0;

  std::int64_t frontend_us = 0;
  std::int64_t encode_us = 0;
  std::int64_t decode_us = 0;

  std::vector<transcribe::transcribe_token> tokens;
  std::vector<transcribe::transcribe_word> words;
  std::vector<transcribe::transcribe_segment> segments;
  std::string text;
  std::string language;
  std::int32_t timestamp_kind = 0;
  bool valid = false;  // set by the family once the result may be read

  std::vector<transcribe::transcribe_batch_record> batch_records;

  transcribe::AbortCallback abort_callback = nullptr;
  void* abort_user_data = nullptr;

  bool aborted = false;
  bool truncated = false;  // decoding stopped at the family's length cap
  std::int32_t stream_active = 0;

  // Stream bookkeeping of the streaming families.
  std::int32_t stream_n_updates = 0;
  std::int32_t stream_n_segments = 0;
  std::int32_t stream_n_words = 0;
  std::int32_t stream_n_tokens = 0;
  std::int64_t stream_audio_fed_us = 0;
  std::int64_t stream_audio_processed_us = 0;
  std::array<std::string, 4> stream_texts;  // the first two outlive clear_result
  std::int64_t stream_value = 0;
  std::deque<std::string> stream_queue;

  // Metadata-only graph context of the families that build graphs per step; see
  // transcribe_reset_graph_ctx.
  ggml_context* graph_ctx = nullptr;

  // The back ends this session's schedulers compute on (transcribe_new_session_sched). Declared
  // in the base, so they outlive every scheduler a family's session holds over them.
  transcribe::SessionBackends compute_backends;
};

namespace transcribe {

// Frees the session's graph context and creates a new metadata-only one of size_mib MiB.
// TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD when it cannot be created (the session is then left
// without one).
transcribe_status transcribe_reset_graph_ctx(transcribe_session* session, std::size_t size_mib);

}  // namespace transcribe
