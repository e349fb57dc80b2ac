/*
 * Takes one utterance from the caller's raw parameter record to a finished run. The record is
 * first completed with defaults, then the extension header, the value ranges, the model's
 * capabilities and finally the family's own rules are checked. Only after all of these pass is the
 * session's previous result cleared and the family's run called, so a refused call leaves the
 * earlier result readable. The last function checks an extension record by the same header layout,
 * a 64-bit size followed by a four-byte tag.
 */
#include "speech-engine/core/run/run_path.h"

#include "speech-engine/core/compute/backend_abort.h"
#include "speech-engine/core/loader/registry.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"

#include <cstdio>
#include <cstring>

namespace transcribe {

namespace {

// Shortest run parameter record that transcribe_run_impl accepts; anything smaller is refused
// before it is copied.
constexpr std::uint64_t kRunParamsMinSize = 56;
// Smallest size an extension record may state. It covers the 8-byte size and the tag at offset 8,
// so the tag is read only from records that claim to contain it.
constexpr std::uint64_t kExtHeaderSize = 16;
constexpr int kWarningBufferSize = 512;

// Rank of a timestamp granularity for comparisons; -1 for anything that is not one.
int timestamp_rank(std::int32_t code) {
  switch (code) {
    case TRANSCRIBE_TIMESTAMPS_NONE: return 0;
    case TRANSCRIBE_TIMESTAMPS_SEGMENT: return 1;
    case TRANSCRIBE_TIMESTAMPS_WORD: return 2;
    case TRANSCRIBE_TIMESTAMPS_TOKEN: return 3;
    default: return -1;
  }
}

// Compares whole codes with case, so "EN" does not match "en". Null entries are skipped, but
// `code` itself must not be null.
bool in_list(const char* code, const char* const* list, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    if (list[i] != nullptr && std::strcmp(list[i], code) == 0) {
      return true;
    }
  }
  return false;
}

struct ExtHeader {
  std::uint64_t struct_size;
  std::uint32_t tag;
};

void warn_unsupported(const char* what, std::int32_t request, const char* model_label, const char* variant_label,
                      const char* feature) {
  // snprintf cuts a longer message to 511 characters and its terminator, so long model names
  // shorten the text and cannot overrun the buffer.
  char buffer[kWarningBufferSize];
  std::snprintf(buffer, sizeof buffer,
                "transcribe_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s control; "
                "output will use the model's default behavior. Use transcribe_model_supports(model, %s) to "
                "pre-check.",
                what, request == 2 ? "ON" : "OFF", model_label, variant_label, what, feature);
  log_deliver(TRANSCRIBE_LOG_WARNING, buffer);
}

}  // namespace

transcribe_run_params run_params_with_defaults(const transcribe_run_params* given) {
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  if (given != nullptr) {
    // Copies the shorter of the two sizes: a short record keeps defaults in its missing tail, and
    // a record longer than this build's is not copied past the end of `params`.
    const std::size_t n = given->struct_size < sizeof params ? given->struct_size : sizeof params;
    std::memcpy(&params, given, n);
    // Keeps the size the caller stated, even where fewer bytes were copied, so later code can tell
    // which fields were really given.
    params.struct_size = given->struct_size;
  }
  return params;
}

void transcribe_warn_pnc_itn(const transcribe_model* model, const transcribe_run_params& params) {
  if (model == nullptr) {
    return;
  }
  const char* model_label =
      model->architecture != nullptr && model->architecture->name != nullptr ? model->architecture->name : "(unknown)";
  const char* variant_label = model->variant.empty() ? "(unknown)" : model->variant.c_str();
  // Zero means the caller asked for nothing, so it never warns. An unsupported request is only
  // logged; the run goes ahead.
  if (params.pnc != 0 && (model->capabilities.features & TRANSCRIBE_FEATURE_PNC) == 0) {
    warn_unsupported("pnc", params.pnc, model_label, variant_label, "TRANSCRIBE_FEATURE_PNC");
  }
  if (params.itn != 0 && (model->capabilities.features & TRANSCRIBE_FEATURE_ITN) == 0) {
    warn_unsupported("itn", params.itn, model_label, variant_label, "TRANSCRIBE_FEATURE_ITN");
  }
}

transcribe_status transcribe_validate_run_params(const transcribe_session* session,
                                                 const transcribe_run_params& params) {
  if (params.task < 0 || params.task > 1 || params.timestamps < 0 || params.timestamps > 4 || params.pnc < 0 ||
      params.pnc > 2 || params.itn < 0 || params.itn > 2) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const transcribe_model* model = session != nullptr ? session->model : nullptr;
  // Without a model only the value ranges above can be checked.
  if (model == nullptr) {
    return TRANSCRIBE_OK;
  }
  const transcribe_capabilities& caps = model->capabilities;
  // The default request is left out of the comparison because it has no rank. Otherwise a finer
  // request than the model offers is refused: word (2) against segment (1) fails, segment against
  // word passes.
  if (params.timestamps != TRANSCRIBE_TIMESTAMPS_DEFAULT &&
      timestamp_rank(params.timestamps) > timestamp_rank(caps.timestamps)) {
    return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  }
  // A model that lists no languages accepts any code here, and a null language is not checked at
  // all.
  if (params.language != nullptr && caps.n_languages > 0 && caps.languages != nullptr &&
      !in_list(params.language, caps.languages, caps.n_languages)) {
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (params.task == TRANSCRIBE_TASK_TRANSLATE) {
    if (params.target_language != nullptr && caps.n_target_languages > 0 && caps.target_languages != nullptr &&
        !in_list(params.target_language, caps.target_languages, caps.n_target_languages)) {
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    // Both codes must be present, because supports_pair answers false for a null code once the
    // model has pairs, which would refuse a request that merely left one open.
    if (params.language != nullptr && params.target_language != nullptr &&
        !model->supports_pair(params.language, params.target_language)) {
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_run_impl(transcribe_session* session, const float* pcm, int32_t n_samples,
                                      const transcribe_run_params* given) {
  if (session == nullptr || pcm == nullptr || n_samples < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (given != nullptr && given->struct_size < kRunParamsMinSize) {
    return TRANSCRIBE_ERR_STRUCT_SIZE;
  }
  const transcribe_run_params params = run_params_with_defaults(given);
  // A run would clear the result and counters that the open stream is still building.
  if (session->stream_active == 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  transcribe_model* model = session->model;
  if (params.ext != nullptr && model != nullptr) {
    ExtHeader header{};
    // The extension arrives as an untyped pointer, so its fields are copied out bytewise, which
    // needs no particular alignment. The size comes first, since it decides whether the tag may be
    // read.
    std::memcpy(&header.struct_size, params.ext, sizeof header.struct_size);
    if (header.struct_size < kExtHeaderSize) {
      return TRANSCRIBE_ERR_STRUCT_SIZE;
    }
    std::memcpy(&header.tag, static_cast<const unsigned char*>(params.ext) + 8, sizeof header.tag);
    if (!model->accepts_ext(TRANSCRIBE_EXT_CONTEXT_RUN, header.tag)) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  if (model != nullptr) {
    transcribe_warn_pnc_itn(model, params);
    if (transcribe_status status = transcribe_validate_run_params(session, params); status != TRANSCRIBE_OK) {
      return status;
    }
    if (params.task == TRANSCRIBE_TASK_TRANSLATE && !model->capabilities.translate) {
      return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    }
    // The family's check comes last and can rely on ranges, languages and task having passed.
    if (transcribe_status status = session->validate_run(params); status != TRANSCRIBE_OK) {
      return status;
    }
  }

  // The point of no return: the previous result and its times are dropped here, and the aborted
  // flag is lowered so that an earlier stop does not mark this run.
  session->clear_result();
  session->frontend_us = 0;
  session->encode_us = 0;
  session->decode_us = 0;
  session->aborted = false;
  session->truncated = false;
  session->stream_active = 0;

  if (model == nullptr) {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
  // A named object, so it lives until the function returns and spans the whole of the family's
  // run.
  const BackendAbortScope abort_scope(session);
  const transcribe_status status = session->run(pcm, n_samples, params);
  // A stop asked for inside a graph reaches the family as a failed compute (or one whose failure
  // it passes over); the run still ends as aborted, with whatever result the family left.
  return session->aborted ? TRANSCRIBE_ERR_ABORTED : status;
}

}  // namespace transcribe

// An entry of the C interface, so it keeps its C name outside the namespace.
transcribe_status transcribe_check_ext_struct(const void* ext, const char tag[4], uint64_t min_size) {
  // An absent extension is valid, as extensions are optional.
  if (ext == nullptr) {
    return TRANSCRIBE_OK;
  }
  std::uint64_t size = 0;
  std::memcpy(&size, ext, sizeof size);
  if (size < transcribe::kExtHeaderSize) {
    return TRANSCRIBE_ERR_STRUCT_SIZE;
  }
  if (tag == nullptr || std::memcmp(static_cast<const unsigned char*>(ext) + 8, tag, 4) != 0) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Checked after the tag, so a record of the wrong kind is reported as such first. With min_size
  // 24, a matching record of size 20 gives the size error, while one with another tag gives the
  // argument error.
  if (size < min_size) {
    return TRANSCRIBE_ERR_STRUCT_SIZE;
  }
  return TRANSCRIBE_OK;
}
