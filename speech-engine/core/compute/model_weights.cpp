#include "speech-engine/core/compute/model_weights.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/tensor_data.h"
#include "speech-engine/core/compute/weight_pages.h"
#include "speech-engine/core/loader/file_handle.h"
#include "speech-engine/core/log/engine_log.h"

#include "ggml-alloc.h"
#include "ggml-cpu.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <unordered_set>
#include <vector>

namespace transcribe {

namespace {

constexpr std::size_t kFolioBytes = std::size_t{2} << 20;
constexpr std::size_t kPlacedTensorAlignment = 32;  // what the CPU buffer gives every tensor it places
// What a collapse may cost per 2 MiB before the load stops asking: about what faulting in 2 MiB of
// small anonymous pages costs here, the price the copying load paid for the same bytes.
constexpr double kCollapseAllowanceMs = 1.0;

std::size_t round_up_to(std::size_t value, std::size_t to) { return (value + to - 1) / to * to; }

// The file's descriptor, closed on every return.
struct DescriptorCloser {
  int fd = -1;
  ~DescriptorCloser() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

void log_short_read(const char* label, const ggml_tensor* tensor) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", label, ggml_get_name(tensor),
                 ggml_nbytes(tensor));
}

}  // namespace

void ModelWeights::reset() noexcept {
  transcribe_free_buffer(buffer_);
  buffer_ = nullptr;
  if (range_ != nullptr) {
    ::munmap(range_, range_bytes_);
  }
  range_ = nullptr;
  range_bytes_ = 0;
  mapped_bytes_ = 0;
}

std::size_t transcribe_natural_alignment(ggml_type type) {
  const std::size_t size = ggml_type_size(type);
  std::size_t alignment = 1;
  while (alignment < 8 && size % (alignment * 2) == 0) {
    alignment *= 2;
  }
  return alignment;
}

std::size_t transcribe_mapped_alignment(ggml_type type) {
  return type == GGML_TYPE_F16 ? 1 : transcribe_natural_alignment(type);
}

// Lays the CPU weights out in one reserved range: the file mapped privately at its 2 MiB-aligned
// start (so that file offsets and addresses agree modulo 2 MiB and the kernel can map huge folios
// whole), then anonymous memory for the tensors that cannot point into the mapping.
class WeightsPlacement {
 public:
  WeightsPlacement(const char* path, std::span<const TensorInFile> sources, ggml_context* weights, const char* label)
      : path_(path), sources_(sources), weights_(weights), label_(label) {}

  // Device back ends: one buffer of the back end's own, every tensor read through staging.
  transcribe_status place_on_device(ggml_backend_t backend, ModelWeights& out) {
    FileHandle file(std::fopen(path_, "rb"));
    if (!file) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", label_, path_);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!keep_buffer(ggml_backend_alloc_ctx_tensors(weights_, backend), "ggml_backend_alloc_ctx_tensors", out)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    std::vector<const TensorInFile*> all;
    for (const TensorInFile& source : sources_) {
      all.push_back(&source);
    }
    return read(file.get(), all, out);
  }

  // The CPU: the file mapped, the rest in anonymous memory after it.
  transcribe_status place_on_cpu(ModelWeights& out) {
    DescriptorCloser fd{::open(path_, O_RDONLY | O_CLOEXEC)};
    struct stat status {};
    if (fd.fd < 0 || ::fstat(fd.fd, &status) != 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", label_, path_);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const auto file_bytes = static_cast<std::uint64_t>(status.st_size);
    if (!plan(file_bytes, true)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    transcribe_status mapped = map(fd.fd, file_bytes, out);
    if (mapped != TRANSCRIBE_OK && file_refused_) {
      // A file system that cannot map files: every weight is read into anonymous memory.
      transcribe_log(TRANSCRIBE_LOG_INFO, "%s: %s cannot be mapped; its weights are read instead", label_, path_);
      out.reset();
      plan(file_bytes, false);
      mapped = map(fd.fd, file_bytes, out);
    }
    if (mapped != TRANSCRIBE_OK) {
      out.reset();
      return mapped;
    }
    if (transcribe_status read = read_rest(out); read != TRANSCRIBE_OK) {
      out.reset();
      return read;
    }
    return TRANSCRIBE_OK;
  }

 private:
  // Keeps `buffer` as the weights' buffer; false after a message naming `call` when it failed.
  bool keep_buffer(ggml_backend_buffer_t buffer, const char* call, ModelWeights& out) const {
    out.buffer_ = buffer;
    if (buffer == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s failed", label_, call);
      return false;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return true;
  }

  // Which sources point into the mapping, and where the others go; false after a message when a
  // record lies outside the file.
  bool plan(std::uint64_t file_bytes, bool may_map) {
    std::unordered_set<const ggml_tensor*> in_mapping;
    source_mapped_.assign(sources_.size(), false);
    mapped_.clear();
    anonymous_.clear();
    anonymous_bytes_ = 0;
    weights_begin_ = UINT64_MAX;
    weights_end_ = 0;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const TensorInFile& source = sources_[i];
      const std::size_t bytes = ggml_nbytes(source.tensor);
      if (source.offset > file_bytes || file_bytes - source.offset < bytes) {
        log_short_read(label_, source.tensor);
        return false;
      }
      if (may_map && bytes > 0 && source.offset % transcribe_mapped_alignment(source.tensor->type) == 0) {
        mapped_.push_back(&source);
        source_mapped_[i] = true;
        in_mapping.insert(source.tensor);
        weights_begin_ = std::min<std::uint64_t>(weights_begin_, source.offset);
        weights_end_ = std::max<std::uint64_t>(weights_end_, source.offset + bytes);
      }
    }
    for (ggml_tensor* tensor = ggml_get_first_tensor(weights_); tensor != nullptr;
         tensor = ggml_get_next_tensor(weights_, tensor)) {
      if (in_mapping.count(tensor) == 0) {
        anonymous_.push_back({tensor, anonymous_bytes_});
        anonymous_bytes_ += round_up_to(ggml_backend_buft_get_alloc_size(ggml_backend_cpu_buffer_type(), tensor),
                                        kPlacedTensorAlignment);
      }
    }
    map_bytes_ = mapped_.empty() ? 0 : round_up_to(static_cast<std::size_t>(file_bytes), kFolioBytes);
    return true;
  }

  transcribe_status map(int fd, std::uint64_t file_bytes, ModelWeights& out) {
    const std::size_t total = map_bytes_ + round_up_to(std::max<std::size_t>(anonymous_bytes_, 1), kFolioBytes);
    // Reserve one huge page more than needed, keep the 2 MiB-aligned part.
    void* reserved =
        ::mmap(nullptr, total + kFolioBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: could not reserve %zu bytes for the weights", label_, total);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    auto* const start = static_cast<unsigned char*>(reserved);
    auto* const base =
        reinterpret_cast<unsigned char*>(round_up_to(reinterpret_cast<std::uintptr_t>(start), kFolioBytes));
    if (base > start) {
      ::munmap(start, static_cast<std::size_t>(base - start));
    }
    const std::size_t tail = kFolioBytes - static_cast<std::size_t>(base - start);
    if (tail > 0) {
      ::munmap(base + total, tail);
    }
    out.range_ = base;
    out.range_bytes_ = total;
    if (map_bytes_ > 0 && ::mmap(base, static_cast<std::size_t>(file_bytes), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
      file_refused_ = true;
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    anonymous_base_ = base + map_bytes_;
    if (::mmap(anonymous_base_, total - map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0) == MAP_FAILED) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: could not reserve %zu bytes for the weights", label_, total);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!keep_buffer(ggml_backend_cpu_buffer_from_ptr(base, total), "ggml_backend_cpu_buffer_from_ptr", out)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    for (const TensorInFile* source : mapped_) {
      ggml_backend_tensor_alloc(out.buffer_, source->tensor, base + source->offset);
      out.mapped_bytes_ += ggml_nbytes(source->tensor);
    }
    for (const Anonymous& tensor : anonymous_) {
      ggml_backend_tensor_alloc(out.buffer_, tensor.tensor, anonymous_base_ + tensor.offset);
    }
    return map_bytes_ > 0 ? fault_in_mapping(base) : TRANSCRIBE_OK;
  }

  // The mapped weights' pages faulted in now rather than at the first compute (reading the file in
  // where it is not cached, as the copy did; the bytes of the copied tensors are left to their
  // reads), then the span moved onto huge folios while that comes cheap. A file that shrank since
  // fstat fails here, before any tensor is used.
  transcribe_status fault_in_mapping(unsigned char* base) {
    constexpr std::uint64_t kPage = 4096;
    unsigned char* const begin = base + weights_begin_ / kPage * kPage;
    const std::size_t bytes = static_cast<std::size_t>(weights_end_ - weights_begin_ / kPage * kPage);
    ::madvise(begin, bytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_READ
    std::vector<const TensorInFile*> by_offset = mapped_;
    std::sort(by_offset.begin(), by_offset.end(),
              [](const TensorInFile* a, const TensorInFile* b) { return a->offset < b->offset; });
    std::uint64_t run_begin = 0;
    std::uint64_t run_end = 0;
    auto populate = [&] {
      return run_end <= run_begin ||
             ::madvise(base + run_begin, static_cast<std::size_t>(run_end - run_begin), MADV_POPULATE_READ) == 0 ||
             errno != EFAULT;
    };
    bool populated = true;
    for (const TensorInFile* source : by_offset) {
      const std::uint64_t first = source->offset / kPage * kPage;
      const std::uint64_t last = (source->offset + source->bytes + kPage - 1) / kPage * kPage;
      if (first > run_end) {
        populated = populate();
        if (!populated) {
          break;
        }
        run_begin = first;
      }
      run_end = std::max(run_end, last);
    }
    if (!populated || !populate()) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: short read for the weights of %s (the file shrank)", label_, path_);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
#endif
    collapse_file_pages(begin, bytes, kCollapseAllowanceMs);
    return TRANSCRIBE_OK;
  }

  // The sources that do not point into the mapping, read into the anonymous part.
  transcribe_status read_rest(ModelWeights& out) {
    std::vector<const TensorInFile*> rest;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (!source_mapped_[i]) {
        rest.push_back(&sources_[i]);
      }
    }
    if (rest.empty()) {
      return TRANSCRIBE_OK;
    }
    FileHandle file(std::fopen(path_, "rb"));
    if (!file) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", label_, path_);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The huge pages that come cheap, then the rest on small pages in one call rather than a fault
    // per 4 KiB during the reads (a quarter less time for the copy of a legacy file's tensors here).
    populate_weight_pages(anonymous_base_, anonymous_bytes_);
#ifdef MADV_POPULATE_WRITE
    ::madvise(anonymous_base_, round_up_to(anonymous_bytes_, 4096), MADV_POPULATE_WRITE);
#endif
    return read(file.get(), rest, out);
  }

  // Each source's bytes from the file into its storage, in order.
  transcribe_status read(std::FILE* file, const std::vector<const TensorInFile*>& sources, ModelWeights& out) {
    TensorFileReader reader(file);
    if (anonymous_base_ != nullptr) {
      reader.treat_as_populated(out.buffer_);
    }
    for (const TensorInFile* source : sources) {
      const TensorFileReader::Outcome outcome = reader.read(source->offset, source->tensor);
      if (outcome == TensorFileReader::kSeekFailed) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", label_,
                       ggml_get_name(source->tensor));
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
      if (outcome == TensorFileReader::kShortRead) {
        log_short_read(label_, source->tensor);
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
    }
    return TRANSCRIBE_OK;
  }

  struct Anonymous {
    ggml_tensor* tensor;
    std::size_t offset;
  };

  const char* path_;
  std::span<const TensorInFile> sources_;
  ggml_context* weights_;
  const char* label_;
  std::vector<bool> source_mapped_;
  std::vector<const TensorInFile*> mapped_;
  std::vector<Anonymous> anonymous_;
  std::size_t anonymous_bytes_ = 0;
  std::size_t map_bytes_ = 0;
  bool file_refused_ = false;  // the file system would not map the file
  std::uint64_t weights_begin_ = UINT64_MAX;
  std::uint64_t weights_end_ = 0;
  unsigned char* anonymous_base_ = nullptr;
};

transcribe_status transcribe_load_weights(const char* path, std::span<const TensorInFile> sources,
                                          ggml_context* weights, ggml_backend_t backend, const char* label,
                                          ModelWeights& out) {
  out.reset();
  if (path == nullptr || weights == nullptr || backend == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: no file, weights or back end to load the weights with", label);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  for (const TensorInFile& source : sources) {
    if (source.tensor == nullptr || source.bytes != ggml_nbytes(source.tensor)) {
      if (source.tensor != nullptr) {
        log_short_read(label, source.tensor);
      } else {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: a weight record has no tensor", label);
      }
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  WeightsPlacement placement(path, sources, weights, label);
  const transcribe_status status =
      ggml_backend_is_cpu(backend) ? placement.place_on_cpu(out) : placement.place_on_device(backend, out);
  if (status != TRANSCRIBE_OK) {
    out.reset();
  }
  return status;
}

transcribe_status transcribe_load_gguf_weights(const char* path, const gguf_context* gguf, ggml_context* weights,
                                               ggml_backend_t backend, const char* label, ModelWeights& out) {
  out.reset();
  if (gguf == nullptr || weights == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: no tensors to load", label);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::vector<TensorInFile> sources;
  const std::size_t data_offset = gguf_get_data_offset(gguf);
  for (ggml_tensor* tensor = ggml_get_first_tensor(weights); tensor != nullptr;
       tensor = ggml_get_next_tensor(weights, tensor)) {
    const std::int64_t id = gguf_find_tensor(gguf, ggml_get_name(tensor));
    if (id < 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", label, ggml_get_name(tensor));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    sources.push_back({tensor, data_offset + gguf_get_tensor_offset(gguf, id), gguf_get_tensor_size(gguf, id)});
  }
  return transcribe_load_weights(path, sources, weights, backend, label, out);
}

}  // namespace transcribe
