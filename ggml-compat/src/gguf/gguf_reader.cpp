// Reading GGUF files. Every count, length, size and offset taken from the file is checked against
// the bytes that are left and against overflow before it is used, so a hostile file ends in a
// logged reason and NULL, never in a crash or an allocation larger than the file.
#include "ggml-compat/src/backend/log_message.h"
#include "ggml-compat/src/gguf/byte_source.h"
#include "ggml-compat/src/gguf/gguf_context.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

namespace ggml_compat::gguf {

namespace {

// Applies even when the file is large enough to hold a longer string.
constexpr uint64_t kMaxStringLength = uint64_t{1} << 30;           // 1 GiB
constexpr uint64_t kMaxArrayCount = uint64_t{1024} * 1024 * 1024;  // elements
// Smallest encodings, to refuse counts the rest of the file cannot hold.
constexpr uint64_t kMinKeyValueBytes = 8 + 4 + 1;
// Name length, dimension count, type and offset, for an empty name and no dimensions: 24 bytes.
constexpr uint64_t kMinTensorInfoBytes = 8 + 4 + 4 + 8;
constexpr const char* kBlobName = "GGUF tensor data binary blob";

// Lets the reader return early at any point without leaking the half-filled context.
struct ContextDeleter {
  void operator()(gguf_context* ctx) const { delete ctx; }
};
struct GgmlContextDeleter {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};

// Parses one source once. The read_ methods that take bytes from the source must run in file
// order, since each starts where the one before stopped. A method that returns false has already
// logged the reason, so callers just pass the false on. The results gather in ctx_, which read()
// hands over at the end.
class Reader {
 public:
  // Keeps a reference only, so the source must outlive the reader.
  explicit Reader(ByteSource& source) : source_(source) {}

  // The parsed context, or NULL with the reason logged.
  gguf_context* read(gguf_init_params params);

 private:
  // Always returns false, so that a check can log and leave in one statement. The format attribute
  // counts the implicit this as argument 1, hence 2 and 3.
  bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Copies the bytes as they are, with no swapping, so the host must have the byte order of the
  // file. T must be a plain type that can be filled bytewise.
  template <typename T>
  bool read_value(T* value, const char* what) {
    if (!source_.read(value, sizeof(T))) {
      return fail("file ends inside %s", what);
    }
    return true;
  }

  bool read_string(std::string* text, const char* what);
  bool read_header();
  bool read_key_value(KeyValue* kv);
  bool read_elements(KeyValue* kv);
  bool read_alignment();
  bool read_tensor_info(TensorRecord* record);
  bool check_offsets();
  bool make_ggml_context(gguf_init_params params);

  ByteSource& source_;
  // Owned here until read() releases it; on failure or an exception it is freed with the reader.
  std::unique_ptr<gguf_context, ContextDeleter> ctx_{new gguf_context};
  // Both counts are signed as read and are checked for negative values in read_header before a
  // loop uses them.
  int64_t n_tensors_ = 0;
  int64_t n_kv_ = 0;
};

// vsnprintf cuts the reason at 255 characters, so long keys or names from the file cannot overrun
// the buffer. The logged position is where the source stands now, normally after the field being
// complained about, not at its start.
bool Reader::fail(const char* format, ...) {
  char reason[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  log_message(GGML_LOG_LEVEL_ERROR, "gguf_init: %s (at byte %" PRIu64 ")\n", reason, source_.position());
  return false;
}

// A string is a 64-bit length followed by that many bytes without a terminator. Both length checks
// must come before resize, which would otherwise allocate whatever the file asks for. A length of
// 0 gives an empty string; it is up to the caller whether that is allowed.
bool Reader::read_string(std::string* text, const char* what) {
  uint64_t length = 0;
  if (!read_value(&length, what)) {
    return false;
  }
  if (length > kMaxStringLength) {
    return fail("%s is %" PRIu64 " bytes long, more than the limit", what, length);
  }
  if (length > source_.remaining()) {
    return fail("%s of %" PRIu64 " bytes runs past the end of the file", what, length);
  }
  text->resize(length);
  if (!source_.read(text->data(), length)) {
    return fail("file ends inside %s", what);
  }
  return true;
}

bool Reader::read_header() {
  char magic[4];
  if (!source_.read(magic, sizeof magic)) {
    return fail("file too short for the magic");
  }
  if (std::memcmp(magic, GGUF_MAGIC, sizeof magic) != 0) {
    return fail("bad magic %02x %02x %02x %02x", static_cast<unsigned char>(magic[0]),
                static_cast<unsigned char>(magic[1]), static_cast<unsigned char>(magic[2]),
                static_cast<unsigned char>(magic[3]));
  }
  uint32_t version = 0;
  if (!read_value(&version, "the version")) {
    return false;
  }
  // A small version number in the other byte order has its low half empty: 3 becomes 0x03000000.
  // Testing this first gives a clearer message than the "newer than" check below, which would also
  // refuse it.
  if ((version & 0xFFFFu) == 0) {
    return fail("version %" PRIu32 " looks byte-swapped or is zero", version);
  }
  if (version == 1) {
    return fail("version 1 is not supported");
  }
  // From here on the version lies between 2 and GGUF_VERSION.
  if (version > GGUF_VERSION) {
    return fail("version %" PRIu32 " is newer than %d", version, GGUF_VERSION);
  }
  ctx_->version = version;

  if (!read_value(&n_tensors_, "the tensor count") || !read_value(&n_kv_, "the key/value count")) {
    return false;
  }
  // Dividing the bytes left avoids the overflow that multiplying the count could cause. With 2400
  // bytes left, at most 100 tensors pass. This is only an upper bound: the two counts are checked
  // separately, and a pair that is too large together fails later, when a read runs out of bytes.
  if (n_tensors_ < 0 || static_cast<uint64_t>(n_tensors_) > source_.remaining() / kMinTensorInfoBytes) {
    return fail("tensor count %" PRId64 " does not fit the file", n_tensors_);
  }
  if (n_kv_ < 0 || static_cast<uint64_t>(n_kv_) > source_.remaining() / kMinKeyValueBytes) {
    return fail("key/value count %" PRId64 " does not fit the file", n_kv_);
  }
  return true;
}

// Needs element_type and count set by read_key_value, and fills either strings or bytes, never
// both. A scalar takes the same path with a count of 1.
bool Reader::read_elements(KeyValue* kv) {
  if (kv->element_type == GGUF_TYPE_STRING) {
    // Grown one element at a time: the count alone must not decide how much memory is taken.
    for (size_t i = 0; i < kv->count; ++i) {
      std::string element;
      if (!read_string(&element, "a string value")) {
        return false;
      }
      kv->strings.push_back(std::move(element));
    }
    return true;
  }
  // For arrays the caller has compared count with the bytes left, so the product cannot overflow
  // or exceed the file; for a scalar it is one element.
  const size_t bytes = kv->count * scalar_size(kv->element_type);  // bounded by the caller
  kv->bytes.resize(bytes);
  if (!source_.read(kv->bytes.data(), bytes)) {
    return fail("file ends inside the value of '%s'", kv->key.c_str());
  }
  // Any non-zero byte becomes 1, so a stored 7 reads as 1. Callers that view the array data as
  // bool then never meet a value other than 0 or 1.
  if (kv->element_type == GGUF_TYPE_BOOL) {
    for (uint8_t& b : kv->bytes) {
      b = b != 0 ? 1 : 0;
    }
  }
  return true;
}

// Reads the key, the value type and the value. An array has its element type and 64-bit length
// between the type tag and the elements. On failure kv may be partly filled and is to be dropped.
bool Reader::read_key_value(KeyValue* kv) {
  if (!read_string(&kv->key, "a key")) {
    return false;
  }
  if (kv->key.empty()) {
    return fail("empty key");
  }
  // Keys are looked up and set by their C form, which would end at the NUL.
  if (kv->key.find('\0') != std::string::npos) {
    return fail("key '%s' holds a NUL byte", kv->key.c_str());
  }
  int32_t type = 0;
  if (!read_value(&type, "a value type")) {
    return false;
  }
  if (!is_valid_type(type)) {
    return fail("key '%s' has unknown value type %" PRId32, kv->key.c_str(), type);
  }
  // For a scalar the type tag is also the element type, and is_array keeps its default of false.
  if (type != GGUF_TYPE_ARRAY) {
    kv->element_type = static_cast<gguf_type>(type);
    kv->count = 1;
    return read_elements(kv);
  }

  int32_t element_type = 0;
  uint64_t count = 0;
  if (!read_value(&element_type, "an array element type") || !read_value(&count, "an array length")) {
    return false;
  }
  // Nested arrays are refused here. The check also protects the division below, as scalar_size is
  // 0 for ARRAY and for unknown types.
  if (!is_valid_type(element_type) || element_type == GGUF_TYPE_ARRAY) {
    return fail("array '%s' has invalid element type %" PRId32, kv->key.c_str(), element_type);
  }
  kv->is_array = true;
  kv->element_type = static_cast<gguf_type>(element_type);
  // Each string element needs at least its 8-byte length.
  const uint64_t element_bytes = element_type == GGUF_TYPE_STRING ? 8 : scalar_size(kv->element_type);
  // With 80 bytes left, an array of 8-byte elements may have at most 10. A count of 0 passes and
  // gives an empty array.
  if (count > kMaxArrayCount || count > source_.remaining() / element_bytes) {
    return fail("array '%s' of %" PRIu64 " elements does not fit the file", kv->key.c_str(), count);
  }
  kv->count = static_cast<size_t>(count);
  return read_elements(kv);
}

// Must run after all pairs are read and before the padding ahead of the tensor data is computed.
// Without the key the context keeps its default alignment. Since read() refuses duplicate keys, at
// most one pair matches.
bool Reader::read_alignment() {
  for (const KeyValue& kv : ctx_->kv) {
    if (kv.key != GGUF_KEY_GENERAL_ALIGNMENT) {
      continue;
    }
    if (kv.is_array || kv.element_type != GGUF_TYPE_UINT32) {
      return fail("%s must be a uint32", GGUF_KEY_GENERAL_ALIGNMENT);
    }
    uint32_t alignment = 0;
    // The type check above guarantees four bytes here, as read_elements sized them for one uint32.
    std::memcpy(&alignment, kv.bytes.data(), sizeof alignment);
    // A power of two has a single bit set, so subtracting 1 clears it: 32 & 31 is 0, while 48 & 47
    // is 32 and is refused. Zero needs its own test because it would pass the mask and later be a
    // divisor in pad_to.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
      return fail("alignment %" PRIu32 " is not a power of two", alignment);
    }
    if (alignment > GGUF_MAX_ALIGNMENT) {
      return fail("alignment %" PRIu32 " is larger than %u", alignment, GGUF_MAX_ALIGNMENT);
    }
    ctx_->alignment = alignment;
  }
  return true;
}

// Reads one record: name, dimension count, dimensions, type, offset. The byte size is not in the
// file; it is derived from type and shape. Whether the offset makes sense is left to
// check_offsets, which needs all the records.
bool Reader::read_tensor_info(TensorRecord* record) {
  if (!read_string(&record->name, "a tensor name")) {
    return false;
  }
  // One byte is kept for the terminating NUL, so ggml_set_name can later store the name without
  // cutting it.
  if (record->name.size() >= GGML_MAX_NAME) {
    return fail("tensor name '%.40s...' is longer than %d bytes", record->name.c_str(), GGML_MAX_NAME - 1);
  }
  const char* name = record->name.c_str();
  uint32_t n_dims = 0;
  if (!read_value(&n_dims, "a dimension count")) {
    return false;
  }
  if (n_dims > GGML_MAX_DIMS) {
    return fail("tensor '%s' has %" PRIu32 " dimensions, more than %d", name, n_dims, GGML_MAX_DIMS);
  }
  // Only n_dims dimensions are in the file; the rest keep their default of 1, so two dimensions of
  // 4 and 3 give {4, 3, 1, 1}. No dimensions at all means a single element. The count check above
  // keeps i inside ne.
  for (uint32_t i = 0; i < n_dims; ++i) {
    if (!read_value(&record->ne[i], "a dimension")) {
      return false;
    }
    // Zero is accepted and makes an empty tensor.
    if (record->ne[i] < 0) {
      return fail("tensor '%s' has negative dimension %" PRId64, name, record->ne[i]);
    }
  }
  // Every intermediate product is checked, so 2^40 by 2^40 by 0 is refused although the full
  // product would be 0.
  int64_t elements = 1;
  for (const int64_t ne : record->ne) {
    if (__builtin_mul_overflow(elements, ne, &elements)) {
      return fail("element count of tensor '%s' overflows", name);
    }
  }
  int32_t type = 0;
  if (!read_value(&type, "a tensor type")) {
    return false;
  }
  // The range tests come first so that ggml_blck_size is only asked about ids within the enum. A
  // block size of 0 marks an id that is in range but not usable, and would make the modulo below
  // divide by zero.
  if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) == 0) {
    return fail("tensor '%s' has unknown type %" PRId32, name, type);
  }
  record->type = static_cast<ggml_type>(type);
  const int64_t block = ggml_blck_size(record->type);
  // Quantized types store whole blocks: with a block of 32, a row of 48 elements leaves 16 over
  // and is refused.
  if (record->ne[0] % block != 0) {
    return fail("tensor '%s': %" PRId64 " elements per row is not a multiple of the %s block of %" PRId64, name,
                record->ne[0], ggml_type_name(record->type), block);
  }
  if (!tensor_byte_size(record->type, record->ne, &record->size)) {
    return fail("byte size of tensor '%s' overflows", name);
  }
  uint64_t offset = 0;
  if (!read_value(&offset, "a tensor offset")) {
    return false;
  }
  // Can only be true where size_t is narrower than 64 bits; there it stops the cast below from
  // cutting the offset.
  if (offset > SIZE_MAX) {
    return fail("tensor '%s' has offset %" PRIu64 " past any file", name, offset);
  }
  record->offset = static_cast<size_t>(offset);
  return true;
}

// Tensors must follow each other in file order, each at the padded end of the one before, and
// the last one must end inside the file.
bool Reader::check_offsets() {
  // expected is where the next tensor has to start, end is where the last one stops without
  // padding. At alignment 32, a 100-byte tensor at offset 0 gives end 100 and expected 128. A next
  // offset of 96 is reported as a short tensor, one of 160 as a wrong offset. The first tensor
  // must start at 0.
  size_t expected = 0;
  size_t end = 0;
  const TensorRecord* previous = nullptr;
  for (const TensorRecord& record : ctx_->tensors) {
    // A tensor that starts inside the one before means that one was written short of its shape.
    if (previous != nullptr && record.offset >= previous->offset && record.offset < expected) {
      return fail("tensor '%s' (%s) needs %zu bytes but holds %zu before tensor '%s'", previous->name.c_str(),
                  ggml_type_name(previous->type), previous->size, record.offset - previous->offset,
                  record.name.c_str());
    }
    if (record.offset != expected) {
      return fail("tensor '%s' has offset %zu, expected %zu", record.name.c_str(), record.offset, expected);
    }
    previous = &record;
    // The second test leaves room for pad_to, which adds alignment - 1 before rounding and would
    // wrap close to SIZE_MAX.
    if (__builtin_add_overflow(record.offset, record.size, &end) || end > SIZE_MAX - ctx_->alignment) {
      return fail("tensor '%s' ends past any file", record.name.c_str());
    }
    expected = pad_to(end, ctx_->alignment);
  }
  ctx_->data_size = expected;
  // Compares the unpadded end, so a file that stops right after the last tensor is accepted. The
  // source must already stand at the start of the data section, because remaining() is taken as
  // the bytes of that section.
  if (end > source_.remaining()) {
    return fail("tensor data needs %zu bytes but only %" PRIu64 " follow the header", end, source_.remaining());
  }
  return true;
}

// Builds a ggml context with one tensor per record. With no_alloc it holds tensor headers only;
// otherwise all data is read into one blob tensor and the others point into it. *params.ctx is set
// only on success; until then the smart pointer frees the context on every exit. Relies on
// check_offsets for data_size and for offsets that stay inside the blob.
bool Reader::make_ggml_context(gguf_init_params params) {
  const size_t n_tensors = ctx_->tensors.size();
  const size_t overhead = ggml_tensor_overhead();
  ggml_init_params init{};
  init.mem_buffer = nullptr;
  init.no_alloc = params.no_alloc;
  init.mem_size = n_tensors * overhead;
  // One more header for the blob, plus its data rounded up to ggml's memory alignment.
  if (!params.no_alloc) {
    init.mem_size += overhead + GGML_PAD(ctx_->data_size, GGML_MEM_ALIGN);
  }
  std::unique_ptr<ggml_context, GgmlContextDeleter> ggml_ctx(ggml_init(init));
  if (!ggml_ctx) {
    return fail("cannot create a context of %zu bytes", init.mem_size);
  }

  uint8_t* blob_data = nullptr;
  if (!params.no_alloc) {
    ggml_tensor* blob = ggml_new_tensor_1d(ggml_ctx.get(), GGML_TYPE_I8, static_cast<int64_t>(ctx_->data_size));
    ggml_set_name(blob, kBlobName);
    blob_data = static_cast<uint8_t*>(blob->data);
    // The padding after the last tensor may be missing at the end of the file.
    const size_t present = static_cast<size_t>(std::min<uint64_t>(ctx_->data_size, source_.remaining()));
    if (!source_.read(blob_data, present)) {
      return fail("cannot read the %zu bytes of tensor data", present);
    }
    // Zeroes the padding the file did not have, so the blob has no uninitialized bytes.
    if (present < ctx_->data_size) {
      std::memset(blob_data + present, 0, ctx_->data_size - present);
    }
    // From here new tensors get a header but no memory of their own. The context was sized for the
    // blob's data only once, so allocating per tensor would run out of room.
    ggml_set_no_alloc(ggml_ctx.get(), true);
  }

  for (const TensorRecord& record : ctx_->tensors) {
    ggml_tensor* tensor = ggml_new_tensor(ggml_ctx.get(), record.type, GGML_MAX_DIMS, record.ne);
    ggml_set_name(tensor, record.name.c_str());
    // An empty tensor has no bytes to point to, and at the end of the section its offset would lie
    // just past the blob.
    if (!params.no_alloc && record.size > 0) {
      tensor->data = blob_data + record.offset;
    }
  }
  if (!params.no_alloc) {
    ggml_set_no_alloc(ggml_ctx.get(), false);
  }
  *params.ctx = ggml_ctx.release();
  return true;
}

// Runs the steps in the order of the file: header, pairs, tensor records, padding, data. The
// alignment is settled between pairs and padding, and the offsets are checked before any tensor
// data is read.
gguf_context* Reader::read(gguf_init_params params) {
  if (!read_header()) {
    return nullptr;
  }

  std::unordered_set<std::string> keys;
  for (int64_t i = 0; i < n_kv_; ++i) {
    KeyValue kv;
    if (!read_key_value(&kv)) {
      return nullptr;
    }
    // gguf_find_key returns the first match, so a second pair with the same key could never be
    // found. The set takes a copy of the key, which leaves kv intact for the move below.
    if (!keys.insert(kv.key).second) {
      fail("duplicate key '%s'", kv.key.c_str());
      return nullptr;
    }
    ctx_->kv.push_back(std::move(kv));
  }
  if (!read_alignment()) {
    return nullptr;
  }

  std::unordered_set<std::string> names;
  for (int64_t i = 0; i < n_tensors_; ++i) {
    TensorRecord record;
    if (!read_tensor_info(&record)) {
      return nullptr;
    }
    // Lookups go by the C form of a name, so names equal up to a NUL are the same name.
    if (!names.insert(std::string(record.name.c_str())).second) {
      fail("duplicate tensor name '%s'", record.name.c_str());
      return nullptr;
    }
    ctx_->tensors.push_back(std::move(record));
  }

  // Padding to the data section is present only when there are tensors.
  if (!ctx_->tensors.empty()) {
    const uint64_t here = source_.position();
    // The data section starts at the next multiple of the alignment: from position 100 with
    // alignment 32, 28 bytes are skipped to reach 128. At an exact multiple nothing is skipped.
    const uint64_t padding = pad_to(here, ctx_->alignment) - here;
    if (!source_.skip(padding)) {
      fail("file ends inside the padding before the tensor data");
      return nullptr;
    }
  }
  ctx_->data_offset = static_cast<size_t>(source_.position());
  if (!check_offsets()) {
    return nullptr;
  }
  // A null params.ctx means the caller wants the metadata only; the tensor data is then left
  // unread.
  if (params.ctx != nullptr && !make_ggml_context(params)) {
    return nullptr;
  }
  // Ownership passes to the caller, who ends it with gguf_free. The reader has no context
  // afterwards and cannot be used again.
  return ctx_.release();
}

// Strings and vectors report failed allocations by throwing, and an exception must not leave
// through the C functions below. Unwinding destroys the reader and with it the partial context.
gguf_context* read_guarded(ByteSource& source, gguf_init_params params) {
  try {
    Reader reader(source);
    return reader.read(params);
  } catch (const std::exception& error) {
    log_message(GGML_LOG_LEVEL_ERROR, "gguf_init: %s\n", error.what());
  } catch (...) {
    log_message(GGML_LOG_LEVEL_ERROR, "gguf_init: unexpected failure\n");
  }
  return nullptr;
}

}  // namespace

}  // namespace ggml_compat::gguf

extern "C" {

// Everything kept is copied out of the buffer, so it may be freed once this returns. Null data
// counts as size 0 and fails at the magic.
struct gguf_context* gguf_init_from_buffer(const void* data, size_t size, struct gguf_init_params params) {
  ggml_compat::gguf::MemorySource source(data, size);
  return ggml_compat::gguf::read_guarded(source, params);
}

// Offsets count from where the stream stands on entry, so data_offset is relative to that point.
// The stream is not closed here; that stays with the caller.
struct gguf_context* gguf_init_from_file_ptr(FILE* file, struct gguf_init_params params) {
  ggml_compat::gguf::FileSource source(file);
  if (!source.is_open()) {
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "gguf_init: the stream is not a seekable file\n");
    return nullptr;
  }
  return ggml_compat::gguf::read_guarded(source, params);
}

struct gguf_context* gguf_init_from_file(const char* fname, struct gguf_init_params params) {
  FILE* file = fname == nullptr ? nullptr : ggml_fopen(fname, "rb");
  if (file == nullptr) {
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "gguf_init: cannot open '%s': %s\n",
                             fname == nullptr ? "(null)" : fname, std::strerror(errno));
    return nullptr;
  }
  gguf_context* ctx = gguf_init_from_file_ptr(file, params);
  // Can be closed on success and failure alike, since the context holds copies and never goes back
  // to the stream.
  std::fclose(file);
  return ctx;
}

// Starts with no pairs, no tensors and the default version and alignment. It never returns NULL:
// running out of memory aborts.
struct gguf_context* gguf_init_empty(void) {
  try {
    return new gguf_context;
  } catch (...) {
    ggml_abort(__FILE__, __LINE__, "out of memory");
  }
}

// Accepts NULL, as delete does. A ggml context returned through params.ctx is separate, owns the
// tensor data and has to be freed with ggml_free.
void gguf_free(struct gguf_context* ctx) { delete ctx; }

}  // extern "C"
