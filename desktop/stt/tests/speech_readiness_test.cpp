// Readiness and label of each speech path, and which prewarm runs for it: the cloud client's two
// log lines, the Nemotron load into the real model cache (a second prewarm loads nothing), the
// environment switch, the GPU worker before the in-process thread, and the local state started
// once however many prewarms run.
#include "desktop/stt/speech_readiness.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/stt/nemotron_transcription.h"
#include "desktop/stt/tests/stt_fixture.h"
#include "support/log/testing/recording_sink.h"
#include "support/runtime/executor.h"

namespace hesk::stt {
namespace {

using support::log::Level;

// The tests fill this by position, so the order of the fields matters: {true, false, true, true,
// true, true} is cloud selected without a key and everything local in place. All false means the
// on-device whisper path with nothing installed.
struct Selection {
  bool cloud = false;
  bool key = false;
  bool nemotron = false;
  bool nemotron_installed = false;
  bool whisper_model = false;
  bool whisper_config = false;
};

// Each lambda keeps its own copy of `s`, so a temporary may be passed. A change to the caller's
// Selection after this call does not reach the dependencies.
SpeechReadinessDeps readiness(const Selection& s) {
  SpeechReadinessDeps deps;
  deps.cloud_whisper_selected = [s] { return s.cloud; };
  deps.cloud_key_present = [s] { return s.key; };
  deps.nemotron_selected = [s] { return s.nemotron; };
  deps.selected_nemotron_installed = [s] { return s.nemotron_installed; };
  deps.local_whisper_model_present = [s] { return s.whisper_model; };
  deps.local_whisper_decode_config =
      [s](std::string_view language) -> support::Result<asr_core::DictationLocalAsrConfig> {
    // Stands for settings that cannot be worked out; the sentence is the error a caller would see.
    if (!s.whisper_config) return std::unexpected(std::string("whisper model path unresolved"));
    asr_core::DictationLocalAsrConfig config;
    config.language = std::string(language);
    return config;
  };
  return deps;
}

// The flags of the paths that are not selected are often set against the expected answer, so a
// query that fell through to another path would fail. In "nemotron one byte short" whisper is
// fully ready, yet the answer is not ready and the label stays Nemotron's.
TEST(SpeechReadiness, EachPathsQueryAndLabel) {
  struct Case {
    std::string name;
    Selection selection;
    bool ready;
    std::string label;
  };
  // Whisper needs both the model and its settings: the model alone (true, false) is not ready, and
  // neither are settings alone (false, true). The cloud label does not depend on the key.
  const Case cases[] = {
      {"cloud with a key", {true, true, true, true, true, true}, true, "deepinfra/whisper-large-v3-turbo"},
      {"cloud without a key", {true, false, true, true, true, true}, false, "deepinfra/whisper-large-v3-turbo"},
      {"nemotron installed", {false, false, true, true, false, false}, true, "on-device/nemotron"},
      {"nemotron one byte short", {false, true, true, false, true, true}, false, "on-device/nemotron"},
      {"whisper with settings", {false, false, false, false, true, true}, true, "on-device/whisper"},
      {"whisper without settings", {false, false, false, false, true, false}, false, "on-device/whisper"},
      {"nothing local", {false, true, false, false, false, true}, false, "on-device/whisper"},
  };
  for (const Case& c : cases) {
    const SpeechReadinessDeps deps = readiness(c.selection);
    EXPECT_EQ(dictation_stt_ready(deps), c.ready) << c.name;
    EXPECT_EQ(dictation_cloud_model_label(deps), c.label) << c.name;
    // This query looks at the whisper settings alone, whichever path is selected: it is true for
    // "cloud without a key" and also for "nothing local", which has no model file.
    EXPECT_EQ(local_whisper_config_available(deps), c.selection.whisper_config) << c.name;
  }
}

// A key is not enough when the installation's address is one the key must not go to.
TEST(SpeechReadiness, ARefusedCloudAddressIsNotReady) {
  struct Case {
    std::string name;
    bool cloud;
    bool refused;
    bool ready;
  };
  const Case cases[] = {
      {"cloud, address accepted", true, false, true},
      {"cloud, address refused", true, true, false},
      {"on-device whisper, the cloud address does not matter", false, true, true},
  };
  for (const Case& c : cases) {
    // Key, whisper model and whisper settings are present in every row, so only the route and the
    // refusal can change the answer.
    SpeechReadinessDeps deps = readiness({c.cloud, true, false, false, true, true});
    deps.cloud_address_refusal = [c]() -> std::optional<std::string> {
      if (!c.refused) return std::nullopt;
      return std::string("The speech service address \"http://192.0.2.7\" was refused");
    };
    EXPECT_EQ(dictation_stt_ready(deps), c.ready) << c.name;
    // The refusal is reported only when the cloud is selected. In the last row the hook would give
    // a sentence, but the on-device route hides it.
    EXPECT_EQ(cloud_address_refused(deps).has_value(), c.cloud && c.refused) << c.name;
  }
}

// The value is trimmed and compared without case, so " Off " and "FALSE" switch the prewarm off.
// Text that is not one of the off words, the empty string included, leaves it on.
TEST(SpeechReadiness, PrewarmSwitchIsOnUnlessSaidOff) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  const Case cases[] = {{std::nullopt, true}, {" Off ", false}, {"0", false},    {"FALSE", false}, {"no", false},
                        {"off", false},       {"2", true},      {"maybe", true}, {"on", true},     {"", true}};
  for (const Case& c : cases) {
    support::Env env = support::Env::hermetic();
    // The nullopt row skips the call, which keeps "unset" apart from "set to an empty string";
    // both are tested.
    if (c.value) env.set(std::string(kPrewarmVariable), *c.value);
    EXPECT_EQ(whisper_prewarm_enabled(env), c.enabled) << (c.value ? *c.value : "<unset>");
  }
}

// Records what each prewarm step was asked to do.
struct PrewarmWorld {
  Selection selection;
  std::string env_value;  // empty: unset
  // An error unless a test sets a client, so a cloud prewarm cannot pass as ready by accident.
  asr_cloud::ClientResult client = std::unexpected(std::string("no cloud client in this test"));
  bool avx2 = true;
  bool gpu_takes_it = false;

  // Atomic because one test runs two prewarms at the same time. The vectors below are not guarded;
  // that test puts its own loader in place of the one that fills `loads`.
  std::atomic<int> local_starts{0};
  std::vector<std::string> gpu_prewarms;
  std::vector<std::string> inproc_prewarms;
  std::vector<NemotronVariant> loads;
};

// The selection used for readiness and the switch value are copied here, so set them on `w` before
// this call. The client, AVX2 and GPU answers are read through the reference at each prewarm, so a
// test can change them later; `w` must outlive the result.
SpeechPrewarmDeps prewarm_deps(PrewarmWorld& w) {
  SpeechPrewarmDeps deps;
  deps.readiness = readiness(w.selection);
  support::Env env = support::Env::hermetic();
  if (!w.env_value.empty()) env.set(std::string(kPrewarmVariable), w.env_value);
  deps.env = std::make_shared<support::Env>(env);
  deps.cloud_client = [&w] { return w.client; };
  deps.selected_nemotron_variant = [] { return std::optional<NemotronVariant>(NemotronVariant::Q8); };
  deps.nemotron_model_installed = [&w](NemotronVariant) { return w.selection.nemotron_installed; };
  deps.load_nemotron_model = [&w](NemotronVariant v) -> support::Result<void> {
    w.loads.push_back(v);
    return support::ok();
  };
  deps.start_local_asr = [&w] { ++w.local_starts; };
  deps.has_avx2 = [&w] { return w.avx2; };
  deps.prewarm_gpu_worker = [&w](const asr_core::DictationLocalAsrConfig& c) {
    // Recorded before the answer is given, so an offer the worker declines is counted too.
    w.gpu_prewarms.push_back(c.language);
    return w.gpu_takes_it;
  };
  deps.prewarm_inproc = [&w](const asr_core::DictationLocalAsrConfig& c) { w.inproc_prewarms.push_back(c.language); };
  return deps;
}

// Every local path is ready in this selection, so an empty record at the end shows that the cloud
// branch touches none of them.
TEST(SpeechPrewarm, CloudBranchOnlyMakesTheClient) {
  support::log::testing::ScopedRecordingLogger logs;
  PrewarmWorld w;
  w.selection = {true, false, true, true, true, true};
  w.env_value = "off";  // no effect on the cloud branch
  w.client = std::unexpected(std::string("DEEPINFRA_API_KEY is not set"));
  SpeechPrewarm prewarm(prewarm_deps(w));
  prewarm.prewarm_dictation_asr();
  EXPECT_TRUE(logs.sink().contains(
      Level::Error, "[dictation_stt] DeepInfra Whisper provider NOT ready: DEEPINFRA_API_KEY is not set"));

  asr_cloud::CloudSpeechServices services;
  services.env = std::make_shared<support::Env>(support::Env::hermetic().set("DEEPINFRA_API_KEY", "k"));
  // Replaces the error while the same SpeechPrewarm lives on: the hook reads `w.client` again on
  // the next call, so the second prewarm logs ready. The selection's key flag is still false, so
  // the branch goes by the client result and not by that flag.
  w.client = asr_cloud::make_deepinfra_client(services);
  ASSERT_TRUE(w.client);
  prewarm.prewarm_dictation_asr();
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[dictation_stt] DeepInfra Whisper provider ready"));
  EXPECT_EQ(w.local_starts.load(), 0);
  EXPECT_TRUE(w.loads.empty());
  EXPECT_TRUE(w.gpu_prewarms.empty());
}

// The last two columns are calls per prewarm. "no worker" is 1 and 1: the model is offered to the
// GPU worker first, and after its refusal goes to the in-process thread. "worker takes it" stops
// at 1 and 0.
TEST(SpeechPrewarm, WhisperBranchPrefersTheGpuWorkerAndStartsTheLocalStateOnce) {
  struct Case {
    std::string name;
    std::string env_value;
    bool avx2;
    bool gpu_takes_it;
    bool config;
    int gpu;
    int inproc;
  };
  const Case cases[] = {
      {"worker takes it", "", true, true, true, 1, 0},   {"no worker", "", true, false, true, 1, 1},
      {"switched off", " Off ", true, true, true, 0, 0}, {"unknown switch value", "maybe", true, false, true, 1, 1},
      {"no AVX2", "", false, true, true, 0, 0},          {"settings unresolved", "", true, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::log::testing::ScopedRecordingLogger logs;
    PrewarmWorld w;
    w.selection = {false, false, false, false, true, c.config};
    w.env_value = c.env_value;
    w.avx2 = c.avx2;
    w.gpu_takes_it = c.gpu_takes_it;
    SpeechPrewarm prewarm(prewarm_deps(w));
    prewarm.prewarm_dictation_asr();
    // The second call shows what repeats and what does not: the prewarm steps run again, the local
    // start does not.
    prewarm.prewarm_dictation_asr();
    // Only the switch holds back the local start. With no AVX2, or with settings unresolved, the
    // state is still started once although nothing is prewarmed.
    EXPECT_EQ(w.local_starts.load(), c.env_value == " Off " ? 0 : 1);
    // Two prewarms double the per-call number, so a row with 1 expects 2 recorded offers.
    EXPECT_EQ(w.gpu_prewarms.size(), static_cast<std::size_t>(2 * c.gpu));
    EXPECT_EQ(w.inproc_prewarms.size(), static_cast<std::size_t>(2 * c.inproc));
    // The language is chosen by the prewarm: it asks for the settings with "hinglish", and the
    // fake settings hand the same word back.
    for (const auto& language : w.gpu_prewarms) EXPECT_EQ(language, "hinglish");
    // The warning is not limited to once. The row with unresolved settings gives 2 for its two
    // prewarms, and the other rows give 0.
    EXPECT_EQ(logs.sink().count(Level::Warn, "[asr] prewarm skipped: config unresolved"),
              c.config || !c.avx2 ? 0u : 2u);
  }
}

// A model that loads and does nothing else, counted.
struct CountingEngine final : NemotronEngine {
  struct Model final : NemotronEngineModel {
    support::Result<std::unique_ptr<NemotronEngineSession>> open_session() override {
      // A prewarm only loads the model, so no session has to work here.
      return std::unexpected(std::string("not used"));
    }
    std::string backend_name() const override { return "CPU"; }
    std::string architecture() const override { return "parakeet"; }
  };
  support::Result<std::unique_ptr<NemotronEngineModel>> load(const std::filesystem::path&) override {
    // Counted before the failure check, so a failed attempt is a load as well; the final count of
    // 2 relies on it.
    ++loads;
    if (fail) return std::unexpected(std::string("model load failed (status 4)"));
    return std::make_unique<Model>();
  }
  std::atomic<int> loads{0};
  bool fail = false;
};

// Uses the real preferences, the real installed check and the real model cache; only the engine is
// a fake. The number of engine loads therefore tells whether the cache was used.
TEST(SpeechPrewarm, NemotronBranchLoadsTheCacheOnceAcrossConcurrentPrewarms) {
  testing::SttFolder folder;
  folder.store_prefs("local", "nemotron-q4");
  // This length counts as a complete Q4 file. The end of the test cuts off one byte, and the model
  // then counts as not installed.
  folder.place_model("nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf", 495'831'520);
  auto engine = std::make_shared<CountingEngine>();
  NemotronServices services;
  // The deleter does nothing because `folder` lives on the stack and owns the provider. It is
  // declared before `models`, so it is destroyed after it.
  services.folders = std::shared_ptr<const core::FolderProvider>(&folder.folders, [](const core::FolderProvider*) {});
  services.engine = engine;
  NemotronModels models(std::move(services));

  PrewarmWorld w;
  w.selection = {false, false, true, true, false, false};
  SpeechPrewarmDeps deps = prewarm_deps(w);
  // Replaces the fixed Q8 answer with the one read from the stored preferences, which is why the
  // cache is expected to hold Q4.
  deps.selected_nemotron_variant = [&] { return selected_nemotron_variant(folder.folders); };
  deps.nemotron_model_installed = [&](NemotronVariant v) { return nemotron_model_installed(folder.folders, v); };
  deps.load_nemotron_model = [&](NemotronVariant v) -> support::Result<void> {
    // TRY passes an error straight back to the prewarm; on success the loaded model is left to the
    // cache and only "ok" is returned.
    TRY(models.load_nemotron_model(v));
    return support::ok();
  };
  SpeechPrewarm prewarm(deps);

  support::BlockingPool pool;
  // Two prewarms may overlap here. Whichever comes second must end up with the first one's model,
  // so the engine sees 1 load and not 2.
  auto a = pool.spawn([&] { prewarm.prewarm_dictation_asr(); });
  auto b = pool.spawn([&] { prewarm.prewarm_dictation_asr(); });
  ASSERT_TRUE(a.join());
  ASSERT_TRUE(b.join());
  EXPECT_EQ(engine->loads.load(), 1);
  EXPECT_EQ(models.cached_variant(), NemotronVariant::Q4);
  // The Nemotron branch does not start the local whisper state.
  EXPECT_EQ(w.local_starts.load(), 0);

  // A failed load is one warning; a file one byte short is not prewarmed at all.
  support::log::testing::ScopedRecordingLogger logs;
  // Without this the cached Q4 model would answer the next prewarm, and the failing engine would
  // not be asked.
  models.clear_nemotron_model_cache();
  engine->fail = true;
  prewarm.prewarm_dictation_asr();
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[nemotron] prewarm failed"));
  std::filesystem::resize_file(folder.model_path("nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf"), 495'831'519);
  prewarm.prewarm_dictation_asr();
  // One good load plus one failed load makes 2; the prewarm after the file was shortened adds
  // none.
  EXPECT_EQ(engine->loads.load(), 2);
}

}  // namespace
}  // namespace hesk::stt
