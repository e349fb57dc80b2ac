// Runs of the canary family: the C road end to end, the decoding limits and their statuses, the
// refusals before any cache write, the per-utterance batch, and the GPU-kind paths (windowed
// decoding, batched decoding) on fake devices against the host path.
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/families/canary/tests/canary_fixture.h"

#include "ggml-compat/fake-devices/fake_devices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace canary_test {
namespace {

using test_canary::Geometry;
using test_canary::make_tiny_canary;
using test_canary::TinyCanary;
using test_canary::Vocab;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// Only what a C program has: the header's functions and handles.
TEST(CanaryRun, RiggedDecoderTextThroughTheCInterface) {
  // The rigged decoder emits these ids in order whatever the audio is, so the expected text is
  // known in advance.
  const TinyCanary model = make_tiny_canary(rigged({Vocab::hello, Vocab::world, Vocab::eos}));
  TempDir dir;
  const std::string path = dir.file("rigged.gguf");
  ASSERT_TRUE(test_canary::write_canary(path, model));
  transcribe_model* loaded = nullptr;
  // The null argument asks for default model parameters; the handle comes back through the last
  // argument and belongs to the caller.
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &loaded), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_architecture(loaded), "canary");
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(loaded, nullptr, &session), TRANSCRIBE_OK);
  const std::vector<float> audio = test_audio(16000);
  ASSERT_EQ(transcribe_run(session, audio.data(), 16000, nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session), "hello world");
  // The whole transcript forms one segment. No word entries are made and the timestamp kind stays
  // 0.
  EXPECT_EQ(transcribe_result_n_segments(session), 1);
  EXPECT_EQ(transcribe_result_n_words(session), 0);
  EXPECT_EQ(transcribe_result_timestamp_kind(session), 0);
  transcribe_run_params params;
  // Init fills every field first, so that the three assignments below change a complete set of
  // defaults and not uninitialised memory.
  transcribe_run_params_init(&params);
  params.language = "de";
  params.task = TRANSCRIBE_TASK_TRANSLATE;
  params.target_language = "en";
  // The model can transcribe both languages, but de to en is not among its translation pairs, so
  // the refusal also has to reach a caller of the C interface.
  EXPECT_EQ(transcribe_run(session, audio.data(), 16000, &params), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  // The session was opened on the model, so it is freed first.
  transcribe_session_free(session);
  transcribe_model_free(loaded);
}

TEST(CanaryRun, DecodingLimitsAndTheirStatuses) {
  // Four text tokens before the end token, so a limit of one or two tokens visibly cuts the
  // script. The pieces a and b carry no leading space, hence "hello world ab".
  const TinyCanary model = make_tiny_canary(rigged({Vocab::hello, Vocab::world, Vocab::a, Vocab::b, Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  struct Case {
    const char* name;
    // Zero asks for no particular limit, and 1000 is more than the model holds; both must decode
    // the whole script.
    std::int32_t n_ctx;
    transcribe_status status;
    const char* text;
    const char* warning;
  };
  // The prompt takes 9 cache rows. With 11 rows 11 - 9 = 2 tokens remain, "hello world". With 9
  // rows there is no room for a step, but the prefill itself already predicts one token, so
  // "hello" is still returned. Both stop before the end token and report truncation together with
  // the text.
  const Case cases[] = {
      {"whole script", 0, TRANSCRIBE_OK, "hello world ab", nullptr},
      {"cache bigger than the model", 1000, TRANSCRIBE_OK, "hello world ab", nullptr},
      {"two-token budget", 11, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello world",
       "canary run: output truncated at 2 tokens \xE2\x80\x94 decode reached the generation budget / decoder context "
       "(11) before end-of-stream; the transcript may be incomplete."},
      {"room for the prompt only", 9, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello", nullptr},
  };
  const std::vector<float> audio = test_audio(8000);
  for (const Case& c : cases) {
    SessionPtr session = open_session_with_ctx(loaded.get(), c.n_ctx);
    LogCapture log;
    EXPECT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), c.status) << c.name;
    EXPECT_STREQ(transcribe_result_text(session.get()), c.text) << c.name;
    // The flag on the session and the returned status must agree in every case, also when nothing
    // was cut.
    EXPECT_EQ(session->truncated, c.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << c.name;
    // Null means that the warning is not checked for this case, not that there must be none.
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.has(kWarning, c.warning)) << c.name << "\n" << log.joined();
    }
  }
}

TEST(CanaryRun, TheBudgetIsTheContextLeftAfterThePrompt) {
  // A random decoder that can never predict the end token produces the budget of 64 - 9 tokens.
  Geometry g;
  g.seed = 7;
  TinyCanary model = make_tiny_canary(g);
  // A reference into the model, so set_tensor below changes the tensor that is later written to
  // the file.
  test_whisper::Tensor& bias = *model.find("dec.head.bias");
  std::vector<float> values = bias.values;
  // The penalty is added to the end token's score at each step and outweighs the other scores, so
  // the greedy choice never falls on it.
  values[Vocab::eos] = -1000.0f;
  test_whisper::set_tensor(bias, GGML_TYPE_F32, bias.ne, values);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  SessionPtr session = open_session(loaded.get());
  const std::vector<float> audio = test_audio(8000);
  LogCapture log;
  const transcribe_status status = transcribe_run(session.get(), audio.data(), 8000, nullptr);
  ASSERT_EQ(status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // No context was requested, so the model's own 64 positions apply: 64 - 9 = 55 tokens.
  EXPECT_EQ(log.count_containing("canary run: output truncated at 55 tokens"), 1) << log.joined();
  EXPECT_EQ(as_canary(session.get()).kv_cache.n_ctx, 64);
  // A truncated result is still a valid one: its text can be read although the status is not OK.
  EXPECT_TRUE(session->valid);
}

TEST(CanaryRun, ACacheSmallerThanThePromptIsRefusedBeforeAnyWrite) {
  const TinyCanary model = make_tiny_canary(rigged({Vocab::hello, Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  // One row fewer than the 9-token prompt. Nine rows would be accepted and give one token, so this
  // is the largest size that is refused.
  SessionPtr session = open_session_with_ctx(loaded.get(), 8);
  const std::vector<float> audio = test_audio(8000);
  LogCapture log;
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The size check comes before the cache is allocated, so a refused run leaves the session
  // without one.
  EXPECT_FALSE(as_canary(session.get()).kv_cache.allocated());
  EXPECT_EQ(log.count_containing("canary run: n_ctx 8 leaves no room for the 9-token prompt"), 1) << log.joined();
}

TEST(CanaryRun, AFirstEndTokenGivesAnEmptyResult) {
  // The prefill already predicts the end token, so the decode loop has nothing to add.
  const TinyCanary model = make_tiny_canary(rigged({Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  SessionPtr session = open_session(loaded.get());
  const std::vector<float> audio = test_audio(8000);
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(session.get()), "");
  EXPECT_EQ(transcribe_result_n_segments(session.get()), 0);
  // Silence is not an error: the status is OK, but with no text there is no segment and the result
  // is not marked valid. Callers must not take valid for success.
  EXPECT_FALSE(session->valid);
  EXPECT_FALSE(session->truncated);
}

TEST(CanaryRun, AudioBeyondThePositionTableIsRefused) {
  Geometry g = rigged({Vocab::hello, Vocab::eos});
  // Each encoder frame covers eight mel frames of 10 ms, so 1500 of them are the 120 s named in
  // the message.
  g.pos_emb_max_len = 1500;
  const TinyCanary model = make_tiny_canary(g);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  SessionPtr session = open_session(loaded.get());
  // 12005 mel frames: 1501 encoder frames, one more than the model takes.
  const std::int32_t n = 12004 * 160;
  // At 16 kHz this is 120.04 s. The 12005 mel frames divided by 8 round up to 1501, which crosses
  // the limit by the smallest possible step.
  const std::vector<float> audio = test_audio(n);
  LogCapture log;
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), n, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.has(kError,
                      "canary run: input too long \xE2\x80\x94 1501 encoder frames exceed the 1500 the model supports "
                      "(~120 s max). See transcribe_capabilities.max_audio_ms."))
      << log.joined();
}

TEST(CanaryRun, AbortCallbackStopsRunsAndBatches) {
  const TinyCanary model = make_tiny_canary(rigged({Vocab::hello, Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  SessionPtr session = open_session(loaded.get());
  // Answers yes to the first question, so the run stops before it has decoded anything.
  session->abort_callback = [](void*) { return true; };
  const std::vector<float> audio = test_audio(8000);
  EXPECT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(session->aborted);
  const float* pcm[] = {audio.data()};
  const std::int32_t counts[] = {8000};
  // The member is called directly with one utterance. An abort ends the whole call and leaves no
  // record, unlike a bad utterance, which gets a record of its own.
  EXPECT_EQ(session->run_batch(pcm, counts, 1, default_run_params()), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(session->batch_records.empty());
}

// Aborts at the n-th question: a run that has decoded a few tokens keeps them.
TEST(CanaryRun, AnAbortInsideTheDecodeLoopKeepsTheTokensSoFar) {
  const TinyCanary model = make_tiny_canary(rigged({Vocab::hello, Vocab::world, Vocab::a, Vocab::b, Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  SessionPtr session = open_session(loaded.get());
  int questions = 0;
  // The callback counts through this pointer, so the counter has to outlive each run of the
  // session.
  session->abort_user_data = &questions;
  // The first question comes before the features, the second before the first decode step. The
  // family's run is called itself, so that only its own questions are counted: through
  // transcribe_run the callback is also asked inside every graph.
  session->abort_callback = [](void* data) { return ++*static_cast<int*>(data) >= 3; };
  const std::vector<float> audio = test_audio(8000);
  EXPECT_EQ(session->run(audio.data(), 8000, default_run_params()), TRANSCRIBE_ERR_ABORTED);
  // The prefill gives hello and the first step gives world; the third question then stops the
  // loop. The text is built from those two tokens even though the status says aborted.
  EXPECT_EQ(session->text, "hello world");
}

TEST(CanaryRun, DumpsKeepTheResultAndNameTheirStages) {
  TempDir dumps;
  TempDir dir;
  Geometry g = rigged({Vocab::hello, Vocab::world, Vocab::eos});
  // Three decoder layers, so that names for layers 0, 1 and 2 must exist and layer 3 must not.
  g.dec_layers = 3;
  const TinyCanary model = make_tiny_canary(g);
  transcribe::detail::reset_dump_state_for_testing();
  {
    // The dump state is reset before this variable is set and again after it is restored, so that
    // neither this test nor a later one works with a remembered directory.
    ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded);
    SessionPtr session = open_session(loaded.get());
    const std::vector<float> audio = test_audio(8000);
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), 8000, nullptr), TRANSCRIBE_OK);
    // Dumping asks for extra outputs from the graphs; the transcript must stay what it is without
    // them.
    EXPECT_STREQ(transcribe_result_text(session.get()), "hello world");
  }
  transcribe::detail::reset_dump_state_for_testing();
  // One tensor from each decoder layer, each from a different sublayer, checks the layer number
  // and the stage name together without listing every file.
  for (const char* name :
       {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out", "enc.native",
        "enc.final", "dec.layer.0.self_attn.out", "dec.layer.1.cross_attn.out", "dec.layer.2.ffn.out"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dumps.path() / "dec.layer.3.ffn.out.f32"));
  // The sidecar names the stage.
  std::ifstream sidecar(dumps.path() / "dec.layer.1.cross_attn.out.json");
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of reading the file.
  const std::string json((std::istreambuf_iterator<char>(sidecar)), std::istreambuf_iterator<char>());
  EXPECT_NE(json.find("decoder.layer1.cross_attn"), std::string::npos) << json;
}

TEST(CanaryRunBatch, PerUtteranceBatchKeepsTruncatedTextAndMarksBadUtterances) {
  const TinyCanary model = make_tiny_canary(rigged({Vocab::hello, Vocab::world, Vocab::a, Vocab::eos}));
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  // 11 rows minus the 9-token prompt leave two tokens, so the third scripted token is cut in both
  // good utterances.
  SessionPtr session = open_session_with_ctx(loaded.get(), 11);
  const std::vector<float> first = test_audio(8000, 1);
  const std::vector<float> second = test_audio(12000, 2);
  // The middle utterance has a null pointer with a positive count. The call still returns OK,
  // because the outcome of each utterance is in its record.
  ASSERT_EQ(run_batch(session.get(), {first.data(), nullptr, second.data()}, {8000, 100, 12000}), TRANSCRIBE_OK);
  ASSERT_EQ(session->batch_records.size(), 3u);
  struct Expected {
    transcribe_status status;
    const char* text;
    std::size_t segments;
  };
  // Records keep the input order, so the bad utterance stays at index 1 and does not shift the one
  // after it. Truncated utterances keep their text and segment.
  const Expected expected[] = {{TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello world", 1},
                               {TRANSCRIBE_ERR_INVALID_ARGUMENT, "", 0},
                               {TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello world", 1}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(session->batch_records[i].status, expected[i].status) << i;
    EXPECT_EQ(session->batch_records[i].text, expected[i].text) << i;
    EXPECT_EQ(session->batch_records[i].segments.size(), expected[i].segments) << i;
  }
  // A language the model does not list is refused as transcribe_run refuses it.
  transcribe_run_params params = default_run_params();
  params.language = "it";
  // The parameters apply to all utterances, so a bad language refuses the call as a whole and not
  // utterance by utterance.
  EXPECT_EQ(run_batch(session.get(), {first.data()}, {8000}, params), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

TEST(CanaryRun, OneAndFourThreadsGiveIdenticalResults) {
  Geometry g;
  g.seed = 5;
  const TinyCanary model = make_tiny_canary(g);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  const std::vector<float> audio = test_audio(12000);
  std::vector<std::vector<float>> encoded;
  std::vector<std::string> texts;
  for (const std::int32_t threads : {1, 4}) {
    // 30 rows leave 21 tokens, which keeps the run short. The weights are random, so either an end
    // token or truncation is accepted below.
    SessionPtr session = open_session_with_ctx(loaded.get(), 30, threads);
    const transcribe_status status = transcribe_run(session.get(), audio.data(), 12000, nullptr);
    EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << status;
    // The encoder output and the text are copied here because the session is gone at the end of
    // each round.
    encoded.push_back(as_canary(session.get()).enc_host);
    texts.emplace_back(transcribe_result_text(session.get()));
  }
  // Exact equality on floats: splitting the work among threads must not change a single result,
  // not even by rounding.
  EXPECT_EQ(encoded[0], encoded[1]);
  EXPECT_EQ(texts[0], texts[1]);
  // Two empty texts would also be equal, so this makes sure that something was compared.
  EXPECT_FALSE(texts[0].empty());
}

// Holds a model loaded on a fake GPU for the length of a test. The device is registered before the
// load, so that backend selection can find it. A constructor cannot use a gtest assert that
// returns, so each test checks loaded itself. Sessions must be declared after this object, so that
// they are destroyed before the model.
struct GpuModel {
  explicit GpuModel(const TinyCanary& model) {
    register_fake_gpu("CanaryRunGpu");
    transcribe_model_params params;
    transcribe_model_params_init(&params);
    loaded = load_ok(dir, model, &params);
  }
  ~GpuModel() {
    // The model goes first, while the fake device it was loaded on still exists; as a plain member
    // it would be released only after this body.
    loaded.reset();
    ggml_fake_devices::reset();
  }
  TempDir dir;
  ModelPtr loaded;
};

// The windowed and batched decodes exist only for GPU back ends: on a fake GPU they must give the
// host path's tokens.
TEST(CanaryRunBatch, GpuKindPathsMatchTheHostPathTokenForToken) {
  // Random weights make the tokens depend on the audio, so a wrong mask, position or cache row can
  // change the text. A rigged script would hide that.
  Geometry g;
  g.seed = 11;
  const TinyCanary model = make_tiny_canary(g);
  const std::vector<float> a = test_audio(8000, 1);
  const std::vector<float> b = test_audio(14000, 2);
  const std::vector<float> c = test_audio(11000, 3);
  const std::vector<const float*> pcm = {a.data(), b.data(), c.data()};
  // Three different lengths make the batched cache hold rows with padding.
  const std::vector<std::int32_t> counts = {8000, 14000, 11000};

  std::vector<std::string> host;
  {
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded);
    // The same limits are used on both sides. With 40 rows and a 9-token prompt, each single run
    // has a budget of 31 tokens.
    SessionPtr session = open_session_with_ctx(loaded.get(), 40, 2, 1);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      EXPECT_EQ(transcribe_run(session.get(), pcm[i], counts[i], nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << i;
      host.emplace_back(transcribe_result_text(session.get()));
      EXPECT_FALSE(host.back().empty()) << i;
    }
  }
  // Created only after the host model and session are gone, so the reference texts come from a run
  // without the fake GPU.
  GpuModel gpu(model);
  ASSERT_TRUE(gpu.loaded);
  // Without this check a model that fell back to the CPU would compare the host path with itself
  // and pass.
  ASSERT_EQ(as_canary(gpu.loaded.get()).backends.primary_kind, transcribe::TRANSCRIBE_BACKEND_KIND_GPU);
  SessionPtr session = open_session_with_ctx(gpu.loaded.get(), 40, 2, 1);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    EXPECT_EQ(transcribe_run(session.get(), pcm[i], counts[i], nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << i;
    EXPECT_EQ(std::string(transcribe_result_text(session.get())), host[i]) << "windowed " << i;
  }
  ASSERT_EQ(run_batch(session.get(), pcm, counts), TRANSCRIBE_OK);
  ASSERT_EQ(session->batch_records.size(), pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    // The batched loop fills every cache row (the single run stops one token earlier at the same
    // cache size), so the host text is where the batched text starts.
    const std::string& text = session->batch_records[i].text;
    // Strictly longer, not just equal: the extra token has to show in the text.
    EXPECT_GT(text.size(), host[i].size()) << "batched " << i;
    EXPECT_EQ(text.substr(0, host[i].size()), host[i]) << "batched " << i;
    EXPECT_EQ(session->batch_records[i].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << i;
    EXPECT_TRUE(session->batch_records[i].valid) << i;
  }
}

// With room for the whole generation cap in every cache, the single runs and the batched decode
// produce the same number of tokens: the batch must give each utterance's own text exactly.
TEST(CanaryRunBatch, BatchedDecodeEqualsOneByOneAtTheGenerationCap) {
  Geometry g;
  g.seed = 13;
  // 1024 - 9 leaves 1015 positions, more than the cap of 512, so the cap and not the cache ends
  // each decode.
  g.max_position = 1024;
  TinyCanary model = make_tiny_canary(g);
  test_whisper::Tensor& bias = *model.find("dec.head.bias");
  std::vector<float> values = bias.values;
  values[Vocab::eos] = -1000.0f;  // never ends: every utterance decodes the full cap
  test_whisper::set_tensor(bias, GGML_TYPE_F32, bias.ne, values);
  const std::vector<float> a = test_audio(9000, 4);
  const std::vector<float> b = test_audio(15000, 5);
  const std::vector<const float*> pcm = {a.data(), b.data()};
  const std::vector<std::int32_t> counts = {9000, 15000};
  GpuModel gpu(model);
  ASSERT_TRUE(gpu.loaded);
  SessionPtr session = open_session(gpu.loaded.get(), 2, 1);
  std::vector<std::string> single;
  LogCapture log;
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    EXPECT_EQ(transcribe_run(session.get(), pcm[i], counts[i], nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << i;
    single.emplace_back(transcribe_result_text(session.get()));
  }
  // The same count of 512 for both utterances shows that neither run was limited by its cache.
  EXPECT_EQ(log.count_containing("canary run: output truncated at 512 tokens"), 2) << log.joined();
  // If the two texts were equal, a batch that swapped its rows would still pass the comparison
  // below.
  EXPECT_NE(single[0], single[1]);
  ASSERT_EQ(run_batch(session.get(), pcm, counts), TRANSCRIBE_OK);
  ASSERT_EQ(session->batch_records.size(), pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    // Equality here, where the test above allows a longer batched text: at the cap both ways stop
    // after the same token.
    EXPECT_EQ(session->batch_records[i].text, single[i]) << i;
    EXPECT_EQ(session->batch_records[i].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << i;
  }
}

TEST(CanaryRunBatch, BatchedRecordsKeepEachUtterancesOutcome) {
  Geometry g = rigged({Vocab::hello, Vocab::world, Vocab::eos});
  g.pos_emb_max_len = 30;  // 2.4 s of audio
  const TinyCanary model = make_tiny_canary(g);
  GpuModel gpu(model);
  ASSERT_TRUE(gpu.loaded);
  SessionPtr session = open_session(gpu.loaded.get(), 2);
  const std::vector<float> short_one = test_audio(8000, 1);
  // 64000 samples are 4 s, about 50 encoder frames against a limit of 30. The other two stay under
  // one second and fit.
  const std::vector<float> long_one = test_audio(64000, 2);
  const std::vector<float> other = test_audio(12000, 3);
  LogCapture log;
  // The failing utterance is put in the middle, so that the decode has to skip a row between two
  // active ones.
  ASSERT_EQ(run_batch(session.get(), {short_one.data(), long_one.data(), other.data()}, {8000, 64000, 12000}),
            TRANSCRIBE_OK);
  ASSERT_EQ(session->batch_records.size(), 3u);
  const transcribe_status statuses[] = {TRANSCRIBE_OK, TRANSCRIBE_ERR_AUDIO_TOO_LONG, TRANSCRIBE_OK};
  const char* texts[] = {"hello world", "", "hello world"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(session->batch_records[i].status, statuses[i]) << i;
    EXPECT_EQ(session->batch_records[i].text, texts[i]) << i;
  }
  // The batch is decoded as a whole and its time is shared out evenly, so the two good records
  // carry the same value.
  EXPECT_EQ(session->batch_records[0].decode_us, session->batch_records[2].decode_us);
  EXPECT_EQ(log.count_containing("canary run_batch: utterance 1 too long"), 1) << log.joined();

  // Every front end failing: one record per utterance with status 1, and the call succeeds.
  const std::vector<float> tiny(2, 0.0f);
  // A single sample is too short for the front end, so no utterance reaches the decoder. The three
  // records must replace those of the previous batch, not follow them.
  ASSERT_EQ(run_batch(session.get(), {tiny.data(), tiny.data(), tiny.data()}, {1, 1, 1}), TRANSCRIBE_OK);
  ASSERT_EQ(session->batch_records.size(), 3u);
  for (const auto& record : session->batch_records) EXPECT_EQ(record.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);

  // An abort while the utterances are encoded leaves no records.
  session->abort_callback = [](void*) { return true; };
  EXPECT_EQ(run_batch(session.get(), {short_one.data(), other.data()}, {8000, 12000}), TRANSCRIBE_ERR_ABORTED);
  // The records of the previous call must be gone as well, or a caller could take them for results
  // of this one.
  EXPECT_TRUE(session->batch_records.empty());
}

TEST(CanaryRunBatch, ABatchCapacityWithoutRoomAfterThePromptIsRefused) {
  const TinyCanary model = make_tiny_canary(rigged({Vocab::hello, Vocab::eos}));
  GpuModel gpu(model);
  ASSERT_TRUE(gpu.loaded);
  // A single run accepts 9 rows and returns the token from the prefill; the batched path needs
  // room after the prompt and refuses the same size.
  SessionPtr session = open_session_with_ctx(gpu.loaded.get(), 9);
  const std::vector<float> audio = test_audio(8000);
  LogCapture log;
  EXPECT_EQ(run_batch(session.get(), {audio.data(), audio.data()}, {8000, 8000}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(as_canary(session.get()).kv_cache.allocated());
  // The capacity is shared by the batch, so the message appears once and not once per utterance.
  EXPECT_EQ(log.count_containing("canary run_batch: KV capacity 9 leaves no room after the 9-token prompt"), 1)
      << log.joined();
}

}  // namespace
}  // namespace canary_test
