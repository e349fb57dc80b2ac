// A session's own back ends: one per device of the model's set, in its order, never the model's
// objects, and the schedulers a family makes compute on them.
#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/core/compute/contained_release.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <vector>

namespace transcribe {

namespace {

// Registers a fake GPU and checks that sessions made from one model start back ends on the model's
// devices in the model's order, while sharing no back end object with the model or with one
// another. The fake device counts the back ends created on it, which tells a real start from a
// repeated call that only keeps what is there. Schedulers made for a session are then checked to
// run on that session's own objects. Fake devices are reset after each test, so a later one starts
// without them.
ggml_fake_devices::DeviceConfig fake_gpu() {
  ggml_fake_devices::DeviceConfig config;
  config.name = "SessionGPU0";
  config.registry_name = "SessionGPU";
  return config;
}

std::vector<ggml_backend_dev_t> devices_of(const std::vector<ggml_backend_t>& backends) {
  std::vector<ggml_backend_dev_t> devices;
  for (ggml_backend_t backend : backends) devices.push_back(ggml_backend_get_device(backend));
  return devices;
}

class SessionBackendsTest : public ::testing::Test {
 protected:
  void TearDown() override { ggml_fake_devices::reset(); }
};

TEST_F(SessionBackendsTest, OwnBackEndsOnTheModelsDevicesInItsOrder) {
  ggml_backend_dev_t gpu = ggml_fake_devices::register_device(fake_gpu());
  BackendSet model;
  ASSERT_EQ(transcribe_init_backends(0, 0, "test", model), TRANSCRIBE_OK);
  ASSERT_EQ(model.backends.size(), 2u);
  // The model's own start has already raised this counter, so later checks are relative to it: two
  // sessions add 2, and a repeated ensure adds 0.
  const int created_by_model = ggml_fake_devices::stats(gpu).backends_created;
  {
    SessionBackends first;
    SessionBackends second;
    ASSERT_TRUE(first.ensure(model));
    ASSERT_TRUE(second.ensure(model));
    EXPECT_EQ(devices_of(first.backends()), devices_of(model.backends));
    EXPECT_EQ(devices_of(second.backends()), devices_of(model.backends));
    for (std::size_t i = 0; i < model.backends.size(); ++i) {
      EXPECT_NE(first.backends()[i], model.backends[i]) << "back end " << i << " is the model's";
      EXPECT_NE(first.backends()[i], second.backends()[i]) << "back end " << i << " is shared by two sessions";
    }
    EXPECT_EQ(ggml_fake_devices::stats(gpu).backends_created, created_by_model + 2);

    // Copied by value, so a session that swapped its back ends during the second ensure would
    // differ from this list.
    const std::vector<ggml_backend_t> kept = first.backends();
    ASSERT_TRUE(first.ensure(model));
    EXPECT_EQ(first.backends(), kept) << "a second call starts nothing new";
    EXPECT_EQ(ggml_fake_devices::stats(gpu).backends_created, created_by_model + 2);

    ggml_backend_sched_t sched = transcribe_new_session_sched(first, model, 64);
    ASSERT_NE(sched, nullptr);
    ASSERT_EQ(ggml_backend_sched_get_n_backends(sched), 2);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(ggml_backend_sched_get_backend(sched, i), kept[static_cast<std::size_t>(i)]);
    }
    // Freed while `first` is alive, because the scheduler holds that session's back ends.
    transcribe_free_sched(sched);
  }
}

TEST_F(SessionBackendsTest, NoneForAModelWithoutBackEnds) {
  SessionBackends session;
  // An empty set is refused with false, and asking for a scheduler then yields null instead of one
  // built over zero back ends.
  EXPECT_FALSE(session.ensure(BackendSet{}));
  EXPECT_TRUE(session.backends().empty());
  EXPECT_EQ(transcribe_new_session_sched(session, BackendSet{}, 64), nullptr);
}

}  // namespace

}  // namespace transcribe
