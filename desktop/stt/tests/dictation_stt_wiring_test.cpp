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
#include "support/log/testing/recording_sink.h"
#include "support/runtime/executor.h"
#include "testing/fake_cloud_asr/fake_cloud_asr.h"

namespace hesk::stt {
namespace {

// One second of a tone as a 16 kHz mono 16-bit PCM WAV, built with the dispatcher's own encoder.
std::string tone_wav() {
  // At 16,000 samples a second, a phase step of 0.07 radians gives about 178 Hz (0.07 × 16,000 /
  // 2π). The peak of 0.3 stays well inside the ±1 range, so conversion to 16-bit does not clip.
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * static_cast<float>(std::sin(0.07 * i));
  return encode_pcm16_wav(samples);
}

// Holds what the wirings of one test share: the preferences folder, the blocking pool, the
// loopback service and the cell that keeps the cloud client. Wirings borrow from the fixture, so
// they must not outlive it.
class WiringTest : public ::testing::Test {
 protected:
  // The policy is computed for 16 GiB of memory, then its setup kind is overwritten, so each test
  // picks the path itself whatever the computation would have chosen.
  DictationSttWiring wiring(SttSetupKind kind) {
    SttSetupPolicy policy = build_stt_setup_policy(16ull << 30);
    policy.setup_kind = kind;
    DictationSttWiring w;
    // The folder is a fixture member, so the shared pointer gets a deleter that does nothing; the
    // default one would delete an object that was not allocated with new.
    w.folders = std::shared_ptr<const core::FolderProvider>(&folder_.folders, [](const core::FolderProvider*) {});
    w.blocking_pool = pool_;
    w.policy = std::make_shared<SttSetupPolicy>(policy);
    // The hermetic environment keeps the machine's own variables out. Its key must equal the one
    // `cloud_` was constructed with.
    w.cloud.env = std::make_shared<support::Env>(support::Env::hermetic().set("DEEPINFRA_API_KEY", "sk-test"));
    w.cloud.settings = asr_cloud::DeepInfraSettings{cloud_.endpoint(), cloud_.ca_file()};
    // Copies the cloud settings but borrows the cell through `this`, so dispatchers built in one
    // test go through the same cell.
    w.cloud_client = [this, cloud = w.cloud] { return cell_.get_or_create(cloud); };
    w.local_whisper_model_present = [] { return false; };
    w.meeting_asr_unavailable_reason = [] { return std::optional<std::string>("no meeting engine here"); };
    return w;
  }

  // Members are destroyed in reverse order, so the client cell goes before the service that its
  // client talks to.
  testing::SttFolder folder_;
  std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>();
  test_cloud_asr::FakeCloudAsr cloud_{"sk-test"};
  asr_cloud::DeepInfraClientCell cell_;
};

TEST_F(WiringTest, CloudPolicySendsTheConditionedRecordingToTheService) {
  folder_.store_prefs("local", "nemotron-q8");  // ignored under the cloud policy
  // The padding around the two words is deliberate: the transcript must come back trimmed, with a
  // word count of 2.
  cloud_.answer_transcript("  namaste duniya  ", "hi", 1000.0f);
  DictationSttDispatcher stt(dictation_stt_deps(wiring(SttSetupKind::CloudLocked)));
  auto heard = stt.transcribe_dictation(tone_wav(), "hi", false);
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(heard->transcript, "namaste duniya");
  EXPECT_EQ(heard->meta.provider, "deepinfra");
  EXPECT_EQ(heard->meta.languages, (std::vector<std::string>{"hi"}));
  EXPECT_EQ(heard->meta.word_count, 2u);

  // Checked before `requests.at(0)` is read; it also shows that one dictation makes exactly one
  // request.
  ASSERT_EQ(cloud_.accepted(), 1u);
  const std::vector<test_http::RecordedRequest> requests = cloud_.requests();
  const auto* audio = requests.at(0).part("audio");
  ASSERT_NE(audio, nullptr);
  // A plain PCM WAV header takes 44 bytes, with the data size in bytes 40 to 43, so this guard
  // keeps the copy below in range. An unaltered second would hold 32,000 data bytes, 32,044 in
  // total, but conditioning may change the length, so the test asks only that header and size
  // agree and that some audio is left.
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
  // The last two rows differ only in the meeting flag: the same stored model yields the
  // missing-model message for a dictation and the reason supplied by the wiring for a meeting.
  const Case cases[] = {
      {"local", "nemotron-q8", false,
       "Nemotron is selected but not installed. Download it in Settings → Speech recognition."},
      {"local", "oriserve", false, "Local speech model is required. Download the on-device model in Settings."},
      {"local", "oriserve", true, "no meeting engine here"},
  };
  for (const Case& c : cases) {
    folder_.store_prefs(c.dictation_stt, c.local_model);
    // Built after the preferences are stored, so each row starts from its own selection.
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
  // The count covers the whole test, so it also proves that the three local failures above did not
  // fall back to the cloud.
  EXPECT_EQ(cloud_.accepted(), 1u);
}

// Counts loads; the prewarm only needs the model to load.
struct LoadCounter final : NemotronEngine {
  struct Model final : NemotronEngineModel {
    // Opening a session fails, so this model can be loaded and cached but cannot transcribe.
    support::Result<std::unique_ptr<NemotronEngineSession>> open_session() override {
      return std::unexpected(std::string("unused"));
    }
    std::string backend_name() const override { return "CPU"; }
    std::string architecture() const override { return "parakeet"; }
  };
  // The path is ignored and no file is read, which lets a placed file of the right size stand for
  // a model.
  support::Result<std::unique_ptr<NemotronEngineModel>> load(const std::filesystem::path&) override {
    ++loads;
    return std::make_unique<Model>();
  }
  int loads = 0;
};

TEST_F(WiringTest, ReadinessAndPrewarmReadThePolicyAndTheStoredSelection) {
  auto engine = std::make_shared<LoadCounter>();
  NemotronServices nemotron;
  nemotron.folders = std::shared_ptr<const core::FolderProvider>(&folder_.folders, [](const core::FolderProvider*) {});
  nemotron.engine = engine;
  // Shared by every wiring below, so a model loaded by one prewarm is still cached for the next
  // and can be inspected at the end.
  auto models = std::make_shared<NemotronModels>(std::move(nemotron));
  int local_starts = 0;
  // Takes folders, policy and cloud settings from the fixture's wiring and fixes every hardware
  // and local-engine answer, so the outcome does not depend on the test machine. The result refers
  // to `local_starts` by reference and must stay within this test.
  auto path_wiring = [&](SttSetupKind kind, bool with_key) {
    DictationSttWiring base = wiring(kind);
    SpeechPathWiring w;
    w.folders = base.folders;
    w.policy = base.policy;
    w.cloud = base.cloud;
    // Must come before the client factory below, which copies `w.cloud`; in the other order the
    // factory would still hold the key.
    if (!with_key) w.cloud.env = std::make_shared<support::Env>(support::Env::hermetic());
    w.cloud_client = [cloud = w.cloud] { return asr_cloud::make_deepinfra_client(cloud); };
    w.nemotron = models;
    w.local_whisper_model_present = [] { return false; };
    w.local_whisper_decode_config = [](std::string_view) -> support::Result<asr_core::DictationLocalAsrConfig> {
      return std::unexpected(std::string("no whisper model"));
    };
    w.start_local_asr = [&] { ++local_starts; };
    w.has_avx2 = [] { return true; };
    w.prewarm_gpu_worker = [](const asr_core::DictationLocalAsrConfig&) { return false; };
    w.prewarm_inproc = [](const asr_core::DictationLocalAsrConfig&) {};
    return w;
  };

  // The computed cloud policy without a key: not ready, labelled as the cloud, and the prewarm
  // says why the provider is not ready.
  {
    support::log::testing::ScopedRecordingLogger logs;
    const SpeechPathWiring w = path_wiring(SttSetupKind::CloudLocked, false);
    EXPECT_FALSE(dictation_stt_ready(speech_readiness_deps(w)));
    EXPECT_EQ(dictation_cloud_model_label(speech_readiness_deps(w)), "deepinfra/whisper-large-v3-turbo");
    SpeechPrewarm prewarm(speech_prewarm_deps(w));
    prewarm.prewarm_dictation_asr();
    EXPECT_TRUE(
        logs.sink().contains(support::log::Level::Error, "[dictation_stt] DeepInfra Whisper provider NOT ready: "));
    // Only the key differs from the wiring above, so it alone turns readiness on.
    EXPECT_TRUE(dictation_stt_ready(speech_readiness_deps(path_wiring(SttSetupKind::CloudLocked, true))));
  }

  // Local policy, Q4 selected: one byte short is neither ready nor prewarmed; whole, it loads once.
  folder_.store_prefs("local", "nemotron-q4");
  const std::filesystem::path q4 = folder_.place_model("nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf", 495'831'519);
  const SpeechPathWiring w = path_wiring(SttSetupKind::LocalRequired, true);
  // The same prewarmer is used before and after the file is completed, so a refusal must not be
  // remembered.
  SpeechPrewarm prewarm(speech_prewarm_deps(w));
  EXPECT_FALSE(dictation_stt_ready(speech_readiness_deps(w)));
  EXPECT_EQ(dictation_cloud_model_label(speech_readiness_deps(w)), "on-device/nemotron");
  prewarm.prewarm_dictation_asr();
  EXPECT_EQ(engine->loads, 0);
  // Adds the one missing byte, from 495,831,519 to 495,831,520; nothing else changes between the
  // refusals above and the successes below.
  std::filesystem::resize_file(q4, 495'831'520);
  EXPECT_TRUE(dictation_stt_ready(speech_readiness_deps(w)));
  prewarm.prewarm_dictation_asr();
  prewarm.prewarm_dictation_asr();
  // Two prewarms give one load because the second finds the cached model. The count is read
  // straight away, so the load must have finished when the prewarm returns.
  EXPECT_EQ(engine->loads, 1);
  EXPECT_EQ(models->cached_variant(), NemotronVariant::Q4);
  // Neither the cloud path nor the Nemotron path may start the other local engine.
  EXPECT_EQ(local_starts, 0);
}

}  // namespace
}  // namespace hesk::stt
