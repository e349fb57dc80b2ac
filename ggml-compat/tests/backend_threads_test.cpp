// Thread counts, thread pools and abort callbacks reached through the registries' extra
// functions, the way the engine sets them for every back end of its scheduler.
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-compat/fake-devices/fake_devices.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include "ggml-compat/tests/helpers/log_capture.h"
#include "ggml-compat/tests/helpers/owned_handles.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ggml_test;

// The cast is unchecked: the caller must name the exact signature behind the string. A name the
// registry does not know gives a null function pointer, so test the result before calling it when
// the answer is in doubt.
template <typename Fn>
Fn proc(ggml_backend_reg_t reg, const char* name) {
  return reinterpret_cast<Fn>(ggml_backend_reg_get_proc_address(reg, name));
}

// A small allocated graph of several nodes, computed on whatever back end is given.
class SmallComputation {
 public:
  // The context is created without data memory and holds only the tensor and graph descriptions;
  // the allocator supplies the data from a CPU buffer. The room for 32 tensors is ample: one input
  // plus two tensors in each of four rounds makes nine.
  SmallComputation()
      : ctx_(ggml_init(ggml_init_params{32 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true})),
        galloc_(ggml_gallocr_new(ggml_backend_cpu_buffer_type())) {
    ggml_tensor* x = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, 64, 8);
    // The mark has to be set before allocation, because the allocator reads it while placing
    // tensors.
    ggml_set_input(x);
    ggml_tensor* cur = x;
    for (int i = 0; i < 4; ++i) {
      cur = ggml_soft_max(ctx_.get(), ggml_add(ctx_.get(), cur, x));
    }
    graph_ = ggml_new_graph(ctx_.get());
    ggml_build_forward_expand(graph_, cur);
    EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc_.get(), graph_));
    std::vector<float> values(64 * 8, 0.5f);
    // The input has no memory until the graph is allocated, so its values can only be written now.
    // They are all 0.5 because the tests look at the status, not at the results.
    ggml_backend_tensor_set(x, values.data(), 0, ggml_nbytes(x));
  }
  // The graph stays allocated between calls, so a test can compute it again after changing a
  // setting on the back end.
  ggml_status compute(ggml_backend_t backend) { return ggml_backend_graph_compute(backend, graph_); }

 private:
  // Members are destroyed in reverse order, so the allocator goes before the context. The graph
  // lives inside the context and needs no release of its own.
  GgmlPtr ctx_;
  GallocPtr galloc_;
  ggml_cgraph* graph_;
};

class BackendThreads : public ::testing::Test {
 protected:
  void TearDown() override { ggml_fake_devices::reset(); }
};

TEST_F(BackendThreads, CpuRegistryAnswersItsExtraFunctions) {
  ggml_backend_reg_t reg = ggml_backend_cpu_reg();
  struct Case {
    const char* name;
    void* expected;  // NULL: any non-NULL function
  };
  // The names for thread count and abort callback carry no "cpu", yet they must lead to the CPU's
  // own setters. That lets a caller use one name for every registry.
  const Case cases[] = {
      {"ggml_backend_set_n_threads", reinterpret_cast<void*>(&ggml_backend_cpu_set_n_threads)},
      {"ggml_threadpool_new", reinterpret_cast<void*>(&ggml_threadpool_new)},
      {"ggml_threadpool_free", reinterpret_cast<void*>(&ggml_threadpool_free)},
      {"ggml_backend_cpu_set_threadpool", reinterpret_cast<void*>(&ggml_backend_cpu_set_threadpool)},
      {"ggml_backend_set_abort_callback", reinterpret_cast<void*>(&ggml_backend_cpu_set_abort_callback)},
      {"ggml_backend_cpu_set_use_ref", reinterpret_cast<void*>(&ggml_backend_cpu_set_use_ref)},
      {"ggml_backend_dev_get_extra_bufts", nullptr},
      {"ggml_backend_get_features", nullptr},
      {"ggml_backend_cpu_numa_init", nullptr},
      {"ggml_backend_cpu_is_numa", nullptr},
  };
  for (const Case& c : cases) {
    void* fn = ggml_backend_reg_get_proc_address(reg, c.name);
    EXPECT_NE(fn, nullptr) << c.name;
    if (c.expected != nullptr) {
      EXPECT_EQ(fn, c.expected) << c.name;
    }
  }
  EXPECT_EQ(ggml_backend_reg_get_proc_address(reg, "ggml_backend_no_such_function"), nullptr);

  auto extra = proc<ggml_backend_dev_get_extra_bufts_t>(reg, "ggml_backend_dev_get_extra_bufts");
  // The list of extra buffer types ends with NULL; the CPU has none, so the first entry is already
  // the end.
  EXPECT_EQ(extra(ggml_backend_reg_dev_get(reg, 0))[0], nullptr);
  auto features = proc<ggml_backend_get_features_t>(reg, "ggml_backend_get_features")(reg);
  size_t n = 0;
  // The feature list ends at an entry without a name, so n becomes the number of features. It must
  // be above zero exactly when the processor has SSE3.
  for (; features[n].name != nullptr; ++n) {
    EXPECT_STREQ(features[n].value, "1") << features[n].name;
  }
  EXPECT_EQ(n > 0, ggml_cpu_has_sse3() != 0);
  EXPECT_FALSE(proc<bool (*)(void)>(reg, "ggml_backend_cpu_is_numa")());
}

TEST_F(BackendThreads, ThreadCountSetThroughTheRegistryReachesTheComputation) {
  BackendPtr cpu(ggml_backend_cpu_init());
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu.get()));
  auto set_n_threads = proc<ggml_backend_set_n_threads_t>(reg, "ggml_backend_set_n_threads");
  auto pool_new = proc<ggml_threadpool_t (*)(ggml_threadpool_params*)>(reg, "ggml_threadpool_new");
  auto pool_free = proc<void (*)(ggml_threadpool_t)>(reg, "ggml_threadpool_free");
  auto set_pool = proc<void (*)(ggml_backend_t, ggml_threadpool_t)>(reg, "ggml_backend_cpu_set_threadpool");
  ASSERT_NE(set_n_threads, nullptr);

  ggml_threadpool_params params = ggml_threadpool_params_default(2);
  ggml_threadpool_t pool = pool_new(&params);
  ASSERT_NE(pool, nullptr);
  set_pool(cpu.get(), pool);
  SmallComputation work;
  // A two-worker pool clamps a larger request, and says so: that shows the count arrived.
  struct Case {
    int n_threads;
    bool clamped;
  };
  // With two workers, 8 and 3 are too many and must be reported, while 2 and 1 fit and must stay
  // silent. 3 is the smallest request that gets clamped.
  for (const Case& c : {Case{8, true}, Case{2, false}, Case{1, false}, Case{3, true}}) {
    set_n_threads(cpu.get(), c.n_threads);
    // A new capture for each case keeps an earlier message from satisfying a later check.
    LogCapture log;
    EXPECT_EQ(work.compute(cpu.get()), GGML_STATUS_SUCCESS) << c.n_threads;
    EXPECT_EQ(log.text.find("asked for " + std::to_string(c.n_threads) + " threads") != std::string::npos, c.clamped)
        << c.n_threads << ": " << log.text;
  }
  // The pool is detached before it is freed; otherwise the next computation would use a pool that
  // no longer exists.
  set_pool(cpu.get(), nullptr);
  pool_free(pool);
  set_n_threads(cpu.get(), 3);
  EXPECT_EQ(work.compute(cpu.get()), GGML_STATUS_SUCCESS);  // its own threads again
}

// Returning true asks the computation to stop. The data pointer must lead to an int that outlives
// the callback's registration.
bool count_and_stop(void* data) {
  ++*static_cast<int*>(data);
  return true;
}

TEST_F(BackendThreads, AbortCallbackSetThroughTheRegistryStopsTheComputation) {
  BackendPtr cpu(ggml_backend_cpu_init());
  auto set_abort = proc<ggml_backend_set_abort_callback_t>(ggml_backend_cpu_reg(), "ggml_backend_set_abort_callback");
  ASSERT_NE(set_abort, nullptr);
  SmallComputation work;
  int calls = 0;
  set_abort(cpu.get(), &count_and_stop, &calls);
  EXPECT_EQ(work.compute(cpu.get()), GGML_STATUS_ABORTED);
  // Only a lower bound is checked, since the test does not depend on how often the callback is
  // asked before the stop takes effect.
  EXPECT_GE(calls, 1);
  // Clearing the callback also drops the pointer to the local counter. The second run shows that
  // an abort does not stick to the back end or the graph.
  set_abort(cpu.get(), nullptr, nullptr);
  EXPECT_EQ(work.compute(cpu.get()), GGML_STATUS_SUCCESS);
}

TEST_F(BackendThreads, FakeRegistryAnswersTheThreadCountOnlyWhenConfigured) {
  struct Case {
    const char* name;
    bool answers;
  };
  // The first device leaves the function out, so the lookup must give NULL; the second offers it,
  // and the count of 6 must arrive in the device's statistics.
  for (const Case& c : {Case{"ThreadsGPU", false}, Case{"ThreadsAccel", true}}) {
    ggml_fake_devices::DeviceConfig config;
    config.name = c.name;
    config.registry_name = c.name;
    config.answers_set_n_threads = c.answers;
    ggml_backend_dev_t device = ggml_fake_devices::register_device(config);
    auto set_n_threads =
        proc<ggml_backend_set_n_threads_t>(ggml_backend_dev_backend_reg(device), "ggml_backend_set_n_threads");
    EXPECT_EQ(set_n_threads != nullptr, c.answers) << c.name;
    if (set_n_threads != nullptr) {
      BackendPtr backend(ggml_backend_dev_init(device, nullptr));
      set_n_threads(backend.get(), 6);
      EXPECT_EQ(ggml_fake_devices::stats(device).n_threads, 6) << c.name;
    }
    ggml_fake_devices::reset();
  }
}

TEST_F(BackendThreads, CpuSettersAbortOnOtherBackEnds) {
  ggml_fake_devices::DeviceConfig config;
  config.name = "NotACpu";
  config.registry_name = "NotACpu";
  ggml_backend_dev_t device = ggml_fake_devices::register_device(config);
  {
    // The inner scope frees the back end before the reset below removes its device.
    BackendPtr fake(ggml_backend_dev_init(device, nullptr));
    EXPECT_FALSE(ggml_backend_is_cpu(fake.get()));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The abort happens in a child process, so the parent's back end is still there for the second
    // check.
    EXPECT_DEATH(ggml_backend_cpu_set_n_threads(fake.get(), 2), "not a CPU back end");
    EXPECT_DEATH(ggml_backend_cpu_set_abort_callback(fake.get(), nullptr, nullptr), "not a CPU back end");
  }
  ggml_fake_devices::reset();
}

}  // namespace
