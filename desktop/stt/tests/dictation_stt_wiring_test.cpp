// The dispatcher as the program wires it: the policy and the stored preferences choose the path,
// and under the cloud policy a real WAV goes through decoding, re-encoding and the cloud client to
// the loopback stand-in of the service.
#include "desktop/stt/dictation_stt_wiring.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/stt/tests/stt_fixture.h"
#include "support/runtime/executor.h"
#include "testing/fake_cloud_asr/fake_cloud_asr.h"

namespace hesk::stt {
namespace {

// One second of a tone as a 16 kHz mono 16-bit PCM WAV, built with the dispatcher's own encoder.
std::string tone_wav() {
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * static_cast<float>(std::sin(0.07 * i));
  return encode_pcm16_wav(samples);
}

class WiringTest : public ::testing::Test {
 protected:
  DictationSttWiring wiring(SttSetupKind kind) {
    SttSetupPolicy policy = build_stt_setup_policy(16ull << 30);
    policy.setup_kind = kind;
    DictationSttWiring w;
    w.folders = std::shared_ptr<const core::FolderProvider>(&folder_.folders, [](const core::FolderProvider*) {});
    w.blocking_pool = pool_;
    w.policy = std::make_shared<SttSetupPolicy>(policy);
    w.cloud.env = std::make_shared<support::Env>(support::Env::hermetic().set("DEEPINFRA_API_KEY", "sk-test"));
    w.cloud.settings = asr_cloud::DeepInfraSettings{cloud_.endpoint(), cloud_.ca_file()};
    w.cloud_client = [this, cloud = w.cloud] { return cell_.get_or_create(cloud); };
    w.local_whisper_model_present = [] { return false; };
    w.meeting_asr_unavailable_reason = [] { return std::optional<std::string>("no meeting engine here"); };
    return w;
  }

  testing::SttFolder folder_;
  std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>();
  test_cloud_asr::FakeCloudAsr cloud_{"sk-test"};
  asr_cloud::DeepInfraClientCell cell_;
};

TEST_F(WiringTest, CloudPolicySendsTheConditionedRecordingToTheService) {
  folder_.store_prefs("local", "nemotron-q8");  // ignored under the cloud policy
  cloud_.answer_transcript("  namaste duniya  ", "hi", 1000.0f);
  DictationSttDispatcher stt(dictation_stt_deps(wiring(SttSetupKind::CloudLocked)));
  auto heard = stt.transcribe_dictation(tone_wav(), "hi", false);
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(heard->transcript, "namaste duniya");
  EXPECT_EQ(heard->meta.provider, "deepinfra");
  EXPECT_EQ(heard->meta.languages, (std::vector<std::string>{"hi"}));
  EXPECT_EQ(heard->meta.word_count, 2u);

  ASSERT_EQ(cloud_.accepted(), 1u);
  const auto* audio = cloud_.requests().at(0).part("audio");
  ASSERT_NE(audio, nullptr);
  ASSERT_GE(audio->content.size(), 44u);
  std::uint32_t data_bytes = 0;
  std::memcpy(&data_bytes, audio->content.data() + 40, 4);
  EXPECT_EQ(audio->content.size(), 44u + data_bytes);
  EXPECT_GT(data_bytes, 0u);
}

TEST_F(WiringTest, LocalPolicyFollowsTheStoredRoute) {
  struct Case {
    std::string dictation_stt;
    std::string local_model;
    bool meeting;
    std::string error;
  };
  const Case cases[] = {
      {"local", "nemotron-q8", false,
       "Nemotron is selected but not installed. Download it in Settings → Speech recognition."},
      {"local", "oriserve", false, "Local speech model is required. Download the on-device model in Settings."},
      {"local", "oriserve", true, "no meeting engine here"},
  };
  for (const Case& c : cases) {
    folder_.store_prefs(c.dictation_stt, c.local_model);
    DictationSttDispatcher stt(dictation_stt_deps(wiring(SttSetupKind::LocalRequired)));
    auto heard = stt.transcribe_dictation(tone_wav(), "hi", c.meeting);
    ASSERT_FALSE(heard) << c.local_model;
    EXPECT_EQ(heard.error(), c.error);
  }
  // The cloud route stored under the local policy goes to the service.
  folder_.store_prefs("cloud-deepinfra-whisper-v3-turbo", "oriserve");
  DictationSttDispatcher stt(dictation_stt_deps(wiring(SttSetupKind::LocalRequired)));
  auto heard = stt.transcribe_dictation(tone_wav(), "hi", false);
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(heard->transcript, "fake transcript");
  EXPECT_EQ(cloud_.accepted(), 1u);
}

}  // namespace
}  // namespace hesk::stt
