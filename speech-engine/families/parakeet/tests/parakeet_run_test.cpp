// The offline run and the batch run end to end: audio in through the C entry, text, tokens,
// words and times out, for every head, on tiny models written by the test writer.
#include "speech-engine/families/parakeet/parakeet_decoder.h"
#include "speech-engine/families/parakeet/parakeet_result.h"
#include "speech-engine/families/parakeet/tests/parakeet_fixture.h"

#include "speech-engine/core/dump/tensor_dump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

namespace parakeet_test {
namespace {

using test_parakeet::Geometry;
using test_parakeet::make_tiny_parakeet;
using test_parakeet::RigStep;
using test_parakeet::Vocab;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// At 16 samples per millisecond, an 80 ms encoder frame covers 1280 samples, which is how the
// sample counts below turn into expected times.
constexpr std::int32_t kOneSecond = 16000;

// Keeps the model beside the session that was opened on its raw pointer. Members are destroyed in
// reverse order, so the session goes before the model; swapping the two fields would turn that
// round.
struct Ran {
  ModelPtr model;
  SessionPtr session;
  transcribe_status status = TRANSCRIBE_OK;
};

// Builds a tiny model from the geometry, loads it, and makes one run through the C entry. The
// session is handed back with the status, so a test can read the result straight from its fields
// after the audio buffer is gone.
Ran run_model(const TempDir& dir, const Geometry& geometry, const transcribe_run_params& params,
              std::int32_t n_samples = kOneSecond) {
  Ran ran;
  ran.model = load_ok(dir, make_tiny_parakeet(geometry));
  if (!ran.model) return ran;
  ran.session = open_session(ran.model.get());
  const std::vector<float> audio = test_audio(n_samples);
  ran.status = transcribe_run(ran.session.get(), audio.data(), n_samples, &params);
  return ran;
}

// Pairs of token and duration in encoder frames. The durations add up to 6 frames, so the script
// ends at 6 * 80 = 480 ms, the end time several tests expect. The first two pieces join into one
// word.
const std::vector<RigStep> kHelloWorld{{Vocab::he, 2}, {Vocab::llo, 1}, {Vocab::world, 3}};

TEST(ParakeetRun, RiggedTdtGivesTextWordsAndDurationTimes) {
  TempDir dir;
  transcribe_run_params params = default_run_params();
  // The default mode is requested here, and the check on timestamp_kind below shows that it
  // resolves to token times for this model.
  params.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
  const Ran ran = run_model(dir, rigged("tdt", kHelloWorld), params);
  ASSERT_EQ(ran.status, TRANSCRIBE_OK);
  const auto& s = as_parakeet(ran.session.get());
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.text, "hello world");
  EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
  ASSERT_EQ(s.tokens.size(), 3u);
  // 80 ms per encoder frame: he at frame 0 for 2 frames, llo at 2 for 1, world at 3 for 3.
  const std::int64_t expected_times[3][2] = {{0, 160}, {160, 240}, {240, 480}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.tokens[i].t0_ms, expected_times[i][0]) << i;
    EXPECT_EQ(s.tokens[i].t1_ms, expected_times[i][1]) << i;
    EXPECT_GT(s.tokens[i].p, 0.5f) << "a rigged choice is clear";
    EXPECT_LE(s.tokens[i].p, 1.0f);
  }
  EXPECT_EQ(s.tokens[1].text, "llo");
  // Token to word links are indices: he and llo both point at word 0, and world opens word 1,
  // whose token_begin of 2 points back at the third token.
  EXPECT_EQ(s.tokens[1].word, 0);
  EXPECT_EQ(s.tokens[2].word, 1);
  ASSERT_EQ(s.words.size(), 2u);
  EXPECT_EQ(s.words[0].text, "hello");
  EXPECT_EQ(s.words[0].t0_ms, 0);
  EXPECT_EQ(s.words[0].t1_ms, 240);
  EXPECT_EQ(s.words[0].n_tokens, 2);
  EXPECT_EQ(s.words[1].text, "world");
  EXPECT_EQ(s.words[1].token_begin, 2);
  ASSERT_EQ(s.segments.size(), 1u);
  EXPECT_EQ(s.segments[0].text, "hello world");
  EXPECT_EQ(s.segments[0].t0_ms, 0);
  EXPECT_EQ(s.segments[0].t1_ms, 480);
  EXPECT_EQ(s.segments[0].n_words, 2);
  EXPECT_EQ(s.segments[0].n_tokens, 3);
  EXPECT_GT(s.encode_us, 0);
}

// With this head a step does not move time forward by itself, so the whole script comes out while
// the decoder is still on frame 0. The three tokens therefore share one frame and a duration of 1,
// unlike the tdt head, where durations push the start of the next token on.
TEST(ParakeetRun, RiggedRnntEmitsTheScriptAtTheFirstFrame) {
  TempDir dir;
  const Ran ran =
      run_model(dir, rigged("rnnt", {{Vocab::he, 1}, {Vocab::llo, 1}, {Vocab::world, 1}}), default_run_params());
  ASSERT_EQ(ran.status, TRANSCRIBE_OK);
  const auto& s = as_parakeet(ran.session.get());
  EXPECT_EQ(s.text, "hello world");
  ASSERT_EQ(s.emitted.size(), 3u);
  for (const auto& token : s.emitted) {
    EXPECT_EQ(token.frame, 0);
    EXPECT_EQ(token.duration, 1);
  }
}

TEST(ParakeetRun, TokenTimesEndWithTheAudio) {
  // The last encoder frame covers a partial subsampling window, so a token's span may reach past
  // the audio; times stop at the audio's end as a stream's do.
  struct Case {
    const char* head;
    std::int32_t n_samples;
    // Start and end of each token in milliseconds, after the cut. In the 4800 sample case world
    // would run from 240 to 480 but stops at 4800 / 16 = 300. In the 1000 sample case the tokens
    // would end at 80, and the audio's 62.5 ms is rounded down to 62.
    std::int64_t times[3][2];
  };
  const Case cases[] = {
      {"tdt", kOneSecond, {{0, 160}, {160, 240}, {240, 480}}},
      {"tdt", 4800, {{0, 160}, {160, 240}, {240, 300}}},  // 300 ms of audio in 4 frames (320 ms)
      {"rnnt", 1000, {{0, 62}, {0, 62}, {0, 62}}},        // 62.5 ms in one frame (80 ms)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.head) + ", " + std::to_string(c.n_samples) + " samples");
    TempDir dir;
    // The head is a C string, so it is wrapped in std::string to compare characters and not
    // addresses. The rnnt script uses duration 1 throughout, matching what that head reports for a
    // token.
    const std::vector<RigStep> script = std::string(c.head) == "tdt"
                                            ? kHelloWorld
                                            : std::vector<RigStep>{{Vocab::he, 1}, {Vocab::llo, 1}, {Vocab::world, 1}};
    const Ran ran = run_model(dir, rigged(c.head, script), default_run_params(), c.n_samples);
    ASSERT_EQ(ran.status, TRANSCRIBE_OK);
    const auto& s = as_parakeet(ran.session.get());
    ASSERT_EQ(s.tokens.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(s.tokens[i].t0_ms, c.times[i][0]) << i;
      EXPECT_EQ(s.tokens[i].t1_ms, c.times[i][1]) << i;
    }
    // The cut has to reach the levels built from tokens too: the last word and the segment must
    // end at the same clipped time as the last token.
    ASSERT_EQ(s.words.size(), 2u);
    EXPECT_EQ(s.words[1].t1_ms, c.times[2][1]);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, c.times[2][1]);
  }
}

// Each mode drops the levels finer than the one asked for, while the text stays the same. Links to
// a dropped level must read zero: in word mode the words remain but their n_tokens is 0, and in
// segment mode the segment still ends at 480 with n_words 0.
TEST(ParakeetRun, TimestampModesKeepWhatTheyAskFor) {
  struct Case {
    std::int32_t mode;
    std::size_t tokens;
    std::size_t words;
    std::int64_t segment_end;
    std::int32_t segment_words;
    // Here -1 means the mode keeps no words, so there is no first word to look at; 0 is a real
    // expectation, used for word mode.
    std::int32_t first_word_tokens;
  };
  const Case cases[] = {
      {TRANSCRIBE_TIMESTAMPS_NONE, 0, 0, 0, 0, -1},
      {TRANSCRIBE_TIMESTAMPS_SEGMENT, 0, 0, 480, 0, -1},
      {TRANSCRIBE_TIMESTAMPS_WORD, 0, 2, 480, 2, 0},
      {TRANSCRIBE_TIMESTAMPS_TOKEN, 3, 2, 480, 2, 2},
  };
  // One session serves the four modes in turn, so this also shows that a run replaces the levels
  // left by the run before it.
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_parakeet(rigged("tdt", kHelloWorld)));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  const std::vector<float> audio = test_audio(kOneSecond);
  for (const Case& c : cases) {
    transcribe_run_params params = default_run_params();
    params.timestamps = c.mode;
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), kOneSecond, &params), TRANSCRIBE_OK) << c.mode;
    const auto& s = as_parakeet(session.get());
    EXPECT_EQ(s.timestamp_kind, c.mode);
    EXPECT_EQ(s.text, "hello world") << c.mode;
    EXPECT_EQ(s.tokens.size(), c.tokens) << c.mode;
    EXPECT_EQ(s.words.size(), c.words) << c.mode;
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, c.segment_end) << c.mode;
    EXPECT_EQ(s.segments[0].n_words, c.segment_words) << c.mode;
    // Guards the index below, since words is empty in the first two modes.
    if (c.first_word_tokens >= 0) {
      EXPECT_EQ(s.words[0].n_tokens, c.first_word_tokens) << c.mode;
    }
  }
}

// Hiding works on the text and not on the decoding: both tokens still appear in emitted. When
// nothing visible is left, the run returns OK but the result is marked not valid and has no
// segment, so status alone does not tell a caller that there is text.
TEST(ParakeetRun, ControlTokensAndLocaleTagsAreHiddenUnlessKept) {
  TempDir dir;
  const Geometry g = rigged("tdt", {{Vocab::en_us, 1}, {Vocab::pad, 1}});
  const Ran hidden = run_model(dir, g, default_run_params());
  ASSERT_EQ(hidden.status, TRANSCRIBE_OK);
  const auto& s = as_parakeet(hidden.session.get());
  EXPECT_EQ(s.emitted.size(), 2u);
  EXPECT_FALSE(s.valid);
  EXPECT_TRUE(s.text.empty());
  EXPECT_TRUE(s.segments.empty());

  // The first model is still held by hidden, and s still refers to its session, so the second
  // model gets a directory of its own.
  TempDir other;
  transcribe_run_params keep = default_run_params();
  // With this option set to 1 the same two tokens reach the text unchanged, and the result becomes
  // valid.
  keep.family_option = 1;
  const Ran kept = run_model(other, g, keep);
  ASSERT_EQ(kept.status, TRANSCRIBE_OK);
  EXPECT_TRUE(as_parakeet(kept.session.get()).valid);
  EXPECT_EQ(as_parakeet(kept.session.get()).text, "<en-US><pad>");
}

TEST(ParakeetRun, SpacesOfTheDecodedTextAreCollapsedAndTrimmed) {
  TempDir dir;
  // " " + " a" + "   " + "b" + "  ": leading spaces, a run of three inside, trailing ones.
  const Ran ran = run_model(
      dir,
      rigged("rnnt",
             {{Vocab::space, 1}, {Vocab::a, 1}, {Vocab::triple_space, 1}, {Vocab::b, 1}, {Vocab::double_space, 1}}),
      default_run_params());
  ASSERT_EQ(ran.status, TRANSCRIBE_OK);
  const auto& s = as_parakeet(ran.session.get());
  // The pieces join to "  a   b  "; trimming both ends and folding the inner run to one space
  // leaves "a b".
  EXPECT_EQ(s.text, "a b");
  EXPECT_EQ(s.segments[0].text, s.text);
  // Words are cut from the pieces before the text is tidied, so their number differs from the two
  // words seen in the text. Four pieces carry the mark: the single space, a, the triple space and
  // the double space. Only b lacks it and joins the word opened by the triple space.
  EXPECT_EQ(s.words.size(), 4u) << "every piece with the boundary mark opens a word";
}

TEST(ParakeetRun, AbortCallbackStopsRunsAndBatches) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_parakeet(rigged("tdt", kHelloWorld)));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  auto& s = as_parakeet(session.get());
  // Asks for a stop at the first call, whatever the user pointer is. It stays set on the session,
  // so the batch call further down is stopped by it as well.
  s.abort_callback = [](void*) { return true; };
  const std::vector<float> audio = test_audio(kOneSecond);
  EXPECT_EQ(s.run(audio.data(), kOneSecond, default_run_params()), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(s.aborted);
  EXPECT_FALSE(s.valid);
  const float* pcm[2] = {audio.data(), audio.data()};
  const std::int32_t counts[2] = {kOneSecond, kOneSecond};
  EXPECT_EQ(s.run_batch(pcm, counts, 2, default_run_params()), TRANSCRIBE_ERR_ABORTED);
  // A stopped batch leaves no partial records behind, so a caller can't mistake them for finished
  // utterances.
  EXPECT_TRUE(s.batch_records.empty());
}

// The callback in the test above says stop from its first call, so it can't show what a stop
// part-way through the encoder leaves behind. The shared helper checks that against the same kind
// of rigged model.
TEST(ParakeetRun, AStopInsideTheEncoderGraphAbortsAndTheNextRunMatchesAnUnstoppedOne) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_parakeet(rigged("tdt", kHelloWorld)));
  ASSERT_TRUE(model);
  expect_a_stop_inside_a_graph_leaves_the_session_usable(model.get(), test_audio(kOneSecond));
}

TEST(ParakeetRun, LocaleTagPattern) {
  struct Case {
    const char* text;
    bool tag;
  };
  // The accepted rows have a lower-case language of two or three letters, a hyphen and a region or
  // script of two or four letters, inside angle brackets. The refused rows each break one part: a
  // language of one letter or in capitals, a region of one or five letters, an underscore, no
  // brackets, or no region at all.
  const Case cases[] = {{"<en-US>", true},  {"<yue-Hant>", true}, {"<hi-IN>", true},  {"<e-US>", false},
                        {"<EN-US>", false}, {"<en-U>", false},    {"<en_US>", false}, {"<en-USAAA>", false},
                        {"en-US", false},   {"<pad>", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(transcribe::parakeet::is_locale_tag(c.text), c.tag) << c.text;
  }
}

TEST(ParakeetRun, EmptyInputIsRefusedWithoutTouchingTheResult) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_parakeet(rigged("tdt", kHelloWorld)));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  auto& s = as_parakeet(session.get());
  const std::vector<float> audio = test_audio(100);
  EXPECT_EQ(s.run(audio.data(), 0, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s.run(nullptr, 100, default_run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Too short to form a frame: the front end's status comes back with its message.
  LogCapture log;
  EXPECT_NE(s.run(audio.data(), 10, default_run_params()), TRANSCRIBE_OK);
  EXPECT_EQ(log.count_containing("parakeet run: MelFrontend::compute failed"), 1);
}

TEST(ParakeetRun, PromptLanguageSelectsTheOneHotAndUnknownLanguagesAreRefused) {
  TempDir dir;
  Geometry g = rigged("tdt", kHelloWorld);
  // Two prompt slots are needed so that two languages can give different encoder output from the
  // same audio.
  g.num_prompts = 2;
  const auto tiny = make_tiny_parakeet(g);
  test_parakeet::GgufKeys keys = test_parakeet::parakeet_gguf_keys(tiny);
  // Points the automatic choice at slot 1 before the model is loaded. The comparisons below rely
  // on that being the slot of hi-IN.
  keys.set("stt.parakeet.prompt.auto_id", std::uint32_t{1});
  transcribe_status status = TRANSCRIBE_OK;
  ModelPtr model = load(dir, tiny, status, &keys);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  SessionPtr session = open_session(model.get());
  auto& s = as_parakeet(session.get());
  const std::vector<float> audio = test_audio(kOneSecond);
  // The return type is deduced as a value, so each call hands back a copy of enc_host. That
  // matters because the next run on the same session overwrites it.
  auto encoder_output = [&](const char* language) {
    transcribe_run_params params = default_run_params();
    params.language = language;
    EXPECT_EQ(s.run(audio.data(), kOneSecond, params), TRANSCRIBE_OK);
    return s.enc_host;
  };
  const std::vector<float> english = encoder_output("en-US");
  const std::vector<float> hindi = encoder_output("hi-IN");
  EXPECT_NE(english, hindi);
  EXPECT_EQ(encoder_output(nullptr), hindi) << "no language uses auto_id 1";
  EXPECT_EQ(s.text, "hello world");

  LogCapture log;
  transcribe_run_params params = default_run_params();
  // Differs from the accepted "en-US" in letter case alone, which shows that the lookup is exact.
  params.language = "en-us";
  EXPECT_EQ(s.run(audio.data(), kOneSecond, params), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log.has(3, "parakeet run: language \"en-us\" not in prompt dictionary")) << log.joined();
}

// Greedy CTC over the session's encoder rows, from the head's weights, in double precision.
std::vector<std::int32_t> reference_ctc(const transcribe::parakeet::ParakeetModel& model,
                                        const std::vector<float>& rows) {
  const auto& d = model.decoder;
  // Both the encoder rows and the weights are flat arrays with this row length: frame t starts at
  // t * width, and class k at k * width.
  const std::size_t width = static_cast<std::size_t>(d.ctc_d_enc);
  std::vector<std::int32_t> ids;
  // No class has the id -1, so a first frame that isn't blank is emitted.
  std::int32_t prev = -1;
  for (std::size_t t = 0; t * width < rows.size(); ++t) {
    std::int32_t best = 0;
    double best_value = -INFINITY;
    for (std::int32_t k = 0; k < d.n_classes; ++k) {
      // The score is the bias plus the dot product of the class weights and the frame. No softmax
      // is needed, because it would not change which class is largest.
      double sum = d.ctc_bias[static_cast<std::size_t>(k)];
      for (std::size_t i = 0; i < width; ++i) {
        sum += static_cast<double>(d.ctc_weight[static_cast<std::size_t>(k) * width + i]) * rows[t * width + i];
      }
      // The strict comparison gives a tie to the lowest class id.
      if (sum > best_value) {
        best_value = sum;
        best = k;
      }
    }
    // Repeats collapse only when they are adjacent. Since prev is updated on blank frames too, the
    // frames 4, 4, blank, 4 give 4, 4: the second is a repeat, and the blank lets the last one
    // through.
    if (best != prev && best != d.ctc_blank) ids.push_back(best);
    prev = best;
  }
  return ids;
}

TEST(ParakeetRun, CtcHeadDecodesTheEncoderOutputGreedily) {
  TempDir dir;
  Geometry g;
  g.head = "ctc";
  g.seed = 5;
  const Ran ran = run_model(dir, g, default_run_params(), 2 * kOneSecond);
  ASSERT_EQ(ran.status, TRANSCRIBE_OK);
  const auto& s = as_parakeet(ran.session.get());
  std::vector<std::int32_t> ids;
  for (const auto& token : s.emitted) ids.push_back(token.id);
  EXPECT_EQ(ids, reference_ctc(as_parakeet(ran.model.get()), s.enc_host));
  // Without this check the comparison above could pass on two empty lists and prove nothing.
  EXPECT_FALSE(ids.empty()) << "random weights should emit something";
}

// Runs three utterances singly and then as a batch on the same session, and compares the two. The
// lengths of 2 s, 1.2 s and 1 s differ on purpose, so the shorter ones are padded and any
// influence of the padding on their rows would show.
TEST(ParakeetRunBatch, BatchedEncoderMatchesOneByOne) {
  struct Case {
    const char* name;
    Geometry geometry;
  };
  Geometry regular;
  regular.seed = 9;
  // Causal subsampling keeps one encoder frame more than the symmetric one for most lengths
  // (1 s: 14 against 13).
  const Case cases[] = {{"symmetric subsampling", regular},
                        {"causal subsampling", test_parakeet::cache_aware_geometry()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_parakeet(c.geometry));
    ASSERT_TRUE(model);
    SessionPtr session = open_session(model.get(), 2);
    auto& s = as_parakeet(session.get());
    const std::vector<std::vector<float>> audio{speech_like_audio(2 * kOneSecond, 4),
                                                speech_like_audio(kOneSecond + 3200, 6),
                                                speech_like_audio(kOneSecond, 8)};
    const transcribe_run_params params = default_run_params();

    // Copies are taken after each single run, because the next run and the batch reuse the
    // session's own buffers.
    std::vector<std::vector<float>> single_rows;
    std::vector<std::string> single_texts;
    std::vector<std::vector<transcribe::transcribe_token>> single_tokens;
    for (const std::vector<float>& samples : audio) {
      ASSERT_EQ(s.run(samples.data(), static_cast<std::int32_t>(samples.size()), params), TRANSCRIBE_OK);
      single_rows.push_back(s.enc_host);
      single_texts.push_back(s.text);
      single_tokens.push_back(s.tokens);
    }
    ASSERT_FALSE(single_tokens[2].empty()) << "the head should emit on the shortest utterance";
    const float* pcm[3] = {audio[0].data(), audio[1].data(), audio[2].data()};
    const std::int32_t counts[3] = {static_cast<std::int32_t>(audio[0].size()),
                                    static_cast<std::int32_t>(audio[1].size()),
                                    static_cast<std::int32_t>(audio[2].size())};
    s.batch_records.clear();
    ASSERT_EQ(s.run_batch(pcm, counts, 3, params), TRANSCRIBE_OK);
    ASSERT_EQ(s.batch_records.size(), 3u);
    // In the batch output, utterance u starts at u * stride, whatever its own length. This needs
    // the longest utterance to come first in audio; after a reorder, single_rows[0] would no
    // longer give the stride.
    const std::size_t stride = single_rows[0].size();  // the longest utterance fills the batch
    for (std::size_t u = 0; u < 3; ++u) {
      // Takes just the rows the utterance has by itself and leaves out the padded tail up to the
      // next stride.
      const std::vector<float> batched(
          s.enc_host.begin() + static_cast<std::ptrdiff_t>(u * stride),
          s.enc_host.begin() + static_cast<std::ptrdiff_t>(u * stride + single_rows[u].size()));
      // Padding and batching may change the rounding, so the rows are compared within a tolerance.
      // Text, token ids and times must still match exactly.
      EXPECT_LE(worst_error(batched, single_rows[u], 1e-4, 1e-4), 1.0) << u;
      const transcribe::transcribe_batch_record& record = s.batch_records[u];
      EXPECT_EQ(record.status, TRANSCRIBE_OK);
      EXPECT_EQ(record.text, single_texts[u]) << u;
      ASSERT_EQ(record.tokens.size(), single_tokens[u].size()) << u;
      for (std::size_t i = 0; i < record.tokens.size(); ++i) {
        EXPECT_EQ(record.tokens[i].id, single_tokens[u][i].id) << u << " token " << i;
        EXPECT_EQ(record.tokens[i].t0_ms, single_tokens[u][i].t0_ms) << u << " token " << i;
        EXPECT_EQ(record.tokens[i].t1_ms, single_tokens[u][i].t1_ms) << u << " token " << i;
      }
    }
  }
}

TEST(ParakeetRunBatch, MissingUtteranceFallsBackToOneByOne) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_parakeet(rigged("tdt", kHelloWorld)));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  auto& s = as_parakeet(session.get());
  const std::vector<float> audio = test_audio(kOneSecond);
  // The second pointer is null while its count stays positive, so it is the pointer that makes
  // this utterance invalid.
  const float* pcm[2] = {audio.data(), nullptr};
  const std::int32_t counts[2] = {kOneSecond, kOneSecond};
  // The call as a whole succeeds although one utterance can't be run. The failure is reported in
  // that utterance's record, and its neighbour still gets its full text.
  ASSERT_EQ(s.run_batch(pcm, counts, 2, default_run_params()), TRANSCRIBE_OK);
  ASSERT_EQ(s.batch_records.size(), 2u);
  EXPECT_EQ(s.batch_records[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(s.batch_records[0].text, "hello world");
  EXPECT_EQ(s.batch_records[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(s.batch_records[1].valid);
}

// The floats are compared with plain equality, confidences included, so splitting the work over
// threads must not change even the last bit, for instance through a different order of summing.
TEST(ParakeetRun, OneAndFourThreadsGiveIdenticalResults) {
  TempDir dir;
  Geometry g;
  g.seed = 11;
  ModelPtr model = load_ok(dir, make_tiny_parakeet(g));
  ASSERT_TRUE(model);
  const std::vector<float> audio = test_audio(kOneSecond);
  std::vector<std::vector<float>> outputs;
  std::vector<std::vector<transcribe::parakeet::EmittedToken>> tokens;
  for (const std::int32_t threads : {1, 4}) {
    SessionPtr session = open_session(model.get(), threads);
    // Null parameters are accepted by the C entry, which the other tests call with a filled-in
    // struct.
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), kOneSecond, nullptr), TRANSCRIBE_OK);
    // The session ends with this pass of the loop, so its output is copied out first.
    outputs.push_back(as_parakeet(session.get()).enc_host);
    tokens.push_back(as_parakeet(session.get()).emitted);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  ASSERT_EQ(tokens[0].size(), tokens[1].size());
  for (std::size_t i = 0; i < tokens[0].size(); ++i) {
    EXPECT_EQ(tokens[0][i].id, tokens[1][i].id);
    EXPECT_EQ(tokens[0][i].confidence, tokens[1][i].confidence);
  }
}

}  // namespace
}  // namespace parakeet_test

namespace parakeet_test {
namespace {

// Reads a raw dump as native floats. The division rounds down, so stray bytes at the end are
// dropped and the copy stays within both buffers; memcpy also avoids reading floats from a string
// that may not be aligned for them.
std::vector<float> read_floats(const std::filesystem::path& path) {
  const std::string bytes = transcribe::testing::read_bytes(path.string());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

TEST(ParakeetRun, DumpsKeepTheResultAndWriteLogProbabilities) {
  // Declared outside the inner block because the files are read after the run and its environment
  // setting are gone.
  TempDir dumps;
  TempDir dir;
  // The reset names no session or model, so the dump state is shared by the process. Clearing it
  // here keeps settings of earlier tests out; clearing it again after the block, once the variable
  // is restored, keeps this directory from later tests.
  transcribe::detail::reset_dump_state_for_testing();
  {
    ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
    const Ran ran = run_model(dir, rigged("tdt", kHelloWorld), default_run_params());
    ASSERT_EQ(ran.status, TRANSCRIBE_OK);
    EXPECT_EQ(as_parakeet(ran.session.get()).text, "hello world");
  }
  transcribe::detail::reset_dump_state_for_testing();
  for (const char* name : {"enc.mel.in", "enc.pre_encode.out", "enc.block.0.after_attn", "enc.block.1.out", "enc.final",
                           "dec.enc_out", "dec.embed.0", "dec.lstm.0.h.0"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps.path() / (std::string(name) + ".f32"))) << name;
  }
  const std::vector<float> joint = read_floats(dumps.path() / "dec.joint.0.f32");
  // The joint output holds 13 token values followed by 5 duration values.
  ASSERT_EQ(joint.size(), 18u);
  double tokens = 0.0, durations = 0.0;
  // The conditional picks the variable to add to. One softmax spans all 18 values, so the two sums
  // reach 1 together; normalising tokens and durations separately would give 2.
  for (std::size_t i = 0; i < joint.size(); ++i) (i < 13 ? tokens : durations) += std::exp(joint[i]);
  EXPECT_NEAR(tokens + durations, 1.0, 1e-4) << "the dumped joint output is log-probabilities";
}

}  // namespace
}  // namespace parakeet_test
