/*
 * Reads a legacy whisper.cpp .bin model front to back: hyperparameters, mel filterbank,
 * vocabulary, then tensor records until the end of the file. The stages share one open file and
 * hand over through its position, so their order is fixed. The filter and vocabulary stages also
 * check their counts against the hyperparameters the header stage stored. Tensor data is not
 * loaded: each record gets an absolute offset and a byte count, and the reader seeks past the
 * payload. A failing stage ends the read with its status and leaves the result partly filled.
 */
#include "speech-engine/families/whisper/legacy/whisper_bin.h"

#include "speech-engine/core/loader/file_handle.h"
#include "speech-engine/core/log/engine_log.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

namespace transcribe::whisper_bin {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6cu;
constexpr std::int32_t kFilterBins = 201;
// Inclusive limit, tested before a token's buffer is sized from a length taken from the file.
constexpr std::uint32_t kMaxTokenBytes = 1024;
constexpr std::int32_t kMaxNameBytes = 256;

// A zero size succeeds without touching the file, which lets an empty vocabulary token through.
// End of file and an I/O error both come back as false.
bool read_exact(std::FILE* file, void* data, std::size_t size) {
  return size == 0 || std::fread(data, 1, size, file) == size;
}

// Copies raw bytes in the host's byte order with no swapping, so T must be a plain fixed-width
// type. After a failed read the value may be partly overwritten.
template <typename T>
bool read_value(std::FILE* file, T& value) {
  return read_exact(file, &value, sizeof value);
}

// The label is passed ahead of the caller's arguments, so every format must begin with %s and the
// arguments match the conversions after it.
transcribe_status fail(const char* format, auto... args) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, format, kLabel, args...);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// read_tensors casts the file's integer to ggml_type and looks up block and type sizes with it, so
// a value outside this list must be stopped first.
bool accepted_ttype(std::int32_t type) {
  switch (type) {
    case GGML_TYPE_F32:
    case GGML_TYPE_F16:
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_0:
    case GGML_TYPE_Q5_1:
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q2_K:
    case GGML_TYPE_Q3_K:
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
    case GGML_TYPE_Q6_K:
    case GGML_TYPE_Q8_K:
    case GGML_TYPE_BF16: return true;
    default: return false;
  }
}

bool known_geometry(const WhisperBinFile& f) {
  // Only the last three decimal digits count: 2007 leaves 7, which passes, while 1031 leaves 31,
  // over the limit of 30.
  const std::int32_t weight_code = f.ftype % 1000;  // truncating, sign of ftype
  // The tests short-circuit from left to right. Each head count is proved at least 1 before it is
  // used as a divisor, so a zero from the file cannot reach the modulo.
  return (f.n_vocab == 51864 || f.n_vocab == 51865 || f.n_vocab == 51866) && f.n_audio_ctx >= 1 &&
         f.n_audio_ctx <= 4096 && f.n_audio_head >= 1 && f.n_audio_state >= 1 &&
         f.n_audio_state % f.n_audio_head == 0 && f.n_audio_layer >= 1 && f.n_audio_layer <= 64 && f.n_text_ctx >= 1 &&
         f.n_text_ctx <= 4096 && f.n_text_head >= 1 && f.n_text_state >= 1 && f.n_text_state % f.n_text_head == 0 &&
         f.n_text_layer >= 1 && f.n_text_layer <= 64 &&
         // Cross-attention joins the two stacks, so they must share one width.
         f.n_text_state == f.n_audio_state && (f.n_mels == 80 || f.n_mels == 128) && weight_code >= 0 &&
         weight_code <= 30;
}

transcribe_status read_header(std::FILE* file, WhisperBinFile& f) {
  std::uint32_t magic = 0;
  if (!read_value(file, magic)) {
    return fail("%s: short read on magic");
  }
  if (magic != kMagic) {
    return fail("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", magic, kMagic);
  }
  // The array order is the order of the values in the file. Moving an entry would load numbers
  // into the wrong fields without any read failing.
  std::int32_t* const fields[] = {&f.n_vocab,       &f.n_audio_ctx, &f.n_audio_state, &f.n_audio_head,
                                  &f.n_audio_layer, &f.n_text_ctx,  &f.n_text_state,  &f.n_text_head,
                                  &f.n_text_layer,  &f.n_mels,      &f.ftype};
  for (std::int32_t* field : fields) {
    if (!read_value(file, *field)) {
      return fail("%s: short read on hparams");
    }
  }
  // Later stages rely on this having passed: the vocabulary limit adds to n_vocab and the
  // filterbank size follows from n_mels. It has its own status, so a caller can tell an
  // unsupported model from a damaged file.
  if (!known_geometry(f)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                   "n_vocab=%d) — refusing to load as Whisper",
                   kLabel, f.n_audio_layer, f.n_text_layer, f.n_mels, f.n_vocab);
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE;
  }
  f.multilingual = f.n_vocab >= 51865;
  // The multilingual flag must be set first. 51864 gives 99 with the flag off, 51865 gives 100 - 1
  // = 99, and 51866 gives 101 - 1 = 100.
  f.n_languages = f.n_vocab - 51765 - (f.multilingual ? 1 : 0);
  return TRANSCRIBE_OK;
}

transcribe_status read_filters(std::FILE* file, WhisperBinFile& f) {
  if (!read_value(file, f.filter_n_mel) || !read_value(file, f.filter_n_fft)) {
    return fail("%s: short read on mel filter dims");
  }
  // n_mels is already known to be 80 or 128, so agreement here also bounds the allocation below.
  if (f.filter_n_mel != f.n_mels) {
    return fail("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", f.filter_n_mel, f.n_mels);
  }
  if (f.filter_n_mel < 1 || f.filter_n_fft < 1) {
    return fail("%s: invalid mel filter dims n_mel=%d n_fft=%d", f.filter_n_mel, f.filter_n_fft);
  }
  if (f.filter_n_fft != kFilterBins) {
    return fail("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                f.filter_n_fft);
  }
  // For 80 mels this is 80 * 201 = 16080 floats, or 64320 bytes.
  f.filters.resize(static_cast<std::size_t>(f.filter_n_mel) * kFilterBins);
  if (!read_exact(file, f.filters.data(), f.filters.size() * sizeof(float))) {
    return fail("%s: short read on mel filterbank (%zu floats)", f.filters.size());
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_vocab(std::FILE* file, WhisperBinFile& f) {
  std::int32_t count = 0;
  if (!read_value(file, count)) {
    return fail("%s: short read on vocab count");
  }
  // The count need not equal n_vocab: a shorter list is accepted, as are up to 64 extra entries,
  // so 51865 allows at most 51929. Code indexing the vocabulary must go by its own size.
  if (count < 1 || count > f.n_vocab + 64) {
    return fail("%s: implausible vocab count %d (hparams n_vocab=%d)", count, f.n_vocab);
  }
  f.vocab.resize(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    if (!read_value(file, length)) {
      return fail("%s: short read on vocab token %d length", i);
    }
    if (length > kMaxTokenBytes) {
      return fail("%s: vocab token %d claims absurd length %u", i, length);
    }
    std::string& token = f.vocab[static_cast<std::size_t>(i)];
    // A zero length keeps its slot as an empty string, so later tokens stay at their file index.
    // The bytes are stored as they are, with no encoding check.
    token.resize(length);
    if (!read_exact(file, token.data(), length)) {
      return fail("%s: short read on vocab token %d body", i);
    }
  }
  return TRANSCRIBE_OK;
}

// The record's byte count, or false when the element count is not whole blocks (or overflows).
bool payload_bytes(const WhisperBinTensor& t, std::uint64_t& nbytes) {
  const std::uint64_t block = static_cast<std::uint64_t>(ggml_blck_size(t.type));
  const std::uint64_t type_size = ggml_type_size(t.type);
  std::uint64_t elements = 1;
  // The whole array is multiplied, so dimensions the record does not carry must already hold 1.
  for (std::int64_t n : t.ne) {
    // An overflowing product is reported as the largest possible size with true, so read_tensors
    // turns it down as running past the end of the file.
    if (__builtin_mul_overflow(elements, static_cast<std::uint64_t>(n), &elements)) {
      nbytes = std::numeric_limits<std::uint64_t>::max();
      return true;
    }
  }
  // Quantized types store fixed blocks. Q4_0 packs 32 elements into 18 bytes, so 64 elements take
  // 36 bytes and 40 elements are refused.
  if (block == 0 || elements % block != 0) {
    return false;
  }
  if (__builtin_mul_overflow(elements / block, type_size, &nbytes)) {
    nbytes = std::numeric_limits<std::uint64_t>::max();
  }
  return nbytes != 0;
}

transcribe_status read_tensors(std::FILE* file, std::uint64_t file_size, WhisperBinFile& f) {
  for (;;) {
    unsigned char first[4];
    // Read with fread directly, because only here is the end of the file legitimate. No bytes at
    // end of file finishes the list; one to three bytes, or a read error, counts as a truncated
    // header.
    const std::size_t got = std::fread(first, 1, sizeof first, file);
    if (got == 0 && std::feof(file)) {
      break;
    }
    std::int32_t n_dims = 0;
    std::int32_t name_len = 0;
    std::int32_t ttype = 0;
    if (got != sizeof first || !read_value(file, name_len) || !read_value(file, ttype)) {
      return fail("%s: truncated tensor header (after %zu tensors)", f.tensors.size());
    }
    std::memcpy(&n_dims, first, sizeof n_dims);
    if (n_dims < 1 || n_dims > 4) {
      return fail("%s: tensor n_dims=%d out of range", n_dims);
    }
    if (name_len < 1 || name_len > kMaxNameBytes) {
      return fail("%s: tensor name_len=%d out of range", name_len);
    }
    if (!accepted_ttype(ttype)) {
      return fail("%s: unknown ttype %d", ttype);
    }
    WhisperBinTensor t;
    t.type = static_cast<ggml_type>(ttype);
    t.n_dims = n_dims;
    // The dimensions come before the name in the record, and the first one read becomes ne[0].
    for (std::int32_t i = 0; i < n_dims; ++i) {
      std::int32_t n = 0;
      if (!read_value(file, n)) {
        return fail("%s: truncated tensor dims");
      }
      if (n <= 0) {
        return fail("%s: tensor dim ne[%d]=%d non-positive", i, n);
      }
      t.ne[i] = n;
    }
    t.name.resize(static_cast<std::size_t>(name_len));
    if (!read_exact(file, t.name.data(), t.name.size())) {
      return fail("%s: truncated tensor name");
    }
    if (!payload_bytes(t, t.nbytes)) {
      return fail("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                  t.name.c_str(), ggml_type_name(t.type), static_cast<long long>(t.ne[0]),
                  static_cast<long long>(t.ne[1]), static_cast<long long>(t.ne[2]), static_cast<long long>(t.ne[3]));
    }
    const off_t position = ftello(file);
    // The payload starts right after the name. A failed ftello becomes 0 only to keep the cast and
    // the message defined; the next test still rejects it. That test compares nbytes with the file
    // size first, so its subtraction cannot wrap: in a 1000-byte file, offset 900 with 100 bytes
    // fits, and with 101 it fails as 900 > 899.
    t.offset = position < 0 ? 0 : static_cast<std::uint64_t>(position);
    // Checked against the real size: seeking alone would happily go past the end.
    if (position < 0 || t.nbytes > file_size || t.offset > file_size - t.nbytes ||
        fseeko(file, static_cast<off_t>(t.offset + t.nbytes), SEEK_SET) != 0) {
      return fail("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                  t.name.c_str(), static_cast<unsigned long long>(t.offset), static_cast<unsigned long long>(t.nbytes));
    }
    f.tensors.push_back(std::move(t));
  }
  if (f.tensors.empty()) {
    return fail("%s: file declares no tensors");
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_file(const char* path, WhisperBinFile& f) {
  std::error_code error;
  // The error_code overloads keep filesystem failures from throwing. A null or missing path
  // returns FILE_NOT_FOUND without a log line, while something that exists but is no regular file,
  // such as a directory, gets the load error.
  if (path == nullptr || !std::filesystem::is_regular_file(std::filesystem::path(path), error)) {
    if (path != nullptr && std::filesystem::exists(std::filesystem::path(path), error)) {
      return fail("%s: failed to open %s", path);
    }
    return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  }
  FileHandle file(std::fopen(path, "rb"));
  if (!file) {
    return fail("%s: failed to open %s", path);
  }
  // Reset only once the file is open, so a failed open leaves the caller's object alone. Without
  // the reset, a reused object would keep its old tensors, since read_tensors appends.
  f = WhisperBinFile{};
  f.path = path;
  const std::uint64_t file_size = std::filesystem::file_size(std::filesystem::path(path), error);
  if (error) {
    return fail("%s: failed to open %s", path);
  }
  if (transcribe_status status = read_header(file.get(), f); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = read_filters(file.get(), f); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = read_vocab(file.get(), f); status != TRANSCRIBE_OK) {
    return status;
  }
  return read_tensors(file.get(), file_size, f);
}

}  // namespace transcribe::whisper_bin
