/*
 * Turns a parsed legacy whisper file into a ready WhisperModel. load_model drives the steps in a
 * fixed order: hyperparameters and tokenizer come from the header and vocabulary, tensors are
 * created as metadata under engine names and bound, and only then is the backend opened and the
 * data loaded. The mel filterbank and window are created beside the mapped tensors but filled
 * separately, since they are not mapped from tensor records. TensorBinding entries link each
 * mapped tensor to its place in the file. An error at any step ends the import and drops the
 * model.
 */
#include "speech-engine/families/whisper/legacy/whisper_bin.h"

#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/core/compute/tensor_data.h"
#include "speech-engine/core/loader/file_handle.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/whisper/whisper_entries.h"

#include "ggml-alloc.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>
#include <set>

namespace transcribe::whisper_bin {

using whisper::WhisperHParams;
using whisper::WhisperModel;

// The position is the token id minus 50259, so "en" is 50259 and "yue", at index 99, is 50358.
// Reordering or inserting entries would shift the ids of those after it.
const char* const kLanguageCodes[100] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv",  "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur",  "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et",  "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn",  "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk",  "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

namespace {

constexpr char kDataLabel[] = "whisper";
constexpr std::int32_t kFftSize = 400;

// Ids the decoder never emits: punctuation-like and special pieces of the whisper vocabulary.
constexpr std::int32_t kSuppressTokens[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254, 50258, 50358, 50359, 50360, 50361, 50362,
};

// One tensor's legacy and engine names. `flatten` makes a one-dimensional tensor of all the
// record's elements, so a record shaped {1, 384} becomes a vector of 384.
struct NamePair {
  const char* legacy;
  const char* engine;
  bool flatten;
};

constexpr NamePair kFixedNames[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

// Legacy suffix, encoder suffix (null: decoder only), decoder suffix.
struct LayerSuffix {
  const char* legacy;
  const char* encoder;
  const char* decoder;
};

// The table has 24 rows, 15 of them with an encoder suffix; load_model sizes its context by the
// same 24 and 15, so a new row should be counted there too. Key projections have a weight but no
// bias.
constexpr LayerSuffix kLayerSuffixes[] = {
    {"attn_ln.weight", "norm_attn.weight", "norm_self.weight"},
    {"attn_ln.bias", "norm_attn.bias", "norm_self.bias"},
    {"attn.query.weight", "attn.q.weight", "self_attn.q.weight"},
    {"attn.query.bias", "attn.q.bias", "self_attn.q.bias"},
    {"attn.key.weight", "attn.k.weight", "self_attn.k.weight"},
    {"attn.value.weight", "attn.v.weight", "self_attn.v.weight"},
    {"attn.value.bias", "attn.v.bias", "self_attn.v.bias"},
    {"attn.out.weight", "attn.out.weight", "self_attn.out.weight"},
    {"attn.out.bias", "attn.out.bias", "self_attn.out.bias"},
    {"cross_attn_ln.weight", nullptr, "norm_cross.weight"},
    {"cross_attn_ln.bias", nullptr, "norm_cross.bias"},
    {"cross_attn.query.weight", nullptr, "cross_attn.q.weight"},
    {"cross_attn.query.bias", nullptr, "cross_attn.q.bias"},
    {"cross_attn.key.weight", nullptr, "cross_attn.k.weight"},
    {"cross_attn.value.weight", nullptr, "cross_attn.v.weight"},
    {"cross_attn.value.bias", nullptr, "cross_attn.v.bias"},
    {"cross_attn.out.weight", nullptr, "cross_attn.out.weight"},
    {"cross_attn.out.bias", nullptr, "cross_attn.out.bias"},
    {"mlp_ln.weight", "norm_ffn.weight", "norm_ffn.weight"},
    {"mlp_ln.bias", "norm_ffn.bias", "norm_ffn.bias"},
    {"mlp.0.weight", "ffn.fc1.weight", "ffn.fc1.weight"},
    {"mlp.0.bias", "ffn.fc1.bias", "ffn.fc1.bias"},
    {"mlp.2.weight", "ffn.fc2.weight", "ffn.fc2.weight"},
    {"mlp.2.bias", "ffn.fc2.bias", "ffn.fc2.bias"},
};

std::int32_t eot_id(const WhisperBinFile& f) { return f.multilingual ? 50257 : 50256; }

std::string variant_name(const WhisperBinFile& f) {
  std::string name;
  switch (f.n_audio_layer) {
    case 4: name = "whisper-tiny"; break;
    case 6: name = "whisper-base"; break;
    case 12: name = "whisper-small"; break;
    case 24: name = "whisper-medium"; break;
    case 32:
      // The text layer count is tested first: a turbo model with 128 mel bins would otherwise be
      // named v3.
      name = f.n_text_layer == 4 ? "whisper-large-v3-turbo" : (f.n_mels == 128 ? "whisper-large-v3" : "whisper-large");
      break;
    default: name = "whisper"; break;
  }
  if (!f.multilingual) {
    name += ".en";
  }
  return name;
}

// Capped at the table's length, so a header with more languages cannot index past kLanguageCodes.
std::int32_t listed_languages(const WhisperBinFile& f) { return f.n_languages < 100 ? f.n_languages : 100; }

// Creates engine tensors from legacy records and remembers which records it took, so
// create_tensors can spot leftovers. It keeps references to the record map and the binding list,
// so both must outlive it.
class Mapper {
 public:
  Mapper(const std::map<std::string, const WhisperBinTensor*>& records, ggml_context* ctx,
         std::vector<TensorBinding>& bindings)
      : records_(records), ctx_(ctx), bindings_(bindings) {}

  transcribe_status map(const std::string& legacy, const std::string& engine, bool flatten) {
    const auto found = records_.find(legacy);
    if (found == records_.end()) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model", kLabel,
                     legacy.c_str(), engine.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Type and shape are taken from the record as they are; they are not compared with the
    // hyperparameters here.
    const WhisperBinTensor& record = *found->second;
    ggml_tensor* tensor = nullptr;
    if (flatten) {
      tensor = ggml_new_tensor_1d(ctx_, record.type, record.ne[0] * record.ne[1] * record.ne[2] * record.ne[3]);
    } else {
      tensor = ggml_new_tensor(ctx_, record.type, record.n_dims, record.ne);
    }
    if (tensor == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", kLabel, engine.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_set_name(tensor, engine.c_str());
    // Only the file position is noted; load_tensor_data has the bytes read once storage exists.
    bindings_.push_back({tensor, record.offset, record.nbytes});
    used_.insert(legacy);
    return TRANSCRIBE_OK;
  }

  std::size_t used() const { return used_.size(); }
  bool was_used(const std::string& name) const { return used_.count(name) != 0; }

 private:
  const std::map<std::string, const WhisperBinTensor*>& records_;
  ggml_context* ctx_;
  std::vector<TensorBinding>& bindings_;
  std::set<std::string> used_;
};

std::vector<float> periodic_hann(std::int32_t n) {
  std::vector<float> window(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    // Dividing by n and not n - 1 makes the window periodic: for 400, entry 0 is 0, entry 100 is
    // 0.5, entry 200 is 1, and the last entry stays just above 0.
    window[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi / n * i)));
  }
  return window;
}

// Needs a tensor that already has backend storage. The byte check catches a filter table that does
// not fit the model's mel count: 80 rows of 201 floats are 80 * 201 * 4 = 64320 bytes.
transcribe_status upload_frontend_tensor(ggml_tensor* tensor, const std::vector<float>& values, const char* what) {
  const std::size_t have = ggml_nbytes(tensor);
  const std::size_t expected = values.size() * sizeof(float);
  if (have != expected) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s size mismatch (have %zu bytes, expected %zu)", kLabel, what, have,
                   expected);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_set(tensor, values.data(), 0, expected);
  return TRANSCRIBE_OK;
}

}  // namespace

void fill_hparams(const WhisperBinFile& f, WhisperHParams& h) {
  // Starts from defaults, so nothing from an earlier call survives in fields not set below.
  h = WhisperHParams{};
  const bool multi = f.multilingual;
  const std::int32_t v = f.n_vocab;
  h.enc_n_layers = f.n_audio_layer;
  h.enc_d_model = f.n_audio_state;
  h.enc_n_heads = f.n_audio_head;
  // WhisperBinFile has no feed-forward width; it is taken as four times the model width, 384
  // giving 1536.
  h.enc_ffn_dim = 4 * f.n_audio_state;
  h.enc_num_mel_bins = f.n_mels;
  h.enc_max_source_positions = f.n_audio_ctx;
  h.enc_activation = "gelu";
  h.dec_n_layers = f.n_text_layer;
  h.dec_d_model = f.n_text_state;
  h.dec_n_heads = f.n_text_head;
  h.dec_ffn_dim = 4 * f.n_text_state;
  h.dec_max_target_positions = f.n_text_ctx;
  h.dec_vocab_size = v;
  h.dec_activation = "gelu";
  h.tie_word_embeddings = true;
  h.scale_embedding = false;
  h.decoder_start_token_id = multi ? 50258 : 50257;
  // Multilingual ids count back from the vocabulary's end, because each added language shifts the
  // tokens after the language block. With 51865 entries this gives 50363, with 51866 it gives
  // 50364. English-only ids are fixed.
  h.no_timestamps_token_id = multi ? v - 1502 : 50362;
  h.sot_token_id = h.decoder_start_token_id;
  // -1 marks a task token that is not set for an English-only model.
  h.transcribe_token_id = multi ? v - 1506 : -1;
  h.translate_token_id = multi ? v - 1507 : -1;
  h.prev_sot_token_id = multi ? v - 1504 : 50360;
  h.suppress_tokens.assign(std::begin(kSuppressTokens), std::end(kSuppressTokens));
  h.begin_suppress_tokens = {220, eot_id(f)};
  h.fe_type = "mel";
  h.fe_num_mels = f.n_mels;
  h.fe_sample_rate = 16000;
  // 400 points give 400 / 2 + 1 = 201 frequency bins, the row length of the file's filter table.
  h.fe_n_fft = kFftSize;
  h.fe_win_length = kFftSize;
  h.fe_hop_length = 160;
  h.fe_window = "hann_periodic";
  h.fe_normalize = "whisper_logmel";
  h.fe_dither = 0.0f;
  h.fe_pre_emphasis = 0.0f;
  h.fe_f_min = 0.0f;
  h.fe_f_max = 8000.0f;
  h.fe_pad_mode = "reflect";
  h.fe_center = true;
  h.fe_mel_norm = "slaney";
  h.fe_chunk_length = 30;
  h.fe_n_samples = whisper::kDefaultWindowSamples;
  h.fe_nb_max_frames = whisper::kDefaultWindowFrames;
  h.cap_lang_detect = multi;
  h.cap_translate = multi;
  h.cap_timestamps = true;
}

transcribe_status build_tokenizer(WhisperModel& model, const WhisperBinFile& f) {
  const std::int32_t eot = eot_id(f);
  TokenizerSpecialIds ids;
  ids.unknown_id = -1;
  // One id serves as both beginning and end of text, while unknown and blank are left at -1.
  ids.bos_id = eot;
  ids.eos_id = eot;
  ids.blank_id = -1;
  if (transcribe_status status = model.tokenizer_.load_from_tokens(f.vocab, ids); status != TRANSCRIBE_OK) {
    return status;
  }
  Tokenizer& tok = model.tokenizer_;
  const bool multi = f.multilingual;
  const std::int32_t v = f.n_vocab;
  // The ids below are computed apart from those in fill_hparams and must agree with them: v - 1502
  // stands for the no-timestamps token in both, for instance.
  tok.add_special_token("<|endoftext|>", eot);
  tok.add_special_token("<|startoftranscript|>", multi ? 50258 : 50257);
  tok.add_special_token("<|startofprev|>", multi ? v - 1504 : 50360);
  tok.add_special_token("<|nospeech|>", multi ? v - 1503 : 50361);
  tok.add_special_token("<|notimestamps|>", multi ? v - 1502 : 50362);
  if (multi) {
    tok.add_special_token("<|translate|>", v - 1507);
    tok.add_special_token("<|transcribe|>", v - 1506);
    // Language tokens follow start-of-transcript at 50258; 99 languages fill 50259 to 50357, and
    // with 51865 entries translate comes next at 51865 - 1507 = 50358.
    for (std::int32_t i = 0; i < listed_languages(f); ++i) {
      tok.add_special_token(std::string("<|") + kLanguageCodes[i] + "|>", 50259 + i);
    }
  }
  // Timestamps run from 0.00 to 30.00 in steps of 0.02, which makes 1501 tokens. Starting at v -
  // 1501, the last one gets v - 1, the vocabulary's final id.
  const std::int32_t first_timestamp = multi ? v - 1501 : 50363;
  char text[32];
  for (std::int32_t i = 0; i <= 1500; ++i) {
    std::snprintf(text, sizeof text, "<|%.2f|>", i * 0.02);
    tok.add_special_token(text, first_timestamp + i);
  }
  return TRANSCRIBE_OK;
}

void apply_languages(WhisperModel& model, const WhisperBinFile& f) {
  model.set_capabilities();
  // Done after set_capabilities() so that these two flags end up false for an English-only model
  // whatever that call set.
  if (!f.multilingual) {
    model.capabilities.lang_detect = false;
    model.capabilities.translate = false;
  }
  model.language_codes.clear();
  model.language_token_ids.clear();
  if (f.multilingual) {
    for (std::int32_t i = 0; i < listed_languages(f); ++i) {
      model.language_codes.emplace_back(kLanguageCodes[i]);
      model.language_token_ids.push_back(50259 + i);
    }
  } else {
    // An English-only model lists its language without a token id, so the id list stays empty and
    // must not be indexed alongside the codes.
    model.language_codes.emplace_back("en");
  }
  std::vector<std::string> copy = model.language_codes;
  model.set_languages(copy);
}

transcribe_status create_tensors(const WhisperBinFile& f, const WhisperHParams& h, ggml_context* ctx,
                                 std::vector<TensorBinding>& bindings) {
  std::map<std::string, const WhisperBinTensor*> records;
  for (const WhisperBinTensor& t : f.tensors) {
    // The map keeps the first record of a name and refuses later ones, so a repeat is reported
    // here and not silently dropped. The stored pointers refer into f.tensors.
    if (!records.emplace(t.name, &t).second) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", kLabel, t.name.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // These two get no binding, so loading gives them storage but no content; load_model uploads
  // both afterwards.
  ggml_tensor* bank = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h.fe_n_fft / 2 + 1, h.fe_num_mels);
  ggml_tensor* window = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h.fe_n_fft);
  if (bank == nullptr || window == nullptr) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_set_name(bank, "frontend.mel_filterbank");
  ggml_set_name(window, "frontend.window");

  Mapper mapper(records, ctx, bindings);
  for (const NamePair& pair : kFixedNames) {
    if (transcribe_status status = mapper.map(pair.legacy, pair.engine, pair.flatten); status != TRANSCRIBE_OK) {
      return status;
    }
  }
  for (std::int32_t layer = 0; layer < f.n_audio_layer; ++layer) {
    const std::string legacy = "encoder.blocks." + std::to_string(layer) + ".";
    const std::string engine = "enc.blocks." + std::to_string(layer) + ".";
    for (const LayerSuffix& suffix : kLayerSuffixes) {
      // A null suffix marks the cross-attention rows, which apply to decoder layers only.
      if (suffix.encoder == nullptr) {
        continue;
      }
      if (transcribe_status status = mapper.map(legacy + suffix.legacy, engine + suffix.encoder, false);
          status != TRANSCRIBE_OK) {
        return status;
      }
    }
  }
  for (std::int32_t layer = 0; layer < f.n_text_layer; ++layer) {
    const std::string legacy = "decoder.blocks." + std::to_string(layer) + ".";
    const std::string engine = "dec.blocks." + std::to_string(layer) + ".";
    for (const LayerSuffix& suffix : kLayerSuffixes) {
      if (transcribe_status status = mapper.map(legacy + suffix.legacy, engine + suffix.decoder, false);
          status != TRANSCRIBE_OK) {
        return status;
      }
    }
  }
  // Names are unique by now, so equal counts mean every record was used. Otherwise each leftover
  // is logged before the import fails.
  if (mapper.used() != f.tensors.size()) {
    for (const WhisperBinTensor& t : f.tensors) {
      if (!mapper.was_used(t.name)) {
        transcribe_log(TRANSCRIBE_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it",
                       kLabel, t.name.c_str());
      }
    }
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

transcribe_status load_tensor_data(const WhisperBinFile& f, const std::vector<TensorBinding>& bindings,
                                   ggml_context* ctx, ggml_backend_t backend, const char* label, ModelWeights& out) {
  std::vector<TensorInFile> sources;
  sources.reserve(bindings.size());
  for (const TensorBinding& binding : bindings) {
    if (binding.tensor == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: stream slot has null dst tensor", label);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const std::size_t expected = ggml_nbytes(binding.tensor);
    // The size implied by type and shape must equal the record's, or its bytes would not fit the
    // tensor.
    if (expected != binding.nbytes) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)",
                     label, ggml_get_name(binding.tensor), static_cast<unsigned long long>(binding.nbytes), expected);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    sources.push_back({binding.tensor, binding.offset, binding.nbytes});
  }
  return transcribe_load_weights(f.path.c_str(), sources, ctx, backend, label, out);
}

transcribe_status load_model(const char* path, const transcribe_model_params* params, transcribe_model** out) {
  // Checked before *out is cleared, as `out` itself may be null.
  if (path == nullptr || params == nullptr || out == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  const std::int64_t start = ggml_time_us();
  WhisperBinFile file;
  if (transcribe_status status = read_file(path, file); status != TRANSCRIBE_OK) {
    return status;
  }
  // Owned here until release(), so each early return below destroys the half-built model.
  auto model = std::make_unique<WhisperModel>();
  model->load_time_us = 0;
  model->variant = variant_name(file);
  model->backend_name.clear();

  fill_hparams(file, model->hparams);
  if (transcribe_status status = build_tokenizer(*model, file); status != TRANSCRIBE_OK) {
    return status;
  }
  apply_languages(*model, file);

  // An upper bound: the layer rows, plus 111 to cover the 11 fixed tensors, the 2 frontend ones
  // and some spare. With 4 layers on each side that is 96 + 60 + 111 = 267 for 169 tensors.
  const std::size_t n_tensors =
      24 * static_cast<std::size_t>(file.n_text_layer) + 15 * static_cast<std::size_t>(file.n_audio_layer) + 47 + 64;
  // The final `true` is no_alloc: the context holds tensor metadata only, so the overhead per
  // tensor is all it needs. Data storage comes from the backend in load_tensor_data.
  model->weights_ctx = ggml_init(ggml_init_params{n_tensors * ggml_tensor_overhead(), nullptr, true});
  if (model->weights_ctx == nullptr) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::vector<TensorBinding> bindings;
  if (transcribe_status status = create_tensors(file, model->hparams, model->weights_ctx, bindings);
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = whisper::bind_tensors(model->weights_ctx, model->hparams, model->tensors);
      status != TRANSCRIBE_OK) {
    return status;
  }
  // A file with absent or unexpected tensors has failed by now, before a backend is opened.
  if (transcribe_status status =
          transcribe_init_backends(params->backend, params->gpu_device, kDataLabel, model->backends);
      status != TRANSCRIBE_OK) {
    return status;
  }
  model->primary_backend = model->backends.primary;
  model->backend_name = ggml_backend_name(model->primary_backend);
  if (transcribe_status status =
          load_tensor_data(file, bindings, model->weights_ctx, model->primary_backend, kDataLabel, model->weights_buf);
      status != TRANSCRIBE_OK) {
    return status;
  }

  std::vector<float> filterbank = std::move(file.filters);
  std::vector<float> window = periodic_hann(kFftSize);
  // Must follow load_tensor_data, which gives the tensor its storage. The same values go to
  // init_frontend below, so `filterbank` has to stay intact until then.
  if (transcribe_status status = upload_frontend_tensor(model->tensors.mel_filterbank, filterbank, "mel filterbank");
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = upload_frontend_tensor(model->tensors.window, window, "hann window");
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = whisper::init_frontend(model->hparams, filterbank, window, model->frontend);
      status != TRANSCRIBE_OK) {
    return status;
  }
  // No step past this point returns an error; release() hands the model to the caller.
  model->load_time_us = ggml_time_us() - start;
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper_bin

namespace transcribe::whisper {

// Passes the address of a reference, so the null check on params in load_model cannot fire from
// here.
transcribe_status load_legacy(const char* path, const transcribe_model_params& params, transcribe_model** out) {
  return whisper_bin::load_model(path, &params, out);
}

}  // namespace transcribe::whisper
