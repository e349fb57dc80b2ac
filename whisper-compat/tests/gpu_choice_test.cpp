// Where a context computes: with GPU use off, or asking for a GPU device the machine does not
// list, on the CPU, without a warning; asking for the n-th GPU device, on that device (fake GPU
// devices here, which compute with the CPU kernels); always with the text of the CPU alone.

#include "whisper-compat/detail/context.h"
#include "whisper-compat/tests/compat_fixture.h"

#include "speech-engine/include/transcribe.h"

#include "ggml-backend.h"
#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace compat_test {
namespace {

using transcribe::testing::TempDir;

int listed_gpu_devices() {
  int count = 0;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(ggml_backend_dev_get(i));
    count += type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU ? 1 : 0;
  }
  return count;
}

// Counts the warnings and errors of the library while it lives.
class WarningCounter {
 public:
  WarningCounter() { whisper_log_set(&WarningCounter::count, this); }
  ~WarningCounter() { whisper_log_set(nullptr, nullptr); }
  WarningCounter(const WarningCounter&) = delete;
  WarningCounter& operator=(const WarningCounter&) = delete;

  int warnings() const { return warnings_; }

 private:
  static void count(enum ggml_log_level level, const char* /*text*/, void* self) {
    if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) {
      ++static_cast<WarningCounter*>(self)->warnings_;
    }
  }
  int warnings_ = 0;
};

std::string greedy_text(whisper_context* ctx, const std::vector<float>& audio) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.no_timestamps = true;
  p.temperature_inc = 0.0f;
  p.print_progress = false;
  p.n_threads = 2;
  if (whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())) != 0) {
    return "<failed>";
  }
  std::string text;
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) {
    text += whisper_full_get_segment_text(ctx, i);
  }
  return text;
}

TEST(WhisperGpuChoice, WithoutTheAskedForGpuTheCpuComputesSilently) {
  TempDir dir;
  const std::string path = write_model(dir, tiny_model(51864, 11, 64), "tiny.bin");
  const std::vector<float> audio = tones(16000);
  ContextPtr reference = load(path);
  ASSERT_NE(reference, nullptr);
  const std::string expected = greedy_text(reference.get(), audio);
  ASSERT_NE(expected, "<failed>");

  const int gpus = listed_gpu_devices();
  struct Case {
    const char* name;
    bool use_gpu;
    int gpu_device;
  };
  std::vector<Case> cases = {{"GPU use off, device 0", false, 0},
                             {"GPU use off, device 3", false, 3},
                             {"a device number past the listed GPUs", true, gpus},
                             {"a negative device number", true, -1}};
  if (gpus == 0) {
    cases.push_back({"GPU use on without any GPU", true, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = c.use_gpu;
    params.gpu_device = c.gpu_device;
    WarningCounter counter;
    ContextPtr ctx(whisper_init_from_file_with_params(path.c_str(), params));
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(transcribe_model_backend_name(ctx->engine), "CPU");
    EXPECT_EQ(greedy_text(ctx.get(), audio), expected);
    EXPECT_EQ(counter.warnings(), 0);
  }
}

// A context without GPU use starts no GPU driver, in a process of its own: once any call has
// looked for GPUs, their drivers stay loaded.
TEST(WhisperGpuChoice, WithGpuUseOffNoGpuDriverStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string path = write_model(dir, tiny_model(51864, 11, 64), "tiny.bin");
  EXPECT_EXIT(
      {
        ContextPtr ctx = load(path);  // use_gpu off
        const bool loaded = ctx != nullptr && std::string(transcribe_model_backend_name(ctx->engine)) == "CPU";
        std::_Exit(!loaded ? 2 : transcribe::testing::vulkan_libraries_mapped() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Removes the fake devices again, once the contexts that use them are gone.
struct FakeDevicesReset {
  ~FakeDevicesReset() { ggml_fake_devices::reset(); }
};

size_t list_index(ggml_backend_dev_t device) {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    if (ggml_backend_dev_get(i) == device) {
      return i;
    }
  }
  return SIZE_MAX;
}

TEST(WhisperGpuChoice, TheDeviceNumberCountsTheListedGpuDevices) {
  TempDir dir;
  const std::string path = write_model(dir, tiny_model(51864, 11, 64), "tiny.bin");
  const std::vector<float> audio = tones(16000);
  ContextPtr reference = load(path);
  ASSERT_NE(reference, nullptr);
  const std::string expected = greedy_text(reference.get(), audio);

  const int before = listed_gpu_devices();
  FakeDevicesReset reset;
  ggml_fake_devices::DeviceConfig integrated;
  integrated.type = GGML_BACKEND_DEVICE_TYPE_IGPU;
  integrated.name = "FakeIGPU0";
  ggml_backend_dev_t first = ggml_fake_devices::register_device(integrated);
  ggml_fake_devices::DeviceConfig discrete;
  discrete.name = "FakeGPU1";
  ggml_fake_devices::register_device(discrete);
  ASSERT_EQ(listed_gpu_devices(), before + 2);

  // At the head of the list the integrated device can only be had as the engine's own choice,
  // which prefers the discrete one; a warning says so.
  const bool first_at_head = list_index(first) == 0;
  struct Case {
    int gpu_device;
    const char* backend;
    int warnings;
  };
  const Case cases[] = {{before + 1, "FakeGPU1", 0},
                        {before, first_at_head ? "FakeGPU1" : "FakeIGPU0", first_at_head ? 1 : 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gpu_device);
    whisper_context_params params = whisper_context_default_params();
    params.gpu_device = c.gpu_device;
    WarningCounter counter;
    ContextPtr ctx(whisper_init_from_file_with_params(path.c_str(), params));
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(transcribe_model_backend_name(ctx->engine), c.backend);
    EXPECT_EQ(greedy_text(ctx.get(), audio), expected);
    EXPECT_EQ(counter.warnings(), c.warnings);
  }
}

}  // namespace
}  // namespace compat_test
