/*
 * Moves tensor data between a model file and ggml storage in three ways. TensorFileReader seeks
 * and reads one tensor per call, keeping its staging area and the last populated buffer between
 * calls, so one reader should serve a whole load. A separate function opens the file by path and
 * checks type and size before reading one F32 tensor into a vector. The promotion works on weights
 * already loaded: it reads them back from their back end, converts them to F32 and repoints the
 * slots at the copies.
 */
#include "speech-engine/core/compute/tensor_data.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/weight_pages.h"
#include "speech-engine/core/loader/file_handle.h"
#include "speech-engine/core/log/engine_log.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace transcribe {

namespace {

// Seeks with a 64-bit offset so models above 2 GiB work.
bool seek_to(std::FILE* file, std::size_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0; }

// Asks for large pages over the whole pages of tensor data just read, so that the kernel merges in
// the background what went on small pages (see populate_weight_pages). Only advice: where large
// pages are off or unavailable the memory stays as it is.
void advise_large_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) {
    return;
  }
  const std::uintptr_t page_size = static_cast<std::uintptr_t>(page);
  // The start rounds up and the end rounds down, so pages shared with neighbouring data are left
  // out. With 4096-byte pages, data at address 5000 and 10000 bytes give start 8192 and end 12288:
  // one page is advised. A tensor that covers no whole page gives end <= start and no call.
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(data) + page_size - 1) / page_size * page_size;
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page_size * page_size;
  if (end > start) {
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace

TensorFileReader::Outcome TensorFileReader::read(std::uint64_t offset, ggml_tensor* tensor) {
  if (!seek_to(file_, static_cast<std::size_t>(offset))) {
    return kSeekFailed;
  }
  const std::size_t bytes = ggml_nbytes(tensor);
  if (bytes == 0) {
    return kRead;
  }
  const bool host = tensor->buffer != nullptr && tensor->data != nullptr && ggml_backend_buffer_is_host(tensor->buffer);
  if (host) {
    // Just the last buffer is remembered, so tensors are best read grouped by buffer: going back
    // to an earlier one would populate it again.
    if (tensor->buffer != populated_) {
      populate_weight_pages(ggml_backend_buffer_get_base(tensor->buffer), ggml_backend_buffer_get_size(tensor->buffer));
      populated_ = tensor->buffer;
    }
    if (std::fread(tensor->data, 1, bytes, file_) != bytes) {
      return kShortRead;
    }
    advise_large_pages(tensor->data, bytes);
    return kRead;
  }
  if (staging_size_ < bytes) {
    staging_.reset();  // the old area goes before the larger one is taken
    staging_.reset(new unsigned char[bytes]);
    staging_size_ = bytes;
  }
  if (std::fread(staging_.get(), 1, bytes, file_) != bytes) {
    return kShortRead;
  }
  // Reached after a complete read, so on this path a short read leaves the tensor as it was.
  ggml_backend_tensor_set(tensor, staging_.get(), 0, bytes);
  return kRead;
}

std::int32_t transcribe_read_f32_tensor(const gguf_context* gguf, const char* path, const char* name,
                                        std::size_t expected_count, const char* label, std::vector<float>& out) {
  out.clear();
  if (gguf == nullptr || name == nullptr) {
    return TRANSCRIBE_F32_READ_ABSENT;
  }
  const std::int64_t id = gguf_find_tensor(gguf, name);
  if (id < 0) {
    return TRANSCRIBE_F32_READ_ABSENT;
  }
  const enum ggml_type type = gguf_get_tensor_type(gguf, id);
  if (type != GGML_TYPE_F32) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", label, name,
                   static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
    return TRANSCRIBE_F32_READ_WRONG_TYPE;
  }
  const std::size_t bytes = gguf_get_tensor_size(gguf, id);
  // Also turns away an empty tensor, since 0 would pass the modulo test alone. 10 bytes would
  // leave a remainder of 2 and fail.
  if (bytes == 0 || bytes % sizeof(float) != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", label, name, bytes,
                   sizeof(float));
    return TRANSCRIBE_F32_READ_WRONG_SIZE;
  }
  const std::size_t count = bytes / sizeof(float);
  if (expected_count != 0 && expected_count != count) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", label, name, count,
                   expected_count);
    return TRANSCRIBE_F32_READ_WRONG_SIZE;
  }
  FileHandle file(path != nullptr ? std::fopen(path, "rb") : nullptr);
  if (!file) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", label,
                   path != nullptr ? path : "(null)", name);
    return TRANSCRIBE_F32_READ_IO;
  }
  // GGUF stores a tensor's offset relative to the data section, hence the sum.
  if (!seek_to(file.get(), gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", label, name);
    return TRANSCRIBE_F32_READ_IO;
  }
  out.resize(count);
  const std::size_t got = std::fread(out.data(), 1, bytes, file.get());
  if (got != bytes) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", label, name, got,
                   bytes);
    out.clear();
    return TRANSCRIBE_F32_READ_IO;
  }
  return TRANSCRIBE_F32_READ_OK;
}

transcribe_status transcribe_promote_conv_pw_f32(const BackendSet& set, const std::vector<ConvPwSlot>& slots,
                                                 const char* label, ggml_context** out_ctx,
                                                 ggml_backend_buffer_t* out_buffer, const F32Promotion& how) {
  // These early returns leave *out_ctx and *out_buffer unwritten, so the caller must set them to
  // null beforehand to tell whether there is anything to release.
  if ((how.cpu_only && set.primary_kind != TRANSCRIBE_BACKEND_KIND_CPU) || set.primary == nullptr || slots.empty()) {
    return TRANSCRIBE_OK;
  }
  // With no_alloc set the context holds just tensor descriptions; the data comes from the buffer
  // allocated later.
  ggml_init_params params{ggml_tensor_overhead() * slots.size() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) {
    return TRANSCRIBE_ERR_BACKEND;
  }
  std::vector<ggml_tensor*> copies;
  copies.reserve(slots.size());
  for (const ConvPwSlot& slot : slots) {
    const ggml_tensor* source = slot.second;
    // A null source or slot fails the promotion here, before any slot has been repointed.
    ggml_tensor* copy = source == nullptr || slot.first == nullptr
                            ? nullptr
                            : ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(source), source->ne);
    if (copy == nullptr) {
      ggml_free(ctx);
      return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_set_name(copy, ggml_get_name(source));
    copies.push_back(copy);
  }
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, set.primary);
  if (buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s", label, how.alloc_failed);
    ggml_free(ctx);
    return TRANSCRIBE_ERR_BACKEND;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(how.source);
  // Without a converter the weights stay in their source type and the call still succeeds, so the
  // buffer and context made above are given back here.
  if (traits == nullptr || traits->to_float == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_WARNING, "%s: %s", label, how.no_trait);
    transcribe_free_buffer(buffer);
    ggml_free(ctx);
    return TRANSCRIBE_OK;
  }
  std::vector<unsigned char> raw;
  std::vector<float> converted;
  // There is no early return from here on, so none can leave the slots half repointed. For 1000
  // F16 elements, raw is 2000 bytes and the copy 4000; the sources are not freed.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const ggml_tensor* source = slots[i].second;
    const std::int64_t n = ggml_nelements(source);
    raw.resize(ggml_nbytes(source));
    converted.resize(static_cast<std::size_t>(n));
    ggml_backend_tensor_get(source, raw.data(), 0, raw.size());
    traits->to_float(raw.data(), converted.data(), n);
    ggml_backend_tensor_set(copies[i], converted.data(), 0, ggml_nbytes(copies[i]));
    *slots[i].first = copies[i];
  }
  *out_ctx = ctx;
  *out_buffer = buffer;
  transcribe_log(TRANSCRIBE_LOG_INFO, "%s: promoted %zu %s", label, slots.size(), how.promoted);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
