// The C entries, apart from the model load, which needs the engine's architecture table and sits
// beside it. Each entry that does work runs it inside the exception barrier; the others only read
// plain members and cannot throw.
#include "speech-engine/include/transcribe.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/registry.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/core/run/run_path.h"
#include "speech-engine/core/threads/thread_count.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>

// The records are the binary interface: sizes and offsets must never drift.
static_assert(sizeof(transcribe_status) == 4);
// struct_size fills the first 8 bytes, then two 4-byte fields at 8 and 12 complete the 16.
static_assert(sizeof(transcribe_model_params) == 16);
static_assert(offsetof(transcribe_model_params, backend) == 8);
static_assert(offsetof(transcribe_model_params, gpu_device) == 12);
static_assert(sizeof(transcribe_session_params) == 24);
static_assert(offsetof(transcribe_session_params, n_threads) == 8);
static_assert(offsetof(transcribe_session_params, precision) == 12);
// n_ctx ends at byte 20; kSessionParamsNctxEnd below must match this.
static_assert(offsetof(transcribe_session_params, n_ctx) == 16);
static_assert(sizeof(transcribe_run_params) == 64);
static_assert(offsetof(transcribe_run_params, task) == 8);
static_assert(offsetof(transcribe_run_params, timestamps) == 12);
static_assert(offsetof(transcribe_run_params, pnc) == 16);
static_assert(offsetof(transcribe_run_params, itn) == 20);
static_assert(offsetof(transcribe_run_params, language) == 24);
static_assert(offsetof(transcribe_run_params, target_language) == 32);
static_assert(offsetof(transcribe_run_params, reserved) == 40);
static_assert(offsetof(transcribe_run_params, ext) == 48);
static_assert(offsetof(transcribe_run_params, family_option) == 56);
static_assert(offsetof(transcribe_run_params, reserved_int) == 60);
static_assert(sizeof(transcribe_item) == 48);
// The union starts at 8 for all three kinds, but its views differ from there on: offset 24 is
// word_begin in a segment, segment in a word and t1_ms in a token. A getter must therefore fill
// the view of its own kind.
static_assert(offsetof(transcribe_item, u.segment.t0_ms) == 8);
static_assert(offsetof(transcribe_item, u.segment.t1_ms) == 16);
static_assert(offsetof(transcribe_item, u.segment.word_begin) == 24);
static_assert(offsetof(transcribe_item, u.segment.n_words) == 28);
static_assert(offsetof(transcribe_item, u.segment.token_begin) == 32);
static_assert(offsetof(transcribe_item, u.segment.n_tokens) == 36);
static_assert(offsetof(transcribe_item, u.word.segment) == 24);
static_assert(offsetof(transcribe_item, u.word.token_begin) == 28);
static_assert(offsetof(transcribe_item, u.word.n_tokens) == 32);
static_assert(offsetof(transcribe_item, u.token.id) == 8);
static_assert(offsetof(transcribe_item, u.token.p) == 12);
static_assert(offsetof(transcribe_item, u.token.t0_ms) == 16);
static_assert(offsetof(transcribe_item, u.token.t1_ms) == 24);
static_assert(offsetof(transcribe_item, u.token.segment) == 32);
static_assert(offsetof(transcribe_item, u.token.word) == 36);
static_assert(offsetof(transcribe_item, text) == 40);
static_assert(sizeof(transcribe_timings) == 24);
static_assert(offsetof(transcribe_timings, load_ms) == 8);
static_assert(offsetof(transcribe_timings, frontend_ms) == 12);
static_assert(offsetof(transcribe_timings, encode_ms) == 16);
static_assert(offsetof(transcribe_timings, decode_ms) == 20);

namespace {

// A session record is accepted from 16 bytes on, which covers n_threads and precision. n_ctx lies
// in bytes 16 to 19 and counts only when struct_size reaches 20.
constexpr std::uint64_t kSessionParamsMinSize = 16;
constexpr std::uint64_t kSessionParamsNctxEnd = 20;
// Items and timings are written by the engine, so the caller must provide the whole record; there
// is no shorter accepted form.
constexpr std::uint64_t kItemMinSize = sizeof(transcribe_item);
constexpr std::uint64_t kTimingsMinSize = sizeof(transcribe_timings);

// Gate for the result getters: while valid is false, any text or lists the session holds stay
// hidden, and the answers are the same as for a null session.
bool has_result(const transcribe_session* session) { return session != nullptr && session->valid; }

std::int32_t count_of(std::size_t n) { return static_cast<std::int32_t>(n); }

float to_ms(std::int64_t us) { return static_cast<float>(static_cast<float>(us) / 1000.0); }

// Steps shared by the three item getters: TRANSCRIBE_ERR_INVALID_ARGUMENT for a null record,
// TRANSCRIBE_ERR_STRUCT_SIZE for a short one, otherwise the record zeroed apart from struct_size.
transcribe_status prepare_item(transcribe_item* out) {
  if (out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (out->struct_size < kItemMinSize) {
    return TRANSCRIBE_ERR_STRUCT_SIZE;
  }
  // The clear wipes struct_size too, so it is kept aside and put back. Only the 48 known bytes are
  // cleared; the tail of a longer caller record is left as it was.
  const std::uint64_t size = out->struct_size;
  std::memset(out, 0, sizeof *out);
  out->struct_size = size;
  return TRANSCRIBE_OK;
}

// The sign is tested first, so the cast to an unsigned type sees only non-negative values.
bool index_in(std::int32_t index, std::size_t count) { return index >= 0 && static_cast<std::size_t>(index) < count; }

// One entry of a result list into `out`: the record prepared, then, when the session has a result
// and the index is in range, `fill` and the entry's text (which lives as long as the result).
template <class Entry, class Fill>
transcribe_status get_result_item(const transcribe_session* session, std::vector<Entry> transcribe_session::*list,
                                  std::int32_t index, transcribe_item* out, Fill fill) {
  // The record is checked and cleared before the session is looked at. A bad record is thus
  // refused even with a null session, and a reused record cannot show the entry of an earlier
  // call.
  if (transcribe_status status = prepare_item(out); status != TRANSCRIBE_OK) {
    return status;
  }
  // No such entry is not an error: the caller recognises it by the null text. An entry whose text
  // is empty gives a non-null pointer to an empty string instead.
  if (!has_result(session) || !index_in(index, (session->*list).size())) {
    return TRANSCRIBE_OK;
  }
  const Entry& entry = (session->*list)[static_cast<std::size_t>(index)];
  // fill writes only the view of its kind; union bytes that view does not set stay zero from the
  // preparation.
  fill(entry, *out);
  out->text = entry.text.c_str();
  return TRANSCRIBE_OK;
}

}  // namespace

extern "C" {

// The texts are string literals: the caller must not free them, and they outlive any model or
// session. Codes outside 0 to 18, negative ones included, take the default branch.
const char* transcribe_status_str(transcribe_status status) {
  switch (status) {
    case 0: return "ok";
    case 1: return "invalid argument";
    case 2: return "not implemented";
    case 3: return "file not found";
    case 4: return "gguf load error";
    case 5: return "unsupported architecture";
    case 6: return "unsupported variant";
    case 7: return "out of memory";
    case 8: return "backend error";
    case 9: return "sample rate mismatch";
    case 10: return "unsupported language";
    case 11: return "unsupported task";
    case 12: return "unsupported timestamp granularity";
    case 13: return "aborted by callback";
    case 14: return "caller-owned struct missing or has bad struct_size";
    case 15: return "model does not support runtime PNC control (reserved; not currently returned)";
    case 16: return "model does not support runtime ITN control (reserved; not currently returned)";
    case 17: return "input audio too long for model context";
    case 18: return "output truncated: decode hit the context/generation cap before end-of-stream";
    default: return "unknown status";
  }
}

const char* transcribe_version(void) { return TRANSCRIBE_VERSION_STRING; }

void transcribe_model_params_init(transcribe_model_params* params) {
  // Null is ignored, as in the other init entries. The record is zeroed before its size goes in,
  // so 0 is the default for both backend and gpu_device.
  if (params != nullptr) {
    *params = transcribe_model_params{};
    params->struct_size = sizeof *params;
  }
}

void transcribe_session_params_init(transcribe_session_params* params) {
  if (params != nullptr) {
    *params = transcribe_session_params{};
    params->struct_size = sizeof *params;
  }
}

void transcribe_run_params_init(transcribe_run_params* params) {
  if (params != nullptr) {
    *params = transcribe_run_params{};
    params->struct_size = sizeof *params;
    // These two defaults are not zero, so a caller that merely clears a run record and sets its
    // size does not get the same settings as from this entry.
    params->timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
    params->family_option = -1;
  }
}

void transcribe_item_init(transcribe_item* item) {
  if (item != nullptr) {
    // Clears all bytes of the record, including union bytes that only some of the views use.
    std::memset(item, 0, sizeof *item);
    item->struct_size = sizeof *item;
  }
}

void transcribe_timings_init(transcribe_timings* timings) {
  if (timings != nullptr) {
    *timings = transcribe_timings{};
    timings->struct_size = sizeof *timings;
  }
}

// Deleting null does nothing. Sessions keep a pointer to their model, which
// transcribe_result_timings reads, so a model must outlive the sessions made from it.
void transcribe_model_free(transcribe_model* model) { delete model; }

const char* transcribe_model_architecture(const transcribe_model* model) {
  // A model can exist without an architecture record, so each link is tested before the name is
  // read.
  if (model == nullptr || model->architecture == nullptr || model->architecture->name == nullptr) {
    return "";
  }
  return model->architecture->name;
}

const char* transcribe_model_backend_name(const transcribe_model* model) {
  // The text belongs to the model and ends with it. Null gives an empty string, so a caller can
  // print the answer unchecked.
  return model == nullptr ? "" : model->backend_name.c_str();
}

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* given,
                                          transcribe_session** out) {
  // The caller's record is laid over the defaults, checked, and passed to the model's
  // session_init. The outcome is looked at again after the barrier, where a thrown exception has
  // already become a status.
  const transcribe_status status = transcribe::barrier("transcribe_session_init", [&]() -> transcribe_status {
    if (out == nullptr) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    *out = nullptr;
    // *out was cleared before this first refusal that can follow it, so the cleanup after the
    // barrier does not take a stale caller pointer for a session.
    if (model == nullptr) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    if (given != nullptr) {
      if (given->struct_size < kSessionParamsMinSize) {
        return TRANSCRIBE_ERR_STRUCT_SIZE;
      }
      // The smaller size wins: a 16-byte record leaves the defaults in the last 8 bytes, and a
      // longer one is read for 24 bytes only, so neither record is overrun.
      const std::size_t n = given->struct_size < sizeof params ? given->struct_size : sizeof params;
      std::memcpy(&params, given, n);
      params.struct_size = given->struct_size;
      // Sizes 17 to 19 copy just a part of n_ctx. The field counts only when it is whole, so it
      // goes back to 0.
      if (given->struct_size < kSessionParamsNctxEnd) {
        params.n_ctx = 0;
      }
    }
    // Zero passes for each field, and precision ends at 2. The merged copy is tested, not the
    // caller's record: n_ctx -77 passes with size 16, where it is not read, while -1 with size 20
    // is refused.
    if (params.n_threads < 0 || params.precision < 0 || params.precision > 2 || params.n_ctx < 0) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // More threads than the compute library's pool can hold would abort the caller's process.
    params.n_threads = std::min(params.n_threads, transcribe::kMaxThreads);
    return model->session_init(params, out);
  });
  // Reached after a returned failure and a caught exception alike. *out is set here only if
  // session_init stored a session before it failed; freeing it keeps the rule that a handle comes
  // with TRANSCRIBE_OK alone.
  if (status != TRANSCRIBE_OK && out != nullptr && *out != nullptr) {
    transcribe_session_free(*out);
    *out = nullptr;
  }
  return status;
}

void transcribe_session_free(transcribe_session* session) {
  if (session == nullptr) {
    return;
  }
  try {
    // Ownership is read before the session holding it is deleted. The model goes last, so it still
    // exists while the session is torn down.
    transcribe_model* owned = session->owns_model ? session->model : nullptr;
    delete session;
    transcribe_model_free(owned);
  } catch (const std::exception& error) {
    // There is no status to return, and an exception must not cross into C, so the failure ends as
    // a warning in the log.
    transcribe::transcribe_log(transcribe::TRANSCRIBE_LOG_WARNING, "%s: caught backend exception during teardown: %s",
                               "transcribe_session_free", error.what());
  } catch (...) {
    transcribe::transcribe_log(transcribe::TRANSCRIBE_LOG_WARNING,
                               "%s: caught unknown backend exception during teardown", "transcribe_session_free");
  }
}

transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                 const transcribe_run_params* params) {
  return transcribe::barrier("transcribe_run", [&] {
    // Batch records are dropped only when the basic arguments hold: a call with n_samples 0 keeps
    // them. A refusal further on, such as a short params record, finds them already emptied.
    if (session != nullptr && pcm != nullptr && n_samples > 0) {
      session->batch_records.clear();
    }
    // The arguments are passed on as given; null or empty input gets its status there.
    return transcribe::transcribe_run_impl(session, pcm, n_samples, params);
  });
}

const char* transcribe_result_text(const transcribe_session* session) {
  // The pointer leads into the session's own string, so it holds only until that string changes or
  // the session is freed. The caller must not free it.
  return has_result(session) ? session->text.c_str() : "";
}

const char* transcribe_result_language(const transcribe_session* session) {
  return has_result(session) ? session->language.c_str() : "";
}

int32_t transcribe_result_n_segments(const transcribe_session* session) {
  // 0 means either a result without segments or no result at all.
  return has_result(session) ? count_of(session->segments.size()) : 0;
}

int32_t transcribe_result_n_words(const transcribe_session* session) {
  return has_result(session) ? count_of(session->words.size()) : 0;
}

int32_t transcribe_result_n_tokens(const transcribe_session* session) {
  return has_result(session) ? count_of(session->tokens.size()) : 0;
}

int32_t transcribe_result_timestamp_kind(const transcribe_session* session) {
  return has_result(session) ? session->timestamp_kind : 0;
}

transcribe_status transcribe_result_get_segment(const transcribe_session* session, int32_t index,
                                                transcribe_item* out) {
  // The pointer to member picks the list, so the three item getters share their checks and differ
  // only in the list and the fields copied.
  return get_result_item(session, &transcribe_session::segments, index, out,
                         [](const transcribe::transcribe_segment& segment, transcribe_item& item) {
                           item.u.segment.t0_ms = segment.t0_ms;
                           item.u.segment.t1_ms = segment.t1_ms;
                           // Begin and count describe a range in the session's word list, and the
                           // next pair one in its token list. Begin 0 with count 2 means words 0
                           // and 1.
                           item.u.segment.word_begin = segment.word_begin;
                           item.u.segment.n_words = segment.n_words;
                           item.u.segment.token_begin = segment.token_begin;
                           item.u.segment.n_tokens = segment.n_tokens;
                         });
}

transcribe_status transcribe_result_get_word(const transcribe_session* session, int32_t index, transcribe_item* out) {
  return get_result_item(session, &transcribe_session::words, index, out,
                         [](const transcribe::transcribe_word& word, transcribe_item& item) {
                           item.u.word.t0_ms = word.t0_ms;
                           item.u.word.t1_ms = word.t1_ms;
                           // Index of the segment that holds the word, usable with
                           // transcribe_result_get_segment.
                           item.u.word.segment = word.segment;
                           item.u.word.token_begin = word.token_begin;
                           item.u.word.n_tokens = word.n_tokens;
                         });
}

transcribe_status transcribe_result_get_token(const transcribe_session* session, int32_t index, transcribe_item* out) {
  return get_result_item(session, &transcribe_session::tokens, index, out,
                         [](const transcribe::transcribe_token& token, transcribe_item& item) {
                           item.u.token.id = token.id;
                           item.u.token.p = token.p;
                           item.u.token.t0_ms = token.t0_ms;
                           item.u.token.t1_ms = token.t1_ms;
                           // Both are indices back into the segment and word lists, so a caller
                           // can climb from a token to its word and segment.
                           item.u.token.segment = token.segment;
                           item.u.token.word = token.word;
                         });
}

transcribe_status transcribe_result_timings(const transcribe_session* session, transcribe_timings* out) {
  // A null session is an error here, and valid is not consulted: times can be read even when the
  // session has no finished result.
  if (session == nullptr || out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (out->struct_size < kTimingsMinSize) {
    return TRANSCRIBE_ERR_STRUCT_SIZE;
  }
  // Load time belongs to the model, so sessions of one model report the same value. The record is
  // not cleared first: the four times are overwritten and struct_size stays.
  out->load_ms = session->model != nullptr ? to_ms(session->model->load_time_us) : 0.0f;
  out->frontend_ms = to_ms(session->frontend_us);
  out->encode_ms = to_ms(session->encode_us);
  out->decode_ms = to_ms(session->decode_us);
  return TRANSCRIBE_OK;
}

}  // extern "C"
