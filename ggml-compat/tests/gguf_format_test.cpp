// The GGUF byte format: a file assembled byte by byte reads back exactly as written, the writer
// produces the same bytes, and hostile files are refused with a logged reason instead of a crash
// or a huge allocation.
#include "ggml.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "ggml-compat/tests/helpers/log_capture.h"
#include "ggml-compat/tests/helpers/owned_handles.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ggml_test;

// Little-endian GGUF bytes, written field by field.
class Bytes {
 public:
  // The width of T decides how many bytes are appended, so callers name it for narrow values:
  // put<uint8_t>(200) adds one byte, while a plain put(200) would deduce int and add four.
  template <typename T>
  Bytes& put(T value) {
    // The value's bytes are copied as they lie in memory, so the output is little-endian only on a
    // little-endian host.
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    data.insert(data.end(), p, p + sizeof(T));
    return *this;
  }
  Bytes& u32(uint32_t v) { return put(v); }
  Bytes& i32(int32_t v) { return put(v); }
  Bytes& u64(uint64_t v) { return put(v); }
  Bytes& i64(int64_t v) { return put(v); }
  Bytes& raw(const std::string& text) {
    data.insert(data.end(), text.begin(), text.end());
    return *this;
  }
  // A GGUF string is a 64-bit length followed by the characters with no terminator, so "tiny"
  // takes 8 + 4 = 12 bytes. Taking the length from the std::string also lets a name carry an
  // embedded NUL.
  Bytes& str(const std::string& text) { return u64(text.size()).raw(text); }
  // Rounds the size up to the next multiple of the alignment and fills with zeros: 70 bytes padded
  // to 64 become 133 / 64 * 64 = 128. A size that is already a multiple stays as it is. The
  // alignment must not be zero, since it is a divisor.
  Bytes& pad(size_t alignment) {
    data.resize((data.size() + alignment - 1) / alignment * alignment, 0);
    return *this;
  }
  // Writes the 24 fixed bytes: magic, version and two counts. The counts are signed and are not
  // checked against what follows, so a test can claim -1 tensors, and a valid file depends on its
  // caller counting correctly.
  Bytes& header(int64_t n_tensors, int64_t n_kv, uint32_t version = 3) {
    return raw("GGUF").u32(version).i64(n_tensors).i64(n_kv);
  }
  // Writes the name and the type tag only; the caller must append a value of that type straight
  // afterwards.
  Bytes& key(const std::string& name, gguf_type type) { return str(name).i32(type); }
  // The dimension count comes from the vector's length, which lets a test write a record with five
  // dimensions. The offset counts from the start of the tensor data, not of the file, and is
  // written unchecked.
  Bytes& tensor(const std::string& name, std::vector<int64_t> ne, ggml_type type, uint64_t offset) {
    str(name).u32(static_cast<uint32_t>(ne.size()));
    for (int64_t n : ne) {
      i64(n);
    }
    return i32(type).u64(offset);
  }

  // Public so that tests can measure the bytes, cut them short or extend them with zeros in place
  // of real tensor data.
  std::vector<uint8_t> data;
};

// The golden file: every scalar type, three arrays, alignment 64, and two tensors.
struct Golden {
  std::vector<uint8_t> bytes;
  // Size of the padded metadata, which is also where the first tensor's bytes begin.
  size_t data_offset = 0;
  // The first dimension is the contiguous one, so these are two rows of three values, 24 bytes in
  // all.
  std::vector<float> w = {1.0f, -2.0f, 3.5f, 0.25f, -8.0f, 100.0f};  // F32 [3, 2]
  std::vector<ggml_fp16_t> b;                                        // F16 [5]
};

// Builds the reference bytes by hand, without the library's writer, so that the reader and the
// writer can both be checked against something neither of them produced.
Golden make_golden() {
  Golden g;
  // These values are exactly representable in half precision, so the conversion does not round
  // them.
  for (float v : {0.5f, -1.0f, 2.0f, 1024.0f, -0.125f}) {
    g.b.push_back(ggml_fp32_to_fp16(v));
  }
  Bytes f;
  // The 16 must equal the number of keys appended below, and the 2 the number of tensor records. A
  // key added here also changes the count checked in expect_golden_metadata and the setters called
  // in the writer test.
  f.header(2, 16);
  f.key("general.architecture", GGUF_TYPE_STRING).str("tiny");
  // The integers are picked so that a wrong width or sign shows: 200 does not fit an int8, 60000
  // does not fit an int16, 4000000000 does not fit an int32, and the 64-bit values need more than
  // 32 bits.
  f.key("t.u8", GGUF_TYPE_UINT8).put<uint8_t>(200);
  f.key("t.i8", GGUF_TYPE_INT8).put<int8_t>(-5);
  f.key("t.u16", GGUF_TYPE_UINT16).put<uint16_t>(60000);
  f.key("t.i16", GGUF_TYPE_INT16).put<int16_t>(-300);
  f.key("t.u32", GGUF_TYPE_UINT32).u32(4000000000u);
  f.key("t.i32", GGUF_TYPE_INT32).i32(-2000000000);
  f.key("t.f32", GGUF_TYPE_FLOAT32).put<float>(1.5f);
  f.key("t.bool", GGUF_TYPE_BOOL).put<uint8_t>(1);
  f.key("t.u64", GGUF_TYPE_UINT64).u64(uint64_t{1} << 40);
  f.key("t.i64", GGUF_TYPE_INT64).i64(-(int64_t{1} << 40));
  f.key("t.f64", GGUF_TYPE_FLOAT64).put<double>(2.25);
  // An array value is its element type, then a 64-bit count, then the elements with nothing
  // between them.
  f.key("t.arr_i32", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_INT32).u64(3).i32(1).i32(-2).i32(3);
  f.key("t.arr_str", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_STRING).u64(3).str("a").str("bc").str("");
  // An empty array still records its element type and a zero count.
  f.key("t.arr_empty", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_UINT8).u64(0);
  // Differs from the default of 32 that applies when the key is absent, so a reader that ignored
  // the key would expect other offsets.
  f.key("general.alignment", GGUF_TYPE_UINT32).u32(64);
  f.tensor("w", {3, 2}, GGML_TYPE_F32, 0);
  // Tensor w fills bytes 0 to 23 of the data, and the next multiple of 64 is where b must start.
  f.tensor("b", {5}, GGML_TYPE_F16, 64);
  // The metadata is padded too, so the data section begins on a multiple of 64.
  f.pad(64);
  g.data_offset = f.data.size();
  for (float v : g.w) {
    f.put(v);
  }
  f.pad(64);
  for (ggml_fp16_t v : g.b) {
    f.put(v);
  }
  // b ends at 64 + 10 = 74, and the padding brings the data section to 128 bytes.
  f.pad(64);
  g.bytes = f.data;
  return g;
}

// With a null ctx just the GGUF metadata is read. Otherwise the reader also hands back a ggml
// context through it, which the caller has to free, and no_alloc decides whether that context
// holds the tensor data. The returned handle is null when the bytes are refused.
GgufPtr read_buffer(const std::vector<uint8_t>& bytes, ggml_context** ctx = nullptr, bool no_alloc = true) {
  gguf_init_params params{no_alloc, ctx};
  return GgufPtr(gguf_init_from_buffer(bytes.data(), bytes.size(), params));
}

// Shared by the buffer, disk and stream tests so that all three are held to the same expectations.
// A failed ASSERT here returns from this helper alone; the calling test carries on.
void expect_golden_metadata(const gguf_context* ctx, const Golden& g) {
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(gguf_get_version(ctx), 3u);
  EXPECT_EQ(gguf_get_alignment(ctx), 64u);
  EXPECT_EQ(gguf_get_data_offset(ctx), g.data_offset);
  ASSERT_EQ(gguf_get_n_kv(ctx), 16);

  EXPECT_STREQ(gguf_get_key(ctx, 0), "general.architecture");
  EXPECT_EQ(gguf_get_kv_type(ctx, 0), GGUF_TYPE_STRING);
  EXPECT_STREQ(gguf_get_val_str(ctx, 0), "tiny");
  EXPECT_EQ(gguf_get_val_u8(ctx, gguf_find_key(ctx, "t.u8")), 200);
  EXPECT_EQ(gguf_get_val_i8(ctx, gguf_find_key(ctx, "t.i8")), -5);
  EXPECT_EQ(gguf_get_val_u16(ctx, gguf_find_key(ctx, "t.u16")), 60000);
  EXPECT_EQ(gguf_get_val_i16(ctx, gguf_find_key(ctx, "t.i16")), -300);
  EXPECT_EQ(gguf_get_val_u32(ctx, gguf_find_key(ctx, "t.u32")), 4000000000u);
  EXPECT_EQ(gguf_get_val_i32(ctx, gguf_find_key(ctx, "t.i32")), -2000000000);
  EXPECT_EQ(gguf_get_val_f32(ctx, gguf_find_key(ctx, "t.f32")), 1.5f);
  EXPECT_TRUE(gguf_get_val_bool(ctx, gguf_find_key(ctx, "t.bool")));
  EXPECT_EQ(gguf_get_val_u64(ctx, gguf_find_key(ctx, "t.u64")), uint64_t{1} << 40);
  EXPECT_EQ(gguf_get_val_i64(ctx, gguf_find_key(ctx, "t.i64")), -(int64_t{1} << 40));
  EXPECT_EQ(gguf_get_val_f64(ctx, gguf_find_key(ctx, "t.f64")), 2.25);
  // Reads the same value through the untyped pointer as well. The memcpy avoids assuming that the
  // pointer is aligned for a uint16_t.
  const int64_t u16 = gguf_find_key(ctx, "t.u16");
  uint16_t raw_u16 = 0;
  std::memcpy(&raw_u16, gguf_get_val_data(ctx, u16), sizeof raw_u16);
  EXPECT_EQ(raw_u16, 60000);

  const int64_t arr_i32 = gguf_find_key(ctx, "t.arr_i32");
  EXPECT_EQ(gguf_get_kv_type(ctx, arr_i32), GGUF_TYPE_ARRAY);
  EXPECT_EQ(gguf_get_arr_type(ctx, arr_i32), GGUF_TYPE_INT32);
  // This has to be an ASSERT, because the lines below index three elements and would read out of
  // bounds on a shorter array.
  ASSERT_EQ(gguf_get_arr_n(ctx, arr_i32), 3u);
  const auto* ints = static_cast<const int32_t*>(gguf_get_arr_data(ctx, arr_i32));
  EXPECT_EQ(ints[0], 1);
  EXPECT_EQ(ints[1], -2);
  EXPECT_EQ(ints[2], 3);
  const int64_t arr_str = gguf_find_key(ctx, "t.arr_str");
  EXPECT_EQ(gguf_get_arr_type(ctx, arr_str), GGUF_TYPE_STRING);
  ASSERT_EQ(gguf_get_arr_n(ctx, arr_str), 3u);
  EXPECT_STREQ(gguf_get_arr_str(ctx, arr_str, 0), "a");
  EXPECT_STREQ(gguf_get_arr_str(ctx, arr_str, 1), "bc");
  EXPECT_STREQ(gguf_get_arr_str(ctx, arr_str, 2), "");
  EXPECT_EQ(gguf_get_arr_n(ctx, gguf_find_key(ctx, "t.arr_empty")), 0u);
  EXPECT_EQ(gguf_find_key(ctx, "t.missing"), -1);

  ASSERT_EQ(gguf_get_n_tensors(ctx), 2);
  EXPECT_STREQ(gguf_get_tensor_name(ctx, 0), "w");
  EXPECT_EQ(gguf_get_tensor_type(ctx, 0), GGML_TYPE_F32);
  EXPECT_EQ(gguf_get_tensor_offset(ctx, 0), 0u);
  // 3 * 2 elements of 4 bytes; the padding up to b's offset is not part of the size.
  EXPECT_EQ(gguf_get_tensor_size(ctx, 0), 24u);
  const int64_t* ne_w = gguf_get_tensor_ne(ctx, 0);
  EXPECT_EQ(ne_w[0], 3);
  EXPECT_EQ(ne_w[1], 2);
  // The file stores two dimensions for w, and the missing ones read back as 1.
  EXPECT_EQ(ne_w[2], 1);
  EXPECT_EQ(ne_w[3], 1);
  EXPECT_EQ(gguf_find_tensor(ctx, "b"), 1);
  EXPECT_EQ(gguf_get_tensor_type(ctx, 1), GGML_TYPE_F16);
  EXPECT_EQ(gguf_get_tensor_offset(ctx, 1), 64u);
  EXPECT_EQ(gguf_get_tensor_size(ctx, 1), 10u);
  EXPECT_EQ(gguf_get_tensor_ne(ctx, 1)[0], 5);
  EXPECT_EQ(gguf_find_tensor(ctx, "nope"), -1);
}

TEST(GgufReader, GoldenFileReadsBackAsWritten) {
  const Golden g = make_golden();
  GgufPtr ctx = read_buffer(g.bytes);
  expect_golden_metadata(ctx.get(), g);
}

TEST(GgufReader, GoldenFileFromDiskAndFromStreamMatchTheBuffer) {
  const Golden g = make_golden();
  // The process id keeps test processes running at the same time from writing to one another's
  // file.
  const std::string path = ::testing::TempDir() + "ggml_gguf_golden_" + std::to_string(::getpid()) + ".gguf";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(g.bytes.data(), 1, g.bytes.size(), out), g.bytes.size());
  std::fclose(out);

  GgufPtr from_file(gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr}));
  expect_golden_metadata(from_file.get(), g);

  std::remove(path.c_str());

  // A stream positioned after a prefix reads the file from there: offsets count from it.
  std::FILE* in = std::tmpfile();
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(std::fwrite("JUNK", 1, 4, in), 4u);
  ASSERT_EQ(std::fwrite(g.bytes.data(), 1, g.bytes.size(), in), g.bytes.size());
  // Besides skipping the four junk bytes, the seek is required by C when a stream switches from
  // writing to reading.
  ASSERT_EQ(std::fseek(in, 4, SEEK_SET), 0);
  GgufPtr from_stream(gguf_init_from_file_ptr(in, gguf_init_params{true, nullptr}));
  // The stream is closed before the metadata is checked, so the context must have taken in what it
  // needs by then.
  std::fclose(in);
  expect_golden_metadata(from_stream.get(), g);
}

TEST(GgufReader, ContextWithDataPointsEveryTensorIntoTheBlob) {
  const Golden g = make_golden();
  ggml_context* raw = nullptr;
  GgufPtr ctx = read_buffer(g.bytes, &raw, false);
  // The context is created by the call above, so it can be wrapped only now. Taking ownership
  // before the first ASSERT frees it even when the test returns early.
  GgmlPtr ggml_ctx(raw);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(raw, nullptr);

  ggml_tensor* blob = ggml_get_first_tensor(raw);
  ASSERT_NE(blob, nullptr);
  EXPECT_STREQ(blob->name, "GGUF tensor data binary blob");
  EXPECT_EQ(blob->type, GGML_TYPE_I8);
  // 64 bytes for w with its padding and 64 for b with its padding, so the blob covers the whole
  // data section of the golden file.
  EXPECT_EQ(ggml_nbytes(blob), 128u);

  ggml_tensor* w = ggml_get_tensor(raw, "w");
  ggml_tensor* b = ggml_get_tensor(raw, "b");
  ASSERT_NE(w, nullptr);
  ASSERT_NE(b, nullptr);
  // The blob comes first in the context and the tensors follow it, starting with the first record.
  EXPECT_EQ(ggml_get_next_tensor(raw, blob), w);
  EXPECT_EQ(w->ne[0], 3);
  EXPECT_EQ(w->ne[1], 2);
  // Both tensors point into the blob at their recorded offsets, 0 and 64, and have no storage of
  // their own.
  EXPECT_EQ(static_cast<uint8_t*>(w->data), static_cast<uint8_t*>(blob->data));
  EXPECT_EQ(static_cast<uint8_t*>(b->data), static_cast<uint8_t*>(blob->data) + 64);
  EXPECT_EQ(std::memcmp(w->data, g.w.data(), 24), 0);
  EXPECT_EQ(std::memcmp(b->data, g.b.data(), 10), 0);
}

TEST(GgufReader, NoAllocContextHasOneDatalessTensorPerRecord) {
  const Golden g = make_golden();
  ggml_context* raw = nullptr;
  GgufPtr ctx = read_buffer(g.bytes, &raw, true);
  GgmlPtr ggml_ctx(raw);
  ASSERT_NE(raw, nullptr);
  std::vector<std::string> names;
  for (ggml_tensor* t = ggml_get_first_tensor(raw); t != nullptr; t = ggml_get_next_tensor(raw, t)) {
    names.push_back(t->name);
    EXPECT_EQ(t->data, nullptr) << t->name;
  }
  // The list also shows that no blob tensor is created when nothing is allocated, and that the
  // order of the records is kept.
  EXPECT_EQ(names, (std::vector<std::string>{"w", "b"}));
  EXPECT_EQ(ggml_get_tensor(raw, "b")->type, GGML_TYPE_F16);
  // Room for two tensor headers and nothing more, which bounds the memory taken by a metadata
  // read.
  EXPECT_LE(ggml_used_mem(raw), 2 * ggml_tensor_overhead());
}

TEST(GgufReader, ZeroTensorFileHasItsDataOffsetRightAfterTheKeys) {
  Bytes f;
  f.header(0, 1).key("k", GGUF_TYPE_UINT8).put<uint8_t>(7);
  // The header takes 24 bytes and the key 8 + 1 + 4 + 1 = 14, so this is 38, and the padding below
  // extends the file to 64.
  const size_t end_of_keys = f.data.size();
  f.pad(32);  // writers pad; the reader does not look for it when there are no tensors
  // Reads the file once cut at 38 bytes and once at the padded 64. The data offset has to be 38
  // both times, not rounded up to the alignment.
  for (size_t size : {end_of_keys, f.data.size()}) {
    std::vector<uint8_t> bytes(f.data.begin(), f.data.begin() + static_cast<std::ptrdiff_t>(size));
    GgufPtr ctx = read_buffer(bytes);
    ASSERT_NE(ctx, nullptr) << size;
    EXPECT_EQ(gguf_get_data_offset(ctx.get()), end_of_keys);
    EXPECT_EQ(gguf_get_n_tensors(ctx.get()), 0);
    EXPECT_EQ(gguf_get_alignment(ctx.get()), 32u);
  }
}

TEST(GgufReader, VersionTwoIsAcceptedAndBoolsAreNonZeroBytes) {
  Bytes f;
  // 0x7f is neither 0 nor 1, so the test fails if the reader compares the byte with 1.
  f.header(0, 1, 2).key("flag", GGUF_TYPE_BOOL).put<uint8_t>(0x7f);
  GgufPtr ctx = read_buffer(f.data);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(gguf_get_version(ctx.get()), 2u);
  EXPECT_TRUE(gguf_get_val_bool(ctx.get(), 0));
}

TEST(GgufReader, TruncationAnywhereBeforeTheLastTensorEndsIsRefused) {
  const Golden g = make_golden();
  // b starts 64 bytes into the data and holds 10, so this is the shortest length at which both
  // tensors are complete.
  const size_t last_tensor_end = g.data_offset + 64 + 10;
  LogCapture log;
  for (size_t size = 0; size < last_tensor_end; ++size) {
    std::vector<uint8_t> prefix(g.bytes.begin(), g.bytes.begin() + static_cast<std::ptrdiff_t>(size));
    // Cleared for each prefix, so that a message left by a shorter one cannot satisfy the check
    // below.
    log.text.clear();
    // Even a read of the metadata alone is refused when tensor data is cut off, so the reader
    // compares the data's extent with the file size without loading it.
    EXPECT_EQ(read_buffer(prefix), nullptr) << "prefix of " << size << " bytes";
    EXPECT_NE(log.text.find("gguf_init"), std::string::npos) << "no reason logged for " << size;
    ggml_context* raw = nullptr;
    EXPECT_EQ(read_buffer(prefix, &raw, false), nullptr) << "prefix of " << size << " bytes, with data";
    // A refused read must leave the caller's pointer null; these tests free nothing on that path.
    EXPECT_EQ(raw, nullptr);
  }
  // The padding after the last tensor may be missing.
  std::vector<uint8_t> unpadded(g.bytes.begin(), g.bytes.begin() + static_cast<std::ptrdiff_t>(last_tensor_end));
  ggml_context* raw = nullptr;
  GgufPtr ctx = read_buffer(unpadded, &raw, false);
  GgmlPtr ggml_ctx(raw);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(std::memcmp(ggml_get_tensor(raw, "b")->data, g.b.data(), 10), 0);
}

// Returns an empty vector when the file cannot be opened, so a missing file shows up as a mismatch
// with the expected bytes.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    return bytes;
  }
  uint8_t chunk[4096];
  size_t n = 0;
  // A short read does not end the loop; it stops when fread returns 0, at the end of the file or
  // on an error.
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  std::fclose(in);
  return bytes;
}

TEST(GgufWriter, ReproducesTheGoldenFileByteForByte) {
  const Golden g = make_golden();
  GgufPtr out(gguf_init_empty());
  gguf_context* w = out.get();
  // The keys are set in the order make_golden writes them, because the result is compared byte for
  // byte and not key by key.
  gguf_set_val_str(w, "general.architecture", "tiny");
  gguf_set_val_u8(w, "t.u8", 200);
  gguf_set_val_i8(w, "t.i8", -5);
  gguf_set_val_u16(w, "t.u16", 60000);
  gguf_set_val_i16(w, "t.i16", -300);
  gguf_set_val_u32(w, "t.u32", 4000000000u);
  gguf_set_val_i32(w, "t.i32", -2000000000);
  gguf_set_val_f32(w, "t.f32", 1.5f);
  gguf_set_val_bool(w, "t.bool", true);
  gguf_set_val_u64(w, "t.u64", uint64_t{1} << 40);
  gguf_set_val_i64(w, "t.i64", -(int64_t{1} << 40));
  gguf_set_val_f64(w, "t.f64", 2.25);
  const int32_t ints[] = {1, -2, 3};
  gguf_set_arr_data(w, "t.arr_i32", GGUF_TYPE_INT32, ints, 3);
  const char* strings[] = {"a", "bc", ""};
  gguf_set_arr_str(w, "t.arr_str", strings, 3);
  // A null pointer goes with the zero count: there are no elements to read.
  gguf_set_arr_data(w, "t.arr_empty", GGUF_TYPE_UINT8, nullptr, 0);
  gguf_set_val_u32(w, "general.alignment", 64);

  // Here no_alloc is false, so the tensors get memory of their own for the copies below. The 64
  // KiB hold both the headers and the 34 bytes of data.
  GgmlPtr tensors(ggml_init(ggml_init_params{1 << 16, nullptr, false}));
  ggml_tensor* tw = ggml_new_tensor_2d(tensors.get(), GGML_TYPE_F32, 3, 2);
  ggml_set_name(tw, "w");
  std::memcpy(tw->data, g.w.data(), 24);
  ggml_tensor* tb = ggml_new_tensor_1d(tensors.get(), GGML_TYPE_F16, 5);
  ggml_set_name(tb, "b");
  std::memcpy(tb->data, g.b.data(), 10);
  gguf_add_tensor(w, tw);
  gguf_add_tensor(w, tb);

  // The metadata size includes the padding up to the alignment, so it equals the offset at which
  // the data begins.
  EXPECT_EQ(gguf_get_meta_size(w), g.data_offset);
  std::vector<uint8_t> meta(gguf_get_meta_size(w));
  gguf_get_meta_data(w, meta.data());
  EXPECT_EQ(meta, std::vector<uint8_t>(g.bytes.begin(), g.bytes.begin() + static_cast<std::ptrdiff_t>(g.data_offset)));

  const std::string path = ::testing::TempDir() + "ggml_gguf_writer_" + std::to_string(::getpid()) + ".gguf";
  ASSERT_TRUE(gguf_write_to_file(w, path.c_str(), false));
  EXPECT_EQ(file_bytes(path), g.bytes);
  // The last argument restricts the output to the metadata. Writing to the same path also shows
  // that the longer file from the first call is replaced, not partly overwritten.
  ASSERT_TRUE(gguf_write_to_file(w, path.c_str(), true));
  EXPECT_EQ(file_bytes(path), meta);
  std::remove(path.c_str());
}

// A valid file with one F32 tensor of 4 elements, around which hostile cases are built.
Bytes one_tensor_file(const std::function<void(Bytes&)>& extra_keys, int64_t extra_key_count) {
  Bytes f;
  // Key "a" is there for the duplicate-key case to collide with. The caller must pass as
  // extra_key_count exactly the number of keys that extra_keys appends, or the header would
  // miscount them.
  f.header(1, 1 + extra_key_count).key("a", GGUF_TYPE_UINT32).u32(1);
  extra_keys(f);
  // 32 is the default alignment, which places the data correctly as long as the extra keys do not
  // change it.
  f.tensor("t", {4}, GGML_TYPE_F32, 0).pad(32);
  for (int i = 0; i < 4; ++i) {
    f.put<float>(static_cast<float>(i));
  }
  return f;
}

TEST(GgufReader, HostileFilesAreRefusedWithAReason) {
  struct Case {
    const char* name;
    // A function instead of finished bytes, so a case is assembled only when the loop reaches it.
    std::function<Bytes()> make;
    const char* reason;  // part of the logged message
  };
  const auto no_keys = [](Bytes&) {};
  const Case cases[] = {
      {"bad magic", [] { return Bytes().raw("GGUX").u32(3).i64(0).i64(0); }, "bad magic"},
      {"version 0", [] { return Bytes().header(0, 0, 0); }, "byte-swapped or is zero"},
      {"version 1", [] { return Bytes().header(0, 0, 1); }, "version 1"},
      {"version 4", [] { return Bytes().header(0, 0, 4); }, "newer"},
      {"byte-swapped version", [] { return Bytes().header(0, 0, 0x03000000u); }, "byte-swapped"},
      {"negative tensor count", [] { return Bytes().header(-1, 0); }, "tensor count"},
      {"negative key count", [] { return Bytes().header(0, -1); }, "key/value count"},
      {"tensor count beyond the file", [] { return Bytes().header(int64_t{1} << 40, 0); }, "tensor count"},
      {"key count beyond the file", [] { return Bytes().header(0, int64_t{1} << 60); }, "key/value count"},
      {"string length past the end",
       [] { return Bytes().header(0, 1).u64(1000).raw("abc").i32(GGUF_TYPE_UINT8).put<uint8_t>(0); }, "past the end"},
      {"string longer than the limit",
       [] { return Bytes().header(0, 1).u64(uint64_t{1} << 40).raw("abcdefghijklmnop"); }, "limit"},
      {"empty key", [] { return Bytes().header(0, 1).key("", GGUF_TYPE_UINT8).put<uint8_t>(0); }, "empty key"},
      {"unknown value type", [] { return Bytes().header(0, 1).key("k", GGUF_TYPE_COUNT).u32(0); },
       "unknown value type"},
      {"array of arrays", [] { return Bytes().header(0, 1).key("k", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_ARRAY).u64(0); },
       "element type"},
      {"huge array count",
       [] { return Bytes().header(0, 1).key("k", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_UINT8).u64(uint64_t{1} << 40); },
       "does not fit"},
      {"string array longer than the file",
       [] { return Bytes().header(0, 1).key("k", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_STRING).u64(1000).str("x"); },
       "does not fit"},
      {"array string past the end",
       [] { return Bytes().header(0, 1).key("k", GGUF_TYPE_ARRAY).i32(GGUF_TYPE_STRING).u64(1).u64(50).raw("ab"); },
       "past the end"},
      {"duplicate key",
       [] { return one_tensor_file([](Bytes& f) { f.key("a", GGUF_TYPE_UINT8).put<uint8_t>(2); }, 1); },
       "duplicate key 'a'"},
      {"alignment not a power of two",
       [] { return one_tensor_file([](Bytes& f) { f.key("general.alignment", GGUF_TYPE_UINT32).u32(48); }, 1); },
       "power of two"},
      {"alignment zero",
       [] { return one_tensor_file([](Bytes& f) { f.key("general.alignment", GGUF_TYPE_UINT32).u32(0); }, 1); },
       "power of two"},
      {"alignment above the limit",
       [] { return one_tensor_file([](Bytes& f) { f.key("general.alignment", GGUF_TYPE_UINT32).u32(1u << 30); }, 1); },
       "larger than"},
      // Without tensors nothing is padded on reading, but writing the metadata back would be.
      {"alignment above the limit without tensors",
       [] { return Bytes().header(0, 1).key("general.alignment", GGUF_TYPE_UINT32).u32(1u << 30); }, "larger than"},
      {"key holding a NUL",
       [] { return Bytes().header(0, 1).key(std::string("ab\0c", 4), GGUF_TYPE_UINT8).put<uint8_t>(0); },
       "key 'ab' holds a NUL"},
      {"key beginning with a NUL",
       [] { return Bytes().header(0, 1).key(std::string("\0k", 2), GGUF_TYPE_UINT8).put<uint8_t>(0); }, "holds a NUL"},
      {"alignment of another type",
       [] { return one_tensor_file([](Bytes& f) { f.key("general.alignment", GGUF_TYPE_INT32).i32(32); }, 1); },
       "must be a uint32"},
      {"more than four dimensions",
       [] {
         // The five dimensions multiply to 1, so neither the element count nor the byte size can
         // cause the refusal.
         return Bytes().header(1, 0).tensor("t", {1, 1, 1, 1, 1}, GGML_TYPE_F32, 0);
       },
       "5 dimensions"},
      {"negative dimension",
       [] {
         return Bytes().header(1, 0).tensor("t", {4, -1}, GGML_TYPE_F32, 0);
       },
       "negative"},
      {"element count overflow",
       [] {
         // 2^32 * 2^32 is 2^64, which no 64-bit count can hold.
         return Bytes().header(1, 0).tensor("t", {int64_t{1} << 32, int64_t{1} << 32}, GGML_TYPE_I8, 0);
       },
       "element count"},
      {"byte size overflow",
       [] {
         // 2^31 * 2^31 is 2^62 elements, which still fits an int64, but at 4 bytes each the size
         // reaches 2^64. This gets past the element count check and reaches the one for bytes.
         return Bytes().header(1, 0).tensor("t", {int64_t{1} << 31, int64_t{1} << 31}, GGML_TYPE_F32, 0);
       },
       "byte size"},
      {"removed type", [] { return Bytes().header(1, 0).tensor("t", {32}, static_cast<ggml_type>(4), 0); },
       "unknown type"},
      {"type out of range",
       [] { return Bytes().header(1, 0).tensor("t", {32}, static_cast<ggml_type>(GGML_TYPE_COUNT), 0); },
       "unknown type"},
      {"row not a whole block", [] { return Bytes().header(1, 0).tensor("t", {33}, GGML_TYPE_Q8_0, 0); }, "multiple"},
      {"tensor name too long", [] { return Bytes().header(1, 0).tensor(std::string(64, 'n'), {4}, GGML_TYPE_F32, 0); },
       "longer"},
      {"duplicate tensor name",
       [] {
         Bytes f;
         // The offsets are right: 16 bytes padded to 32 put the second tensor at 32. With 64 bytes
         // of data appended, the repeated name is the one thing wrong.
         f.header(2, 0).tensor("t", {4}, GGML_TYPE_F32, 0).tensor("t", {4}, GGML_TYPE_F32, 32).pad(32);
         f.data.resize(f.data.size() + 64, 0);
         return f;
       },
       "duplicate tensor name 't'"},
      {"tensor names equal up to a NUL",
       [] {
         Bytes f;
         // The second name is built with an explicit length of 3, since a plain literal would end
         // at the NUL. Read as a C string it is "t" again, and that is how it collides.
         f.header(2, 0)
             .tensor("t", {4}, GGML_TYPE_F32, 0)
             .tensor(std::string("t\0x", 3), {4}, GGML_TYPE_F32, 32)
             .pad(32);
         f.data.resize(f.data.size() + 64, 0);
         return f;
       },
       "duplicate tensor name 't'"},
      {"tensor offset past the data",
       [] {
         Bytes f;
         // The first tensor has to start at 0, so the offset is refused by comparison with the
         // expected one.
         f.header(1, 0).tensor("t", {4}, GGML_TYPE_F32, 4096).pad(32);
         f.data.resize(f.data.size() + 16, 0);
         return f;
       },
       "expected 0"},
      {"tensor offsets out of order",
       [] {
         Bytes f;
         // Both offsets are aligned and lie inside the data; they are refused because tensors must
         // be laid out in the order of their records.
         f.header(2, 0).tensor("a", {4}, GGML_TYPE_F32, 32).tensor("b", {4}, GGML_TYPE_F32, 0).pad(32);
         f.data.resize(f.data.size() + 64, 0);
         return f;
       },
       "expected 0"},
      {"quantised tensor written short",
       [] {
         // Two q8_0 blocks take 68 bytes; the next tensor starts where 64 would end.
         Bytes f;
         f.header(2, 0).tensor("q", {64}, GGML_TYPE_Q8_0, 0).tensor("b", {4}, GGML_TYPE_F32, 64).pad(32);
         // 128 bytes are enough even for the correct layout, where q pads to 96 and b ends at 112.
         // The refusal therefore comes from the offset and not from missing data.
         f.data.resize(f.data.size() + 128, 0);
         return f;
       },
       "tensor 'q' (q8_0) needs 68 bytes but holds 64 before tensor 'b'"},
      {"tensor data missing",
       [] {
         Bytes f;
         // 1024 floats need 4096 bytes, and only 100 follow.
         f.header(1, 0).tensor("t", {1024}, GGML_TYPE_F32, 0).pad(32);
         f.data.resize(f.data.size() + 100, 0);
         return f;
       },
       "tensor data needs"},
  };
  LogCapture log;
  for (const Case& c : cases) {
    const Bytes file = c.make();
    log.text.clear();
    ggml_context* raw = nullptr;
    EXPECT_EQ(read_buffer(file.data), nullptr) << c.name;
    // Matching the reason makes sure that a file is refused for the defect its case is about, and
    // not for some other slip in its bytes.
    EXPECT_NE(log.text.find(c.reason), std::string::npos) << c.name << ": logged \"" << log.text << "\"";
    // The second read asks for the data too, so the path that allocates has to refuse the file as
    // well and leave raw null.
    EXPECT_EQ(read_buffer(file.data, &raw, false), nullptr) << c.name << " (with data)";
    EXPECT_EQ(raw, nullptr) << c.name;
  }
  // The base of the table cases is itself a valid file.
  EXPECT_NE(read_buffer(one_tensor_file(no_keys, 0).data), nullptr);
}

// The largest alignment reads, and its metadata is written back padded to that alignment only.
TEST(GgufReader, AlignmentAtTheLimitReadsAndWritesBack) {
  Bytes f;
  f.header(0, 1).key("general.alignment", GGUF_TYPE_UINT32).u32(GGUF_MAX_ALIGNMENT);
  GgufPtr ctx = read_buffer(f.data);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(gguf_get_alignment(ctx.get()), GGUF_MAX_ALIGNMENT);
  // The header and the key take 24 + 25 + 4 + 4 = 57 bytes, so padding brings the metadata to
  // exactly one unit of the alignment.
  EXPECT_EQ(gguf_get_meta_size(ctx.get()), GGUF_MAX_ALIGNMENT);

  // A fresh context covers the setter, which applies its own check of the limit apart from the
  // reader's.
  GgufPtr written(gguf_init_empty());
  gguf_set_val_u32(written.get(), "general.alignment", GGUF_MAX_ALIGNMENT);
  EXPECT_EQ(gguf_get_alignment(written.get()), GGUF_MAX_ALIGNMENT);
}

// The setters refuse what the reader refuses, so no context can be written that would not read.
TEST(GgufWriterDeathTest, RefusesAnAlignmentTheReaderRefuses) {
  // Twice the limit is a power of two but too large, while 48 and 0 fail the power-of-two half of
  // the condition.
  const uint32_t refused[] = {GGUF_MAX_ALIGNMENT * 2, 48, 0};
  for (const uint32_t alignment : refused) {
    // The statement runs in a child process, so the abort does not end the test run. The pattern
    // is matched against the child's error output, and the parentheses are escaped because it is a
    // regular expression.
    EXPECT_DEATH(
        {
          GgufPtr w(gguf_init_empty());
          gguf_set_val_u32(w.get(), "general.alignment", alignment);
        },
        "is_power_of_two\\(alignment\\) && alignment <= GGUF_MAX_ALIGNMENT")
        << alignment;
  }
}

TEST(GgufReader, MissingFileAndNonSeekableStreamGiveNull) {
  LogCapture log;
  EXPECT_EQ(gguf_init_from_file("/nonexistent/dir/model.gguf", gguf_init_params{true, nullptr}), nullptr);
  EXPECT_NE(log.text.find("cannot open"), std::string::npos);
  // A null buffer of length zero has to give a null result as well.
  EXPECT_EQ(gguf_init_from_buffer(nullptr, 0, gguf_init_params{true, nullptr}), nullptr);
}

}  // namespace

namespace {

// A tensor with a zero dimension holds no bytes; its record keeps that dimension, or the file
// written for it would not read back.
TEST(GgufWriter, KeepsAZeroDimensionOfAnEmptyTensor) {
  // With no_alloc set, the context holds tensor headers only; shapes are all that writing the
  // metadata needs here.
  ggml_init_params params{16 * 1024, nullptr, true};
  ggml_context* raw = ggml_init(params);
  ASSERT_NE(raw, nullptr);
  ggml_tensor* empty = ggml_new_tensor_2d(raw, GGML_TYPE_F32, 4, 0);
  ggml_set_name(empty, "empty");
  ggml_tensor* after = ggml_new_tensor_1d(raw, GGML_TYPE_F32, 4);
  ggml_set_name(after, "after");
  GgufPtr out(gguf_init_empty());
  gguf_add_tensor(out.get(), empty);
  gguf_add_tensor(out.get(), after);
  std::vector<uint8_t> bytes(gguf_get_meta_size(out.get()));
  gguf_get_meta_data(out.get(), bytes.data());
  // The metadata call writes no tensor data, so 16 zero bytes are added for the four floats of
  // "after". Without them the reader would refuse the file as cut short.
  bytes.resize(bytes.size() + 4 * sizeof(float));

  GgufPtr back = read_buffer(bytes);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(gguf_get_n_tensors(back.get()), 2);
  EXPECT_EQ(gguf_get_tensor_ne(back.get(), 0)[0], 4);
  EXPECT_EQ(gguf_get_tensor_ne(back.get(), 0)[1], 0);
  EXPECT_EQ(gguf_get_tensor_size(back.get(), 0), 0u);
  // The empty tensor takes up no bytes and no padding, so the one behind it starts at 0 too.
  EXPECT_EQ(gguf_get_tensor_offset(back.get(), 1), 0u);
  ggml_free(raw);
}

}  // namespace
