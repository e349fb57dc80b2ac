// Batches and the GPU-kind paths: the serial batch on CPU-like back ends, the checks a batch
// shares with a run, and on a fake GPU the fixed-shape step loop and the batched decoder, each
// token for token against the per-step decoder.
#include "speech-engine/families/moonshine/tests/moonshine_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace moonshine_test {
namespace {

using test_moonshine::Geometry;
using test_moonshine::make_tiny_moonshine;
using test_moonshine::TinyMoonshine;
using test_moonshine::Vocab;
using transcribe::transcribe_batch_record;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// What a caller sees of one utterance. Comparing status and text together lets a batch be checked
// against single runs in one assertion.
struct Outcome {
  transcribe_status status;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

// gtest prints an Outcome through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Outcome& o) { return out << o.status << " \"" << o.text << "\""; }

// Opens a new session for each run, so no state carries over from one utterance to the next.
Outcome run_one(transcribe_model* model, const std::vector<float>& audio, std::int32_t precision = 0) {
  SessionPtr session = open_session(model, 1, precision);
  const transcribe_status status =
      transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), nullptr);
  // The text goes into the Outcome's own string before the session is released at the end of the
  // function.
  return {status, transcribe_result_text(session.get())};
}

// The batch records of one run_batch over `audio` (an empty vector stands for a null pointer).
std::vector<transcribe_batch_record> run_batch(transcribe_model* model, const std::vector<std::vector<float>>& audio,
                                               transcribe_status expected = TRANSCRIBE_OK,
                                               const transcribe_run_params& params = default_run_params()) {
  // The records are copied out of the session on return, because the session ends with this
  // function. The status is checked with EXPECT, so the caller gets the records even when it
  // differs.
  SessionPtr session = open_session(model);
  std::vector<const float*> pointers;
  std::vector<std::int32_t> counts;
  for (const std::vector<float>& a : audio) {
    // data() of an empty vector need not be null, so the null pointer is chosen explicitly; its
    // count is then 0.
    pointers.push_back(a.empty() ? nullptr : a.data());
    counts.push_back(static_cast<std::int32_t>(a.size()));
  }
  EXPECT_EQ(session->run_batch(pointers.data(), counts.data(), static_cast<std::int32_t>(audio.size()), params),
            expected);
  return session->batch_records;
}

// Reduces records to status and text. Fields such as encode_us vary from run to run and could not
// be compared for equality.
std::vector<Outcome> outcomes(const std::vector<transcribe_batch_record>& records) {
  std::vector<Outcome> out;
  for (const transcribe_batch_record& r : records) out.push_back({r.status, r.text});
  return out;
}

// The scripted decoder says "hello" whatever the audio is, so differences between records come
// from how the batch treats each utterance. The null one in the middle fails alone, and the
// utterances on both sides of it still decode.
TEST(MoonshineBatch, SerialBatchOnTheCpu) {
  TempDir dir;
  ModelPtr hello = load_ok(dir, make_tiny_moonshine(rigged({Vocab::he, Vocab::llo})));
  ASSERT_TRUE(hello);
  const std::vector<float> a = test_audio(3000);
  const std::vector<float> b = test_audio(2500, 9);
  EXPECT_EQ(outcomes(run_batch(hello.get(), {a})), (std::vector<Outcome>{{TRANSCRIBE_OK, "hello"}}));
  const std::vector<transcribe_batch_record> records = run_batch(hello.get(), {a, {}, b});
  EXPECT_EQ(outcomes(records),
            (std::vector<Outcome>{
                {TRANSCRIBE_OK, "hello"}, {TRANSCRIBE_ERR_INVALID_ARGUMENT, ""}, {TRANSCRIBE_OK, "hello"}}));
  EXPECT_EQ(records[0].segments.size(), 1u);
  EXPECT_TRUE(records[0].valid);
  EXPECT_GT(records[0].encode_us, 0);

  // load uses one file name per folder, so a second folder keeps the first model's file from being
  // overwritten while that model is still loaded.
  TempDir other;
  Geometry endless = rigged({Vocab::he, Vocab::llo}, true);
  // An endless script does not emit the end token, so decoding can stop only at this cap.
  endless.max_positions = 4;
  ModelPtr capped = load_ok(other, make_tiny_moonshine(endless));
  ASSERT_TRUE(capped);
  LogCapture log;
  // One after another, a truncated utterance keeps its status and the text of a single run.
  const std::vector<transcribe_batch_record> cut = run_batch(capped.get(), {a, b});
  // The expected value comes from a real single run, and the two assertions after it make sure
  // that run was truncated with some text. Otherwise the comparison below could pass without
  // showing anything about truncation.
  const Outcome single = run_one(capped.get(), a);
  ASSERT_EQ(single.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  ASSERT_FALSE(single.text.empty());
  EXPECT_EQ(outcomes(cut), (std::vector<Outcome>{single, run_one(capped.get(), b)}));
  EXPECT_TRUE(cut[0].valid);
  EXPECT_EQ(cut[0].segments.size(), 1u);
}

// A request the model does not support fails the whole batch: run_batch returns the error and
// leaves no records. That differs from a bad utterance, which gets a record of its own while the
// call succeeds.
TEST(MoonshineBatch, ABatchRefusesWhatARunRefuses) {
  const TinyMoonshine rig = make_tiny_moonshine(rigged({Vocab::he}));
  test_moonshine::GgufKeys keys = test_moonshine::moonshine_gguf_keys(rig);
  keys.set("general.languages", std::vector<std::string>{"en"});
  TempDir dir;
  // Starts as an error so that the assertion after the load proves that the load set it.
  transcribe_status status = TRANSCRIBE_ERR_BACKEND;
  ModelPtr model = load(dir, rig, status, &keys);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  const std::vector<float> a = test_audio(3000);
  transcribe_run_params timestamps = default_run_params();
  timestamps.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_TRUE(run_batch(model.get(), {a, a}, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS, timestamps).empty());
  transcribe_run_params language = default_run_params();
  language.language = "de";
  EXPECT_TRUE(run_batch(model.get(), {a}, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, language).empty());
  // The same parameters with the declared language pass, which shows that the refusal above was
  // about "de" and not about giving a language at all.
  language.language = "en";
  EXPECT_EQ(outcomes(run_batch(model.get(), {a}, TRANSCRIBE_OK, language)),
            (std::vector<Outcome>{{TRANSCRIBE_OK, "he"}}));
}

// The utterances of the GPU comparisons: encoder lengths differ, so the batch pads and masks.
std::vector<std::vector<float>> utterances() { return {test_audio(3000, 4), test_audio(1900, 3), test_audio(4400, 4)}; }

// A random decoder whose tokens vary along an utterance and between these utterances.
TinyMoonshine audio_dependent_model() {
  // The geometry is not rigged, so the tokens come from the weights and the audio. A fixed script
  // would hide an utterance that was given another one's encoder output.
  Geometry g;
  g.seed = 5;
  return make_tiny_moonshine(g);
}

// Runs each utterance on the CPU model and on the fake GPU model and expects the same status and
// text, for both attention paths and for another cache precision.
TEST(MoonshineBatch, FixedShapeStepLoopDecodesLikeThePerStepLoop) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::int32_t precision;
  };
  const Case cases[] = {
      {"flash", {}, 0},
      {"soft-max", {{"TRANSCRIBE_NO_FLASH", "1"}}, 0},
      {"half-precision cache", {}, 2},
  };
  const TinyMoonshine model = audio_dependent_model();
  // Declared before the models, so it is destroyed after them and the device stays registered as
  // long as they live. It also has to come before the load with gpu_params.
  FakeGpu gpu;
  TempDir dir;
  const transcribe_model_params on_cpu = cpu_params();
  ModelPtr cpu = load_ok(dir, model, &on_cpu);
  const transcribe_model_params params = gpu_params();
  ModelPtr device = load_ok(dir, model, &params);
  ASSERT_TRUE(cpu && device);
  // These two checks make sure the models take different loops; if both took the same one, the
  // comparison below would prove nothing.
  ASSERT_TRUE(transcribe::moonshine::per_step_backend(as_moonshine(cpu.get())));
  ASSERT_FALSE(transcribe::moonshine::per_step_backend(as_moonshine(device.get())));
  for (const Case& c : cases) {
    // Stays in force for both runs of the case, so the CPU and the device are compared under the
    // same setting.
    ScopedEnv env(c.env);
    for (const std::vector<float>& audio : utterances()) {
      const Outcome expected = run_one(cpu.get(), audio, c.precision);
      // Two empty texts would match as well, so the reference must have decoded something.
      EXPECT_FALSE(expected.text.empty());
      EXPECT_EQ(run_one(device.get(), audio, c.precision), expected) << c.name << " " << audio.size();
    }
  }
}

TEST(MoonshineBatch, BatchedDecodingMatchesSingleAndSerialRuns) {
  const TinyMoonshine model = audio_dependent_model();
  FakeGpu gpu;
  TempDir dir;
  const transcribe_model_params on_cpu = cpu_params();
  ModelPtr cpu = load_ok(dir, model, &on_cpu);
  const transcribe_model_params params = gpu_params();
  ModelPtr device = load_ok(dir, model, &params);
  ASSERT_TRUE(cpu && device);
  std::vector<std::vector<float>> audio = utterances();
  // The order becomes 3000 samples, none, 1900, 4400. With the null utterance inside the batch, a
  // mix-up of batch rows and input positions would show as swapped texts.
  audio.insert(audio.begin() + 1, std::vector<float>{});
  std::vector<Outcome> single;
  for (const std::vector<float>& a : audio) {
    // The null utterance is not run singly; its expected outcome is written down instead.
    single.push_back(a.empty() ? Outcome{TRANSCRIBE_ERR_INVALID_ARGUMENT, ""} : run_one(cpu.get(), a));
  }
  LogCapture log;
  const std::vector<transcribe_batch_record> batched = run_batch(device.get(), audio);
  EXPECT_EQ(outcomes(batched), single) << "the batch keeps a truncated utterance's text";
  EXPECT_EQ(outcomes(run_batch(cpu.get(), audio)), single) << "and so does the serial batch";
  ASSERT_EQ(batched.size(), 4u);
  EXPECT_EQ(batched[0].segments.size(), 1u);
  EXPECT_TRUE(batched[2].valid);
  // Record 1 is the refused utterance, which keeps its place in the list but has no segment.
  EXPECT_TRUE(batched[1].segments.empty());
}

TEST(MoonshineBatch, BatchedRecordsOfRiggedDecoders) {
  FakeGpu gpu;
  TempDir dir;
  const transcribe_model_params params = gpu_params();
  const std::vector<float> a = test_audio(3000);
  const std::vector<float> b = test_audio(2000, 4);
  {
    // An empty script goes straight to the end token. The block releases this model before the
    // next load writes the same file name in the same folder.
    ModelPtr empty = load_ok(dir, make_tiny_moonshine(rigged({})), &params);
    ASSERT_TRUE(empty);
    // Unlike a single run, the batch gives an utterance without tokens a valid empty record.
    const std::vector<transcribe_batch_record> records = run_batch(empty.get(), {a, b});
    EXPECT_EQ(outcomes(records), (std::vector<Outcome>{{TRANSCRIBE_OK, ""}, {TRANSCRIBE_OK, ""}}));
    EXPECT_TRUE(records[0].valid);
    EXPECT_EQ(records[0].segments.size(), 1u);
  }
  Geometry endless = rigged({Vocab::he, Vocab::llo}, true);
  endless.max_positions = 4;
  ModelPtr capped = load_ok(dir, make_tiny_moonshine(endless), &params);
  ASSERT_TRUE(capped);
  // The session is opened here and not through the helper, since its truncated flag is read after
  // the batch.
  SessionPtr session = open_session(capped.get());
  const float* pointers[] = {a.data(), b.data()};
  // Must equal the lengths of the two vectors above, as the pointers carry no size.
  const std::int32_t counts[] = {3000, 2000};
  LogCapture log;
  ASSERT_EQ(session->run_batch(pointers, counts, 2, default_run_params()), TRANSCRIBE_OK);
  // Four tokens fit under the cap of 4, so the script he, llo runs twice and gives "hello hello".
  // The call itself returns OK and the truncation stands in each record.
  EXPECT_EQ(outcomes(session->batch_records), (std::vector<Outcome>{{TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello hello"},
                                                                    {TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello hello"}}));
  EXPECT_TRUE(session->truncated);
  // One message sums up the batch, with the number truncated, the batch size and the cap.
  EXPECT_TRUE(log.has(2,
                      "moonshine run_batch: 2 of 2 utterances truncated \xE2\x80\x94 decode reached the position cap "
                      "(4) before end-of-stream; those transcripts may be incomplete. This model is intended for "
                      "short utterances. See transcribe_capabilities.max_audio_ms."))
      << log.joined();
  // A single run reports the same truncation as its own return status, with the same text.
  EXPECT_EQ(run_one(capped.get(), a), (Outcome{TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "hello hello"}));
}

}  // namespace
}  // namespace moonshine_test
