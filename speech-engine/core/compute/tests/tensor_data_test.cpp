// Reading tensor data out of model files and the F16 -> F32 promotion on the CPU.
#include "speech-engine/core/compute/tensor_data.h"
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/loader/file_handle.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml-compat/tests/helpers/huge_page_advice.h"
#include "ggml-compat/tests/helpers/owned_handles.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::GgufBuilder;
using transcribe::testing::LogCapture;
using transcribe::testing::read_bytes;
using transcribe::testing::TempDir;
using transcribe::testing::write_bytes;

using ggml_test::GgufPtr;

// Checks how tensor bytes travel out of a GGUF file into a float vector, into weight storage on
// the CPU or on a fake device, and from F16 or BF16 tensors into new F32 ones. The tests write
// small files of consecutive numbers and parse the metadata apart from the data, so one
// description can be paired with the path of a whole, cut or absent file. Loaded values are
// compared with what was written, and failures are told apart by status and log message. Weights
// need storage and bytes before a promotion can read them, and that storage is released before the
// context describing its tensors.
std::vector<float> iota(std::size_t n, float start) {
  std::vector<float> values(n);
  std::iota(values.begin(), values.end(), start);
  return values;
}

class TensorData : public ::testing::Test {
 protected:
  TensorData() {
    // The order matters: the filterbank goes last, so that cutting the end of the file damages it
    // alone. conv.pw is the one F16 tensor, used both as the wrong type for an F32 read and as the
    // source of a promotion.
    GgufBuilder()
        .str("general.architecture", "stub")
        .tensor_f32("frontend.window", {80}, iota(80, 1.0f))
        .tensor_f16("conv.pw", {4, 3}, iota(12, 0.5f))
        .tensor_f32("frontend.mel_filterbank", {5, 2}, iota(10, -3.0f))
        .write(path_);
    // With no_alloc set and no context requested, only the metadata is parsed; tests that want
    // data read it later through a path of their choice.
    gguf_.reset(gguf_init_from_file(path_.c_str(), gguf_init_params{true, nullptr}));
  }
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order, before the constructor body writes the file.
  std::string path_ = dir_.file("model.gguf");
  GgufPtr gguf_;
  LogCapture log_;
};

TEST_F(TensorData, ReadF32TensorTable) {
  struct Case {
    const char* name;
    const char* tensor;
    std::size_t expected_count;
    std::string path;
    std::int32_t expected;
    std::size_t n_values;
    const char* message;
  };
  // The status tells the outcomes apart: 0 read, 1 absent, 2 not F32, 3 wrong element count, 4
  // file failure. An expected count of 0 accepts any length, which is how the 10-element
  // filterbank passes. A null message means the log is not checked for that row.
  const Case cases[] = {
      {"expected count matches", "frontend.window", 80, path_, 0, 80, nullptr},
      {"any count", "frontend.mel_filterbank", 0, path_, 0, 10, nullptr},
      {"absent", "frontend.none", 0, path_, 1, 0, nullptr},
      {"not F32", "conv.pw", 0, path_, 2, 0, "fam: tensor \"conv.pw\" has type 1, expected F32 (0)"},
      {"count differs", "frontend.window", 81, path_, 3, 0,
       "fam: tensor \"frontend.window\" has 80 elements, expected 81"},
      {"file gone", "frontend.window", 0, dir_.file("gone.gguf"), 4, 0, nullptr},
  };
  for (const Case& c : cases) {
    log_.clear();
    // Starts with one stale value: a failed read has to empty the vector, and a successful one has
    // to replace its content, giving 80 values and not 81.
    std::vector<float> out{42.0f};
    EXPECT_EQ(transcribe_read_f32_tensor(gguf_.get(), c.path.c_str(), c.tensor, c.expected_count, "fam", out),
              c.expected)
        << c.name;
    EXPECT_EQ(out.size(), c.n_values) << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.name << "\n" << log_.joined();
    }
  }
  // The table compares sizes only; this read checks the values themselves.
  std::vector<float> out;
  ASSERT_EQ(transcribe_read_f32_tensor(gguf_.get(), path_.c_str(), "frontend.window", 80, "fam", out), 0);
  EXPECT_EQ(out, iota(80, 1.0f));
  log_.clear();
  // The expected message contains the temporary directory's path, known only at run time, so it is
  // checked here and not among the table's literals.
  const std::string gone = dir_.file("gone.gguf");
  transcribe_read_f32_tensor(gguf_.get(), gone.c_str(), "frontend.window", 0, "fam", out);
  EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_ERROR, "fam: failed to open " + gone + " for tensor \"frontend.window\""));
}

// Weights read into a CPU buffer (the copies of those that cannot point into the file) are advised
// for huge pages once they are in, not before: the buffer is unadvised until the read, and the read
// tensor's whole pages are advised after it.
TEST_F(TensorData, WeightsAreAdvisedForHugePagesAfterTheirRead) {
  constexpr std::size_t kFloats = std::size_t{3} << 18;  // 3 MiB
  const std::string big = dir_.file("big.gguf");
  // The values run up to 786431, below 2^24, so every one is exact in a float and the last can be
  // compared for equality.
  GgufBuilder().str("general.architecture", "stub").tensor_f32("enc.w", {kFloats}, iota(kFloats, 0.0f)).write(big);
  ggml_context* weights = nullptr;
  GgufPtr gguf(gguf_init_from_file(big.c_str(), gguf_init_params{true, &weights}));
  ASSERT_NE(gguf, nullptr);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  // Gives the tensors storage but reads nothing from the file, which leaves a moment to observe
  // the buffer before the read.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(weights, cpu);
  ASSERT_NE(buffer, nullptr);
  const char* data = static_cast<const char*>(ggml_get_tensor(weights, "enc.w")->data);
  // Probed at 1.5 MiB, far from both ends, because only whole pages are advised and the tensor's
  // first and last page may be partial.
  const char* middle = data + kFloats * sizeof(float) / 2;
  EXPECT_FALSE(ggml_test::advised_for_huge_pages(middle));
  // The reader is given the raw handle, so the owner is declared first and closes the file only
  // after the reader is gone.
  FileHandle file(std::fopen(big.c_str(), "rb"));
  TensorFileReader reader(file.get());
  const std::int64_t id = gguf_find_tensor(gguf.get(), "enc.w");
  EXPECT_EQ(reader.read(gguf_get_data_offset(gguf.get()) + gguf_get_tensor_offset(gguf.get(), id),
                        ggml_get_tensor(weights, "enc.w")),
            TensorFileReader::kRead);
  EXPECT_TRUE(ggml_test::advised_for_huge_pages(middle));
  std::vector<float> last(1);
  // Fetches just the final float, at byte offset 3145724, to show that the read reached the end of
  // the tensor.
  ggml_backend_tensor_get(ggml_get_tensor(weights, "enc.w"), last.data(), (kFloats - 1) * sizeof(float), sizeof(float));
  EXPECT_EQ(last[0], static_cast<float>(kFloats - 1));
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
  ggml_free(weights);
}

TEST_F(TensorData, ShortFileIsAnIoFailure) {
  // The metadata describes more data than the (later truncated) file holds: the last tensor's
  // 40 bytes are followed by 24 bytes of padding, so cutting 32 bytes leaves 32 of its 40.
  const std::string bytes = read_bytes(path_);
  // Only the data path changes: the metadata in gguf_ still describes the whole file, so the
  // shortage appears while reading and not while parsing.
  const std::string cut = dir_.file("cut.gguf");
  write_bytes(cut, bytes.substr(0, bytes.size() - 32));
  std::vector<float> out;
  EXPECT_EQ(transcribe_read_f32_tensor(gguf_.get(), cut.c_str(), "frontend.mel_filterbank", 0, "fam", out), 4);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(
      log_.has(TRANSCRIBE_LOG_ERROR, "fam: short read for tensor \"frontend.mel_filterbank\" (got 32 of 40 bytes)"))
      << log_.joined();

  // The weights' load reports the same file with its own message.
  ggml_context* weights = nullptr;
  GgufPtr gguf(gguf_init_from_file(path_.c_str(), gguf_init_params{true, &weights}));
  ggml_backend_t cpu = ggml_backend_cpu_init();
  // One storage object and one context serve two failed loads and then a good one, so a failed
  // load must leave both fit for another attempt.
  ModelWeights storage;
  log_.clear();
  EXPECT_EQ(transcribe_load_gguf_weights(cut.c_str(), gguf.get(), weights, cpu, "fam", storage),
            TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_ERROR, "fam: short read for tensor \"frontend.mel_filterbank\" (40 bytes)"))
      << log_.joined();

  log_.clear();
  EXPECT_EQ(transcribe_load_gguf_weights(dir_.file("gone").c_str(), gguf.get(), weights, cpu, "fam", storage),
            TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_ERROR, "fam: failed to reopen " + dir_.file("gone") + " for tensor data"));

  // The whole file loads.
  EXPECT_EQ(transcribe_load_gguf_weights(path_.c_str(), gguf.get(), weights, cpu, "fam", storage), TRANSCRIBE_OK);
  std::vector<float> window(80);
  ggml_backend_tensor_get(ggml_get_tensor(weights, "frontend.window"), window.data(), 0, 80 * sizeof(float));
  EXPECT_EQ(window, iota(80, 1.0f));

  // Released before the context, whose tensors have their data in this storage, and before the CPU
  // back end.
  storage.reset();
  ggml_free(weights);
  ggml_backend_free(cpu);
}

// Each tensor's bytes as the file holds them, by name.
std::vector<std::pair<std::string, std::string>> tensor_data_file_bytes(const gguf_context* gguf,
                                                                        const std::string& file) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::int64_t id = 0; id < gguf_get_n_tensors(gguf); ++id) {
    // GGUF tensor offsets count from the start of the data section, so the section's own position
    // is added to get a place in the file.
    const std::size_t at = gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id);
    // The size is the tensor's own, so alignment padding between tensors is left out of the
    // expected bytes.
    out.emplace_back(gguf_get_tensor_name(gguf, id), file.substr(at, gguf_get_tensor_size(gguf, id)));
  }
  return out;
}

// The weights land in host memory (in the file mapping) and in device memory (through the staging
// area) with the file's bytes; a file cut inside a tensor fails on that tensor. The tensors grow,
// shrink and grow again, so a staging area that is reused or grown wrongly shows as wrong bytes.
TEST(TensorDataStreaming, WeightsHoldTheFileBytesInHostAndDeviceBuffers) {
  TempDir dir;
  const std::string path = dir.file("weights.gguf");
  // The payloads are 12, 4000, 14 and 800 bytes in file order. The two after the largest would
  // show leftovers of it if a reused staging area were copied beyond the current tensor.
  ASSERT_TRUE(GgufBuilder()
                  .str("general.architecture", "stub")
                  .tensor_f32("small", {3}, iota(3, 0.25f))
                  .tensor_f32("large", {250, 4}, iota(1000, -500.0f))
                  .tensor_f16("half", {7}, iota(7, 1.5f))
                  .tensor_f32("middle", {40, 5}, iota(200, 7.0f))
                  .write(path));
  const std::string file = read_bytes(path);

  ggml_fake_devices::DeviceConfig device_memory;
  device_memory.name = "StreamGpu0";
  device_memory.registry_name = "StreamGpu";
  ggml_backend_dev_t gpu = ggml_fake_devices::register_device(device_memory);

  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_t device = ggml_backend_dev_init(gpu, nullptr);
  ASSERT_NE(device, nullptr);
  struct Case {
    const char* name;
    ggml_backend_t backend;
    bool cut;  // the file loses its last byte, which belongs to the last tensor
    const char* failing;
  };
  const Case cases[] = {
      {"host memory", cpu, false, nullptr},
      {"device memory", device, false, nullptr},
      {"host memory, file cut", cpu, true, "fam: short read for tensor \"middle\" (800 bytes)"},
      {"device memory, file cut", device, true, "fam: short read for tensor \"middle\" (800 bytes)"},
  };
  for (const Case& c : cases) {
    std::string source = path;
    if (c.cut) {
      source = dir.file("cut.gguf");
      // The last tensor's 800 bytes are a multiple of the 32-byte alignment, so no padding follows
      // them and removing a single byte already cuts its data.
      write_bytes(source, file.substr(0, file.size() - 1));
    }
    ggml_context* weights = nullptr;
    // Parsed anew for each case, always from the whole file, so every load starts with tensors
    // that have no storage yet.
    GgufPtr gguf(gguf_init_from_file(path.c_str(), gguf_init_params{true, &weights}));
    ASSERT_NE(gguf, nullptr) << c.name;
    // The device's counter keeps growing across the cases; the difference from this value isolates
    // one load.
    const std::size_t written_before = ggml_fake_devices::stats(gpu).bytes_written;
    LogCapture log;
    ModelWeights storage;
    const transcribe_status status =
        transcribe_load_gguf_weights(source.c_str(), gguf.get(), weights, c.backend, "fam", storage);
    if (c.failing != nullptr) {
      EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.failing)) << c.name << "\n" << log.joined();
    } else {
      EXPECT_EQ(status, TRANSCRIBE_OK) << c.name;
      std::size_t total = 0;
      for (const auto& [name, expected] : tensor_data_file_bytes(gguf.get(), file)) {
        const ggml_tensor* tensor = ggml_get_tensor(weights, name.c_str());
        ASSERT_NE(tensor, nullptr) << c.name << " " << name;
        std::string loaded(ggml_nbytes(tensor), '\0');
        ggml_backend_tensor_get(tensor, loaded.data(), 0, loaded.size());
        EXPECT_EQ(loaded, expected) << c.name << " " << name;
        total += loaded.size();
      }
      // Device memory is written once per tensor, with its bytes only.
      const bool on_device = c.backend == device;
      // The four payloads add up to 4826 bytes. A device load must write exactly that many, so
      // padding or a second write would show, and a CPU load must write none to the device.
      EXPECT_EQ(ggml_fake_devices::stats(gpu).bytes_written - written_before, on_device ? total : 0) << c.name;
    }
    // Without this the storage would last until the end of the iteration, past the context freed
    // on the next line.
    storage.reset();
    ggml_free(weights);
  }
  // The back end belongs to a fake device, so it is freed before the fake devices are reset.
  ggml_backend_free(device);
  ggml_backend_free(cpu);
  ggml_fake_devices::reset();
}

TEST_F(TensorData, PromotionRunsOnlyOnACpuPrimary) {
  ggml_context* weights = nullptr;
  GgufPtr gguf(gguf_init_from_file(path_.c_str(), gguf_init_params{true, &weights}));
  BackendSet set;
  ASSERT_EQ(transcribe_init_backends(TRANSCRIBE_BACKEND_CPU, 0, "fam", set), TRANSCRIBE_OK);
  ModelWeights storage;
  ASSERT_EQ(transcribe_load_gguf_weights(path_.c_str(), gguf.get(), weights, set.primary, "fam", storage),
            TRANSCRIBE_OK);

  // The promotion gets this pointer's address together with the source tensor. On success it
  // redirects the pointer to the new F32 tensor; the F16 original stays in the weights' context.
  ggml_tensor* slot = ggml_get_tensor(weights, "conv.pw");
  ggml_context* promoted_ctx = nullptr;
  ggml_backend_buffer_t promoted_buffer = nullptr;

  // Only the recorded kind changes while set.primary remains the CPU back end, so the test shows
  // that the kind decides. Declining to promote still counts as success and creates neither a
  // context nor a buffer.
  set.primary_kind = TRANSCRIBE_BACKEND_KIND_VULKAN;  // as if the weights lived on a GPU
  EXPECT_EQ(transcribe_promote_conv_pw_f32(set, {{&slot, slot}}, "fam", &promoted_ctx, &promoted_buffer), 0);
  EXPECT_EQ(slot->type, GGML_TYPE_F16);
  EXPECT_EQ(promoted_ctx, nullptr);

  set.primary_kind = TRANSCRIBE_BACKEND_KIND_CPU;
  log_.clear();
  ASSERT_EQ(transcribe_promote_conv_pw_f32(set, {{&slot, slot}}, "fam", &promoted_ctx, &promoted_buffer), 0);
  ASSERT_NE(promoted_ctx, nullptr);
  ASSERT_NE(promoted_buffer, nullptr);
  EXPECT_EQ(slot->type, GGML_TYPE_F32);
  EXPECT_STREQ(ggml_get_name(slot), "conv.pw");
  EXPECT_EQ(slot->ne[0], 4);
  EXPECT_EQ(slot->ne[1], 3);
  // ggml's scheduler looks at this usage mark when it places operations that read weights, so the
  // new buffer has to carry it as well.
  EXPECT_EQ(ggml_backend_buffer_get_usage(promoted_buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  std::vector<float> values(12);
  ggml_backend_tensor_get(slot, values.data(), 0, sizeof(float) * 12);
  EXPECT_EQ(values, iota(12, 0.5f));  // halves of small integers are exact in F16
  EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_INFO, "fam: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));

  // The caller owns the promoted buffer and context. Once they are freed, slot points at a tensor
  // that is gone and must not be used.
  ggml_backend_buffer_free(promoted_buffer);
  ggml_free(promoted_ctx);
  storage.reset();
  ggml_free(weights);
}

TEST_F(TensorData, PromotionOfAnotherTypeRunsWhereItsOptionsAdmit) {
  BackendSet set;
  ASSERT_EQ(transcribe_init_backends(TRANSCRIBE_BACKEND_CPU, 0, "fam", set), TRANSCRIBE_OK);
  // The context holds metadata only, so the source has no data until the allocation below gives it
  // a buffer; setting its bytes has to wait for that.
  ggml_context* ctx = ggml_init(ggml_init_params{ggml_tensor_overhead() * 2, nullptr, true});
  ggml_tensor* source = ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, 4, 2);
  ggml_set_name(source, "lin.w");
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, set.primary);
  const std::vector<float> values = iota(8, -2.0f);  // small integers are exact in BF16
  std::vector<ggml_bf16_t> bf16(8);
  ggml_fp32_to_bf16_row(values.data(), bf16.data(), 8);
  ggml_backend_tensor_set(source, bf16.data(), 0, bf16.size() * sizeof(ggml_bf16_t));

  // The two settings differ in behaviour only by the second field: true limits the promotion to a
  // CPU primary, false admits the other kinds too. The last text is the label that ends up in the
  // log after the count.
  const F32Promotion linear{GGML_TYPE_BF16, true, "lin alloc failed", "no bf16 trait", "BF16 linears"};
  const F32Promotion everywhere{GGML_TYPE_BF16, false, "lin alloc failed", "no bf16 trait", "BF16 anywhere"};
  struct Case {
    const char* name;
    std::int32_t kind;
    const F32Promotion* how;
    bool promoted;
    const char* message;
  };
  const Case cases[] = {
      {"CPU-only on a GPU", TRANSCRIBE_BACKEND_KIND_VULKAN, &linear, false, nullptr},
      {"CPU-only on the CPU", TRANSCRIBE_BACKEND_KIND_CPU, &linear, true, "fam: promoted 1 BF16 linears"},
      {"every back end on a GPU", TRANSCRIBE_BACKEND_KIND_VULKAN, &everywhere, true, "fam: promoted 1 BF16 anywhere"},
  };
  for (const Case& c : cases) {
    log_.clear();
    set.primary_kind = c.kind;
    // Starts from the source again, since the previous case may have left its slot pointing into a
    // context that has been freed.
    ggml_tensor* slot = source;
    ggml_context* promoted_ctx = nullptr;
    ggml_backend_buffer_t promoted_buffer = nullptr;
    // The status is OK whether or not anything was promoted, so the slot's type and the context
    // pointer are what tell the cases apart.
    ASSERT_EQ(transcribe_promote_conv_pw_f32(set, {{&slot, slot}}, "fam", &promoted_ctx, &promoted_buffer, *c.how),
              TRANSCRIBE_OK)
        << c.name;
    EXPECT_EQ(slot->type, c.promoted ? GGML_TYPE_F32 : GGML_TYPE_BF16) << c.name;
    EXPECT_EQ(promoted_ctx != nullptr, c.promoted) << c.name;
    if (c.promoted) {
      std::vector<float> read(8);
      ggml_backend_tensor_get(slot, read.data(), 0, read.size() * sizeof(float));
      EXPECT_EQ(read, values) << c.name;
      EXPECT_STREQ(ggml_get_name(slot), "lin.w") << c.name;
      EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_INFO, c.message)) << c.name << "\n" << log_.joined();
    }
    // Both pointers are still null in the case that promotes nothing; ggml's free functions accept
    // null, so no branch is needed.
    ggml_backend_buffer_free(promoted_buffer);
    ggml_free(promoted_ctx);
  }
  // Every case converts from the same BF16 source, so its buffer and context are kept until the
  // loop has ended.
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
}

}  // namespace

}  // namespace transcribe
