// The offline run and the batch run end to end: audio in through the C entry (the batch through
// the session after the run-parameter checks), text and token times out, for both heads, on tiny
// models written by the test writer.
#include "speech-engine/families/gigaam/tests/gigaam_fixture.h"

#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/run/run_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace gigaam_test {
namespace {

using test_gigaam::Geometry;
using test_gigaam::GgufKeys;
using test_gigaam::make_tiny_gigaam;
using test_gigaam::TinyGigaam;
using test_gigaam::Vocab;
using transcribe::testing::LogCapture;
using transcribe::testing::ScopedEnv;
using transcribe::testing::TempDir;

// The session is opened on the raw pointer of the model, so the model must outlive it. Members are
// destroyed in reverse order of declaration, which closes the session first; keep the model
// declared above the session.
struct Loaded {
  ModelPtr model;
  SessionPtr session;
};

// Writes a tiny model of the given geometry into the directory, loads it and opens a session on
// it. When the load gives no model the session stays null as well, so the tests only need to
// assert the session.
Loaded open_model(const TempDir& dir, const Geometry& geometry, std::int32_t n_threads = 1) {
  Loaded l;
  l.model = load_ok(dir, make_tiny_gigaam(geometry));
  if (l.model) l.session = open_session(l.model.get(), n_threads);
  return l;
}

// Goes through the C entry, so its argument checks are tested along with the family's run. Callers
// that leave the parameters out pass null, which the tests expect to be accepted.
transcribe_status run_audio(const Loaded& l, const std::vector<float>& audio,
                            const transcribe_run_params* params = nullptr) {
  return transcribe_run(l.session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), params);
}

// The batch road: the engine's checks of the run parameters, then the family's batch run.
transcribe_status run_batch_checked(transcribe_session* session, const std::vector<const std::vector<float>*>& audio,
                                    const transcribe_run_params& params) {
  // The direct call of run_batch below does not pass through the C entry, so the parameter check
  // has to be made here. A refused parameter returns before the session's batch run is touched.
  if (transcribe_status status = transcribe::transcribe_validate_run_params(session, params); status != TRANSCRIBE_OK) {
    return status;
  }
  std::vector<const float*> pcm;
  std::vector<std::int32_t> counts;
  // A null utterance becomes a null pointer with a count of 0 rather than being left out, so both
  // arrays stay parallel and the index of a record is still the index of its utterance.
  for (const auto* a : audio) {
    pcm.push_back(a != nullptr ? a->data() : nullptr);
    counts.push_back(a != nullptr ? static_cast<std::int32_t>(a->size()) : 0);
  }
  return session->run_batch(pcm.data(), counts.data(), static_cast<std::int32_t>(pcm.size()), params);
}

// Reduces the tokens of the last run to their ids, in order, so that a whole result can be
// compared with a script or a reference in one expectation.
std::vector<std::int32_t> ids_of(const transcribe_session& s) {
  std::vector<std::int32_t> ids;
  for (const auto& token : s.tokens) ids.push_back(token.id);
  return ids;
}

// Runs a transducer rigged to emit a known script, so text, ids and times can be stated exactly.
// Each case writes its own model, since the script is part of the weights.
TEST(GigaamRun, RiggedTransducerGivesTheScriptAtFortyMillisecondFrames) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> script;
    std::string text;
  };
  const Case cases[] = {
      {"one leading space is dropped", {Vocab::he, Vocab::llo, Vocab::world}, "hello world"},
      {"two leading spaces keep one", {Vocab::double_space, Vocab::b}, " b"},
      {"no speech: valid and empty", {}, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Loaded l = open_model(dir, rigged_rnnt(c.script));
    ASSERT_TRUE(l.session) << c.name;
    transcribe_run_params params = default_run_params();
    params.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;  // changes nothing: token times are always kept
    ASSERT_EQ(run_audio(l, test_audio(kOneSecond), &params), TRANSCRIBE_OK) << c.name;
    const auto& s = as_gigaam(l.session.get());
    EXPECT_TRUE(s.valid) << c.name;
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN) << c.name;
    // Blanks must not show up as tokens: the ids equal the script exactly, and for the empty
    // script the list is empty and the loop below checks nothing.
    EXPECT_EQ(ids_of(s), c.script) << c.name;
    for (const auto& token : s.tokens) {
      EXPECT_EQ(token.t0_ms, 0) << c.name << ": the rig emits everything at the first frame";
      // A token lasts one encoder frame, here the first one: 0 to 40 ms.
      EXPECT_EQ(token.t1_ms, 40) << c.name;
      EXPECT_EQ(token.text, as_gigaam(l.model.get()).tokenizer_.token_text(token.id)) << c.name;
      // No word list is built for this family's result, as the empty words and segments below
      // confirm, so a token points at no word and -1 stands for that.
      EXPECT_EQ(token.word, -1) << c.name;
      EXPECT_EQ(token.p, 0.0f) << c.name;
    }
    EXPECT_TRUE(s.words.empty()) << c.name;
    EXPECT_TRUE(s.segments.empty()) << c.name;
  }
}

// The limit on symbols per frame is what ends a frame when the head never gives a blank. The
// script repeats one token, so the rig never gets to its end and each frame runs into the limit of
// ten.
TEST(GigaamRun, TenSymbolsPerFrameThenTheNextFrameStartsAfresh) {
  TempDir dir;
  const Loaded l = open_model(dir, rigged_rnnt({Vocab::a, Vocab::a}));  // loops on a
  ASSERT_TRUE(l.session);
  ASSERT_EQ(run_audio(l, test_audio(kOneSecond)), TRANSCRIBE_OK);
  const auto& s = as_gigaam(l.session.get());
  // 98 mel frames give 25 encoder frames, each emitting a ten times.
  ASSERT_EQ(s.tokens.size(), 250u);
  // Integer division turns the token index into its frame: tokens 0 to 9 start at 0 ms, token 10
  // starts at 40 ms, and token 249 belongs to frame 24 and starts at 960 ms.
  for (std::size_t i = 0; i < s.tokens.size(); ++i) {
    EXPECT_EQ(s.tokens[i].id, Vocab::a);
    EXPECT_EQ(s.tokens[i].t0_ms, static_cast<std::int64_t>(i / 10) * 40) << i;
  }
}

// Feeds made-up encoder frames straight into the decode step, so the expected token and its frame
// are known without running the encoder. Only the hop of the loaded model differs between the
// cases.
TEST(GigaamRun, TokenTimesFollowTheHopOfTheFile) {
  struct Case {
    std::int32_t hop;
    std::int64_t t0, t1;
  };
  // Frame 25: 40 ms per frame at the usual hop of 160 samples, 20 ms at a hop of 80.
  const Case cases[] = {{160, 1000, 1040}, {80, 500, 520}};
  for (const Case& c : cases) {
    Geometry g;
    g.head = "ctc";
    g.hop_length = c.hop;
    TempDir dir;
    const Loaded l = open_model(dir, g);
    ASSERT_TRUE(l.session);
    // The reference is not const because the head's weights are replaced in place after loading;
    // the decode step below then works with these values.
    auto& m = as_gigaam(l.model.get());
    // An identity head over one-hot frames: only frame 25 is not the blank.
    const std::int32_t d = m.hparams.d_model, classes = m.hparams.head_num_classes;
    // The weights lie row by row, one row of d values per class, so class k and input i meet at k
    // * d + i. The diagonal at k * d + k needs d to be at least the number of classes.
    m.decoder.ctc_weight.assign(static_cast<std::size_t>(d * classes), 0.0f);
    for (std::int32_t k = 0; k < classes; ++k) m.decoder.ctc_weight[static_cast<std::size_t>(k * d + k)] = 5.0f;
    m.decoder.ctc_bias.assign(static_cast<std::size_t>(classes), 0.0f);
    std::vector<float> frames(static_cast<std::size_t>(30 * d), 0.0f);
    // A frame that is one-hot at class k scores 5 for k and 0 for the others. Frames 0 to 24 and
    // 26 to 29 therefore pick the blank, and frame 25 alone picks the word, which gives one token
    // that is one frame long.
    for (std::int32_t t = 0; t < 30; ++t) {
      frames[static_cast<std::size_t>(t * d + (t == 25 ? Vocab::world : Vocab::blank))] = 1.0f;
    }
    auto& s = as_gigaam(l.session.get());
    ASSERT_EQ(transcribe::gigaam::decode_and_emit(s, m, frames.data(), 30, d, -1), TRANSCRIBE_OK);
    ASSERT_EQ(s.tokens.size(), 1u) << c.hop;
    EXPECT_EQ(s.text, "world");
    EXPECT_EQ(s.tokens[0].t0_ms, c.t0) << c.hop;
    EXPECT_EQ(s.tokens[0].t1_ms, c.t1) << c.hop;
  }
}

// Greedy CTC of the session's encoder frames from its definition, in double precision.
std::vector<std::int32_t> reference_ctc(const TinyGigaam& model, const std::vector<float>& frames) {
  // Sizes and weights come from the model as the test wrote it, not from the loaded one, so
  // weights that were misread or transposed on loading would show up as a difference too.
  const std::size_t d = static_cast<std::size_t>(model.geometry.d_model);
  const std::size_t c = static_cast<std::size_t>(model.geometry.vocab_size);
  const std::vector<float>& w = model.at("head.ctc.weight").values;
  const std::vector<float>& b = model.at("head.ctc.bias").values;
  std::vector<std::int32_t> ids;
  // No class has the id -1, so the winner of the first frame counts as new whatever it is.
  std::int32_t previous = -1;
  for (std::size_t t = 0; t * d < frames.size(); ++t) {
    std::vector<double> logits(c);
    for (std::size_t k = 0; k < c; ++k) {
      double sum = b[k];
      for (std::size_t i = 0; i < d; ++i) sum += static_cast<double>(w[k * d + i]) * frames[t * d + i];
      logits[k] = sum;
    }
    const std::int32_t best =
        static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    // The blank is the last class. A winner is kept only when it differs from the frame before and
    // is not the blank. The previous winner is updated on blanks too, so a class that returns
    // after a blank counts again: 3, 3, blank, 3 gives 3, 3.
    if (best != previous && best != static_cast<std::int32_t>(c) - 1) ids.push_back(best);
    previous = best;
  }
  return ids;
}

// Two views of the CTC head: first a head in which one class wins throughout, with a known answer,
// then random weights checked against the reference decoder.
TEST(GigaamRun, CtcHeadsEndToEnd) {
  {
    Geometry g;
    g.head = "ctc";
    g.ctc_winner = Vocab::world;
    TempDir dir;
    const Loaded l = open_model(dir, g);
    ASSERT_TRUE(l.session);
    ASSERT_EQ(run_audio(l, test_audio(kOneSecond)), TRANSCRIBE_OK);
    const auto& s = as_gigaam(l.session.get());
    EXPECT_EQ(s.text, "world") << "one run of the winning class collapses to one token";
    ASSERT_EQ(s.tokens.size(), 1u);
    EXPECT_EQ(s.tokens[0].t0_ms, 0);
  }
  Geometry g;
  g.head = "ctc";
  g.seed = 5;
  // The written model is kept in a variable here, because the reference decoder reads its weights
  // after the run.
  const TinyGigaam model = make_tiny_gigaam(g);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  SessionPtr session = open_session(loaded.get());
  const std::vector<float> audio = test_audio(2 * kOneSecond, 7);
  ASSERT_EQ(transcribe_run(session.get(), audio.data(), 2 * kOneSecond, nullptr), TRANSCRIBE_OK);
  const auto& s = as_gigaam(session.get());
  // The session still holds the encoder frames of its last run. The reference decodes those same
  // frames, so a difference here points at the head or the collapsing and not at the front end or
  // the encoder.
  EXPECT_EQ(ids_of(s), reference_ctc(model, s.encoded));
  // Two empty lists would also be equal, so this makes sure that the comparison above had
  // something to compare.
  EXPECT_FALSE(s.tokens.empty()) << "random weights should emit something";
}

// Starts with a good run so that there is an old result to lose: a refused run must clear the
// valid flag and the text instead of leaving the earlier transcript readable.
TEST(GigaamRun, RefusalsLeaveTheResultNotValid) {
  TempDir dir;
  const Loaded l = open_model(dir, rigged_rnnt({Vocab::he}));
  ASSERT_TRUE(l.session);
  ASSERT_EQ(run_audio(l, test_audio(kOneSecond)), TRANSCRIBE_OK);
  auto& s = as_gigaam(l.session.get());
  ASSERT_TRUE(s.valid);
  // The window is 400 samples, so 399 is the longest input that still cannot fill a single mel
  // frame.
  EXPECT_EQ(run_audio(l, test_audio(399)), TRANSCRIBE_ERR_INVALID_ARGUMENT) << "shorter than one window";
  EXPECT_FALSE(s.valid);
  EXPECT_TRUE(s.text.empty());
  const auto params = default_run_params();
  // These two calls go to the session directly, so its own checks for null audio and null arrays
  // have to refuse them, not those of the C entry.
  EXPECT_EQ(s.run(nullptr, 100, params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s.run_batch(nullptr, nullptr, 1, params), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The callback asks for an abort every time it is called and stays installed, so it also stops
  // the batch further down.
  s.abort_callback = [](void*) { return true; };
  EXPECT_EQ(run_audio(l, test_audio(kOneSecond)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(s.aborted);
  const std::vector<float> audio = test_audio(kOneSecond);
  // An utterance without samples sends the batch down the one-by-one road, which stops at once.
  EXPECT_EQ(run_batch_checked(l.session.get(), {&audio, nullptr}, params), TRANSCRIBE_ERR_ABORTED);
  // An aborted batch leaves no record at all, not even for the utterance that had samples.
  EXPECT_TRUE(s.batch_records.empty());
}

// The limit is tested on both sides: 400000 samples at 16 kHz are exactly 25 s and must stay
// quiet, and 16 samples more, one millisecond, must warn.
TEST(GigaamRun, TheTrainedWindowWarningStartsAboveTwentyFiveSeconds) {
  struct Case {
    std::int32_t samples;
    bool warns;
  };
  const Case cases[] = {{400000, false}, {400016, true}};
  Geometry g;
  g.head = "ctc";
  g.n_layers = 1;
  TempDir dir;
  const Loaded l = open_model(dir, g);
  ASSERT_TRUE(l.session);
  // The figure in the text is rounded to one decimal, so 25.001 s is still printed as 25.0 s. The
  // comparison with the limit therefore cannot be made on the printed value.
  const std::string warning =
      "gigaam run: audio is 25.0 s, beyond the ~25 s window this model was trained on; transcription may be "
      "degraded. Split long audio into <=25 s segments. See transcribe_capabilities.max_audio_ms.";
  for (const Case& c : cases) {
    // A new capture for each case, so that a message counts only for the run it came from although
    // both runs share one session.
    LogCapture log;
    EXPECT_EQ(run_audio(l, test_audio(c.samples)), TRANSCRIBE_OK) << c.samples;
    EXPECT_EQ(log.has(2, warning), c.warns) << c.samples << "\n" << log.joined();
  }
}

// Loads the same weights twice, once with the usual keys and once with extra or altered values for
// keys the loader does not act on, and expects the same encoder output and text.
TEST(GigaamRun, KeysThatAreNotInterpretedChangeNothing) {
  const TinyGigaam model = make_tiny_gigaam(Geometry{});
  const std::vector<float> audio = test_audio(kOneSecond, 3);
  std::vector<std::vector<float>> outputs;
  std::vector<std::string> texts;
  // The first edit does nothing and gives the baseline; the second sets values that would clearly
  // change the output if they were used, such as a subsampling factor of 8.
  const std::vector<std::function<void(GgufKeys&)>> edits = {
      [](GgufKeys&) {},
      [](GgufKeys& k) {
        k.set("stt.frontend.log_clamp_min", 1e-3f)
            .set("stt.frontend.dither", 0.5f)
            .set("stt.frontend.pre_emphasis", 0.97f)
            .set("stt.frontend.center", true)
            .set("stt.gigaam.encoder.subsampling_factor", std::uint32_t{8})
            .set("stt.gigaam.joint.activation", std::string("tanh"));
      },
  };
  for (const auto& edit : edits) {
    GgufKeys keys = test_gigaam::gigaam_gguf_keys(model);
    edit(keys);
    TempDir dir;
    transcribe_status status = TRANSCRIBE_OK;
    ModelPtr loaded = load(dir, model, status, &keys);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    SessionPtr session = open_session(loaded.get());
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), kOneSecond, nullptr), TRANSCRIBE_OK);
    outputs.push_back(as_gigaam(session.get()).encoded);
    texts.push_back(as_gigaam(session.get()).text);
  }
  // Exact equality of floats is fair here: weights, audio and thread count are the same in both
  // passes, so any difference means that one of the keys had an effect.
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(texts[0], texts[1]);
}

// Each utterance is run alone first and then all of them together. Padding and masks must not
// change what an utterance gives, whichever head decodes it.
TEST(GigaamRunBatch, BatchedMatchesOneByOne) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> lengths;
  };
  const Case cases[] = {
      {"unequal lengths are masked", {2 * kOneSecond, kOneSecond + 3200, 9000}},
      {"equal lengths need no mask", {kOneSecond, kOneSecond}},
  };
  for (const char* head : {"rnnt", "ctc"}) {
    Geometry g;
    g.head = head;
    g.seed = 9;
    TempDir dir;
    const Loaded l = open_model(dir, g, 2);
    ASSERT_TRUE(l.session);
    auto& s = as_gigaam(l.session.get());
    const transcribe_run_params params = default_run_params();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(head) + ": " + c.name);
      std::vector<std::vector<float>> audio;
      // The seed differs per utterance, so even utterances of equal length hold different audio
      // and rows that were swapped in the batch would be noticed.
      for (std::size_t u = 0; u < c.lengths.size(); ++u) audio.push_back(test_audio(c.lengths[u], 4 + u));
      std::vector<std::vector<float>> single_frames;
      std::vector<std::string> single_texts;
      std::vector<std::vector<std::int32_t>> single_ids;
      // Each run overwrites the session's frames, text and tokens, so they are copied before the
      // next one starts.
      for (const auto& a : audio) {
        ASSERT_EQ(run_audio(l, a), TRANSCRIBE_OK);
        single_frames.push_back(s.encoded);
        single_texts.push_back(s.text);
        single_ids.push_back(ids_of(s));
      }
      // Cleared so that the count below is that of this batch alone; the session is reused for
      // both cases.
      s.batch_records.clear();
      std::vector<const std::vector<float>*> pointers;
      for (const auto& a : audio) pointers.push_back(&a);
      ASSERT_EQ(run_batch_checked(l.session.get(), pointers, params), TRANSCRIBE_OK);
      ASSERT_EQ(s.batch_records.size(), audio.size());
      // After a batch the encoder output holds one block of equal size per utterance, padded to
      // the longest. Utterance u starts at u * stride, and only as many values as its single run
      // gave are compared; what follows is padding.
      const std::size_t stride = s.encoded.size() / audio.size();
      for (std::size_t u = 0; u < audio.size(); ++u) {
        const std::vector<float> batched(
            s.encoded.begin() + static_cast<std::ptrdiff_t>(u * stride),
            s.encoded.begin() + static_cast<std::ptrdiff_t>(u * stride + single_frames[u].size()));
        // The frames are compared within tolerances, since batching can change the order of the
        // float sums, while the text and the ids below must match exactly.
        EXPECT_LE(worst_error(batched, single_frames[u], 1e-4, 1e-4), 1.0) << u;
        const auto& record = s.batch_records[u];
        EXPECT_EQ(record.status, TRANSCRIBE_OK) << u;
        EXPECT_TRUE(record.valid) << u;
        EXPECT_EQ(record.text, single_texts[u]) << u;
        std::vector<std::int32_t> ids;
        for (const auto& token : record.tokens) ids.push_back(token.id);
        EXPECT_EQ(ids, single_ids[u]) << u;
      }
    }
  }
}

// Splitting the work over threads must not change a single bit of the encoder output, hence the
// exact comparison at the end. The two utterances differ by 800 samples, so the shorter one is
// padded.
TEST(GigaamRunBatch, OneAndFourThreadsGiveIdenticalResults) {
  Geometry g;
  g.seed = 11;
  const TinyGigaam model = make_tiny_gigaam(g);
  const std::vector<float> first = test_audio(kOneSecond + 800, 2), second = test_audio(kOneSecond, 3);
  std::vector<std::vector<float>> outputs;
  for (const std::int32_t threads : {1, 4}) {
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded);
    SessionPtr session = open_session(loaded.get(), threads);
    ASSERT_EQ(run_batch_checked(session.get(), {&first, &second}, default_run_params()), TRANSCRIBE_OK);
    outputs.push_back(as_gigaam(session.get()).encoded);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

// Unusable utterances must not spoil the batch: the call succeeds, each of them gets a record with
// its own error in its own place, and the good utterance after them is still transcribed.
TEST(GigaamRunBatch, AMissingUtteranceFallsBackToOneByOne) {
  TempDir dir;
  const Loaded l = open_model(dir, rigged_rnnt({Vocab::he, Vocab::llo}));
  ASSERT_TRUE(l.session);
  auto& s = as_gigaam(l.session.get());
  const std::vector<float> audio = test_audio(kOneSecond);
  // 100 samples are fewer than one window, so this one is refused for its length, while the null
  // entry before it is refused for having no samples.
  const std::vector<float> too_short = test_audio(100);
  ASSERT_EQ(run_batch_checked(l.session.get(), {&audio, nullptr, &too_short, &audio}, default_run_params()),
            TRANSCRIBE_OK);
  ASSERT_EQ(s.batch_records.size(), 4u);
  const transcribe_status expected[] = {TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_ERR_INVALID_ARGUMENT,
                                        TRANSCRIBE_OK};
  for (std::size_t u = 0; u < 4; ++u) {
    EXPECT_EQ(s.batch_records[u].status, expected[u]) << u;
    EXPECT_EQ(s.batch_records[u].valid, expected[u] == TRANSCRIBE_OK) << u;
    EXPECT_EQ(s.batch_records[u].text, expected[u] == TRANSCRIBE_OK ? "hello" : "") << u;
  }
}

// The single run serves as the reference: whatever status it gives for a bad parameter, the batch
// must give the same one, so the test does not fix a particular code.
TEST(GigaamRunBatch, RefusesWhatTheRunRefuses) {
  TempDir dir;
  const Loaded l = open_model(dir, rigged_rnnt({Vocab::he}));
  ASSERT_TRUE(l.session);
  const std::vector<float> audio = test_audio(kOneSecond);
  struct Case {
    const char* name;
    std::function<void(transcribe_run_params&)> edit;
  };
  const Case cases[] = {
      {"timestamp code out of range", [](transcribe_run_params& p) { p.timestamps = 7; }},
      {"task out of range", [](transcribe_run_params& p) { p.task = 2; }},
  };
  for (const Case& c : cases) {
    transcribe_run_params params = default_run_params();
    c.edit(params);
    const transcribe_status run_status = run_audio(l, audio, &params);
    EXPECT_NE(run_status, TRANSCRIBE_OK) << c.name;
    EXPECT_EQ(run_batch_checked(l.session.get(), {&audio}, params), run_status) << c.name;
    // The parameter check comes before any utterance is looked at, so no record may have been
    // added.
    EXPECT_TRUE(as_gigaam(l.session.get()).batch_records.empty()) << c.name;
  }
}

// Checks that the files exist under their expected names, not what they contain. The taps up to
// the encoder output are common to both heads; the last names depend on the head.
TEST(GigaamRun, DumpsWriteTheNamedTaps) {
  for (const char* head : {"rnnt", "ctc"}) {
    TempDir dumps;
    TempDir dir;
    // The dump state is reset on both sides of the scope: before it, so that the run takes up the
    // directory set below, and after it, so that later tests do not go on dumping into a directory
    // that is gone.
    transcribe::detail::reset_dump_state_for_testing();
    {
      // The variable is set only inside this scope. The directory itself is declared outside, so
      // its files are still there when they are looked up afterwards.
      ScopedEnv env({{"TRANSCRIBE_DUMP_DIR", dumps.path().string()}});
      Geometry g;
      g.head = head;
      const Loaded l = open_model(dir, g);
      ASSERT_TRUE(l.session);
      ASSERT_EQ(run_audio(l, test_audio(kOneSecond)), TRANSCRIBE_OK) << head;
    }
    transcribe::detail::reset_dump_state_for_testing();
    std::vector<std::string> names = {"frontend.mel.out",
                                      "enc.mel.in",
                                      "enc.subsample.out",
                                      "enc.block.0.after_attn",
                                      "enc.block.0.after_conv",
                                      "enc.block.0.out",
                                      "enc.block.1.out",
                                      "enc.out",
                                      "dec.enc_out"};
    if (std::string(head) == "rnnt") {
      names.push_back("rnnt.encoded");
    } else {
      names.push_back("ctc.logits.raw");
      names.push_back("ctc.log_probs");
    }
    for (const std::string& name : names) {
      EXPECT_TRUE(std::filesystem::exists(dumps.path() / (name + ".f32"))) << head << " " << name;
    }
  }
}

}  // namespace
}  // namespace gigaam_test
