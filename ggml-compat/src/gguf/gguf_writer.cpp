// Writing GGUF files: the metadata block (header, key/value pairs, tensor records, padding) and
// the data section (each tensor's bytes followed by zero padding to the alignment).
#include "ggml-backend.h"
#include "ggml-compat/src/backend/log_message.h"
#include "ggml-compat/src/gguf/gguf_context.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ggml_compat::gguf {
namespace {

// Serialises a GGUF context. meta_bytes builds the whole metadata block in memory through
// MetaWriter, and both the file writer and the metadata getters use it, so they agree byte for
// byte. write_file emits that block and then the tensors one at a time in record order, the order
// on which the stored offsets rest. A caller of gguf_get_meta_data first sizes its buffer with
// gguf_get_meta_size and must not change the context in between.
class MetaWriter {
 public:
  explicit MetaWriter(std::vector<uint8_t>& out) : out_(out) {}

  // Callers name T explicitly because it fixes the field's width in the file. Bytes go out in the
  // host's order.
  template <typename T>
  void value(T v) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&v);
    out_.insert(out_.end(), bytes, bytes + sizeof(T));
  }

  // Length first, no terminator: "abc" takes 8 + 3 = 11 bytes.
  void string(const std::string& text) {
    value<uint64_t>(text.size());
    out_.insert(out_.end(), text.begin(), text.end());
  }

  void key_value(const KeyValue& kv) {
    string(kv.key);
    value<int32_t>(kv.kv_type());
    if (kv.is_array) {
      value<int32_t>(kv.element_type);
      value<uint64_t>(kv.count);
    }
    // A single string is a list of one, so this loop serves scalars and arrays alike.
    if (kv.element_type == GGUF_TYPE_STRING) {
      for (const std::string& element : kv.strings) {
        string(element);
      }
    } else {
      // The setters already packed the elements back to back, so no per-type conversion is needed.
      out_.insert(out_.end(), kv.bytes.begin(), kv.bytes.end());
    }
  }

  void tensor_record(const TensorRecord& record) {
    string(record.name);
    // Trailing dimensions of 1 are dropped: 8x4x1x1 is written as two dimensions, 8 and 4.
    const int n_dims = significant_dims(record.ne);
    value<uint32_t>(static_cast<uint32_t>(n_dims));
    for (int i = 0; i < n_dims; ++i) {
      value<int64_t>(record.ne[i]);
    }
    value<int32_t>(record.type);
    value<uint64_t>(record.offset);
  }

  // Correct only while out_ begins at the start of the file, since padding is worked out from its
  // length.
  void pad(size_t alignment) { out_.resize(pad_to(out_.size(), alignment), 0); }

 private:
  std::vector<uint8_t>& out_;
};

std::vector<uint8_t> meta_bytes(const gguf_context* ctx) {
  std::vector<uint8_t> out(GGUF_MAGIC, GGUF_MAGIC + 4);
  MetaWriter writer(out);
  writer.value<uint32_t>(GGUF_VERSION);
  // The tensor count comes before the pair count, although the pairs themselves are written first.
  writer.value<int64_t>(static_cast<int64_t>(ctx->tensors.size()));
  writer.value<int64_t>(static_cast<int64_t>(ctx->kv.size()));
  for (const KeyValue& kv : ctx->kv) {
    writer.key_value(kv);
  }
  for (const TensorRecord& record : ctx->tensors) {
    writer.tensor_record(record);
  }
  // Tensor offsets count from the end of this padding.
  writer.pad(ctx->alignment);
  return out;
}

// The record's bytes: the data set for it, else the tensor's (through its buffer when it has one).
bool tensor_bytes(const TensorRecord& record, std::vector<uint8_t>& staging, const uint8_t** bytes) {
  // Explicit data wins over the source tensor; its length cannot be checked here.
  if (record.data != nullptr) {
    *bytes = static_cast<const uint8_t*>(record.data);
    return true;
  }
  const ggml_tensor* tensor = record.source;
  // An empty record succeeds with a null pointer, which the caller must not pass on; a non-empty
  // one without a tensor fails.
  if (tensor == nullptr || record.size == 0) {
    *bytes = nullptr;
    return record.size == 0;
  }
  // gguf_set_tensor_type may have changed the record, and the tensor's bytes would then not fit
  // the size and offsets in the metadata.
  if (tensor->type != record.type || ggml_nbytes(tensor) != record.size) {
    log_message(GGML_LOG_LEVEL_ERROR, "gguf_write_to_file: tensor '%s' changed type; set its data\n",
                record.name.c_str());
    return false;
  }
  // A view may have its buffer only through view_src. Buffer memory may not be readable by the
  // host, so it is fetched through the backend.
  if (tensor->buffer != nullptr || (tensor->view_src != nullptr && tensor->view_src->buffer != nullptr)) {
    // staging is reused, so the returned pointer holds only until the next call.
    staging.resize(record.size);
    ggml_backend_tensor_get(tensor, staging.data(), 0, record.size);
    *bytes = staging.data();
    return true;
  }
  if (tensor->data == nullptr) {
    log_message(GGML_LOG_LEVEL_ERROR, "gguf_write_to_file: tensor '%s' has no data\n", record.name.c_str());
    return false;
  }
  *bytes = static_cast<const uint8_t*>(tensor->data);
  return true;
}

bool write_file(const gguf_context* ctx, const char* fname, bool only_meta) {
  // Built before the file is opened, because "wb" truncates: running out of memory here leaves an
  // existing file intact.
  const std::vector<uint8_t> meta = meta_bytes(ctx);
  std::FILE* file = ggml_fopen(fname, "wb");
  if (file == nullptr) {
    log_message(GGML_LOG_LEVEL_ERROR, "gguf_write_to_file: cannot create '%s': %s\n", fname, std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(meta.data(), 1, meta.size(), file) == meta.size();
  if (!only_meta) {
    std::vector<uint8_t> staging;
    // Padding is shorter than one alignment unit, so this block covers any gap.
    const std::vector<uint8_t> zeros(ctx->alignment, 0);
    for (const TensorRecord& record : ctx->tensors) {
      const uint8_t* bytes = nullptr;
      // Also stops after a failed write in the previous round, before another tensor is fetched.
      if (!ok || !tensor_bytes(record, staging, &bytes)) {
        ok = false;
        break;
      }
      const size_t padding = pad_to(record.size, ctx->alignment) - record.size;
      // A 100-byte record at alignment 32 is followed by 28 zeros. Zero lengths skip fwrite, as
      // bytes may be null then.
      ok = (record.size == 0 || std::fwrite(bytes, 1, record.size, file) == record.size) &&
           (padding == 0 || std::fwrite(zeros.data(), 1, padding, file) == padding);
    }
  }
  // fclose flushes buffered data, so a full disk may show up only here.
  if (std::fclose(file) != 0) {
    ok = false;
  }
  if (!ok) {
    log_message(GGML_LOG_LEVEL_ERROR, "gguf_write_to_file: writing '%s' failed\n", fname);
  }
  return ok;
}

}  // namespace
}  // namespace ggml_compat::gguf

extern "C" {

bool gguf_write_to_file(const struct gguf_context* ctx, const char* fname, bool only_meta) {
  GGML_ASSERT(ctx != nullptr && fname != nullptr);
  try {
    return ggml_compat::gguf::write_file(ctx, fname, only_meta);
  } catch (...) {
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "gguf_write_to_file: out of memory writing '%s'\n", fname);
    return false;
  }
}

size_t gguf_get_meta_size(const struct gguf_context* ctx) {
  GGML_ASSERT(ctx != nullptr);
  try {
    // Builds the full block just to measure it, so the cost equals that of fetching it.
    return ggml_compat::gguf::meta_bytes(ctx).size();
  } catch (...) {
    GGML_ABORT("out of memory");
  }
}

void gguf_get_meta_data(const struct gguf_context* ctx, void* data) {
  GGML_ASSERT(ctx != nullptr && data != nullptr);
  try {
    const std::vector<uint8_t> meta = ggml_compat::gguf::meta_bytes(ctx);
    std::memcpy(data, meta.data(), meta.size());
  } catch (...) {
    GGML_ABORT("out of memory");
  }
}

}  // extern "C"
