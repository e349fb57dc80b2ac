#pragma once
// The importer of legacy single-file whisper models (magic 0x67676d6c): it parses the old
// header, vocabulary and tensor records, and builds the engine's own WhisperModel from them under
// the engine's tensor names, so everything downstream works as for a GGUF whisper model.

#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/families/whisper/whisper_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::whisper_bin {

// The legacy reader's name in its log lines and load errors.
inline constexpr char kLabel[] = "whisper-bin";

struct WhisperBinTensor {
  std::string name;
  ggml_type type = GGML_TYPE_F32;
  std::int32_t n_dims = 0;
  std::int64_t ne[4] = {1, 1, 1, 1};
  std::uint64_t offset = 0;  // file position of the data
  std::uint64_t nbytes = 0;
};

struct WhisperBinFile {
  std::string path;
  std::int32_t n_vocab = 0;
  std::int32_t n_audio_ctx = 0;
  std::int32_t n_audio_state = 0;
  std::int32_t n_audio_head = 0;
  std::int32_t n_audio_layer = 0;
  std::int32_t n_text_ctx = 0;
  std::int32_t n_text_state = 0;
  std::int32_t n_text_head = 0;
  std::int32_t n_text_layer = 0;
  std::int32_t n_mels = 0;
  std::int32_t ftype = 0;
  bool multilingual = false;
  std::int32_t n_languages = 0;
  std::int32_t filter_n_mel = 0;
  std::int32_t filter_n_fft = 0;
  std::vector<float> filters;  // filter_n_mel rows of 201 weights
  std::vector<std::string> vocab;
  std::vector<WhisperBinTensor> tensors;
};

// Where one created tensor's bytes are in the file.
struct TensorBinding {
  ggml_tensor* tensor = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t nbytes = 0;
};

// The language codes in token order; the first n_languages of them belong to a model.
extern const char* const kLanguageCodes[100];

// The whole import. TRANSCRIBE_ERR_INVALID_ARGUMENT for a missing argument,
// TRANSCRIBE_ERR_FILE_NOT_FOUND when the path names no file, TRANSCRIBE_ERR_GGUF_LOAD for a bad
// file, TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE for a header that is no known whisper geometry; statuses of
// the called steps pass through.
// On failure *out is null and nothing stays allocated.
transcribe_status load_model(const char* path, const transcribe_model_params* params, transcribe_model** out);

transcribe_status read_file(const char* path, WhisperBinFile& file);
void fill_hparams(const WhisperBinFile& file, whisper::WhisperHParams& hparams);
transcribe_status build_tokenizer(whisper::WhisperModel& model, const WhisperBinFile& file);
void apply_languages(whisper::WhisperModel& model, const WhisperBinFile& file);
transcribe_status create_tensors(const WhisperBinFile& file, const whisper::WhisperHParams& hparams, ggml_context* ctx,
                                 std::vector<TensorBinding>& bindings);
// Storage on `backend` for every tensor of `ctx` in `out`, the bound ones filled from the file
// (transcribe_load_weights).
transcribe_status load_tensor_data(const WhisperBinFile& file, const std::vector<TensorBinding>& bindings,
                                   ggml_context* ctx, ggml_backend_t backend, const char* label, ModelWeights& out);

}  // namespace transcribe::whisper_bin
