// The model and session bases: language lists, translation pairs, result clearing and
// snapshots, the abort check, the graph context and the answers of the family operations a
// family does not override.
#include "speech-engine/core/model/model.h"
#include "speech-engine/core/model/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transcribe {

namespace {

// Runs the setters on empty and filled lists, since the two cases publish different pointers: null
// for an empty list, the rebuilt array otherwise.
TEST(ModelBase, SetLanguagesBuildsThePointerArray) {
  transcribe_model model;
  std::vector<std::string> none;
  model.set_languages(none);
  EXPECT_EQ(model.capabilities.n_languages, 0);
  EXPECT_EQ(model.capabilities.languages, nullptr);

  std::vector<std::string> codes{"en", "de"};
  model.set_languages(codes);
  // The setter takes the strings over, so the caller's vector has to come back empty.
  EXPECT_TRUE(codes.empty());
  ASSERT_EQ(model.capabilities.n_languages, 2);
  EXPECT_STREQ(model.capabilities.languages[0], "en");
  EXPECT_STREQ(model.capabilities.languages[1], "de");

  std::vector<std::string> targets{"fr"};
  model.set_target_languages(targets);
  ASSERT_EQ(model.capabilities.n_target_languages, 1);
  EXPECT_STREQ(model.capabilities.target_languages[0], "fr");
  // Setting an empty list after a filled one must withdraw the old pointer, or the capabilities
  // would still lead to strings that are gone.
  std::vector<std::string> cleared;
  model.set_target_languages(cleared);
  EXPECT_EQ(model.capabilities.target_languages, nullptr);
  EXPECT_EQ(model.tokenizer(), nullptr);
}

// Covers both sides of the rule that a missing pair list restricts nothing: null codes pass
// without a list and fail as soon as one pair exists.
TEST(ModelBase, SupportsPair) {
  struct Case {
    const char* name;
    std::vector<std::string> pairs;
    const char* source;
    const char* target;
    bool expected;
  };
  // In the last case "e" and "n>de" join to "e>n>de", which differs from "en>de", so shifting
  // letters across the separator does not produce a match.
  const Case cases[] = {
      {"no pairs: no restriction", {}, "en", "de", true},
      {"no pairs, null codes", {}, nullptr, nullptr, true},
      {"listed pair", {"fr>it", "en>de"}, "en", "de", true},
      {"only the reverse pair", {"de>en"}, "en", "de", false},
      {"empty source once pairs exist", {"en>de"}, "", "de", false},
      {"null target once pairs exist", {"en>de"}, "en", nullptr, false},
      {"codes are joined with one separator", {"en>de"}, "e", "n>de", false},
  };
  for (const Case& c : cases) {
    transcribe_model model;
    // The setter empties its argument and the cases are const, so each case hands over a copy.
    std::vector<std::string> pairs = c.pairs;
    model.set_translation_pairs(pairs);
    EXPECT_EQ(model.supports_pair(c.source, c.target), c.expected) << c.name;
  }
}

// Calls the family operations directly on plain base objects, without the engine's checks in front
// of them.
TEST(FamilyOperations, BaseAnswersNotImplementedAndAddsNoRunCheck) {
  transcribe_model model;
  transcribe_session_params session_params;
  transcribe_session_params_init(&session_params);
  transcribe_session* opened = nullptr;
  EXPECT_EQ(model.session_init(session_params, &opened), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  // The base leaves the output pointer untouched, so it still holds the null set above.
  EXPECT_EQ(opened, nullptr);
  // ext_tag puts the first character in the lowest byte: "WHRN" packs to 0x4E524857. The base
  // refuses the tag whatever its value.
  EXPECT_FALSE(model.accepts_ext(TRANSCRIBE_EXT_CONTEXT_RUN, ext_tag("WHRN")));
  EXPECT_FALSE(model.accepts_ext(TRANSCRIBE_EXT_CONTEXT_STREAM, ext_tag("PKST")));

  transcribe_session session;
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  const float pcm[2] = {};
  const float* batch[1] = {pcm};
  const std::int32_t counts[1] = {2};
  StreamUpdate update;
  struct Case {
    const char* name;
    transcribe_status status;
  };
  // The operations run while this table is being built, in the order listed; the loop below only
  // compares the stored answers.
  const Case cases[] = {
      {"run", session.run(pcm, 2, params)},
      {"run_batch", session.run_batch(batch, counts, 1, params)},
      {"stream_check", session.stream_check(params, nullptr)},
      {"stream_begin", session.stream_begin(params, nullptr)},
      {"stream_feed", session.stream_feed(pcm, 2, &update)},
      {"stream_finish", session.stream_finish(&update)},
      {"stream_reset", session.stream_reset()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, TRANSCRIBE_ERR_NOT_IMPLEMENTED) << c.name;
  }
  // validate_run is the exception: a refusal from the base would block every family that has no
  // checks of its own.
  EXPECT_EQ(session.validate_run(params), TRANSCRIBE_OK);
  EXPECT_TRUE(session.batch_records.empty());
}

// Gives the members distinct non-default values first, so that a member cleared by mistake shows
// up as clearly as one that was forgotten.
TEST(SessionBase, ClearResultKeepsTimesFlagsBatchRecordsAndFirstStreamTexts) {
  transcribe_session session;
  session.tokens.resize(2);
  session.words.resize(1);
  session.segments.resize(1);
  session.text = "text";
  session.language = "en";
  session.timestamp_kind = 4;
  session.valid = true;
  session.frontend_us = 10;
  session.decode_us = 30;
  session.aborted = true;
  session.truncated = true;
  session.stream_active = 1;
  session.batch_records.resize(3);
  session.stream_n_updates = 5;
  session.stream_audio_fed_us = 1000;
  session.stream_texts = {"a", "b", "c", "d"};
  session.stream_value = 9;
  session.stream_queue = {"q"};

  session.clear_result();
  EXPECT_TRUE(session.tokens.empty());
  EXPECT_TRUE(session.words.empty());
  EXPECT_TRUE(session.segments.empty());
  EXPECT_EQ(session.text, "");
  EXPECT_EQ(session.language, "");
  EXPECT_EQ(session.timestamp_kind, 0);
  EXPECT_FALSE(session.valid);
  EXPECT_EQ(session.stream_n_updates, 0);
  EXPECT_EQ(session.stream_audio_fed_us, 0);
  // Slots 0 and 1 carry over from one result to the next, while slots 2 and 3 belong to the
  // current result and are emptied with it.
  EXPECT_EQ(session.stream_texts, (std::array<std::string, 4>{"a", "b", "", ""}));
  EXPECT_EQ(session.stream_value, 0);
  EXPECT_TRUE(session.stream_queue.empty());
  // Left for the run path to reset.
  EXPECT_EQ(session.frontend_us, 10);
  EXPECT_EQ(session.decode_us, 30);
  EXPECT_TRUE(session.aborted);
  EXPECT_TRUE(session.truncated);
  EXPECT_EQ(session.stream_active, 1);
  EXPECT_EQ(session.batch_records.size(), 3u);
}

// Takes two snapshots, one of an untouched session and one of a filled session, to show that a
// record takes on the session's state completely and that the session keeps its own.
TEST(SessionBase, SnapshotCopiesTheResultAndLeavesItInPlace) {
  transcribe_session session;
  // The record starts with stale values so that the test fails if the snapshot merely adds to it
  // or skips empty fields.
  transcribe_batch_record cleared;
  cleared.text = "stale";
  cleared.valid = true;
  session.snapshot_result(cleared, TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(cleared.tokens.empty());
  EXPECT_EQ(cleared.text, "");
  EXPECT_EQ(cleared.timestamp_kind, 0);
  EXPECT_FALSE(cleared.valid);
  // The status comes from the argument, not from the session, whose own aborted flag was never set
  // here.
  EXPECT_EQ(cleared.status, TRANSCRIBE_ERR_ABORTED);

  // Token 5 with score 0.5, running from 0 to 40 ms in segment 0 and belonging to no word.
  session.tokens = {{5, "hi", 0.5f, 0, 40, 0, -1}};
  session.text = "hi";
  session.language = "en";
  session.timestamp_kind = 4;
  session.valid = true;
  session.frontend_us = 1;
  session.encode_us = 2;
  session.decode_us = 3;
  transcribe_batch_record record;
  session.snapshot_result(record, TRANSCRIBE_OK);
  ASSERT_EQ(record.tokens.size(), 1u);
  EXPECT_EQ(record.tokens[0].text, "hi");
  EXPECT_EQ(record.tokens[0].word, -1);
  EXPECT_EQ(record.text, "hi");
  EXPECT_EQ(record.language, "en");
  EXPECT_EQ(record.timestamp_kind, 4);
  EXPECT_TRUE(record.valid);
  EXPECT_EQ(record.encode_us, 2);
  EXPECT_EQ(record.decode_us, 3);
  EXPECT_EQ(session.text, "hi");
}

// Without a callback the answer is false and the flag stays down, so a session that never set one
// runs to its end.
TEST(SessionBase, CheckAbort) {
  transcribe_session session;
  EXPECT_FALSE(session.check_abort());
  EXPECT_FALSE(session.aborted);

  int asked = 0;
  session.abort_user_data = &asked;
  // The lambda captures nothing, so it converts to a plain function pointer; its count travels
  // through abort_user_data. It says go on at the first call and stop from the second.
  session.abort_callback = [](void* data) { return ++*static_cast<int*>(data) >= 2; };
  EXPECT_FALSE(session.check_abort());
  EXPECT_FALSE(session.aborted);
  EXPECT_TRUE(session.check_abort());
  EXPECT_TRUE(session.aborted);
  EXPECT_EQ(asked, 2);
}

// Asks for two different sizes so that the second context can be told from the first by its memory
// size, even if the allocator hands back the same address.
TEST(SessionBase, ResetGraphContextReplacesTheContext) {
  transcribe_session session;
  ASSERT_EQ(transcribe_reset_graph_ctx(&session, 8), TRANSCRIBE_OK);
  ggml_context* first = session.graph_ctx;
  ASSERT_NE(first, nullptr);
  // 8 MiB is 8 * 1048576 = 8388608 bytes.
  EXPECT_EQ(ggml_get_mem_size(first), 8u * 1048576u);
  EXPECT_EQ(ggml_get_no_alloc(first), true);
  ASSERT_EQ(transcribe_reset_graph_ctx(&session, 16), TRANSCRIBE_OK);
  EXPECT_EQ(ggml_get_mem_size(session.graph_ctx), 16u * 1048576u);
  EXPECT_EQ(transcribe_reset_graph_ctx(nullptr, 8), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace

namespace {

// Follows three utterances through the batch loop, the middle one failing, to show that a failure
// is noted in its own record and does not stop the rest.
TEST(SessionBatch, SequentialRunFillsOneRecordPerUtterance) {
  transcribe_session session;
  // Three rows of four values. With a stride of 4 the slices start at elements 0, 4 and 8, whose
  // values are 0, 10 and 20.
  const float features[3 * 4] = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
  std::vector<float> first_values;
  const transcribe_status status = session.run_batch_sequential(
      3, features, 4, 10, 5, [&](std::int32_t index, const float* slice) -> transcribe_status {
        EXPECT_TRUE(session.text.empty()) << index;  // cleared before every utterance
        first_values.push_back(slice[0]);
        session.text = "utterance " + std::to_string(index);
        // Utterance 1 is left invalid and returns an error, yet its text and decode time must
        // still reach its record.
        session.valid = index != 1;
        session.decode_us = 100 + index;
        return index == 1 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
      });
  // The overall answer stays OK despite the failed utterance; callers have to read each record's
  // status.
  EXPECT_EQ(status, TRANSCRIBE_OK);
  EXPECT_EQ(first_values, (std::vector<float>{0, 10, 20}));
  ASSERT_EQ(session.batch_records.size(), 3u);
  for (std::int32_t i = 0; i < 3; ++i) {
    const transcribe_batch_record& record = session.batch_records[static_cast<std::size_t>(i)];
    EXPECT_EQ(record.text, "utterance " + std::to_string(i));
    EXPECT_EQ(record.encode_us, 3) << i;    // 10 / 3
    EXPECT_EQ(record.frontend_us, 1) << i;  // 5 / 3
    EXPECT_EQ(record.decode_us, 100 + i) << i;
    EXPECT_EQ(record.status, i == 1 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK) << i;
    EXPECT_EQ(record.valid, i != 1) << i;
  }
}

TEST(SessionBatch, EmptyBatchAndAbortBeforeTheSecondUtterance) {
  transcribe_session session;
  int calls = 0;
  auto run_one = [&](std::int32_t, const float*) -> transcribe_status {
    ++calls;
    return TRANSCRIBE_OK;
  };
  // With no utterances the times of 10 us are divided by 1 instead of 0, and the null base is
  // never used.
  EXPECT_EQ(session.run_batch_sequential(0, nullptr, 0, 10, 10, run_one), TRANSCRIBE_OK);
  EXPECT_TRUE(session.batch_records.empty());
  EXPECT_EQ(calls, 0);

  int asked = 0;
  session.abort_user_data = &asked;
  // The loop asks once before each utterance: the first question is answered with go on, the
  // second with stop.
  session.abort_callback = [](void* data) { return ++*static_cast<int*>(data) == 2; };
  const float features[3] = {};
  // The stop comes before utterance 1 is decoded, so one call was made and its record is kept.
  EXPECT_EQ(session.run_batch_sequential(3, features, 1, 0, 0, run_one), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(session.batch_records.size(), 1u);
  EXPECT_TRUE(session.aborted);
}

}  // namespace

}  // namespace transcribe
