// Batched whisper decoding through the registry's run_batch slot. The batched path runs on a fake
// GPU device; every record it makes is checked against the single-utterance run of the same
// utterance on the CPU, which decodes it on its own.

#include "speech-engine/families/whisper/whisper_batch_decode.h"
#include "ggml-compat/fake-devices/fake_devices.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/loader/registry.h"
#include "speech-engine/families/whisper/tests/whisper_fixture.h"
#include "speech-engine/families/whisper/whisper_decode.h"
#include "speech-engine/families/whisper/whisper_model.h"
#include "speech-engine/families/whisper/whisper_run_ext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace whisper_test {
namespace {

using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;
namespace w = transcribe::whisper;

// One 32-frame window (T_enc 16) per 5,120 samples keeps every encoder pass cheap.
constexpr std::int32_t kWindowSamples = 32 * 160;
// Written into the model file beside kWindowSamples. The two must change together, at 160 samples
// per frame.
constexpr std::int32_t kWindowFrames = 32;

// Two sines, the weaker one at 3.1 times the frequency, sampled at 16 kHz: 3,000 samples last
// 0.1875 s. The result depends on the arguments alone, so the batched and the single run get
// identical audio.
std::vector<float> tone(std::int32_t n, double frequency, double amplitude) {
  std::vector<float> pcm(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    pcm[static_cast<std::size_t>(i)] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * t) +
                                                          0.1 * std::sin(2.0 * M_PI * 3.1 * frequency * t));
  }
  return pcm;
}

// Scales one tensor while keeping its type and shape. The values are copied first because the
// tensor they come from is also the target of set_tensor. An unknown name fails the test but
// returns from this helper only, since ASSERT leaves just the enclosing function.
void amplify(test_whisper::TinyWhisper& weights, const std::string& name, float factor) {
  test_whisper::Tensor* tensor = weights.find(name);
  ASSERT_NE(tensor, nullptr) << name;
  std::vector<float> values = tensor->values;
  for (float& v : values) {
    v *= factor;
  }
  test_whisper::set_tensor(*tensor, tensor->type, tensor->ne, values);
}

// An increment of 0 leaves no higher temperatures to fall back to, so decoding makes one attempt.
// Tests that want sampling raise the temperature on top of this and still get a single attempt.
transcribe_whisper_run_ext greedy_ext() {
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  return ext;
}

// Stores the pointers as given: the extension and the language string must stay alive until the
// run has returned.
transcribe_run_params run_params(std::int32_t timestamps, const char* language, const void* ext) {
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  params.timestamps = timestamps;
  params.language = language;
  params.ext = ext;
  return params;
}

// The audio of one call: the buffers and their sample counts as the slot takes them.
struct Batch {
  // Owns the samples that pcm points into, so the Batch must live through the call. pcm and counts
  // are separate, so a test can null a pointer or change a count without touching the audio.
  std::vector<std::vector<float>> audio;
  std::vector<const float*> pcm;
  std::vector<std::int32_t> counts;

  // Gives each utterance its own pitch and loudness, so records that changed places would be
  // likely to differ: utterance 2 has 770 Hz at amplitude 0.5. The pointers are collected in a
  // second loop, once all buffers are in place.
  explicit Batch(const std::vector<std::int32_t>& lengths) {
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      audio.push_back(tone(lengths[i], 310.0 + 230.0 * static_cast<double>(i), 0.3 + 0.1 * static_cast<double>(i)));
    }
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      pcm.push_back(audio[i].data());
      counts.push_back(lengths[i]);
    }
  }
  std::int32_t size() const { return static_cast<std::int32_t>(pcm.size()); }
};

// The count passed on is the length of pcm, so an entry a test has nulled still counts as an
// utterance.
transcribe_status call_slot(transcribe_session* session, const Batch& batch, const transcribe_run_params& params) {
  return w::run_batch(session, batch.pcm.data(), batch.counts.data(), batch.size(), params);
}

// What the single run makes of one utterance, as a batch record.
transcribe::transcribe_batch_record single_run(transcribe_session* session, const float* pcm, std::int32_t n,
                                               const transcribe_run_params& params) {
  transcribe::transcribe_batch_record record;
  const transcribe_status status = w::run(session, pcm, n, params);
  if (status == TRANSCRIBE_OK) {
    session->snapshot_result(record, status);
  } else {
    // A failed run takes over its status and nothing else; the other fields keep the record's
    // defaults instead of what the session may still hold.
    record.status = status;
  }
  return record;
}

// Compares what callers see of a record, field by field. Tokens are checked to be empty in the
// batched record rather than compared. The segment count is an ASSERT because the loop indexes
// both lists; on a mismatch only this helper returns, and the test goes on to its next check.
void expect_same_result(const transcribe::transcribe_batch_record& got, const transcribe::transcribe_batch_record& want,
                        const std::string& what) {
  EXPECT_EQ(got.status, want.status) << what;
  EXPECT_EQ(got.valid, want.valid) << what;
  EXPECT_EQ(got.text, want.text) << what;
  EXPECT_EQ(got.language, want.language) << what;
  EXPECT_EQ(got.timestamp_kind, want.timestamp_kind) << what;
  EXPECT_TRUE(got.tokens.empty()) << what;
  ASSERT_EQ(got.segments.size(), want.segments.size()) << what;
  for (std::size_t i = 0; i < got.segments.size(); ++i) {
    EXPECT_EQ(got.segments[i].text, want.segments[i].text) << what << " segment " << i;
    EXPECT_EQ(got.segments[i].t0_ms, want.segments[i].t0_ms) << what << " segment " << i;
    EXPECT_EQ(got.segments[i].t1_ms, want.segments[i].t1_ms) << what << " segment " << i;
  }
}

// Loads one tiny model file twice, on the fake Vulkan device and on the CPU. Tests call the batch
// slot on a GPU session and take the expected records from single runs on a CPU session with the
// same weights. The fixture owns the models and sessions; tests handle raw pointers that stay
// valid until TearDown.
class WhisperBatchDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    ggml_fake_devices::DeviceConfig gpu;
    gpu.name = "Vk0";
    gpu.registry_name = "Vulkan";
    // The device must be registered before the Vulkan load below, which needs it to exist.
    ggml_fake_devices::register_device(gpu);
    weights_ = test_whisper::make_tiny_whisper(test_whisper::Geometry{});
    const std::string path = write_model(weights_, keys(weights_), "tiny.gguf");
    gpu_model_ = load_on(path, TRANSCRIBE_BACKEND_VULKAN);
    cpu_model_ = load_on(path, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(gpu_model_, nullptr);
    ASSERT_NE(cpu_model_, nullptr);
    // Makes sure each model really landed on the back end asked for. If the GPU model had ended up
    // on the CPU, the comparisons would set the serial path against itself and prove nothing about
    // batching.
    ASSERT_EQ(as_whisper(gpu_model_).backends.primary_kind, transcribe::TRANSCRIBE_BACKEND_KIND_VULKAN);
    ASSERT_EQ(as_whisper(cpu_model_).backends.primary_kind, transcribe::TRANSCRIBE_BACKEND_KIND_CPU);
  }

  // Sessions and models live on the fake device, which must outlive them.
  void TearDown() override {
    // Sessions go before the models they were opened on.
    sessions_.clear();
    models_.clear();
    ggml_fake_devices::reset();
  }

  // Shrinks the window stored in the file to the two constants above and takes the end-of-text id
  // from the weights, so the file agrees with the model it holds. It is static and takes the
  // weights as an argument, so a test with its own geometry can use it too.
  static test_whisper::GgufKeys keys(const test_whisper::TinyWhisper& weights) {
    test_whisper::GgufKeys k = test_whisper::whisper_gguf_keys(weights);
    k.set("stt.frontend.n_samples", static_cast<std::uint32_t>(kWindowSamples))
        .set("stt.frontend.nb_max_frames", static_cast<std::uint32_t>(kWindowFrames))
        .set("tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(weights.eot_id));
    return k;
  }

  std::string write_model(const test_whisper::TinyWhisper& weights, const test_whisper::GgufKeys& k,
                          const std::string& name) {
    // The file lands in the fixture's directory, so models of one test need different names. The
    // write is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    const std::string path = dir_.file(name);
    EXPECT_TRUE(test_whisper::write_gguf(path, k, weights.tensors));
    return path;
  }

  transcribe_model* load_on(const std::string& path, std::int32_t backend) {
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    params.backend = backend;
    // Starts as null so that callers can test the result of a failed load. The pointer handed back
    // is borrowed: models_ keeps the model until TearDown.
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &params, &model), TRANSCRIBE_OK) << path;
    models_.emplace_back(model);
    return model;
  }

  // Opens a new session on each call, so caches and records of one case cannot leak into the next.
  // The raw pointer stays valid when sessions_ grows, because only the owning pointers move.
  transcribe_session* open(transcribe_model* model) {
    sessions_.push_back(open_session(model, 2));
    return sessions_.back().get();
  }

  // The single runs of every utterance on a fresh CPU session, `seed_of(i)` as the seed of
  // utterance i when given.
  std::vector<transcribe::transcribe_batch_record> single_runs(
      const Batch& batch, const transcribe_run_params& params, transcribe_model* model = nullptr,
      const std::function<std::uint32_t(std::int32_t)>& seed_of = {}) {
    transcribe_session* cpu = open(model != nullptr ? model : cpu_model_);
    std::vector<transcribe::transcribe_batch_record> out;
    for (std::int32_t i = 0; i < batch.size(); ++i) {
      transcribe_run_params own = params;
      // Declared outside the if because own.ext may point at it until single_run below has
      // returned.
      transcribe_whisper_run_ext ext;
      if (seed_of) {
        // Giving seed_of requires params.ext to be set, as the extension is copied here before its
        // seed is replaced. The caller's extension stays unchanged.
        ext = *static_cast<const transcribe_whisper_run_ext*>(params.ext);
        ext.seed = seed_of(i);
        own.ext = &ext;
      }
      const auto index = static_cast<std::size_t>(i);
      // Utterances without audio get their expected record by hand: the invalid-argument status
      // and defaults for the rest. The list therefore keeps one entry per utterance, and index i
      // still means utterance i.
      if (batch.pcm[index] == nullptr || batch.counts[index] <= 0) {
        transcribe::transcribe_batch_record refused;
        refused.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        out.push_back(refused);
        continue;
      }
      out.push_back(single_run(cpu, batch.pcm[index], batch.counts[index], own));
    }
    return out;
  }

  TempDir dir_;
  test_whisper::TinyWhisper weights_;
  std::vector<ModelPtr> models_;
  std::vector<SessionPtr> sessions_;
  // Borrowed from models_, like cpu_model_ below.
  transcribe_model* gpu_model_ = nullptr;
  transcribe_model* cpu_model_ = nullptr;
};

// Runs one mixed batch through six option sets and expects the records of the single runs each
// time. The silent cases cover both forms of an empty result, and the fallback case covers
// sampling, where a wrong seed for any one utterance could change its text.
TEST_F(WhisperBatchDecode, BatchedRecordsEqualSingleRuns) {
  transcribe_whisper_run_ext greedy = greedy_ext();
  transcribe_whisper_run_ext quiet = greedy_ext();
  quiet.no_speech_threshold = -1.0f;  // every utterance looks silent
  quiet.logprob_threshold = 0.0f;     // and no attempt is confident
  // Keeps the default temperature increment, unlike the greedy extensions, so rejected attempts
  // move on to higher temperatures.
  transcribe_whisper_run_ext fallback;
  transcribe_whisper_run_ext_init(&fallback);
  fallback.compression_ratio_threshold = 0.0f;  // no attempt is accepted: the whole schedule runs
  fallback.seed = 11;
  struct Case {
    const char* name;
    std::int32_t timestamps;
    const char* language;
    const transcribe_whisper_run_ext* ext;
    // True when no utterance of the case may yield text.
    bool silent;
  };
  const Case cases[] = {
      {"plain text, detected languages", 0, nullptr, &greedy, false},
      {"segment timestamps, language given", 1, "de", &greedy, false},
      {"non-empty segments only", 2, "en", &greedy, false},
      {"silent without timestamps: one empty segment", 0, "en", &quiet, true},
      {"silent with timestamps: no segment", 1, "en", &quiet, true},
      {"sampled fallback, utterance i seeded with seed + i", 1, nullptr, &fallback, false},
  };
  // The third utterance is longer than a window and goes through the single run.
  const Batch batch({3000, 4200, 9000, kWindowSamples});
  for (const Case& c : cases) {
    const transcribe_run_params params = run_params(c.timestamps, c.language, c.ext);
    // Batched utterance i samples with seed + i; the single run keeps the caller's seed.
    const auto seed_of = [&](std::int32_t i) {
      // The limit is inclusive: the fourth utterance fills the window with exactly 5,120 samples
      // and is batched, the third with 9,000 is not. With seed 11 the four utterances therefore
      // use 11, 12, 11 and 14.
      const bool batched = batch.counts[static_cast<std::size_t>(i)] <= kWindowSamples;
      return c.ext->seed + (batched ? static_cast<std::uint32_t>(i) : 0u);
    };
    // Made before the log capture starts, so messages of the CPU runs do not enter the counts
    // below.
    const std::vector<transcribe::transcribe_batch_record> expected = single_runs(batch, params, nullptr, seed_of);
    transcribe_session* session = open(gpu_model_);
    auto& s = as_whisper(session);
    // A record left by an earlier call. The slot must append after it, so four utterances make
    // five records and utterance i is found at index i + 1.
    s.batch_records.emplace_back().text = "earlier";
    ScopedEnv env(std::map<std::string, std::string>{{"TRANSCRIBE_PERF_DEBUG", "1"}});
    LogCapture log;
    ASSERT_EQ(call_slot(session, batch, params), TRANSCRIBE_OK) << c.name;
    // Three utterances shared the batched decoder and one went through the single run.
    EXPECT_EQ(log.count_containing("whisper run_batch: n=4 batched=3 serial=1 "), 1) << c.name << log.joined();
    ASSERT_EQ(s.batch_records.size(), 5u) << c.name;
    EXPECT_EQ(s.batch_records[0].text, "earlier") << c.name;
    bool some_text = false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      expect_same_result(s.batch_records[i + 1], expected[i], std::string(c.name) + ", utterance " + std::to_string(i));
      // Guards the comparison itself: if the model produced no text at all, equal records would
      // say little.
      some_text = some_text || !expected[i].text.empty();
    }
    EXPECT_EQ(some_text, !c.silent) << c.name;
    if (c.silent) {
      // Without timestamps a silent utterance still has one segment, with empty text; with
      // timestamps it has none.
      const std::size_t segments = c.timestamps == 0 ? 1u : 0u;
      EXPECT_EQ(s.batch_records[1].segments.size(), segments) << c.name;
    }
  }
}

// Takes the threshold from measured probabilities instead of a fixed number, so the test does not
// depend on what the tiny model happens to output.
TEST_F(WhisperBatchDecode, NoSpeechProbabilityDecidesWhichUtterancesAreSilent) {
  // A threshold between the utterances' no-speech probabilities (as the single run measures
  // them) with a log-probability threshold no attempt reaches: those above it are silent.
  const Batch batch({2000, 2600, 3300, 4000, 4700});
  transcribe_whisper_run_ext ext = greedy_ext();
  std::vector<float> no_speech;
  transcribe_session* cpu = open(cpu_model_);
  for (std::int32_t i = 0; i < batch.size(); ++i) {
    const auto index = static_cast<std::size_t>(i);
    ASSERT_EQ(w::run(cpu, batch.pcm[index], batch.counts[index], run_params(0, "en", &ext)), TRANSCRIBE_OK);
    // Read directly after each run, since the next utterance uses the same session. Each utterance
    // fits one window, so window 0 covers it all.
    no_speech.push_back(as_whisper(cpu).windows.at(0).no_speech_prob);
  }
  std::vector<float> sorted = no_speech;
  std::sort(sorted.begin(), sorted.end());
  // The two middle values must differ for a threshold to fit between them. With five utterances
  // the midpoint of the second and third smallest leaves two below it and three silent: 0.2 and
  // 0.4, for example, would give 0.3.
  ASSERT_LT(sorted[1], sorted[2]);
  ext.no_speech_threshold = 0.5f * (sorted[1] + sorted[2]);
  ext.logprob_threshold = 0.0f;
  const transcribe_run_params params = run_params(0, "en", &ext);
  const std::vector<transcribe::transcribe_batch_record> expected = single_runs(batch, params);
  transcribe_session* session = open(gpu_model_);
  ASSERT_EQ(call_slot(session, batch, params), TRANSCRIBE_OK);
  const auto& records = as_whisper(session).batch_records;
  ASSERT_EQ(records.size(), no_speech.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Checked in two ways: against the probability measured above, and below against the whole
    // record of a single run with the same thresholds.
    const bool silent = no_speech[i] > ext.no_speech_threshold;
    EXPECT_EQ(records[i].text.empty(), silent) << "utterance " << i;
    expect_same_result(records[i], expected[i], "utterance " + std::to_string(i));
  }
}

// An utterance without audio must not fail the call or shift its neighbours. Its record keeps its
// place with an error status, and the other two are still decoded together.
TEST_F(WhisperBatchDecode, MissingAudioGetsStatusOneInItsPlace) {
  struct Case {
    const char* name;
    bool null_pointer;
    std::int32_t count;
  };
  const Case cases[] = {
      {"null pointer", true, 3000},
      {"no samples", false, 0},
      {"negative count", false, -5},
  };
  const transcribe_whisper_run_ext ext = greedy_ext();
  const transcribe_run_params params = run_params(1, "en", &ext);
  for (const Case& c : cases) {
    Batch batch({3000, 3000, 4000});
    // Each case spoils one thing: the null pointer keeps its count of 3,000, and the bad counts
    // keep a valid pointer.
    if (c.null_pointer) {
      batch.pcm[1] = nullptr;
    }
    batch.counts[1] = c.count;
    const std::vector<transcribe::transcribe_batch_record> expected = single_runs(batch, params);
    transcribe_session* session = open(gpu_model_);
    ScopedEnv env(std::map<std::string, std::string>{{"TRANSCRIBE_PERF_DEBUG", "1"}});
    LogCapture log;
    ASSERT_EQ(call_slot(session, batch, params), TRANSCRIBE_OK) << c.name;
    // The refused utterance counts as neither batched nor serial, so the two numbers add up to 2,
    // not to n.
    EXPECT_EQ(log.count_containing("whisper run_batch: n=3 batched=2 serial=0 "), 1) << c.name;
    const auto& records = as_whisper(session).batch_records;
    ASSERT_EQ(records.size(), 3u) << c.name;
    EXPECT_EQ(records[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT) << c.name;
    EXPECT_FALSE(records[1].valid) << c.name;
    expect_same_result(records[0], expected[0], std::string(c.name) + ", first");
    // Utterance 2 sits in the second row of the decoded batch but must come back as record 2. Its
    // longer audio and different tone help to show a record filed under the wrong index.
    expect_same_result(records[2], expected[2], std::string(c.name) + ", last");
  }
}

// Each case has one reason not to batch. The call must then behave like single runs in a row, with
// the same records, and errors that concern the options must show up in each record rather than in
// the return value of the call.
TEST_F(WhisperBatchDecode, BackEndAndOptionsThatRuleBatchingOutGiveTheSerialForm) {
  TempDir dumps;
  transcribe_whisper_run_ext greedy = greedy_ext();
  transcribe_whisper_run_ext all_segments = greedy_ext();
  all_segments.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
  struct Case {
    const char* name;
    std::int32_t n;
    bool on_cpu;
    bool flash_off;
    bool dumping;
    std::int32_t timestamps;
    const char* language;
    const transcribe_whisper_run_ext* ext;
    // The status of the records; the call itself returns OK in all cases.
    transcribe_status each;  // every record's status
    const char* message;     // logged once per utterance, when given
  };
  const Case cases[] = {
      {"a single utterance", 1, false, false, false, 1, "en", &greedy, TRANSCRIBE_OK, nullptr},
      {"a CPU back end", 3, true, false, false, 1, "en", &greedy, TRANSCRIBE_OK, nullptr},
      {"flash attention off", 3, false, true, false, 0, nullptr, &greedy, TRANSCRIBE_OK, nullptr},
      {"tensor dumping on", 2, false, false, true, 0, "en", &greedy, TRANSCRIBE_OK, nullptr},
      {"word timestamps", 2, false, false, false, 3, "en", &greedy, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
      {"a language outside the table", 3, false, false, false, 0, "fr", &greedy, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "whisper run: language 'fr' not in model's language table"},
      {"all-segments prompt without conditioning", 3, false, false, false, 0, "en", &all_segments,
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "whisper run: prompt_condition=ALL_SEGMENTS requires"},
  };
  for (const Case& c : cases) {
    std::vector<std::int32_t> lengths;
    for (std::int32_t i = 0; i < c.n; ++i) {
      // Lengths of 2,500, 3,200 and 3,900 samples all fit the window, so length is never what
      // rules batching out.
      lengths.push_back(2500 + 700 * i);
    }
    const Batch batch(lengths);
    const transcribe_run_params params = run_params(c.timestamps, c.language, c.ext);
    const std::vector<transcribe::transcribe_batch_record> expected = single_runs(batch, params);
    transcribe_session* session = open(c.on_cpu ? cpu_model_ : gpu_model_);
    auto& s = as_whisper(session);
    // Set directly on the session, after opening, so that the case can switch it off.
    s.flash_dec = !c.flash_off;
    std::map<std::string, std::string> vars{{"TRANSCRIBE_PERF_DEBUG", "1"}};
    if (c.dumping) {
      vars["TRANSCRIBE_DUMP_DIR"] = dumps.path().string();
    }
    ScopedEnv env(vars);
    // The dump state is reset and set up again after the variables are in place, so that this
    // case's setting applies. The expected records were made earlier and do not run with this
    // setting.
    transcribe::detail::reset_dump_state_for_testing();
    transcribe::transcribe_dump_init();
    LogCapture log;
    ASSERT_EQ(call_slot(session, batch, params), TRANSCRIBE_OK) << c.name;
    // Cleared again at once, so that dumping does not carry over into the next case.
    transcribe::detail::reset_dump_state_for_testing();
    // The timing switch is on, so a batched run would have logged this line. Its absence, with the
    // cache still sized for one utterance, shows that the serial form was used.
    EXPECT_EQ(log.count_containing("whisper run_batch:"), 0) << c.name;
    EXPECT_EQ(s.kv.n_batch, 1) << c.name;
    ASSERT_EQ(s.batch_records.size(), static_cast<std::size_t>(c.n)) << c.name;
    for (std::int32_t i = 0; i < c.n; ++i) {
      const auto& record = s.batch_records[static_cast<std::size_t>(i)];
      EXPECT_EQ(record.status, c.each) << c.name << ", utterance " << i;
      expect_same_result(record, expected[static_cast<std::size_t>(i)],
                         std::string(c.name) + ", utterance " + std::to_string(i));
    }
    if (c.message != nullptr) {
      // One message per utterance shows that each went through the single run and was refused
      // there, rather than the call being refused once as a whole.
      EXPECT_EQ(log.count_containing(c.message), c.n) << c.name << "\n" << log.joined();
    }
  }
}

// In the serial form an abort keeps finished work, whereas the batched form appends nothing. The
// CPU model is used because it rules batching out.
TEST_F(WhisperBatchDecode, SerialFormKeepsTheRecordsMadeBeforeAnAbort) {
  const transcribe_whisper_run_ext ext = greedy_ext();
  const transcribe_run_params params = run_params(0, "en", &ext);
  const Batch batch({3000, 3500, 4000});
  transcribe_session* session = open(cpu_model_);
  auto& s = as_whisper(session);
  // Stops as soon as the first utterance has its record.
  s.abort_user_data = &s;
  // The lambda captures nothing, so the session reaches it through the user data. It answers false
  // until the first record exists, which lets utterance 0 finish and stops the call during what
  // follows.
  s.abort_callback = [](void* user) { return !static_cast<w::WhisperSession*>(user)->batch_records.empty(); };
  EXPECT_EQ(call_slot(session, batch, params), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(s.aborted);
  // The utterance that was interrupted leaves no record, not even one with an error status.
  ASSERT_EQ(s.batch_records.size(), 1u);
  EXPECT_EQ(s.batch_records[0].status, TRANSCRIBE_OK);
}

// Arguments wrong for the whole call give an error status straight away, unlike missing audio of
// one utterance, which becomes a record. Each case has a single defect, so the status can be tied
// to it.
TEST_F(WhisperBatchDecode, BadCallsAreRefusedWithNothingAppended) {
  const Batch batch({3000, 3000});
  transcribe_whisper_run_ext short_ext = greedy_ext();
  short_ext.struct_size = 40;
  transcribe_whisper_run_ext wrong_tag = greedy_ext();
  // The size stays as initialised, so the tag alone is the reason for the refusal.
  wrong_tag.tag = 0x41414141u;
  const std::int32_t counts[2] = {3000, 3000};
  struct Case {
    const char* name;
    const float* const* pcm;
    const std::int32_t* counts;
    std::int32_t n;
    const void* ext;
    transcribe_status expected;
  };
  const Case cases[] = {
      {"no sample array", nullptr, counts, 2, nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"no count array", batch.pcm.data(), nullptr, 2, nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"no utterances", batch.pcm.data(), counts, 0, nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"extension too short", batch.pcm.data(), counts, 2, &short_ext, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"extension of another kind", batch.pcm.data(), counts, 2, &wrong_tag, TRANSCRIBE_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    // A new session per case, so an empty record list speaks for this call alone.
    transcribe_session* session = open(gpu_model_);
    const transcribe_run_params params = run_params(0, "en", c.ext);
    EXPECT_EQ(w::run_batch(session, c.pcm, c.counts, c.n, params), c.expected) << c.name;
    EXPECT_TRUE(as_whisper(session).batch_records.empty()) << c.name;
  }
  // Kept out of the table because there is no session whose records could be looked at.
  EXPECT_EQ(w::run_batch(nullptr, batch.pcm.data(), counts, 2, run_params(0, "en", nullptr)),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Sampling must be repeatable without a seed from the caller: seed 0 has to give the same texts on
// separate sessions, and the same as single runs given the matching seeds.
TEST_F(WhisperBatchDecode, DefaultSeedSamplesTheSameOnEveryCall) {
  transcribe_whisper_run_ext ext = greedy_ext();
  ext.temperature = 0.7f;  // one sampled attempt
  const Batch batch({3000, 3600, 4300});
  // Opens a new session for each call, so equal texts cannot come from state left by an earlier
  // one. It also changes the shared ext; the single runs below are not affected, as they replace
  // the seed per utterance.
  const auto texts = [&](std::uint32_t seed) {
    ext.seed = seed;
    transcribe_session* session = open(gpu_model_);
    EXPECT_EQ(call_slot(session, batch, run_params(0, "en", &ext)), TRANSCRIBE_OK);
    std::vector<std::string> out;
    for (const auto& record : as_whisper(session).batch_records) {
      EXPECT_EQ(record.status, TRANSCRIBE_OK);
      out.push_back(record.text);
    }
    return out;
  };
  const std::vector<std::string> first = texts(0);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(texts(0), first);
  // Seed 0 stands for a fixed base, utterance i drawing from base + i.
  EXPECT_EQ(texts(1463005566u), first);
  // Utterance 2, for example, is sampled with 1463005568. This ties the batched order of seeds to
  // the single run, which uses its seed as given.
  const std::vector<transcribe::transcribe_batch_record> expected =
      single_runs(batch, run_params(0, "en", &ext), nullptr, [](std::int32_t i) { return 1463005566u + i; });
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(first[i], expected[i].text) << "utterance " << i;
  }
}

// Prefixes longer than the first key window of 64 must make the window grow while the prompt is
// still being fed. The test reads the window from the timing report and compares the texts with
// single runs, where a key dropped in growing could show.
TEST_F(WhisperBatchDecode, LongPromptsWidenTheKeyWindow) {
  struct Case {
    const char* name;
    std::int32_t n_text_ctx;
    std::int32_t prompt_ids;
    // Positions the cache is allocated for. The window is the part of them in use, so it may not
    // exceed this.
    std::int32_t expected_cap;
    std::int32_t min_window;  // the window that holds the whole prefix
  };
  // Prefix = previous-text token, prompt, start, language, task, no-timestamps.
  const Case cases[] = {
      {"past 64 positions in the prefix", 128, 70, 128, 128},
      {"a 200-id prompt: 512 positions limited to the context", 448, 200, 448, 256},
  };
  for (const Case& c : cases) {
    test_whisper::Geometry geometry;
    geometry.n_text_ctx = c.n_text_ctx;
    test_whisper::TinyWhisper weights = test_whisper::make_tiny_whisper(geometry);
    // A stronger self-attention makes each token depend on the keys behind it, so a key the
    // window lost would change the text.
    amplify(weights, "dec.blocks.0.self_attn.v.weight", 3.0f);
    // Values pass through both matrices, so the weight part of the attention output grows
    // ninefold; the biases keep their size.
    amplify(weights, "dec.blocks.0.self_attn.out.weight", 3.0f);
    test_whisper::GgufKeys k = keys(weights);
    // "<|de|>" stands in for the previous-text token, which the tiny vocabulary lacks.
    k.set("stt.whisper.prev_sot_token_id", static_cast<std::uint32_t>(weights.sot_id + 2));
    // The context length in the name keeps the files of the two cases apart.
    const std::string path = write_model(weights, k, std::string("prompt") + std::to_string(c.n_text_ctx) + ".gguf");
    transcribe_model* gpu = load_on(path, TRANSCRIBE_BACKEND_VULKAN);
    transcribe_model* cpu = load_on(path, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(gpu, nullptr) << c.name;
    ASSERT_NE(cpu, nullptr) << c.name;

    std::vector<std::int32_t> ids;
    for (std::int32_t i = 0; i < c.prompt_ids; ++i) {
      // Cycles through the ids 1 to 10: i = 9 gives 10 and i = 10 gives 1 again.
      ids.push_back(1 + i % 10);
    }
    // One sampled attempt: sampling follows small changes of the logits where greedy choice
    // of this tiny model repeats one token.
    transcribe_whisper_run_ext ext = greedy_ext();
    ext.temperature = 1.0f;
    ext.seed = 5;
    // The extension only points at ids, so the vector must outlive both the single runs and the
    // batched call.
    ext.prompt_tokens = ids.data();
    ext.n_prompt_tokens = ids.size();
    const transcribe_run_params params = run_params(0, "en", &ext);
    const Batch batch({3000, 4100});
    const std::vector<transcribe::transcribe_batch_record> expected =
        single_runs(batch, params, cpu, [](std::int32_t i) { return 5u + static_cast<std::uint32_t>(i); });

    transcribe_session* session = open(gpu);
    ScopedEnv env(std::map<std::string, std::string>{{"TRANSCRIBE_PERF_DEBUG", "1"}});
    LogCapture log;
    ASSERT_EQ(call_slot(session, batch, params), TRANSCRIBE_OK) << c.name;
    const auto& s = as_whisper(session);
    EXPECT_EQ(s.kv.n_batch, 2) << c.name;
    EXPECT_EQ(s.kv.n_ctx, c.expected_cap) << c.name;
    // The five further positions are the previous-text token, start, language, task and
    // no-timestamps, so 70 prompt ids are reported as prompt=75.
    const std::string cap = "(cap " + std::to_string(c.expected_cap) + ") prompt=" + std::to_string(c.prompt_ids + 5);
    // An ASSERT, because the code below cuts the window size out of this report.
    ASSERT_EQ(log.count_containing(cap), 1) << c.name << "\n" << log.joined();
    const std::string line = log.joined();
    const std::size_t at = line.find("kv_window=");
    ASSERT_NE(at, std::string::npos) << c.name;
    // Skips the ten characters of "kv_window=" and reads digits up to the blank that follows.
    const int window = std::stoi(line.substr(at + 10));
    // A range rather than one value: the prefix sets the lower bound, and generation may double
    // the window again until it meets the cap.
    EXPECT_GE(window, c.min_window) << c.name;
    EXPECT_LE(window, c.expected_cap) << c.name;
    ASSERT_EQ(s.batch_records.size(), 2u) << c.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      expect_same_result(s.batch_records[i], expected[i], std::string(c.name) + ", utterance " + std::to_string(i));
    }
  }
}

// Checks the three size rules on plain numbers, so it needs neither the fixture nor a model.
TEST(WhisperBatchWindow, CapAndWindowSizes) {
  struct CapCase {
    std::int32_t prefix;
    std::int32_t n_text_ctx;
    std::int32_t expected;
  };
  const CapCase caps[] = {
      {4, 448, 448},    {0, 4096, 256},   {4, 4096, 512},    {200, 448, 448},
      {200, 4096, 512}, {256, 4096, 512}, {257, 4096, 1024}, {4, 16, 16},
  };
  for (const CapCase& c : caps) {
    // The expected caps match the smallest power of two that holds the prefix and 256 more
    // positions, cut to the text context: 256 + 256 = 512 stays 512, 257 + 256 = 513 gives 1024,
    // and a prefix of 200 in a context of 448 gives 448.
    EXPECT_EQ(w::batch_kv_cap(c.prefix, c.n_text_ctx), c.expected) << c.prefix << " in " << c.n_text_ctx;
  }
  struct FirstCase {
    std::int32_t cap;
    std::int32_t expected;
  };
  const FirstCase firsts[] = {{448, 64}, {64, 64}, {63, 32}, {20, 16}, {16, 16}, {1, 1}};
  for (const FirstCase& c : firsts) {
    // The expected values match the largest power of two within the cap, but at most 64: a cap of
    // 63 gives 32 and a cap of 20 gives 16.
    EXPECT_EQ(w::initial_kv_window(c.cap), c.expected) << "cap " << c.cap;
  }
  struct GrowCase {
    const char* name;
    std::int32_t current;
    std::int32_t position;
    std::int32_t cap;
    std::int32_t expected;
  };
  const GrowCase grows[] = {
      {"fits", 64, 63, 448, 64},
      {"one past", 64, 64, 448, 128},
      {"several doublings", 64, 200, 448, 256},
      {"limited to the cap", 256, 300, 448, 448},
      {"cap not a power of two", 16, 16, 20, 20},
      {"already the cap", 448, 448, 448, 448},
  };
  for (const GrowCase& c : grows) {
    // The window has to contain the index position, so 64 slots serve position 63 but not 64. It
    // doubles until it does and stops at the cap: 64, 128, 256 for position 200, while 256 for
    // position 300 would become 512 and is cut to 448. At the cap it stays as it is.
    EXPECT_EQ(w::grown_kv_window(c.current, c.position, c.cap), c.expected) << c.name;
  }
}

// Stops a batched call in each of its phases. Since all utterances advance together, none has a
// finished record at these points, and the session must keep just what it held before.
TEST_F(WhisperBatchDecode, AbortStopsTheCallWithNothingAppended) {
  struct Counter {
    int calls = 0;
    int abort_on = 0;  // the call that answers true
  };
  const auto callback = [](void* user) {
    auto* counter = static_cast<Counter*>(user);
    // Counts from 1 and answers true from call abort_on onwards.
    return ++counter->calls >= counter->abort_on;
  };
  // Three encoder passes ask once each, then the decoder before each of the four prefix
  // positions and before each generation step.
  struct Case {
    const char* name;
    int abort_on;
  };
  // With three utterances, calls 1 to 3 belong to the encoder, 4 to 7 to the prefix and 8 to the
  // first generation step. The cases therefore stop at the second encoder pass, the second prefix
  // position and the first step.
  const Case cases[] = {
      {"while encoding", 2},
      {"while feeding the prefix", 5},
      {"at the first generation step", 8},
  };
  const transcribe_whisper_run_ext ext = greedy_ext();
  const transcribe_run_params params = run_params(0, "en", &ext);
  const Batch batch({3000, 3500, 4000});
  for (const Case& c : cases) {
    transcribe_session* session = open(gpu_model_);
    auto& s = as_whisper(session);
    s.batch_records.emplace_back().text = "earlier";
    Counter counter;
    counter.abort_on = c.abort_on;
    s.abort_callback = callback;
    s.abort_user_data = &counter;
    EXPECT_EQ(call_slot(session, batch, params), TRANSCRIBE_ERR_ABORTED) << c.name;
    // Equality also shows that the callback is not asked again once it has answered true.
    EXPECT_EQ(counter.calls, c.abort_on) << c.name;
    EXPECT_TRUE(s.aborted) << c.name;
    ASSERT_EQ(s.batch_records.size(), 1u) << c.name;
    EXPECT_EQ(s.batch_records[0].text, "earlier") << c.name;
  }
}

// The batched cache depends on the number of utterances: an equal batch reuses the buffer, a
// smaller one gets a cache of its own size. In both cases nothing of the previous call may show in
// the results.
TEST_F(WhisperBatchDecode, BatchedCacheIsKeptForTheSameShape) {
  const transcribe_whisper_run_ext ext = greedy_ext();
  const transcribe_run_params params = run_params(1, "en", &ext);
  const Batch three({3000, 3500, 4000});
  transcribe_session* session = open(gpu_model_);
  auto& s = as_whisper(session);
  ASSERT_EQ(call_slot(session, three, params), TRANSCRIBE_OK);
  ASSERT_EQ(s.kv.n_batch, 3);
  EXPECT_TRUE(s.kv.cross_ready);
  const ggml_backend_buffer_t first_buffer = s.kv.buf;
  ASSERT_EQ(call_slot(session, three, params), TRANSCRIBE_OK);
  // The same buffer handle means that the second call did not allocate anew.
  EXPECT_EQ(s.kv.buf, first_buffer);
  // Records pile up over the calls on one session: the first call fills 0 to 2, the second 3 to 5,
  // and the batch of two starts at 6.
  ASSERT_EQ(s.batch_records.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The reused cache starts from nothing: the second call decodes exactly as the first.
    expect_same_result(s.batch_records[i + 3], s.batch_records[i], "repeat, utterance " + std::to_string(i));
  }
  const Batch two({3000, 3500});
  ASSERT_EQ(call_slot(session, two, params), TRANSCRIBE_OK);
  EXPECT_EQ(s.kv.n_batch, 2);
  // Utterance 0 has the same length and tone in both batches, so its record must not depend on how
  // many others are decoded beside it.
  expect_same_result(s.batch_records[6], s.batch_records[0], "smaller batch, utterance 0");
}

// The report must appear exactly once when switched on, and not at all when the variable is unset
// or "0".
TEST_F(WhisperBatchDecode, TimingReportFollowsTheSwitch) {
  struct Case {
    const char* name;
    const char* value;  // null: unset
    int expected;
  };
  const Case cases[] = {{"off", nullptr, 0}, {"switched off by 0", "0", 0}, {"on", "1", 1}};
  const transcribe_whisper_run_ext ext = greedy_ext();
  const Batch batch({3000, 3500});
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value != nullptr) {
      vars["TRANSCRIBE_PERF_DEBUG"] = c.value;
    }
    // In place before the session is opened and the call is made, and undone at the end of each
    // case.
    ScopedEnv env(vars);
    transcribe_session* session = open(gpu_model_);
    LogCapture log;
    ASSERT_EQ(call_slot(session, batch, run_params(0, "en", &ext)), TRANSCRIBE_OK) << c.name;
    int found = 0;
    for (const auto& line : log.lines()) {
      if (line.text.starts_with("whisper run_batch: ")) {
        ++found;
        EXPECT_EQ(line.level, 4) << c.name;
        // The head of the report is fixed by the input: 32 frames halve to T_enc_max=16, and
        // prompt=4 counts start, language, task and no-timestamps. The whole report is a single
        // log entry, line break included.
        EXPECT_TRUE(
            line.text.starts_with("whisper run_batch: n=2 batched=2 serial=0 tiers=1 want_ts=0 "
                                  "T_enc_max=16 kv_window=16 (cap 16) prompt=4\n  mel="))
            << line.text;
        // Measured times differ from run to run, so from here on only the text between them is
        // matched. The "x2" is the number of encoder passes, one per utterance.
        EXPECT_NE(line.text.find("ms (parallel)  enc="), std::string::npos) << line.text;
        EXPECT_NE(line.text.find("ms (serial x2)  decode="), std::string::npos) << line.text;
        EXPECT_TRUE(line.text.ends_with("ms (batched)")) << line.text;
      }
    }
    EXPECT_EQ(found, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace whisper_test
