// Thread counts reach every back end of a scheduler that offers a thread setting.
#include "speech-engine/core/compute/set_n_threads.h"

#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

namespace transcribe {

namespace {

// Builds a scheduler over a fake back end that answers the thread setting, a fake one that does
// not, and the real CPU, then checks which count each fake received. Each request is resolved
// against a given CPU count, so the results do not depend on the machine.
class SetNThreads : public ::testing::Test {
 protected:
  void TearDown() override { ggml_fake_devices::reset(); }
};

TEST_F(SetNThreads, CountGoesToBackendsWithTheProcedure) {
  ggml_fake_devices::DeviceConfig with;
  with.name = "CpuLike0";
  with.registry_name = "CpuLike";
  with.answers_set_n_threads = true;
  ggml_fake_devices::DeviceConfig without;
  without.name = "Gpu0";
  without.registry_name = "FakeGPU";
  ggml_backend_dev_t with_dev = ggml_fake_devices::register_device(with);
  ggml_backend_dev_t without_dev = ggml_fake_devices::register_device(without);

  ggml_backend_t backends[3] = {ggml_backend_dev_init(with_dev, nullptr), ggml_backend_dev_init(without_dev, nullptr),
                                ggml_backend_cpu_init()};
  // The real CPU back end stands last because ggml's scheduler asserts that its last back end is a
  // CPU one.
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 3, 256, false, false);
  struct Case {
    int requested;
    int cpu_count;
    int applied;
  };
  // A request of 0 or less takes the CPU count, capped at 8: 0 on 16 gives 8, -3 on 1 gives 1. A
  // positive request is kept even above the CPU count, as 12 on 4 shows.
  const Case cases[] = {{0, 16, 8}, {0, 4, 4}, {-3, 1, 1}, {12, 4, 12}, {12, 64, 12}, {1, 16, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(transcribe::detail::set_n_threads_with(sched, c.requested, c.cpu_count), c.applied)
        << c.requested << " on " << c.cpu_count;
    EXPECT_EQ(ggml_fake_devices::stats(with_dev).n_threads, c.applied) << c.requested;
    EXPECT_EQ(ggml_fake_devices::stats(without_dev).n_threads, 0) << c.requested;
  }
  // Without a scheduler the count is still resolved and returned.
  EXPECT_EQ(transcribe::detail::set_n_threads_with(nullptr, 0, 6), 6);
  EXPECT_EQ(transcribe_set_n_threads(nullptr, 3), 3);
  ggml_backend_sched_free(sched);
  for (ggml_backend_t backend : backends) {
    ggml_backend_free(backend);
  }
}

}  // namespace

}  // namespace transcribe
