// GGUF writing: files made with the setters and gguf_add_tensor read back identically.
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "ggml-compat/tests/helpers/owned_handles.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ggml_test;

// Builds GGUF contexts in memory, writes each to a temporary file, parses that file again and
// compares keys, types, shapes, offsets and data bytes. The fixture supplies the file path and
// write_and_read, which hands back two results: the parsed metadata and, through its out
// parameter, a ggml context holding the tensors. The tests therefore start with a null raw
// pointer, pass it in and wrap it in a GgmlPtr before asserting that the read worked, so the
// context is freed on early exits too. TearDown runs after a test body's locals are destroyed, so
// buffers on fake devices are released before the devices are reset.
class GgufRoundTrip : public ::testing::Test {
 protected:
  void TearDown() override {
    // The result is ignored because a test may fail before it has written a file.
    std::remove(path_.c_str());
    ggml_fake_devices::reset();
  }

  // Writes ctx and reads it back with its data.
  GgufPtr write_and_read(const gguf_context* ctx, ggml_context** data_ctx) {
    // A failed write is recorded without stopping, so the read still runs and the caller's null
    // check on the returned pointer ends the test.
    EXPECT_TRUE(gguf_write_to_file(ctx, path_.c_str(), false));
    // The false is no_alloc: the reader allocates the tensors and loads their bytes, which the
    // memcmp checks need.
    return GgufPtr(gguf_init_from_file(path_.c_str(), gguf_init_params{false, data_ctx}));
  }

  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  std::string path_ = ::testing::TempDir() + "ggml_gguf_roundtrip_" + std::to_string(::getpid()) + ".gguf";
};

// Fills the raw storage without regard to the type, so floats may come out as NaN and quantised
// blocks hold arbitrary bits. Contents must therefore be compared as bytes, not as numbers. The
// same seed gives the same bytes.
void fill_bytes(ggml_tensor* t, uint32_t seed) {
  std::mt19937 rng(seed);
  auto* bytes = static_cast<uint8_t*>(t->data);
  for (size_t i = 0; i < ggml_nbytes(t); ++i) {
    bytes[i] = static_cast<uint8_t>(rng());
  }
}

TEST_F(GgufRoundTrip, TensorsOfEveryKindReadBackWithTheirBytesShapesAndTypes) {
  struct Case {
    const char* name;
    ggml_type type;
    int64_t ne[4];
  };
  // The sizes are mostly not multiples of the 32-byte alignment, so padding matters: f32.odd has 7
  // * 3 * 4 = 84 bytes, padded to 96, which is where the next tensor starts. Quantised rows must
  // be whole blocks, hence 64 for Q8_0 (blocks of 32) and 256 for Q4_K.
  const Case cases[] = {
      {"f32.odd", GGML_TYPE_F32, {7, 3, 1, 1}},     {"f16.trailing_ones", GGML_TYPE_F16, {5, 1, 3, 1}},
      {"q8_0.rows", GGML_TYPE_Q8_0, {64, 3, 1, 1}}, {"q4_k.block", GGML_TYPE_Q4_K, {256, 2, 1, 1}},
      {"i32.4d", GGML_TYPE_I32, {2, 3, 2, 2}},      {"bf16.scalar", GGML_TYPE_BF16, {1, 1, 1, 1}},
      {"f32.empty", GGML_TYPE_F32, {0, 4, 1, 1}},
  };
  GgmlPtr source(ggml_init(ggml_init_params{1 << 20, nullptr, false}));
  GgufPtr out(gguf_init_empty());
  std::vector<ggml_tensor*> tensors;
  uint32_t seed = 1;
  for (const Case& c : cases) {
    ggml_tensor* t = ggml_new_tensor(source.get(), c.type, 4, c.ne);
    ggml_set_name(t, c.name);
    // A different seed for each tensor makes data stored under the wrong name show up as a
    // mismatch.
    fill_bytes(t, seed++);
    gguf_add_tensor(out.get(), t);
    tensors.push_back(t);
  }

  ggml_context* raw = nullptr;
  GgufPtr in = write_and_read(out.get(), &raw);
  GgmlPtr data(raw);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(gguf_get_n_tensors(in.get()), static_cast<int64_t>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const int64_t id = gguf_find_tensor(in.get(), c.name);
    // Tensors keep the order in which they were added. The assertion also catches a missing name,
    // whose id of -1 would be invalid in the getters below.
    ASSERT_EQ(id, static_cast<int64_t>(i)) << c.name;
    EXPECT_EQ(gguf_get_tensor_type(in.get(), id), c.type) << c.name;
    EXPECT_EQ(gguf_get_tensor_offset(in.get(), id) % GGUF_DEFAULT_ALIGNMENT, 0u) << c.name;
    // The reported size excludes padding: 84 for f32.odd, not 96.
    EXPECT_EQ(gguf_get_tensor_size(in.get(), id), ggml_nbytes(tensors[i])) << c.name;
    for (int d = 0; d < 4; ++d) {
      EXPECT_EQ(gguf_get_tensor_ne(in.get(), id)[d], c.ne[d]) << c.name << " dim " << d;
    }
    ggml_tensor* back = ggml_get_tensor(raw, c.name);
    ASSERT_NE(back, nullptr) << c.name;
    // The empty tensor has no bytes to compare, and its data pointers need not be valid for
    // memcmp.
    if (ggml_nbytes(tensors[i]) > 0) {
      EXPECT_EQ(std::memcmp(back->data, tensors[i]->data, ggml_nbytes(tensors[i])), 0) << c.name;
    }
  }
}

TEST_F(GgufRoundTrip, SettingAKeyAgainReplacesItInPlaceAndRemovingShiftsTheRest) {
  GgufPtr ctx(gguf_init_empty());
  gguf_set_val_u32(ctx.get(), "first", 1);
  gguf_set_val_str(ctx.get(), "second", "two");
  gguf_set_val_i8(ctx.get(), "third", 3);
  // Reuses a key with another type: the count stays 3 and the key keeps index 0, but its type
  // changes from u32 to f32.
  gguf_set_val_f32(ctx.get(), "first", 0.5f);
  ASSERT_EQ(gguf_get_n_kv(ctx.get()), 3);
  EXPECT_EQ(gguf_find_key(ctx.get(), "first"), 0);
  EXPECT_EQ(gguf_get_kv_type(ctx.get(), 0), GGUF_TYPE_FLOAT32);
  EXPECT_EQ(gguf_get_val_f32(ctx.get(), 0), 0.5f);

  // Removal returns the index the key had, or -1 once it is gone. "third" then moves from index 2
  // to 1, so indices found before a removal can't be reused after it.
  EXPECT_EQ(gguf_remove_key(ctx.get(), "second"), 1);
  EXPECT_EQ(gguf_remove_key(ctx.get(), "second"), -1);
  ASSERT_EQ(gguf_get_n_kv(ctx.get()), 2);
  EXPECT_STREQ(gguf_get_key(ctx.get(), 1), "third");

  ggml_context* raw = nullptr;
  GgufPtr in = write_and_read(ctx.get(), &raw);
  GgmlPtr data(raw);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(gguf_get_val_f32(in.get(), gguf_find_key(in.get(), "first")), 0.5f);
  EXPECT_EQ(gguf_get_val_i8(in.get(), gguf_find_key(in.get(), "third")), 3);
}

TEST_F(GgufRoundTrip, AlignmentKeyMovesTheTensorOffsets) {
  GgmlPtr source(ggml_init(ggml_init_params{1 << 16, nullptr, false}));
  GgufPtr out(gguf_init_empty());
  for (const char* name : {"a", "b", "c"}) {
    ggml_tensor* t = ggml_new_tensor_1d(source.get(), GGML_TYPE_F32, 3);
    ggml_set_name(t, name);
    fill_bytes(t, 9);
    gguf_add_tensor(out.get(), t);
  }
  // Three floats take 12 bytes, padded to 32 by default, so the offsets are 0, 32 and 64.
  EXPECT_EQ(gguf_get_tensor_offset(out.get(), 2), 64u);
  // Setting the key after the tensors were added must still move them: each 12-byte tensor now
  // fills 128 bytes, giving offsets 0, 128 and 256.
  gguf_set_val_u32(out.get(), GGUF_KEY_GENERAL_ALIGNMENT, 128);
  EXPECT_EQ(gguf_get_alignment(out.get()), 128u);
  EXPECT_EQ(gguf_get_tensor_offset(out.get(), 1), 128u);
  EXPECT_EQ(gguf_get_tensor_offset(out.get(), 2), 256u);

  ggml_context* raw = nullptr;
  GgufPtr in = write_and_read(out.get(), &raw);
  GgmlPtr data(raw);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(gguf_get_alignment(in.get()), 128u);
  // Tensor offsets count from the start of the data section, so that start has to be aligned as
  // well for the tensors to be aligned in the file.
  EXPECT_EQ(gguf_get_data_offset(in.get()) % 128, 0u);
  EXPECT_EQ(gguf_get_tensor_offset(in.get(), 2), 256u);

  // Without the key the default of 32 applies again and the offsets shrink back.
  gguf_remove_key(out.get(), GGUF_KEY_GENERAL_ALIGNMENT);
  EXPECT_EQ(gguf_get_alignment(out.get()), 32u);
  EXPECT_EQ(gguf_get_tensor_offset(out.get(), 2), 64u);
}

TEST_F(GgufRoundTrip, CopiedKeysOfAReadFileWriteTheSameMetadata) {
  GgufPtr first(gguf_init_empty());
  gguf_set_val_str(first.get(), "name", "model");
  const float floats[] = {0.25f, -1.0f};
  gguf_set_arr_data(first.get(), "floats", GGUF_TYPE_FLOAT32, floats, 2);
  const bool flags[] = {true, false, true};
  gguf_set_arr_data(first.get(), "flags", GGUF_TYPE_BOOL, flags, 3);
  const char* words[] = {"x", "yz"};
  gguf_set_arr_str(first.get(), "words", words, 2);
  // The largest u64 would not survive a detour through a signed or floating-point type.
  gguf_set_val_u64(first.get(), "big", UINT64_MAX);

  ggml_context* raw = nullptr;
  GgufPtr read = write_and_read(first.get(), &raw);
  GgmlPtr data(raw);
  ASSERT_NE(read, nullptr);
  GgufPtr second(gguf_init_empty());
  gguf_set_kv(second.get(), read.get());

  std::vector<uint8_t> a(gguf_get_meta_size(first.get()));
  std::vector<uint8_t> b(gguf_get_meta_size(second.get()));
  gguf_get_meta_data(first.get(), a.data());
  gguf_get_meta_data(second.get(), b.data());
  // Neither context has tensors, so these bytes cover just the header and keys. Equality needs the
  // same key order, types and values, and comparing vectors checks the sizes too.
  EXPECT_EQ(a, b);
  // Bool arrays are stored with one byte per element, so they are read as uint8_t.
  const auto* bools = static_cast<const uint8_t*>(gguf_get_arr_data(read.get(), gguf_find_key(read.get(), "flags")));
  EXPECT_EQ(bools[0], 1);
  EXPECT_EQ(bools[1], 0);
  EXPECT_EQ(bools[2], 1);
}

TEST_F(GgufRoundTrip, DataAndTypeOverridesAreWritten) {
  GgmlPtr source(ggml_init(ggml_init_params{1 << 16, nullptr, true}));
  ggml_tensor* t = ggml_new_tensor_1d(source.get(), GGML_TYPE_F32, 32);  // no data of its own
  ggml_set_name(t, "w");
  GgufPtr out(gguf_init_empty());
  gguf_add_tensor(out.get(), t);
  gguf_set_tensor_type(out.get(), "w", GGML_TYPE_Q8_0);
  // The 32 floats took 128 bytes; as Q8_0 they are one block, a 2-byte scale and 32 one-byte
  // values, so 34.
  EXPECT_EQ(gguf_get_tensor_size(out.get(), 0), 34u);
  std::vector<uint8_t> block(34);
  for (size_t i = 0; i < block.size(); ++i) {
    // The values run from 1 to 100 without wrapping, so all 34 bytes differ and a shifted copy
    // can't match.
    block[i] = static_cast<uint8_t>(3 * i + 1);
  }
  gguf_set_tensor_data(out.get(), "w", block.data());

  ggml_context* raw = nullptr;
  GgufPtr in = write_and_read(out.get(), &raw);
  GgmlPtr data(raw);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(gguf_get_tensor_type(in.get(), 0), GGML_TYPE_Q8_0);
  EXPECT_EQ(std::memcmp(ggml_get_tensor(raw, "w")->data, block.data(), block.size()), 0);
}

TEST_F(GgufRoundTrip, TensorInADeviceBufferIsWrittenThroughTheBuffer) {
  ggml_fake_devices::DeviceConfig config;
  config.name = "GgufFakeGPU";
  config.registry_name = "GgufFake";
  ggml_backend_dev_t device = ggml_fake_devices::register_device(config);

  GgmlPtr source(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true}));
  ggml_tensor* t = ggml_new_tensor_2d(source.get(), GGML_TYPE_F32, 5, 3);
  ggml_set_name(t, "on_device");
  {
    // Allocation gives the tensor its device memory and has to precede both the upload and
    // gguf_add_tensor.
    BufferPtr buffer(ggml_backend_alloc_ctx_tensors_from_buft(source.get(), ggml_backend_dev_buffer_type(device)));
    ASSERT_NE(buffer, nullptr);
    std::vector<float> values(15);
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<float>(i) * 0.5f - 3.0f;
    }
    ggml_backend_tensor_set(t, values.data(), 0, sizeof(float) * values.size());
    GgufPtr out(gguf_init_empty());
    gguf_add_tensor(out.get(), t);

    // The counter is cumulative, so the test uses the difference. It must be exactly 15 * 4 = 60
    // bytes: the tensor is fetched through the buffer, once and in full.
    const size_t read_before = ggml_fake_devices::stats(device).bytes_read;
    ggml_context* raw = nullptr;
    GgufPtr in = write_and_read(out.get(), &raw);
    GgmlPtr data(raw);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(ggml_fake_devices::stats(device).bytes_read - read_before, sizeof(float) * values.size());
    EXPECT_EQ(std::memcmp(ggml_get_tensor(raw, "on_device")->data, values.data(), sizeof(float) * 15), 0);
  }
}

TEST_F(GgufRoundTrip, WriteFailuresReturnFalse) {
  GgufPtr out(gguf_init_empty());
  gguf_set_val_u8(out.get(), "k", 1);
  // The directory doesn't exist, so the file can't be opened.
  EXPECT_FALSE(gguf_write_to_file(out.get(), "/nonexistent/dir/out.gguf", false));

  GgmlPtr source(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true}));
  ggml_tensor* t = ggml_new_tensor_1d(source.get(), GGML_TYPE_F32, 4);  // never given data
  ggml_set_name(t, "dataless");
  gguf_add_tensor(out.get(), t);
  // The same context fails here and succeeds on the next line, so the missing data is the cause
  // and a failed write leaves the context usable.
  EXPECT_FALSE(gguf_write_to_file(out.get(), path_.c_str(), false));
  EXPECT_TRUE(gguf_write_to_file(out.get(), path_.c_str(), true));  // metadata needs no data
}

}  // namespace
