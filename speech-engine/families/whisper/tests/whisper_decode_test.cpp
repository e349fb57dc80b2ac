// Whisper decoding through transcribe_run on a tiny random-weight model, checked against a greedy
// decoder written here over the plain-loop reference forward pass; the run's refusals, the
// temperature schedule and the abort path.

#include "speech-engine/families/whisper/whisper_decode.h"
#include "speech-engine/families/whisper/selection/timestamp_rules.h"
#include "speech-engine/families/whisper/selection/token_classes.h"
#include "speech-engine/families/whisper/selection/window_segments.h"
#include "speech-engine/families/whisper/tests/reference_forward.h"
#include "speech-engine/families/whisper/tests/whisper_fixture.h"
#include "speech-engine/families/whisper/whisper_run_ext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

namespace whisper_test {
namespace {

using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;
namespace w = transcribe::whisper;

// A 32-frame window (T_enc 16) keeps the reference encoder cheap; 5,120 samples fill it.
constexpr std::int32_t kWindowSamples = 32 * 160;
// At 160 samples a frame, 5,120 samples make 32 frames. The checks below count 10 ms a frame, so a
// window spans 320 ms.
constexpr std::int32_t kWindowFrames = 32;

// What the reference greedy decoder chose, and how close its closest call was.
struct ReferenceDecode {
  // With timestamps on, this also holds the timestamp ids; they steer the timestamp rules and the
  // segment cut.
  std::vector<std::int32_t> tokens;  // chosen tokens up to (not including) eot
  // The subset of tokens that is_text_token accepts, in the same order; the expected transcript is
  // decoded from these.
  std::vector<std::int32_t> text_tokens;
  double logprob_sum = 0.0;
  // Counts eot as well, so it is tokens.size() + 1 when eot ended the loop and tokens.size() when
  // the context filled up.
  std::int32_t generated = 0;
  // Starts at infinity so that the first step's lead replaces it. A step with a single unmasked
  // token has an infinite lead and leaves it unchanged.
  double min_margin = std::numeric_limits<double>::infinity();
};

// Largest entry and its lead over the runner-up, over finite values only.
std::int32_t argmax_with_margin(const std::vector<double>& row, double& margin) {
  // Stays -1 when no entry is finite, and the margin is then NaN, so the caller has to leave at
  // least one token unmasked.
  std::int32_t best = -1;
  double top = -std::numeric_limits<double>::infinity();
  double second = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (!std::isfinite(row[i])) {
      continue;
    }
    // The strict comparison keeps the lowest index on a tie, and the equal value then becomes the
    // runner-up: {1, 3, 3} gives index 1 with margin 0.
    if (best < 0 || row[i] > top) {
      // The old leader has to move down before top is overwritten, or the margin would be measured
      // against the wrong value.
      second = top;
      top = row[i];
      best = static_cast<std::int32_t>(i);
    } else if (row[i] > second) {
      second = row[i];
    }
  }
  margin = top - second;
  return best;
}

// Log-probability of one id under a softmax over the finite entries. The maximum is subtracted
// first, so no exponent is above 0 and exp cannot overflow. For {0, 0, -inf} and id 0 the maximum
// is 0 and the sum 2, which gives -log(2), about -0.693. The id must name a finite entry.
double log_softmax_at(const std::vector<double>& row, std::int32_t id) {
  double m = -std::numeric_limits<double>::infinity();
  for (double x : row) {
    if (std::isfinite(x)) {
      m = std::max(m, x);
    }
  }
  double sum = 0.0;
  for (double x : row) {
    if (std::isfinite(x)) {
      sum += std::exp(x - m);
    }
  }
  return row[static_cast<std::size_t>(id)] - m - std::log(sum);
}

// Greedy decoding with full recomputation of the decoder for every step: no cache, no graphs.
ReferenceDecode reference_greedy(const test_whisper::TinyWhisper& weights, const std::vector<float>& enc,
                                 std::int32_t n_enc, const std::vector<std::int32_t>& prefix, bool want_ts,
                                 const w::TokenClasses& classes, const std::vector<std::int32_t>& suppress,
                                 const std::vector<std::int32_t>& begin_suppress, std::int32_t n_ctx) {
  ReferenceDecode out;
  // The decoder input: the prefix followed by what was chosen. out.tokens leaves the prefix out,
  // because the timestamp rules look at the generated tokens alone.
  std::vector<std::int32_t> sequence = prefix;
  const std::int32_t v = weights.geometry.n_vocab;
  const double ninf = -std::numeric_limits<double>::infinity();
  bool first = true;
  // Ends in one of two ways: eot is chosen, or the sequence has no room for another token.
  while (true) {
    const std::vector<float> all = reference_decoder_logits(weights, enc, n_enc, sequence);
    // The reference returns a row of v logits for each position, and the next token depends on the
    // last row, so the final v values are cut out.
    std::vector<float> row(all.end() - v, all.end());
    for (std::int32_t id : suppress) {
      row[static_cast<std::size_t>(id)] = -std::numeric_limits<float>::infinity();
    }
    // These ids are barred from the first generated token and become available again from the
    // second step on.
    if (first) {
      for (std::int32_t id : begin_suppress) {
        row[static_cast<std::size_t>(id)] = -std::numeric_limits<float>::infinity();
      }
    }
    // The timestamp rules only mask; the library's own tests cover them.
    w::apply_timestamp_rules(row, out.tokens, want_ts, classes.no_timestamps, classes.timestamp_begin, v, classes.eot,
                             50);
    // Widened to double so that the softmax sum adds next to no rounding of its own to the
    // compared average.
    std::vector<double> wide(row.begin(), row.end());
    // NaN and positive infinity are turned into a masked entry too, so they can neither win nor
    // enter the sum.
    for (double& x : wide) {
      x = std::isfinite(x) ? x : ninf;
    }
    double margin = 0.0;
    const std::int32_t token = argmax_with_margin(wide, margin);
    out.min_margin = std::min(out.min_margin, margin);
    // Taken after masking, so the probability is renormalised over the tokens still allowed at
    // this step, not over the whole vocabulary.
    out.logprob_sum += log_softmax_at(wide, token);
    out.generated += 1;
    first = false;
    // Tested after the sum and the count were updated: eot contributes to the average but never
    // reaches tokens.
    if (token == classes.eot) {
      break;
    }
    out.tokens.push_back(token);
    if (w::is_text_token(token, classes.timestamp_begin, v)) {
      out.text_tokens.push_back(token);
    }
    // A token picked from a full context is kept but cannot be fed back. With a context of 16 and
    // a prefix of 4, the decoder runs on lengths 4 to 16, which yields at most 13 tokens.
    if (static_cast<std::int32_t>(sequence.size()) + 1 > n_ctx) {
      break;
    }
    sequence.push_back(token);
  }
  return out;
}

// Each test gets its own fixture object, so the tiny model is built, written as GGUF and loaded
// again for each one. Tests that need other metadata write a second file into the same directory
// with the same tensors.
class WhisperDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    weights_ = test_whisper::make_tiny_whisper(test_whisper::Geometry{});
    const test_whisper::GgufKeys keys = tiny_keys();
    const std::string path = dir_.file("tiny.gguf");
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a null
    // model.
    ASSERT_TRUE(test_whisper::write_gguf(path, keys, weights_.tensors));
    // Starts at -1 so that a loader that never wrote the status would fail the check below.
    transcribe_status status = -1;
    model_ = load_model(path, status);
    ASSERT_EQ(status, TRANSCRIBE_OK);
  }

  // One short window, and an end-of-text id inside the tiny vocabulary so windows can end.
  test_whisper::GgufKeys tiny_keys() const {
    // Starts from the metadata that matches the weights and overrides the window size and the eot
    // id. Samples and frames have to change together, since one is 160 times the other.
    test_whisper::GgufKeys keys = test_whisper::whisper_gguf_keys(weights_);
    keys.set("stt.frontend.n_samples", static_cast<std::uint32_t>(kWindowSamples))
        .set("stt.frontend.nb_max_frames", static_cast<std::uint32_t>(kWindowFrames))
        .set("tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(weights_.eot_id));
    return keys;
  }

  // A run with a single greedy attempt per window.
  static transcribe_whisper_run_ext greedy_ext() {
    // Init has to come first: it fills in the fields a run checks, such as the tag and the struct
    // size, and the override would be lost if it ran afterwards. An increment of 0 shortens the
    // temperature schedule to its first entry, so no fallback attempt can replace the greedy one.
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    return ext;
  }

  // Members are destroyed in reverse order, so the model goes before the directory that holds its
  // file.
  TempDir dir_;
  test_whisper::TinyWhisper weights_;
  ModelPtr model_;
};

// For both cases and two thread counts, runs the library, then feeds the mel features it left in
// the session through the reference encoder and greedy decoder and compares text, average
// log-probability and segments. Starting from the library's own mel keeps feature extraction out
// of the comparison, so a mismatch points at the encoder, the decoder or token selection.
TEST_F(WhisperDecode, GreedyRunMatchesTheReferenceDecoder) {
  struct Case {
    const char* name;
    std::int32_t timestamps;
    const char* language;
  };
  const Case cases[] = {
      {"plain text, detected language", 0, nullptr},
      {"segment timestamps, language given", 1, "de"},
  };
  // Short enough for one window, which the windows.size() check below relies on.
  const std::vector<float> pcm = two_tone_audio(3000);
  const auto& model = as_whisper(model_.get());
  // Built from the loaded model's own parameters, so the reference draws the line between text,
  // timestamps and eot where the model file puts it.
  const w::TokenClasses classes = w::make_token_classes(model.hparams.dec_vocab_size, model.tokenizer_.eos_id,
                                                        model.hparams.no_timestamps_token_id);
  double smallest_margin = std::numeric_limits<double>::infinity();
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    std::vector<float> logprobs;
    // The results of both thread counts are collected and compared with each other after this
    // loop.
    for (std::int32_t threads : {1, 4}) {
      SessionPtr session = open_session(model_.get(), threads);
      auto& s = as_whisper(session.get());
      transcribe_run_params params;
      transcribe_run_params_init(&params);
      params.timestamps = c.timestamps;
      params.language = c.language;
      // params stores just the address, so this object has to stay alive until the run returns.
      const transcribe_whisper_run_ext ext = greedy_ext();
      params.ext = &ext;
      ASSERT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<std::int32_t>(pcm.size()), &params),
                TRANSCRIBE_OK)
          << c.name;
      ASSERT_TRUE(s.valid) << c.name;
      // The tiny model has 8 mel bins, so 32 frames give 256 values. The reference encoder reads
      // this buffer, so its size is settled first.
      ASSERT_EQ(s.mel_host.size(), static_cast<std::size_t>(kWindowFrames) * 8u) << c.name;
      ASSERT_EQ(s.windows.size(), 1u) << c.name;

      const std::vector<float> enc = reference_encoder(weights_, s.mel_host, kWindowFrames);
      std::int32_t language_token = -1;
      std::string language_code;
      if (c.language == nullptr) {
        // Detection: the listed language with the largest logit after the start token.
        const std::vector<float> first = reference_decoder_logits(weights_, enc, 16, {weights_.sot_id});
        // The input was a single token, so the logits are one row and a token id indexes it
        // directly. Only ids from the language table compete, and a tie keeps the earlier entry.
        for (std::size_t i = 0; i < model.language_token_ids.size(); ++i) {
          const std::int32_t id = model.language_token_ids[i];
          if (language_token < 0 ||
              first[static_cast<std::size_t>(id)] > first[static_cast<std::size_t>(language_token)]) {
            language_token = id;
            language_code = model.language_codes[i];
          }
        }
        EXPECT_EQ(s.language, language_code) << c.name;
      } else {
        // language_codes and language_token_ids run in parallel: the same index names one language
        // in both.
        for (std::size_t i = 0; i < model.language_codes.size(); ++i) {
          if (model.language_codes[i] == c.language) {
            language_token = model.language_token_ids[i];
          }
        }
      }
      // Still -1 if the requested code is not in the table; stopping here keeps -1 out of the
      // prefix.
      ASSERT_GE(language_token, 0) << c.name;
      std::vector<std::int32_t> prefix{weights_.sot_id, language_token, weights_.transcribe_id};
      const bool want_ts = c.timestamps != 0;
      // The no-timestamps token closes the prefix in plain text mode. With timestamps on it is
      // left out, and the decoder may choose timestamp ids.
      if (!want_ts) {
        prefix.push_back(weights_.no_timestamps_id);
      }
      const ReferenceDecode ref =
          reference_greedy(weights_, enc, 16, prefix, want_ts, classes, model.hparams.suppress_tokens,
                           model.hparams.begin_suppress_tokens, model.hparams.dec_max_target_positions);
      // If eot came first, both texts would be empty and their comparison would prove nothing.
      ASSERT_FALSE(ref.tokens.empty()) << c.name;
      smallest_margin = std::min(smallest_margin, ref.min_margin);

      const std::string expected_text = w::trim_whitespace(
          model.tokenizer_.decode(ref.text_tokens.data(), static_cast<std::int32_t>(ref.text_tokens.size())));
      EXPECT_EQ(s.text, expected_text) << c.name << " (" << threads << " threads)";
      // The average log-probability sums every chosen token's log-probability, so it
      // disagrees as soon as one step picked a different token.
      const double expected_avg = ref.logprob_sum / ref.generated;
      EXPECT_NEAR(s.windows[0].avg_logprob, expected_avg, 1e-4) << c.name;
      EXPECT_EQ(s.windows[0].fallback_index, 0) << c.name;
      // The end is that of the full 32-frame window, 320 ms, even though the audio is shorter.
      EXPECT_EQ(s.windows[0].end_ms, kWindowFrames * 10) << c.name;

      if (want_ts) {
        // The library's own segment cutter is applied to the reference tokens, timestamp ids
        // included, so a wrong timestamp token shows up as a differing time or segment count.
        const w::WhisperWindowSegments cut = w::build_segments(ref.tokens, model.tokenizer_, 0, kWindowFrames, true,
                                                               classes.timestamp_begin, classes.n_vocab);
        ASSERT_EQ(s.segments.size(), cut.segments.size()) << c.name;
        for (std::size_t i = 0; i < cut.segments.size(); ++i) {
          EXPECT_EQ(s.segments[i].text, cut.segments[i].text) << c.name << " segment " << i;
          EXPECT_EQ(s.segments[i].t0_ms, cut.segments[i].t0_ms) << c.name << " segment " << i;
          EXPECT_EQ(s.segments[i].t1_ms, cut.segments[i].t1_ms) << c.name << " segment " << i;
        }
        EXPECT_EQ(s.timestamp_kind, 2) << c.name;
      } else {
        // Without timestamps the whole text sits in one segment whose end time stays 0.
        ASSERT_EQ(s.segments.size(), 1u) << c.name;
        EXPECT_EQ(s.segments[0].text, expected_text) << c.name;
        EXPECT_EQ(s.segments[0].t1_ms, 0) << c.name;
        EXPECT_EQ(s.timestamp_kind, 0) << c.name;
      }
      texts.push_back(s.text);
      logprobs.push_back(s.windows[0].avg_logprob);
    }
    EXPECT_EQ(texts[0], texts[1]) << c.name;
    // Compared bit for bit rather than within a tolerance: the number of threads must not change
    // even the rounding.
    EXPECT_EQ(std::memcmp(&logprobs[0], &logprobs[1], sizeof(float)), 0) << c.name;
  }
  // Printed so that a flipped token can be told apart from a rounding tie.
  std::printf("smallest reference argmax margin: %.6g\n", smallest_margin);
}

// Each extension starts out valid and has one field spoiled, so the expected status can be traced
// to that field. The fixture's copies live outside the loop because the case table points to them.
TEST_F(WhisperDecode, RunRefusesBadRequests) {
  transcribe_whisper_run_ext wrong_tag = greedy_ext();
  wrong_tag.tag = 0x41414141u;
  transcribe_whisper_run_ext too_short = greedy_ext();
  too_short.struct_size = 40;
  transcribe_whisper_run_ext all_segments = greedy_ext();
  all_segments.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
  transcribe_whisper_run_ext prompt = greedy_ext();
  prompt.initial_prompt = "hello";
  struct Case {
    const char* name;
    std::int32_t timestamps;
    const char* language;
    const void* ext;
    transcribe_status expected;
    // The run slot repeats the size check itself, which is why the short extension appears once
    // for each route.
    bool direct;  // past the C entry's own checks, straight into the run slot
  };
  const Case cases[] = {
      {"word-level timestamps", 3, nullptr, nullptr, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS, true},
      {"language outside the table", 0, "fr", nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT, true},
      {"extension with another tag", 0, nullptr, &wrong_tag, TRANSCRIBE_ERR_INVALID_ARGUMENT, false},
      {"extension too short", 0, nullptr, &too_short, TRANSCRIBE_ERR_STRUCT_SIZE, false},
      {"extension too short, run slot", 0, nullptr, &too_short, TRANSCRIBE_ERR_STRUCT_SIZE, true},
      {"all-segments prompt without conditioning", 0, nullptr, &all_segments, TRANSCRIBE_ERR_INVALID_ARGUMENT, false},
      // This model has no previous-text token to put a prompt behind.
      {"prompt text without a previous-text token", 0, nullptr, &prompt, TRANSCRIBE_ERR_GGUF_LOAD, false},
  };
  const std::vector<float> pcm = two_tone_audio(1000);
  for (const Case& c : cases) {
    // A new session for each case, so valid cannot be left over from an earlier run.
    SessionPtr session = open_session(model_.get(), 1);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.timestamps = c.timestamps;
    params.language = c.language;
    params.ext = c.ext;
    const auto n = static_cast<std::int32_t>(pcm.size());
    const transcribe_status status =
        c.direct ? w::run(session.get(), pcm.data(), n, params) : transcribe_run(session.get(), pcm.data(), n, &params);
    EXPECT_EQ(status, c.expected) << c.name;
    EXPECT_FALSE(as_whisper(session.get()).valid) << c.name;
  }
}

TEST(WhisperTemperatureSchedule, StepsUpToOne) {
  struct Case {
    const char* name;
    float first;
    float increment;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"default", 0.0f, 0.2f, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}},
      {"wider steps", 0.0f, 0.3f, {0.0f, 0.3f, 0.6f, 0.9f}},
      {"fallback off", 0.0f, 0.0f, {0.0f}},
      {"negative increment", 0.5f, -0.1f, {0.5f}},
  };
  for (const Case& c : cases) {
    const std::vector<float> got = w::temperature_schedule(c.first, c.increment);
    // Fatal, because the loop below indexes the expected list by the length of the result.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], c.expected[i], 1e-5f) << c.name << " entry " << i;
    }
  }
}

// Sets thresholds so extreme that the outcome does not depend on the random weights, then checks
// which attempt was kept. The default schedule has six temperatures, so index 5 means that
// attempts 0 to 4 were rejected and the last one was kept for want of another.
TEST_F(WhisperDecode, QualityThresholdsDecideWhichAttemptIsKept) {
  struct Case {
    const char* name;
    // An attempt fails when its ratio is above this: 0 rejects them all and 1000 none in practice.
    float compression_ratio_threshold;
    // An attempt fails when its average is below this. Averages of log-probabilities are negative
    // here, so 0 rejects each attempt and -1000 accepts them.
    float logprob_threshold;
    // Skipping takes a no-speech probability above this together with a failed log-probability. A
    // probability cannot exceed 2, which turns skipping off, and always exceeds -1, which leaves
    // the decision to the log-probability.
    float no_speech_threshold;
    std::int32_t expected_index;
    bool expected_skip;
  };
  // A random model is far from confident: its average log-probability is well below -1.
  const Case cases[] = {
      {"loose thresholds accept the greedy attempt", 1000.0f, -1000.0f, 0.6f, 0, false},
      {"a strict log-probability walks the whole schedule", 1000.0f, 0.0f, 2.0f, 5, false},
      {"a strict compression ratio walks the whole schedule", 0.0f, -1000.0f, 0.6f, 5, false},
      {"likely silence with a low log-probability is skipped", 1000.0f, 0.0f, -1.0f, 0, true},
  };
  const std::vector<float> pcm = two_tone_audio(3000);
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (int repeat = 0; repeat < 2; ++repeat) {
      SessionPtr session = open_session(model_.get(), 1);
      auto& s = as_whisper(session.get());
      transcribe_whisper_run_ext ext;
      // greedy_ext is not used here: its zero increment would leave nothing to fall back to.
      transcribe_whisper_run_ext_init(&ext);
      ext.compression_ratio_threshold = c.compression_ratio_threshold;
      ext.logprob_threshold = c.logprob_threshold;
      ext.no_speech_threshold = c.no_speech_threshold;
      // Attempts above temperature 0 draw random samples, so a fixed seed is needed for the two
      // repeats to agree.
      ext.seed = 7;
      transcribe_run_params params;
      transcribe_run_params_init(&params);
      params.timestamps = 1;
      params.language = "en";
      params.ext = &ext;
      ASSERT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<std::int32_t>(pcm.size()), &params),
                TRANSCRIBE_OK)
          << c.name;
      ASSERT_EQ(s.windows.size(), 1u) << c.name;
      const w::WhisperWindowStats& stats = s.windows[0];
      EXPECT_EQ(stats.fallback_index, c.expected_index) << c.name;
      // Index 5 corresponds to 5 * 0.2 = 1.0, the end of the schedule.
      EXPECT_NEAR(stats.temperature, c.expected_index * 0.2f, 1e-5f) << c.name;
      EXPECT_EQ(stats.skipped != 0, c.expected_skip) << c.name;
      EXPECT_GT(stats.no_speech_prob, 0.0f) << c.name;
      EXPECT_LT(stats.no_speech_prob, 1.0f) << c.name;
      // A skipped window still has its entry in windows, checked above, but adds neither segments
      // nor text.
      if (c.expected_skip) {
        EXPECT_TRUE(s.segments.empty()) << c.name;
        EXPECT_EQ(s.text, "") << c.name;
      }
      texts.push_back(s.text);
    }
    // The same seed samples the same tokens.
    EXPECT_EQ(texts[0], texts[1]) << c.name;
  }
}

// Prompt ids are expected as previous-text token, prompt, then the usual start tokens; the
// reference decodes from exactly that prefix. Refused prompts must fail before the audio is
// processed.
TEST_F(WhisperDecode, PromptGoesBehindThePreviousTextToken) {
  // The "<|de|>" id stands in for the previous-text token, which the tiny vocabulary lacks.
  const std::int32_t sop = weights_.sot_id + 2;
  test_whisper::GgufKeys keys = tiny_keys();
  // The fixture's model has no such token and refuses prompts, so this test needs a model file of
  // its own.
  keys.set("stt.whisper.prev_sot_token_id", static_cast<std::uint32_t>(sop));
  const std::string path = dir_.file("with_sop.gguf");
  ASSERT_TRUE(test_whisper::write_gguf(path, keys, weights_.tensors));
  transcribe_status status = -1;
  ModelPtr loaded = load_model(path, status);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  const auto& model = as_whisper(loaded.get());
  const w::TokenClasses classes = w::make_token_classes(model.hparams.dec_vocab_size, model.tokenizer_.eos_id,
                                                        model.hparams.no_timestamps_token_id);

  struct Case {
    const char* name;
    std::vector<std::int32_t> ids;
    const char* text;
    // When the prompt is longer than this, its tail is kept: {3, 4, 5} with a limit of 1 becomes
    // {5}.
    std::int32_t max_prompt_tokens;
    transcribe_status expected;
    std::vector<std::int32_t> kept;  // prompt ids expected behind the previous-text token
  };
  // In the case with both ids and text, the text is a control token that would be refused by
  // itself, so success also shows that the text was ignored.
  const Case cases[] = {
      {"token prompt", {3, 4}, nullptr, 223, TRANSCRIBE_OK, {3, 4}},
      {"only the last ids fit", {3, 4, 5}, nullptr, 1, TRANSCRIBE_OK, {5}},
      {"ids beat text", {6}, "<|en|>", 223, TRANSCRIBE_OK, {6}},
      {"previous-text token given", {sop, 4}, nullptr, 223, TRANSCRIBE_ERR_INVALID_ARGUMENT, {}},
      {"control token inside the text", {}, "say <|en|> now", 223, TRANSCRIBE_ERR_INVALID_ARGUMENT, {}},
      // The embedding lookup would abort the process on these.
      {"negative id", {3, -1}, nullptr, 223, TRANSCRIBE_ERR_INVALID_ARGUMENT, {}},
      {"id past the vocabulary", {weights_.geometry.n_vocab}, nullptr, 223, TRANSCRIBE_ERR_INVALID_ARGUMENT, {}},
  };
  const std::vector<float> pcm = two_tone_audio(3000);
  for (const Case& c : cases) {
    SessionPtr session = open_session(loaded.get(), 1);
    auto& s = as_whisper(session.get());
    transcribe_whisper_run_ext ext = greedy_ext();
    // An empty vector's data() need not be null, so the absence of ids is spelled out.
    ext.prompt_tokens = c.ids.empty() ? nullptr : c.ids.data();
    ext.n_prompt_tokens = c.ids.size();
    ext.initial_prompt = c.text;
    ext.max_prompt_tokens = c.max_prompt_tokens;
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.timestamps = 0;
    params.language = "en";
    params.ext = &ext;
    ASSERT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<std::int32_t>(pcm.size()), &params), c.expected)
        << c.name;
    // A refused run leaves no mel features to feed the reference, so the rest of the case is
    // skipped.
    if (c.expected != TRANSCRIBE_OK) {
      // Refused before any audio was looked at.
      EXPECT_EQ(s.n_chunks, 0) << c.name;
      continue;
    }
    std::vector<std::int32_t> prefix{sop};
    prefix.insert(prefix.end(), c.kept.begin(), c.kept.end());
    // The request asks for "en", the first entry of the tiny model's language table, hence index
    // 0.
    prefix.insert(prefix.end(),
                  {weights_.sot_id, model.language_token_ids[0], weights_.transcribe_id, weights_.no_timestamps_id});
    const std::vector<float> enc = reference_encoder(weights_, s.mel_host, kWindowFrames);
    const ReferenceDecode ref =
        reference_greedy(weights_, enc, 16, prefix, false, classes, model.hparams.suppress_tokens,
                         model.hparams.begin_suppress_tokens, model.hparams.dec_max_target_positions);
    const std::string expected_text = w::trim_whitespace(
        model.tokenizer_.decode(ref.text_tokens.data(), static_cast<std::int32_t>(ref.text_tokens.size())));
    EXPECT_EQ(s.text, expected_text) << c.name;
    ASSERT_EQ(s.windows.size(), 1u) << c.name;
    // Prompt tokens are input, not choices, so they count in neither the sum nor the divisor.
    EXPECT_NEAR(s.windows[0].avg_logprob, ref.logprob_sum / ref.generated, 1e-4)
        << c.name << ": " << ref.generated << " tokens, margin " << ref.min_margin;
  }
}

TEST_F(WhisperDecode, HistoryOfEarlierWindowsGoesIntoTheNextPrefix) {
  test_whisper::GgufKeys keys = tiny_keys();
  keys.set("stt.whisper.prev_sot_token_id", static_cast<std::uint32_t>(weights_.sot_id + 2));
  const std::string path = dir_.file("history.gguf");
  ASSERT_TRUE(test_whisper::write_gguf(path, keys, weights_.tensors));
  transcribe_status status = -1;
  ModelPtr loaded = load_model(path, status);
  ASSERT_EQ(status, TRANSCRIBE_OK);

  // Seven prompt ids (the last of ten) and the four start tokens leave the 16-position decoder
  // room for a few tokens; the prompt again plus seven ids of history cannot fit.
  const std::vector<std::int32_t> ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    const char* name;
    std::int32_t prompt_condition;
    transcribe_status expected;
    // Windows started, not finished: the refused case also expects 2, since the second window is
    // counted before its prefix turns out too long.
    std::size_t windows;
  };
  const Case cases[] = {
      {"prompt before the first window only", TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT, TRANSCRIBE_OK, 2},
      {"prompt repeated with the history", TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS, TRANSCRIBE_ERR_INVALID_ARGUMENT, 2},
  };
  // More than one window's worth of audio but less than two, so a second window exists and has
  // earlier text to build on.
  const std::vector<float> pcm = two_tone_audio(8000);
  for (const Case& c : cases) {
    SessionPtr session = open_session(loaded.get(), 1);
    auto& s = as_whisper(session.get());
    transcribe_whisper_run_ext ext = greedy_ext();
    ext.prompt_tokens = ids.data();
    ext.n_prompt_tokens = ids.size();
    ext.prompt_condition = c.prompt_condition;
    ext.condition_on_prev_tokens = 1;
    // Keeps ids 4 to 10. The first prefix is then 1 + 7 + 4 = 12 of the 16 positions, with the
    // previous-text token counted.
    ext.max_prompt_tokens = 7;
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.timestamps = 0;
    params.language = "en";
    params.ext = &ext;
    LogCapture log;
    EXPECT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<std::int32_t>(pcm.size()), &params), c.expected)
        << c.name;
    EXPECT_EQ(s.n_chunks, static_cast<std::int32_t>(c.windows)) << c.name;
    // Other bad requests return the same status, so the log message is what ties this refusal to
    // the prefix length.
    const bool too_long = log.count_containing("exceeds decoder context 16") > 0;
    EXPECT_EQ(too_long, c.expected != TRANSCRIBE_OK) << c.name;
  }
}

// Runs one window with the report off, on and in its longer form, and counts the tagged log lines.
// The session's counters are checked in all three cases, so they have to be kept even when nothing
// is printed.
TEST_F(WhisperDecode, PerfReportFollowsTheSwitch) {
  struct Case {
    const char* name;
    const char* value;  // null: unset
    int expected_lines;
  };
  const Case cases[] = {{"off", nullptr, 0}, {"on", "1", 6}, {"with the host split", "cpu", 9}};
  const std::vector<float> pcm = two_tone_audio(3000);
  for (const Case& c : cases) {
    std::map<std::string, std::string> values;
    if (c.value != nullptr) {
      values["TRANSCRIBE_PERF_DEBUG"] = c.value;
    }
    // Set before the session is opened, so that the switch is in place for both the opening and
    // the run.
    transcribe::testing::ScopedEnv env(values);
    LogCapture log;
    SessionPtr session = open_session(model_.get(), 1);
    auto& s = as_whisper(session.get());
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.language = "en";
    const transcribe_whisper_run_ext ext = greedy_ext();
    params.ext = &ext;
    ASSERT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<std::int32_t>(pcm.size()), &params), TRANSCRIBE_OK)
        << c.name;
    EXPECT_EQ(log.count_containing("[whisper-perf]"), c.expected_lines) << c.name;
    // One window: one encoder pass, one cross pass and one prompt pass, a step per token after the first.
    EXPECT_EQ(s.perf[2].count, 1) << c.name;
    EXPECT_EQ(s.perf[6].count, 1) << c.name;
    EXPECT_EQ(s.perf[9].count, 1) << c.name;
    // Two counters that advance together, once for each decoder step.
    EXPECT_EQ(s.perf[14].count, s.perf[16].count) << c.name;
    if (c.expected_lines > 0) {
      // The report's first line has to agree with the session's counters, so the step count is
      // taken from there instead of being fixed.
      const std::string first =
          "[whisper-perf] chunks=1  encs=1  crosses=1  prompts=1  steps=" + std::to_string(s.perf[14].count);
      EXPECT_EQ(log.count_containing(first), 1) << c.name << "\n" << log.joined();
    }
  }
}

// Compares runs stopped in the second window with an uninterrupted one. The first window's result
// has to survive as a valid, shorter transcript, while an abort before any window finished leaves
// no result at all.
TEST_F(WhisperDecode, AbortKeepsTheFinishedWindows) {
  // Long enough for two windows; the second one is aborted before it is encoded or while it
  // decodes.
  const std::vector<float> pcm = two_tone_audio(8000);
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  params.language = "en";
  const transcribe_whisper_run_ext ext = greedy_ext();
  params.ext = &ext;

  SessionPtr whole = open_session(model_.get(), 1);
  ASSERT_EQ(transcribe_run(whole.get(), pcm.data(), static_cast<std::int32_t>(pcm.size()), &params), TRANSCRIBE_OK);
  const auto& full = as_whisper(whole.get());
  ASSERT_EQ(full.windows.size(), 2u);
  EXPECT_EQ(full.windows[1].start_ms, kWindowFrames * 10);

  // The callback receives a single untyped pointer, so everything it needs to decide travels in
  // this struct.
  struct Probe {
    const w::WhisperSession* session = nullptr;
    std::int32_t abort_in_chunk = 0;
    int calls_in_chunk = 0;
    int abort_after = 0;  // calls inside the chunk before the abort
  };
  const auto callback = [](void* user) {
    auto* probe = static_cast<Probe*>(user);
    // n_chunks shows which window has begun. Calls made before the chosen window are let through
    // and not counted.
    if (probe->session->n_chunks < probe->abort_in_chunk) {
      return false;
    }
    // The count is compared before it goes up: with abort_after 2, the first two calls return
    // false and the third returns true, as does any later one.
    return probe->calls_in_chunk++ >= probe->abort_after;
  };
  struct Case {
    const char* name;
    int abort_after;
    bool through_the_entry;  // else the family's run itself, which alone asks the callback
  };
  // The second window counts itself before its first step asks, so 0 stops it before its first
  // step and 2 before its third. Through transcribe_run the callback is also asked inside the
  // graphs, so 0 stops the second window's encoder graph.
  const Case cases[] = {{"before the first step of window 2", 0, false},
                        {"during window 2", 2, false},
                        {"inside the encoder graph of window 2", 0, true}};
  for (const Case& c : cases) {
    SessionPtr session = open_session(model_.get(), 1);
    auto& s = as_whisper(session.get());
    Probe probe;
    probe.session = &s;
    probe.abort_in_chunk = 2;
    probe.abort_after = c.abort_after;
    s.abort_callback = callback;
    s.abort_user_data = &probe;
    const auto n_samples = static_cast<std::int32_t>(pcm.size());
    EXPECT_EQ(c.through_the_entry ? transcribe_run(session.get(), pcm.data(), n_samples, &params)
                                  : s.run(pcm.data(), n_samples, params),
              TRANSCRIBE_ERR_ABORTED)
        << c.name;
    // aborted and valid hold together: the run was cut short, yet what it finished can be read.
    EXPECT_TRUE(s.aborted) << c.name;
    EXPECT_TRUE(s.valid) << c.name;
    EXPECT_EQ(s.windows.size(), 1u) << c.name;
    // Needed for the next check to mean anything, because an empty text is a prefix of any other.
    EXPECT_FALSE(s.text.empty()) << c.name;
    // Both runs decode the first window greedily from the same audio, so the partial text must be
    // how the full one begins.
    EXPECT_TRUE(full.text.starts_with(s.text)) << c.name << ": " << s.text << " vs " << full.text;
  }

  // Aborted before anything was decoded: no result.
  SessionPtr early = open_session(model_.get(), 1);
  auto& e = as_whisper(early.get());
  // Asks for an abort at the first call, before the first window can finish.
  e.abort_callback = [](void*) { return true; };
  EXPECT_EQ(transcribe_run(early.get(), pcm.data(), static_cast<std::int32_t>(pcm.size()), &params),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_FALSE(e.valid);
}

}  // namespace
}  // namespace whisper_test
