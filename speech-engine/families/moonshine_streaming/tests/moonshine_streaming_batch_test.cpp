// Batches: the serial batch on CPU-like back ends, the checks a batch shares with a run, and on a
// fake GPU the batched decoder against serial and single runs, with its truncation records.
#include "speech-engine/families/moonshine_streaming/tests/moonshine_streaming_fixture.h"

#include "speech-engine/core/dump/tensor_dump.h"

#include <gtest/gtest.h>

#include <string>

namespace moonshine_streaming_test {
namespace {

using test_moonshine_streaming::Geometry;
using test_moonshine_streaming::make_tiny_moonshine_streaming;
using test_moonshine_streaming::Vocab;
using transcribe::transcribe_batch_record;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// The defaulted comparison covers status and text together, so whole vectors of outcomes can be
// held against each other in one EXPECT_EQ. Token lists and timings of a record are left out of
// it.
struct Outcome {
  transcribe_status status;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

// Lets gtest print an outcome in a failure message as its numeric status and quoted text.
std::ostream& operator<<(std::ostream& out, const Outcome& o) { return out << o.status << " \"" << o.text << "\""; }

// Opens a new session for each utterance, so no result depends on what an earlier run left in a
// session. This is the baseline for the batched and serial comparisons.
Outcome run_one(transcribe_model* model, const std::vector<float>& audio) {
  SessionPtr session = open_session(model);
  transcribe_status status = TRANSCRIBE_OK;
  const std::string text = run_text(session.get(), audio, status);
  return {status, text};
}

// The batch records of one run_batch over `audio` (an empty vector stands for a null pointer).
std::vector<transcribe_batch_record> run_batch(transcribe_model* model, const std::vector<std::vector<float>>& audio,
                                               transcribe_status expected = TRANSCRIBE_OK,
                                               const transcribe_run_params& params = default_run_params()) {
  SessionPtr session = open_session(model);
  std::vector<const float*> pointers;
  std::vector<std::int32_t> counts;
  for (const std::vector<float>& a : audio) {
    // The null pointer goes in with a count of 0, which makes a refused utterance in the middle of
    // an otherwise good batch.
    pointers.push_back(a.empty() ? nullptr : a.data());
    counts.push_back(static_cast<std::int32_t>(a.size()));
  }
  EXPECT_EQ(session->run_batch(pointers.data(), counts.data(), static_cast<std::int32_t>(audio.size()), params),
            expected);
  // The records belong to the session, which closes when this function returns, so the caller gets
  // a copy.
  return session->batch_records;
}

std::vector<Outcome> outcomes(const std::vector<transcribe_batch_record>& records) {
  std::vector<Outcome> out;
  for (const transcribe_batch_record& r : records) out.push_back({r.status, r.text});
  return out;
}

TEST(MoonshineStreamingBatch, SerialBatchOnTheCpu) {
  TempDir dir;
  ModelPtr hello = load_ok(dir, make_tiny_moonshine_streaming(rigged({Vocab::he, Vocab::llo})));
  ASSERT_TRUE(hello);
  const std::vector<float> a = test_audio(3000);
  const std::vector<float> b = test_audio(2500, 9);
  const std::vector<transcribe_batch_record> records = run_batch(hello.get(), {a, {}, b});
  // The refused middle utterance keeps its slot: records stay in input order, and the utterance
  // after it is still decoded.
  EXPECT_EQ(outcomes(records),
            (std::vector<Outcome>{
                {TRANSCRIBE_OK, "hello"}, {TRANSCRIBE_ERR_INVALID_ARGUMENT, ""}, {TRANSCRIBE_OK, "hello"}}));
  EXPECT_EQ(records[0].tokens.size(), 2u) << "a copy of the run's result";
  EXPECT_TRUE(records[0].valid);
  EXPECT_GT(records[0].encode_us, 0);

  // A truncated utterance keeps its text with status 18.
  Geometry endless = rigged({Vocab::he, Vocab::llo}, true);
  // The endless script never reaches the end token, so the limit that follows from 20 positions is
  // what stops the decoder.
  endless.max_positions = 20;
  TempDir other;
  ModelPtr capped = load_ok(other, make_tiny_moonshine_streaming(endless));
  ASSERT_TRUE(capped);
  SessionPtr session = open_session(capped.get());
  const float* pointers[] = {a.data()};
  // The count rules, not the vector: 2000 of the 3000 samples in `a` are offered.
  const std::int32_t counts[] = {2000};
  ASSERT_EQ(session->run_batch(pointers, counts, 1, default_run_params()), TRANSCRIBE_OK);
  ASSERT_EQ(session->batch_records.size(), 1u);
  EXPECT_EQ(session->batch_records[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // Ten characters, \"hello \" plus \"hell\", are enough to show that the text survived; the full
  // length would tie the test to the exact token budget.
  EXPECT_EQ(session->batch_records[0].text.substr(0, 10), "hello hell");
  EXPECT_TRUE(session->truncated);
}

TEST(MoonshineStreamingBatch, ABatchRefusesWhatARunRefuses) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(rigged({Vocab::he})));
  ASSERT_TRUE(model);
  const std::vector<float> a = test_audio(2000);
  transcribe_run_params params = default_run_params();
  params.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  // The run parameters are refused for the batch as a whole, so there are no records at all,
  // unlike a bad utterance, which gets a record of its own.
  EXPECT_TRUE(run_batch(model.get(), {a}, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS, params).empty());
  SessionPtr session = open_session(model.get());
  const float* pointers[] = {a.data()};
  const std::int32_t counts[] = {2000};
  // A missing pointer array, a missing count array and an empty batch are each refused by the call
  // itself.
  EXPECT_EQ(session->run_batch(nullptr, counts, 1, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(session->run_batch(pointers, nullptr, 1, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(session->run_batch(pointers, counts, 0, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(MoonshineStreamingBatch, BatchedEqualsSerialEqualsSingle) {
  // Declared first so that it is destroyed last: the model loaded on the fake device is released
  // before the device is removed.
  FakeGpu gpu;
  // 24 positions: the budget of a single run and the cap of the batch agree, so a random decoder
  // that never ends stops at the same token either way.
  Geometry g;
  g.max_positions = 24;
  // The first utterance is 3840 samples, 24 frames of 160, and so fills the position table
  // exactly. The other two are shorter and of unequal length, so the batch has to keep utterances
  // of different frame counts apart.
  const std::vector<std::vector<float>> audio{test_audio(160 * 24), test_audio(2000, 5), test_audio(1111, 8)};
  const transcribe_model_params on_gpu = gpu_params();
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(g), &on_gpu);
  ASSERT_TRUE(model);
  // Without a GPU as the primary back end the batch would run serially, and the comparison below
  // would say nothing about the batched decoder.
  ASSERT_EQ(as_streaming(model.get()).backends.primary_kind, transcribe::TRANSCRIBE_BACKEND_KIND_GPU);
  std::vector<Outcome> single;
  for (const std::vector<float>& a : audio) single.push_back(run_one(model.get(), a));
  const std::vector<Outcome> batched = outcomes(run_batch(model.get(), audio));
  EXPECT_EQ(batched, single);
  ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dir.path().string()}});
  // The reset comes after the variable is set, so that the next batch takes notice of it; the
  // second reset keeps this dump state from reaching later tests.
  transcribe::detail::reset_dump_state_for_testing();
  const std::vector<Outcome> serial = outcomes(run_batch(model.get(), audio));
  transcribe::detail::reset_dump_state_for_testing();
  EXPECT_EQ(serial, single) << "dumping sends the batch down the serial path";
}

TEST(MoonshineStreamingBatch, BatchedRecordsOfRiggedDecoders) {
  FakeGpu gpu;
  const transcribe_model_params on_gpu = gpu_params();
  Geometry endless = rigged({Vocab::he, Vocab::llo}, true);
  endless.max_positions = 16;
  TempDir dir;
  ModelPtr capped = load_ok(dir, make_tiny_moonshine_streaming(endless), &on_gpu);
  ASSERT_TRUE(capped);
  LogCapture log;
  const std::vector<float> a = test_audio(1600);
  // Two good utterances around an empty one: the warning has to count 2 truncated of 3, leaving
  // the refused one out of the first number but not the second.
  const std::vector<transcribe_batch_record> records = run_batch(capped.get(), {a, {}, a});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(records[0].text, "hello hello hello hello hello hello hello hello") << "16 positions, 16 tokens";
  EXPECT_EQ(records[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The three escaped bytes are the UTF-8 form of the dash in the message, which is matched
  // literally.
  EXPECT_TRUE(log.has(2,
                      "moonshine run_batch: 2 of 3 utterances truncated \xE2\x80\x94 decode reached the position cap "
                      "(16) before end-of-stream; those transcripts may be incomplete. This model is intended for "
                      "short utterances. See transcribe_capabilities.max_audio_ms."))
      << log.joined();

  TempDir other;
  ModelPtr hello = load_ok(other, make_tiny_moonshine_streaming(rigged({Vocab::he, Vocab::world})), &on_gpu);
  ASSERT_TRUE(hello);
  // Both utterances decode to the same script although their lengths differ, 1600 and 900 samples,
  // so the text must not depend on the longer neighbour.
  const std::vector<Outcome> done = outcomes(run_batch(hello.get(), {a, test_audio(900, 4)}));
  EXPECT_EQ(done, (std::vector<Outcome>{{TRANSCRIBE_OK, "he world"}, {TRANSCRIBE_OK, "he world"}}));
  // Audio past the position table is cut there: status 18 with the text of what the table covers.
  Geometry short_table = rigged({Vocab::he});
  short_table.max_positions = 12;
  TempDir third;
  ModelPtr table = load_ok(third, make_tiny_moonshine_streaming(short_table), &on_gpu);
  ASSERT_TRUE(table);
  // 160 * 12 samples give 12 frames and just fit the table, so the status is OK. 16000 samples
  // would give 100 frames; the cut alone yields the truncated status, even though the script ends
  // normally after one token.
  EXPECT_EQ(outcomes(run_batch(table.get(), {test_audio(160 * 12), test_audio(16000)})),
            (std::vector<Outcome>{{TRANSCRIBE_OK, "he"}, {TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "he"}}));

  // No utterance yields a frame: one status-1 record each, and the call succeeds.
  const std::vector<Outcome> none = outcomes(run_batch(hello.get(), {{}, {}}));
  EXPECT_EQ(none, (std::vector<Outcome>{{TRANSCRIBE_ERR_INVALID_ARGUMENT, ""}, {TRANSCRIBE_ERR_INVALID_ARGUMENT, ""}}));
}

}  // namespace
}  // namespace moonshine_streaming_test
