// Weights given storage and bytes in one step: on the CPU pointed into a private mapping of the
// model file where their offset allows, read into anonymous memory otherwise, and on a device read
// through staging.
#include "speech-engine/core/compute/model_weights.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml-compat/tests/helpers/owned_handles.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace transcribe::model_weights_test {
namespace {

using transcribe::testing::GgufBuilder;
using transcribe::testing::LogCapture;
using transcribe::testing::read_bytes;
using transcribe::testing::TempDir;
using transcribe::testing::write_bytes;

using ggml_test::GgufPtr;

using ContextPtr = ggml_test::GgmlPtr;
using ggml_test::BackendPtr;

std::vector<float> iota(std::size_t n, float start) {
  std::vector<float> values(n);
  std::iota(values.begin(), values.end(), start);
  return values;
}

// Bytes that differ at every position, so a tensor read from a wrong offset shows.
std::string patterned(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  }
  return bytes;
}

std::string tensor_bytes(const ggml_tensor* tensor) {
  std::string bytes(ggml_nbytes(tensor), '\0');
  ggml_backend_tensor_get(tensor, bytes.data(), 0, bytes.size());
  return bytes;
}

// Whether the process maps `path` (a file mapping of it in /proc/self/maps).
bool process_maps(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(path) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A file laid out like a legacy model: tensors at offsets of the test's choosing (a record header's
// worth of bytes before each), with one weight the file does not hold.
class LegacyLayout : public ::testing::Test {
 protected:
  struct Placed {
    const char* name;
    ggml_type type;
    std::int64_t elements;
    std::size_t offset;
    bool mapped;  // its offset meets the type's alignment
  };

  // The file holds patterned bytes; each placed tensor is a window of them.
  void write_file(std::size_t bytes) {
    file_ = patterned(bytes);
    write_bytes(path_, file_);
  }

  std::vector<TensorInFile> make_tensors(const std::vector<Placed>& placed) {
    ctx_.reset(ggml_init(ggml_init_params{(placed.size() + 1) * ggml_tensor_overhead(), nullptr, true}));
    std::vector<TensorInFile> sources;
    for (const Placed& p : placed) {
      ggml_tensor* tensor = ggml_new_tensor_1d(ctx_.get(), p.type, p.elements);
      ggml_set_name(tensor, p.name);
      sources.push_back({tensor, p.offset, ggml_nbytes(tensor)});
    }
    extra_ = ggml_new_tensor_1d(ctx_.get(), GGML_TYPE_F32, 80);
    ggml_set_name(extra_, "frontend.window");
    return sources;
  }

  TempDir dir_;
  std::string path_ = dir_.file("ggml-layout.bin");
  std::string file_;
  ContextPtr ctx_;
  ggml_tensor* extra_ = nullptr;
  BackendPtr cpu_{ggml_backend_cpu_init()};
  LogCapture log_;
};

TEST(ModelWeightsAlignment, NaturalAndMappedAlignmentTable) {
  struct Case {
    ggml_type type;
    std::size_t natural;
    std::size_t mapped;  // only F16 is read at any address
  };
  const Case cases[] = {
      {GGML_TYPE_F32, 4, 4}, {GGML_TYPE_F16, 2, 1},  {GGML_TYPE_BF16, 2, 2}, {GGML_TYPE_I8, 1, 1},
      {GGML_TYPE_I32, 4, 4}, {GGML_TYPE_Q8_0, 2, 2}, {GGML_TYPE_Q4_0, 2, 2}, {GGML_TYPE_Q4_K, 8, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transcribe_natural_alignment(c.type), c.natural) << ggml_type_name(c.type);
    EXPECT_EQ(transcribe_mapped_alignment(c.type), c.mapped) << ggml_type_name(c.type);
  }
}

// Aligned tensors and F16 ones at any offset point into the mapping at their file offset, the
// other misaligned ones are copies in the memory after it; every one holds the file's bytes, and
// the weight the file does not hold has storage of its own in the same buffer.
TEST_F(LegacyLayout, AlignedTensorsPointIntoTheFileAndTheOthersAreCopies) {
  write_file(24 * 1024);
  const std::vector<Placed> placed = {
      {"f16.even", GGML_TYPE_F16, 100, 1002, true},  {"f16.odd", GGML_TYPE_F16, 100, 1301, true},
      {"f32.four", GGML_TYPE_F32, 50, 2004, true},   {"f32.two", GGML_TYPE_F32, 50, 2502, false},
      {"q8.even", GGML_TYPE_Q8_0, 64, 3010, true},   {"q8.odd", GGML_TYPE_Q8_0, 64, 3203, false},
      {"f16.page", GGML_TYPE_F16, 3000, 8190, true}, {"f32.last", GGML_TYPE_F32, 7, 24 * 1024 - 28, true},
      {"bf16.odd", GGML_TYPE_BF16, 40, 5001, false}, {"f16.odd.page", GGML_TYPE_F16, 2000, 12287, true},
  };
  const std::vector<TensorInFile> sources = make_tensors(placed);
  ModelWeights weights;
  ASSERT_EQ(transcribe_load_weights(path_.c_str(), sources, ctx_.get(), cpu_.get(), "fam", weights), TRANSCRIBE_OK)
      << log_.joined();
  ASSERT_NE(weights.buffer(), nullptr);
  const auto* begin = static_cast<const unsigned char*>(weights.range_begin());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(begin) % (std::uintptr_t{2} << 20), 0u);
  std::size_t mapped = 0;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Placed& p = placed[i];
    const ggml_tensor* tensor = sources[i].tensor;
    EXPECT_EQ(tensor_bytes(tensor), file_.substr(p.offset, ggml_nbytes(tensor))) << p.name;
    EXPECT_EQ(tensor->data == begin + p.offset, p.mapped) << p.name;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(tensor->data) % transcribe_mapped_alignment(tensor->type), 0u) << p.name;
    mapped += p.mapped ? ggml_nbytes(tensor) : 0;
  }
  EXPECT_EQ(weights.mapped_bytes(), mapped);
  ASSERT_NE(extra_->data, nullptr);
  EXPECT_EQ(extra_->buffer, weights.buffer());
  const std::vector<float> window = iota(80, 0.5f);
  ggml_backend_tensor_set(extra_, window.data(), 0, ggml_nbytes(extra_));
  std::vector<float> back(80);
  ggml_backend_tensor_get(extra_, back.data(), 0, ggml_nbytes(extra_));
  EXPECT_EQ(back, window);
  // The copies and the weight of its own lie after the mapping, not over the file's bytes.
  for (const ggml_tensor* tensor : {sources[3].tensor, sources[5].tensor, sources[8].tensor, extra_}) {
    EXPECT_GE(static_cast<const unsigned char*>(tensor->data), begin + file_.size()) << ggml_get_name(tensor);
  }
}

// A file shorter than its records fails with the short read of the first tensor it cuts, whether
// that tensor would be mapped or copied, and leaves nothing mapped (no tensor is touched, so no
// SIGBUS can come of it).
TEST_F(LegacyLayout, AFileShorterThanItsRecordsIsAShortRead) {
  struct Case {
    const char* name;
    std::size_t file_bytes;
    const char* message;
  };
  const Case cases[] = {
      {"cut inside an aligned tensor", 8000, "fam: short read for tensor \"aligned\" (4000 bytes)"},
      {"cut inside a misaligned tensor", 5000, "fam: short read for tensor \"misaligned\" (400 bytes)"},
      {"cut before both", 100, "fam: short read for tensor \"misaligned\" (400 bytes)"},
  };
  for (const Case& c : cases) {
    write_file(c.file_bytes);
    const std::vector<TensorInFile> sources = make_tensors(
        {{"misaligned", GGML_TYPE_F32, 100, 4801, false}, {"aligned", GGML_TYPE_F32, 1000, 4096 + 1024, true}});
    log_.clear();
    ModelWeights weights;
    EXPECT_EQ(transcribe_load_weights(path_.c_str(), sources, ctx_.get(), cpu_.get(), "fam", weights),
              TRANSCRIBE_ERR_GGUF_LOAD)
        << c.name;
    EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_ERROR, c.message)) << c.name << "\n" << log_.joined();
    EXPECT_EQ(weights.buffer(), nullptr) << c.name;
    EXPECT_EQ(weights.range_begin(), nullptr) << c.name;
    EXPECT_FALSE(process_maps(path_)) << c.name;
  }
}

// A record that disagrees with its tensor's size, and a file that is gone, fail before anything is
// placed.
TEST_F(LegacyLayout, ABadRecordOrAMissingFileFails) {
  write_file(4096);
  std::vector<TensorInFile> sources = make_tensors({{"w", GGML_TYPE_F32, 10, 64, true}});
  sources[0].bytes = 44;
  ModelWeights weights;
  EXPECT_EQ(transcribe_load_weights(path_.c_str(), sources, ctx_.get(), cpu_.get(), "fam", weights),
            TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_ERROR, "fam: short read for tensor \"w\" (40 bytes)")) << log_.joined();
  sources[0].bytes = 40;
  const std::string gone = dir_.file("gone.bin");
  EXPECT_EQ(transcribe_load_weights(gone.c_str(), sources, ctx_.get(), cpu_.get(), "fam", weights),
            TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.has(TRANSCRIBE_LOG_ERROR, "fam: failed to reopen " + gone + " for tensor data")) << log_.joined();
  EXPECT_EQ(weights.buffer(), nullptr);
}

// A weight written after the load changes the process's copy only: the file keeps its bytes, and a
// second load of it sees them.
TEST_F(LegacyLayout, AWeightWrittenAfterTheLoadLeavesTheFileAsItWas) {
  write_file(16 * 1024);
  const std::vector<TensorInFile> sources = make_tensors({{"w", GGML_TYPE_F32, 1024, 4096, true}});
  ModelWeights weights;
  ASSERT_EQ(transcribe_load_weights(path_.c_str(), sources, ctx_.get(), cpu_.get(), "fam", weights), TRANSCRIBE_OK);
  ASSERT_EQ(weights.mapped_bytes(), 4096u);
  const std::vector<float> written = iota(1024, -3.0f);
  ggml_backend_tensor_set(sources[0].tensor, written.data(), 0, 4096);
  std::vector<float> back(1024);
  ggml_backend_tensor_get(sources[0].tensor, back.data(), 0, 4096);
  EXPECT_EQ(back, written);
  EXPECT_EQ(read_bytes(path_), file_);

  ContextPtr first = std::move(ctx_);
  const std::vector<TensorInFile> again = make_tensors({{"w", GGML_TYPE_F32, 1024, 4096, true}});
  ModelWeights second;
  ASSERT_EQ(transcribe_load_weights(path_.c_str(), again, ctx_.get(), cpu_.get(), "fam", second), TRANSCRIBE_OK);
  EXPECT_EQ(tensor_bytes(again[0].tensor), file_.substr(4096, 4096));
}

// The program replaces model files by renaming a new one over them and removes them by unlinking:
// a loaded model keeps the bytes it mapped through both, and once freed it maps the file no more,
// so the new file loads with its own bytes.
TEST_F(LegacyLayout, TheFileReplacedOrRemovedWhileLoadedOrAfterTheModelIsFreed) {
  write_file(12 * 1024);
  const std::string original = file_;
  const std::vector<TensorInFile> sources = make_tensors({{"w", GGML_TYPE_F32, 1024, 4096, true}});
  ModelWeights weights;
  ASSERT_EQ(transcribe_load_weights(path_.c_str(), sources, ctx_.get(), cpu_.get(), "fam", weights), TRANSCRIBE_OK);
  EXPECT_TRUE(process_maps(path_));

  const std::string replacement = dir_.file("ggml-layout.bin.part");
  std::string renewed = original;
  std::reverse(renewed.begin(), renewed.end());
  write_bytes(replacement, renewed);
  std::filesystem::rename(replacement, path_);
  EXPECT_EQ(tensor_bytes(sources[0].tensor), original.substr(4096, 4096));

  weights.reset();
  EXPECT_FALSE(process_maps(path_));
  const std::vector<TensorInFile> again = make_tensors({{"w", GGML_TYPE_F32, 1024, 4096, true}});
  ASSERT_EQ(transcribe_load_weights(path_.c_str(), again, ctx_.get(), cpu_.get(), "fam", weights), TRANSCRIBE_OK);
  EXPECT_EQ(tensor_bytes(again[0].tensor), renewed.substr(4096, 4096));

  std::filesystem::remove(path_);
  EXPECT_EQ(tensor_bytes(again[0].tensor), renewed.substr(4096, 4096));
  weights.reset();
  EXPECT_FALSE(process_maps(path_));
}

// A file the kernel will not map (a sysfs attribute: its size says a page, mmap answers ENODEV) has
// its weights read, as every file's were before.
TEST(ModelWeightsUnmappable, AFileThatCannotBeMappedIsRead) {
  const std::string path = "/sys/kernel/mm/transparent_hugepage/hpage_pmd_size";
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) {
    GTEST_SKIP() << "no " << path << " here";
  }
  ContextPtr ctx(ggml_init(ggml_init_params{2 * ggml_tensor_overhead(), nullptr, true}));
  ggml_tensor* tensor = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I8, static_cast<std::int64_t>(text.size()));
  ggml_set_name(tensor, "text");
  const TensorInFile sources[] = {{tensor, 0, text.size()}};
  BackendPtr cpu(ggml_backend_cpu_init());
  LogCapture log;
  ModelWeights weights;
  ASSERT_EQ(transcribe_load_weights(path.c_str(), sources, ctx.get(), cpu.get(), "fam", weights), TRANSCRIBE_OK)
      << log.joined();
  EXPECT_EQ(tensor_bytes(tensor), text);
  EXPECT_EQ(weights.mapped_bytes(), 0u);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, "fam: " + path + " cannot be mapped; its weights are read instead"))
      << log.joined();
}

// A GGUF file's tensors all sit at aligned offsets: on the CPU every one points into the mapping,
// on a device every one is read through staging, and both hold the file's bytes.
TEST(ModelWeightsGguf, EveryTensorPointsIntoTheFileOnTheCpuAndIsReadOnADevice) {
  TempDir dir;
  const std::string path = dir.file("weights.gguf");
  ASSERT_TRUE(GgufBuilder()
                  .str("general.architecture", "stub")
                  .tensor_f32("small", {3}, iota(3, 0.25f))
                  .tensor_f16("half", {7}, iota(7, 1.5f))
                  .tensor_f32("large", {250, 4}, iota(1000, -500.0f))
                  .write(path));
  const std::string file = read_bytes(path);
  ggml_fake_devices::DeviceConfig device_memory;
  device_memory.name = "MapGpu0";
  device_memory.registry_name = "MapGpu";
  ggml_backend_dev_t gpu = ggml_fake_devices::register_device(device_memory);
  BackendPtr cpu(ggml_backend_cpu_init());
  BackendPtr device(ggml_backend_dev_init(gpu, nullptr));
  ASSERT_NE(device, nullptr);

  for (ggml_backend_t backend : {cpu.get(), device.get()}) {
    const bool on_cpu = backend == cpu.get();
    ggml_context* raw = nullptr;
    GgufPtr gguf(gguf_init_from_file(path.c_str(), gguf_init_params{true, &raw}));
    ContextPtr ctx(raw);
    ASSERT_NE(gguf, nullptr);
    ModelWeights weights;
    ASSERT_EQ(transcribe_load_gguf_weights(path.c_str(), gguf.get(), ctx.get(), backend, "fam", weights),
              TRANSCRIBE_OK);
    std::size_t total = 0;
    for (std::int64_t id = 0; id < gguf_get_n_tensors(gguf.get()); ++id) {
      const std::size_t at = gguf_get_data_offset(gguf.get()) + gguf_get_tensor_offset(gguf.get(), id);
      const ggml_tensor* tensor = ggml_get_tensor(ctx.get(), gguf_get_tensor_name(gguf.get(), id));
      EXPECT_EQ(tensor_bytes(tensor), file.substr(at, gguf_get_tensor_size(gguf.get(), id))) << ggml_get_name(tensor);
      if (on_cpu) {
        EXPECT_EQ(tensor->data, static_cast<const unsigned char*>(weights.range_begin()) + at) << ggml_get_name(tensor);
      }
      total += ggml_nbytes(tensor);
    }
    EXPECT_EQ(weights.mapped_bytes(), on_cpu ? total : 0);
    EXPECT_EQ(ggml_backend_buffer_is_host(weights.buffer()), on_cpu);
    EXPECT_EQ(weights.range_begin() != nullptr, on_cpu);
  }
  device.reset();
  ggml_fake_devices::reset();
}

// The GGUF form names a tensor the file does not describe.
TEST(ModelWeightsGguf, ATensorNotInTheFileFails) {
  TempDir dir;
  const std::string path = dir.file("weights.gguf");
  ASSERT_TRUE(GgufBuilder().str("general.architecture", "stub").tensor_f32("small", {3}, iota(3, 0.25f)).write(path));
  GgufPtr gguf(gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr}));
  ContextPtr ctx(ggml_init(ggml_init_params{2 * ggml_tensor_overhead(), nullptr, true}));
  ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), "not.in.file");
  BackendPtr cpu(ggml_backend_cpu_init());
  LogCapture log;
  ModelWeights weights;
  EXPECT_EQ(transcribe_load_gguf_weights(path.c_str(), gguf.get(), ctx.get(), cpu.get(), "fam", weights),
            TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "fam: tensor \"not.in.file\" not in gguf data")) << log.joined();
}

}  // namespace
}  // namespace transcribe::model_weights_test
