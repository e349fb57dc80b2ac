/*
 * Turns a model file's key-value metadata into one ParakeetHParams record, or refuses the file
 * with an error status at the first unusable value. read_hparams runs four section readers in a
 * fixed order (encoder, head, front end, prompt), which fill the shared record through thin
 * wrappers over the core readers. validate comes last, because its rules compare fields already
 * read and depend on the head kind and attention style settled earlier. The prompt section checks
 * its own values while reading, since those rules apply only when prompts are present. After a
 * failure the record may be partly filled.
 */
#include "speech-engine/families/parakeet/parakeet_hparams.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/loader/kv_readers.h"
#include "speech-engine/core/log/engine_log.h"

namespace transcribe::parakeet {
namespace {

// Leaves the enclosing function with the first status that is not OK, so it fits only functions
// returning transcribe_status. The expression is evaluated once, status_ stays local to the if,
// and the do/while wrapper makes a use behave as one statement, even under an unbraced if.
#define PARAKEET_TRY(expression)                                              \
  do {                                                                        \
    if (transcribe_status status_ = (expression); status_ != TRANSCRIBE_OK) { \
      return status_;                                                         \
    }                                                                         \
  } while (false)

// UINT32 keys are held in signed 32-bit fields; the core reader refuses a value above INT32_MAX
// rather than let it wrap negative.
transcribe_status req_u32(const gguf_context* gguf, const char* key, std::int32_t& out) {
  // Passing kLabel here lets the core reader name the family in its message, so callers just
  // forward the status.
  return transcribe_kv_req_u32_i32(gguf, key, kLabel, out);
}

// Reads the number without judging its range; the limits on dither and the mel band wait for
// validate.
transcribe_status req_f32(const gguf_context* gguf, const char* key, float& out) {
  return transcribe_kv_req_f32(gguf, key, kLabel, out);
}

// Accepts whatever text the file holds. Where only certain names are supported, the comparison
// comes later, in validate or read_prompt.
transcribe_status req_str(const gguf_context* gguf, const char* key, std::string& out) {
  return transcribe_kv_req_str(gguf, key, kLabel, out);
}

// Fills the encoder fields. The sizes up to pos_emb_max_len are required; the remaining keys have
// defaults, so a file without streaming or limited attention can omit them. The scalar attention
// context must be read before the choices array, which is compared with it or built from it.
transcribe_status read_encoder(const gguf_context* gguf, ParakeetHParams& h) {
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.encoder.n_layers", h.n_layers));
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.encoder.d_model", h.d_model));
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.encoder.n_heads", h.n_heads));
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.encoder.d_ff", h.d_ff));
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.encoder.conv_kernel", h.conv_kernel));
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.encoder.subsampling_factor", h.subsampling_factor));
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.encoder.subsampling_channels", h.subsampling_channels));
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.encoder.pos_emb_max_len", h.pos_emb_max_len));
  PARAKEET_TRY(transcribe_kv_opt_bool(gguf, "stt.parakeet.encoder.use_bias", kLabel, false, h.use_bias));
  PARAKEET_TRY(transcribe_kv_opt_bool(gguf, "stt.parakeet.encoder.xscaling", kLabel, false, h.xscaling));
  // A negative context means no limit on that side: relative_positions then centres its table, and
  // chunked_attention_mask lets a query see all earlier chunks when the left value is negative.
  PARAKEET_TRY(transcribe_kv_opt_i32(gguf, "stt.parakeet.encoder.att_context_left", kLabel, -1, h.att_context_left));
  PARAKEET_TRY(transcribe_kv_opt_i32(gguf, "stt.parakeet.encoder.att_context_right", kLabel, -1, h.att_context_right));

  constexpr char kChoices[] = "stt.parakeet.encoder.att_context_size_choices";
  std::vector<std::int32_t> flat;
  switch (transcribe_kv_try_i32_array(gguf, kChoices, flat)) {
    // Without the array the list still gets one entry, the scalar pair, so after a successful read
    // it is not empty and its first entry is the default context.
    case TRANSCRIBE_KV_ABSENT: h.att_context_size_choices.assign(1, {h.att_context_left, h.att_context_right}); break;
    case TRANSCRIBE_KV_READ:
      // The array is a flat run of left, right, left, right. An odd count would leave a value
      // without a partner, and an empty array would make the access to entry 0 below invalid.
      if (flat.empty() || flat.size() % 2 != 0) {
        return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: %s has odd length %zu (expected pairs)", kChoices,
                    flat.size());
      }
      h.att_context_size_choices.clear();
      // Two values are consumed per step: {70, 13, 70, 6} becomes (70, 13) and (70, 6).
      for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
        h.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
      }
      // The first choice must repeat the scalar pair, so the two descriptions of the default
      // cannot disagree. If the file omits the scalars they are -1, and the array then has to
      // start with (-1, -1).
      if (h.att_context_size_choices[0] != std::make_pair(h.att_context_left, h.att_context_right)) {
        return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                    "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF "
                    "is inconsistent",
                    h.att_context_size_choices[0].first, h.att_context_size_choices[0].second, h.att_context_left,
                    h.att_context_right);
      }
      break;
    default: return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: %s has wrong type (expected int32 array)", kChoices);
  }
  // An absent list is left empty and is no error at this point. Whether the three lists are needed
  // depends on the style, which is read next.
  PARAKEET_TRY(read_int32_array(gguf, "stt.parakeet.encoder.att_chunk_left_choices", h.att_chunk_left_choices));
  PARAKEET_TRY(read_int32_array(gguf, "stt.parakeet.encoder.att_chunk_chunk_choices", h.att_chunk_chunk_choices));
  PARAKEET_TRY(read_int32_array(gguf, "stt.parakeet.encoder.att_chunk_right_choices", h.att_chunk_right_choices));

  std::string style;
  PARAKEET_TRY(transcribe_kv_opt_str(gguf, "stt.parakeet.encoder.att_context_style", kLabel, "regular", style));
  if (style == "regular") {
    h.att_context_style = kStyleRegular;
  } else if (style == "chunked_limited") {
    h.att_context_style = kStyleChunkedLimited;
  } else if (style == "chunked_limited_with_rc") {
    h.att_context_style = kStyleChunkedLimitedWithRc;
    // This style is refused unless all three lists have entries. The test must follow the three
    // array reads above, or it would see lists not yet filled.
    if (h.att_chunk_left_choices.empty() || h.att_chunk_chunk_choices.empty() || h.att_chunk_right_choices.empty()) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                  "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                  "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                  h.att_chunk_left_choices.size(), h.att_chunk_chunk_choices.size(), h.att_chunk_right_choices.size());
    }
  } else {
    // An unknown style is refused instead of falling back to regular, since the style decides how
    // the positional table is laid out and which checks validate applies.
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                "chunked_limited_with_rc)",
                style.c_str());
  }
  PARAKEET_TRY(transcribe_kv_opt_i32(gguf, "stt.parakeet.encoder.conv_context_left", kLabel, -1, h.conv_context_left));
  PARAKEET_TRY(
      transcribe_kv_opt_i32(gguf, "stt.parakeet.encoder.conv_context_right", kLabel, -1, h.conv_context_right));
  std::string norm;
  PARAKEET_TRY(transcribe_kv_opt_str(gguf, "stt.parakeet.encoder.conv_norm_type", kLabel, "batch_norm", norm));
  // Both accepted names collapse into one flag. Other names must fail here, because a plain
  // comparison with layer_norm would silently treat them as batch_norm.
  if (norm == "batch_norm" || norm == "layer_norm") {
    h.conv_norm_is_layer_norm = norm == "layer_norm";
  } else {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
  }
  // The three streaming sizes fall back to 0, so a file without streaming keys still loads.
  PARAKEET_TRY(transcribe_kv_opt_i32(gguf, "stt.parakeet.encoder.streaming.pre_encode_cache_size", kLabel, 0,
                                     h.pre_encode_cache_size));
  PARAKEET_TRY(transcribe_kv_opt_i32(gguf, "stt.parakeet.encoder.streaming.drop_extra_pre_encoded", kLabel, 0,
                                     h.drop_extra_pre_encoded));
  PARAKEET_TRY(transcribe_kv_opt_i32(gguf, "stt.parakeet.encoder.streaming.sampling_frames_first", kLabel, 0,
                                     h.sampling_frames_first));
  return TRANSCRIBE_OK;
}

// Settles the head kind first, because it decides which further keys are required: none for ctc,
// predictor and joint for rnnt, and the duration list on top of those for tdt. A file with no
// head_kind key is read as tdt.
transcribe_status read_head(const gguf_context* gguf, ParakeetHParams& h) {
  std::string kind;
  PARAKEET_TRY(transcribe_kv_opt_str(gguf, "stt.parakeet.head_kind", kLabel, "tdt", kind));
  if (kind == "tdt") {
    h.head_kind = kHeadTdt;
  } else if (kind == "rnnt") {
    h.head_kind = kHeadRnnt;
  } else if (kind == "ctc") {
    h.head_kind = kHeadCtc;
  } else {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)",
                kind.c_str());
  }
  // A CTC head has no predictor or joint, so their keys are not asked for and validate skips their
  // checks. Clearing the durations and the symbol limit keeps values already in the record from
  // surviving into a CTC model.
  if (h.head_kind == kHeadCtc) {
    h.tdt_durations.clear();
    h.max_symbols = 0;
    return TRANSCRIBE_OK;
  }
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.predictor.hidden", h.pred_hidden));
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.predictor.n_layers", h.pred_layers));
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.predictor.vocab", h.pred_vocab));
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.joint.hidden", h.joint_hidden));
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.joint.num_extra_outputs", h.joint_num_extra_outputs));
  PARAKEET_TRY(req_str(gguf, "stt.parakeet.joint.activation", h.joint_activation));
  if (h.head_kind == kHeadRnnt) {
    h.tdt_durations.clear();
    // The limit is fixed for rnnt; a tdt.max_symbols key in such a file is not consulted.
    h.max_symbols = 10;
    return TRANSCRIBE_OK;
  }
  // Absence and a wrong type share one message here. An empty list or negative entries are caught
  // in validate, where the length is also compared with the joint's extra outputs.
  if (transcribe_kv_try_i32_array(gguf, "stt.parakeet.tdt.durations", h.tdt_durations) != TRANSCRIBE_KV_READ) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
  }
  std::uint32_t max_symbols = 10;
  switch (transcribe_kv_try_u32(gguf, "stt.parakeet.tdt.max_symbols", max_symbols)) {
    case TRANSCRIBE_KV_ABSENT: h.max_symbols = 10; break;
    case TRANSCRIBE_KV_READ:
      // The value was read as unsigned and goes through the hold helper to reach the signed field,
      // instead of being cast directly.
      PARAKEET_TRY(transcribe_kv_hold_u32(kLabel, "stt.parakeet.tdt.max_symbols", max_symbols, h.max_symbols));
      break;
    default:
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
  }
  return TRANSCRIBE_OK;
}

// All twelve keys are required and none has a default: features computed with other settings than
// those used in training would still run through the encoder, but give poor text with no error.
transcribe_status read_frontend(const gguf_context* gguf, ParakeetHParams& h) {
  PARAKEET_TRY(req_str(gguf, "stt.frontend.type", h.frontend_type));
  PARAKEET_TRY(req_u32(gguf, "stt.frontend.num_mels", h.num_mels));
  PARAKEET_TRY(req_u32(gguf, "stt.frontend.sample_rate", h.sample_rate));
  PARAKEET_TRY(req_u32(gguf, "stt.frontend.n_fft", h.n_fft));
  PARAKEET_TRY(req_u32(gguf, "stt.frontend.win_length", h.win_length));
  PARAKEET_TRY(req_u32(gguf, "stt.frontend.hop_length", h.hop_length));
  PARAKEET_TRY(req_str(gguf, "stt.frontend.window", h.window));
  PARAKEET_TRY(req_str(gguf, "stt.frontend.normalize", h.normalize));
  PARAKEET_TRY(req_f32(gguf, "stt.frontend.dither", h.dither));
  PARAKEET_TRY(req_f32(gguf, "stt.frontend.pre_emphasis", h.pre_emphasis));
  PARAKEET_TRY(req_f32(gguf, "stt.frontend.f_min", h.f_min));
  PARAKEET_TRY(req_f32(gguf, "stt.frontend.f_max", h.f_max));
  return TRANSCRIBE_OK;
}

// Reads the optional language prompt. A missing count and a count of 0 both mean no prompt
// network: the function returns OK at once, prompt_enabled is not set and the other prompt keys
// are not looked at. With a positive count the rest becomes required, except auto_id.
transcribe_status read_prompt(const gguf_context* gguf, ParakeetHParams& h) {
  std::uint32_t num_prompts = 0;
  const int found = transcribe_kv_try_u32(gguf, "stt.parakeet.prompt.num_prompts", num_prompts);
  if (found == TRANSCRIBE_KV_WRONG_TYPE) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: optional KV \"%s\" has wrong type",
                "stt.parakeet.prompt.num_prompts");
  }
  if (found == TRANSCRIBE_KV_ABSENT || num_prompts == 0) {
    return TRANSCRIBE_OK;
  }
  h.prompt_enabled = true;
  PARAKEET_TRY(transcribe_kv_hold_u32(kLabel, "stt.parakeet.prompt.num_prompts", num_prompts, h.num_prompts));
  PARAKEET_TRY(req_u32(gguf, "stt.parakeet.prompt.hidden", h.prompt_hidden));
  PARAKEET_TRY(req_str(gguf, "stt.parakeet.prompt.field", h.prompt_field));
  PARAKEET_TRY(req_str(gguf, "stt.parakeet.prompt.activation", h.prompt_activation));
  // Locales and indices are parallel lists: entry i of one belongs to entry i of the other. Both
  // must be present, and their lengths are compared once both are read.
  switch (transcribe_kv_read_str_array(gguf, "stt.parakeet.prompt.dictionary.locales", h.prompt_locales)) {
    case TRANSCRIBE_KV_READ: break;
    case TRANSCRIBE_KV_ABSENT:
      return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                  "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
    default:
      return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                  "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
  }
  switch (transcribe_kv_try_i32_array(gguf, "stt.parakeet.prompt.dictionary.indices", h.prompt_indices)) {
    case TRANSCRIBE_KV_READ: break;
    case TRANSCRIBE_KV_ABSENT:
      return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                  "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
    default:
      return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                  "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
  }
  if (h.prompt_locales.size() != h.prompt_indices.size()) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                h.prompt_locales.size(), h.prompt_indices.size());
  }
  std::uint32_t auto_id = 0;
  switch (transcribe_kv_try_u32(gguf, "stt.parakeet.prompt.auto_id", auto_id)) {
    // -1 records that the file names no automatic prompt. It passes the upper-bound test further
    // down, so code that uses the field has to test for it.
    case TRANSCRIBE_KV_ABSENT: h.prompt_auto_id = -1; break;
    case TRANSCRIBE_KV_READ:
      PARAKEET_TRY(transcribe_kv_hold_u32(kLabel, "stt.parakeet.prompt.auto_id", auto_id, h.prompt_auto_id));
      break;
    default:
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: optional KV \"%s\" has wrong type",
                  "stt.parakeet.prompt.auto_id");
  }
  if (h.prompt_activation != "relu") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                h.prompt_activation.c_str());
  }
  if (h.prompt_hidden <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: prompt.hidden must be > 0 (got %d)", h.prompt_hidden);
  }
  // A count above INT32_MAX reads as negative and no index can lie below it.
  for (const std::int32_t index : h.prompt_indices) {
    // Valid indices run from 0 to num_prompts - 1. prompt_one_hot adds a prompt id to column *
    // num_prompts, so with 4 prompts an id of 4 would mark row 0 of the next frame, or lie past
    // the end of the buffer in the last one.
    if (index < 0 || index >= h.num_prompts) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: prompt dictionary index %d out of range [0, %d)", index,
                  h.num_prompts);
    }
  }
  if (h.prompt_auto_id >= h.num_prompts) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: prompt.auto_id %d out of range [0, %d)", h.prompt_auto_id,
                h.num_prompts);
  }
  return TRANSCRIBE_OK;
}

// n & (n - 1) clears the lowest set bit, so the result is 0 when there was just one: 512 & 511 is
// 0, while 400 & 399 is 384. The test for n > 0 comes first because 0 would otherwise pass.
bool is_power_of_two(std::int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Checks the filled record without changing it and stops at the first broken rule, so a bad file
// yields one message. The order matters in places: values are shown to be positive before they are
// used as divisors.
transcribe_status validate(const ParakeetHParams& h) {
  if (h.n_layers <= 0 || h.d_model <= 0 || h.n_heads <= 0 || h.d_ff <= 0 || h.conv_kernel <= 0 ||
      h.subsampling_factor <= 0 || h.subsampling_channels <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: encoder hparams must be positive");
  }
  // The heads split the model width evenly, for example 1024 / 8 = 128 values per head. n_heads is
  // known to be positive here, so the remainder is defined.
  if (h.d_model % h.n_heads != 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: encoder d_model (%d) not divisible by n_heads (%d)", h.d_model,
                h.n_heads);
  }
  // The chunked mask groups frames into chunks of att_context_right + 1; without a right context
  // there is no chunk length to divide by.
  if (h.att_context_style == kStyleChunkedLimited && h.att_context_right < 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "parakeet: att_context_style=chunked_limited requires att_context_right >= 0 (got %d); the chunk "
                "length is undefined",
                h.att_context_right);
  }
  // A limited context sizes the positional table of every graph; beyond the trained table it is
  // no model this family can run.
  if (h.att_context_left > h.pos_emb_max_len || h.att_context_right > h.pos_emb_max_len) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: att_context (%d, %d) exceeds pos_emb_max_len (%d)",
                h.att_context_left, h.att_context_right, h.pos_emb_max_len);
  }
  // For a CTC head these fields were not read from the file and may still be 0, so testing them
  // would refuse a valid model.
  if (h.head_kind != kHeadCtc) {
    // The vocabulary limit is 2, not 1, so a single-entry vocabulary is refused under the same
    // message.
    if (h.pred_hidden < 1 || h.pred_layers < 1 || h.pred_vocab < 2) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: predictor hparams must be positive");
    }
    // Zero extra outputs is allowed at this point because rnnt needs exactly that; the tdt and
    // rnnt branches below narrow it further.
    if (h.joint_hidden < 1 || h.joint_num_extra_outputs < 0) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: joint hparams invalid");
    }
    if (h.joint_activation != "relu" && h.joint_activation != "sigmoid" && h.joint_activation != "tanh") {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                  "parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                  h.joint_activation.c_str());
    }
  }
  if (h.head_kind == kHeadTdt) {
    if (h.tdt_durations.empty()) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
    }
    // The joint has one extra output per duration choice, so durations {0, 1, 2, 3, 4} require 5
    // extra outputs. The cast keeps the comparison signed.
    if (static_cast<std::int64_t>(h.tdt_durations.size()) != h.joint_num_extra_outputs) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                  "parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                  h.tdt_durations.size(), h.joint_num_extra_outputs);
    }
    // A duration is the number of encoder frames the decoder advances. Zero is valid and means
    // staying on the same frame; a negative value would move backwards.
    for (const std::int32_t d : h.tdt_durations) {
      if (d < 0) {
        return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
      }
    }
    if (h.max_symbols < 0) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)",
                  h.max_symbols);
    }
  } else if (h.head_kind == kHeadRnnt && h.joint_num_extra_outputs != 0) {
    // A plain transducer joint scores tokens alone, so extra outputs would mean the file's head
    // kind and its joint do not match.
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                h.joint_num_extra_outputs);
  }
  // The front-end settings are checked (and named) by the engine's one front-end check; the
  // frequency limits are checked once the front end is built, when it is known whether they place
  // the filterbank.
  FrontendSettings frontend;
  // Just these five sizes are handed to the shared check; the window, normalisation, dither and
  // band limits are tested below.
  frontend.sample_rate = h.sample_rate;
  frontend.num_mels = h.num_mels;
  frontend.n_fft = h.n_fft;
  frontend.win_length = h.win_length;
  frontend.hop_length = h.hop_length;
  if (transcribe_status status = transcribe_check_frontend(frontend, kLabel); status != TRANSCRIBE_OK) return status;
  if (h.num_mels <= 0 || h.sample_rate <= 0 || h.n_fft <= 0 || h.win_length <= 0 || h.hop_length <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: frontend dimensions must be positive");
  }
  // The analysis window must fit into one transform: 400 samples in an n_fft of 512 is accepted,
  // 400 in 256 is not.
  if (h.win_length > h.n_fft) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: frontend win_length (%d) > n_fft (%d)", h.win_length, h.n_fft);
  }
  // Written so that NaN fails too.
  if (!(h.f_min >= 0.0f && h.f_min < h.f_max)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: frontend mel band invalid: f_min=%f f_max=%f",
                static_cast<double>(h.f_min), static_cast<double>(h.f_max));
  }
  // The negated form matters here as well: NaN >= 0 is false, so NaN is refused along with
  // negative values.
  if (!(h.dither >= 0.0f)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: frontend dither must be >= 0 (got %f)",
                static_cast<double>(h.dither));
  }
  // This and the next two comparisons are exact and case-sensitive, so "Hann" would be refused
  // where "hann" passes.
  if (h.frontend_type != "mel") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: unsupported frontend type \"%s\" (only \"mel\")",
                h.frontend_type.c_str());
  }
  if (h.window != "hann") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                h.window.c_str());
  }
  if (h.normalize != "per_feature" && h.normalize != "none") {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
                h.normalize.c_str());
  }
  if (!is_power_of_two(h.n_fft)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD,
                "parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", h.n_fft);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Absence counts as success, and clearing the list then keeps a reused vector from retaining old
// entries. A caller that needs entries must test for an empty list itself, as read_encoder does
// for the chunk lists.
transcribe_status read_int32_array(const gguf_context* gguf, const char* key, std::vector<std::int32_t>& out) {
  switch (transcribe_kv_try_i32_array(gguf, key, out)) {
    case TRANSCRIBE_KV_ABSENT: out.clear(); return TRANSCRIBE_OK;
    case TRANSCRIBE_KV_READ: return TRANSCRIBE_OK;
    default: return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet: %s has wrong type (expected int32 array)", key);
  }
}

// A null context returns without a log message, unlike the failures after it. n_classes is not set
// here, because it comes from a tensor and not from a key.
transcribe_status read_hparams(const gguf_context* gguf, ParakeetHParams& h) {
  if (gguf == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  PARAKEET_TRY(read_encoder(gguf, h));
  PARAKEET_TRY(read_head(gguf, h));
  PARAKEET_TRY(read_frontend(gguf, h));
  PARAKEET_TRY(read_prompt(gguf, h));
  return validate(h);
}

// One encoder frame covers subsampling_factor hops: 8 * 160 * 1000 / 16000 = 80 ms. The factors
// are converted to double first, so the product cannot overflow 32 bits and fractions are kept. A
// record without a sample rate gives 0 instead of a division by zero.
double frame_ms(const ParakeetHParams& h) {
  if (h.sample_rate <= 0) return 0.0;
  return static_cast<double>(h.subsampling_factor) * static_cast<double>(h.hop_length) * 1000.0 /
         static_cast<double>(h.sample_rate);
}

#undef PARAKEET_TRY

}  // namespace transcribe::parakeet
