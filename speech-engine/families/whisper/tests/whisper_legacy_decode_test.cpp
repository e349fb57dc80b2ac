// Whole 30-second windows through transcribe_run on a tiny English-only model in the legacy file
// format (1500 encoder positions, the 480,000-sample window): a short utterance padded to one
// window and a long one walked window by window, each checked token by token against a greedy
// decoder written here over the plain-loop reference, for one and four threads, and against the
// same weights written as a GGUF file.

#include "speech-engine/families/whisper/selection/timestamp_rules.h"
#include "speech-engine/families/whisper/selection/token_classes.h"
#include "speech-engine/families/whisper/selection/window_segments.h"
#include "speech-engine/families/whisper/tests/reference_forward.h"
#include "speech-engine/families/whisper/tests/whisper_fixture.h"
#include "speech-engine/families/whisper/whisper_run_ext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

namespace whisper_test {
namespace {

using transcribe::testing::TempDir;
namespace w = transcribe::whisper;

constexpr std::int32_t kMels = 80;
constexpr std::int32_t kWindowFrames = 3000;
constexpr std::int32_t kWindowSamples = 480000;
constexpr std::int32_t kEncoderFrames = kWindowFrames / 2;
// The default latest first timestamp, 1.0 s, in 20 ms steps.
constexpr std::int32_t kMaxInitialIndex = 50;

// Width 32 and one layer keep the float64 reference cheap over 1500 encoder positions; a short
// decoder context bounds the tokens per window (the reference recomputes every row per step).
// F32 weights keep the runtime within rounding of the reference, so argmax ties stay far apart.
test_whisper::Geometry legacy_geometry() {
  test_whisper::Geometry g;
  g.n_mels = kMels;
  g.d_model = 32;
  g.enc_heads = 2;
  g.dec_heads = 2;
  g.enc_layers = 1;
  g.dec_layers = 1;
  g.n_audio_ctx = kEncoderFrames;
  g.n_text_ctx = 20;
  g.n_vocab = 51864;
  g.matrix_type = GGML_TYPE_F32;
  g.conv_type = GGML_TYPE_F32;
  g.seed = 5;
  return g;
}

std::vector<float> periodic_hann(std::int32_t n) {
  std::vector<float> window(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    window[static_cast<std::size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
  }
  return window;
}

// Tones whose pitch and loudness drift, so every window hears something different.
std::vector<float> synthetic_audio(std::int32_t n) {
  std::vector<float> pcm(static_cast<std::size_t>(n));
  double phase = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    phase += 2.0 * std::numbers::pi * (300.0 + 40.0 * t) / 16000.0;
    const double envelope = 0.3 + 0.25 * std::sin(2.0 * std::numbers::pi * 0.13 * t);
    pcm[static_cast<std::size_t>(i)] =
        static_cast<float>(envelope * std::sin(phase) + 0.1 * std::sin(2.0 * std::numbers::pi * 1900.0 * t));
  }
  return pcm;
}

// What the reference greedy decoder chose in one window, and how close its closest call was.
struct ReferenceWindow {
  std::vector<std::int32_t> tokens;  // up to (not including) eot
  std::vector<std::int32_t> text_tokens;
  double logprob_sum = 0.0;
  std::int32_t generated = 0;
  double min_margin = std::numeric_limits<double>::infinity();
};

// Greedy decoding with the whole decoder recomputed for every step: no cache, no graphs.
ReferenceWindow reference_window(const test_whisper::TinyWhisper& weights, const std::vector<float>& enc,
                                 const std::vector<std::int32_t>& prefix, bool want_ts, const w::TokenClasses& classes,
                                 const w::WhisperHParams& h) {
  ReferenceWindow out;
  std::vector<std::int32_t> sequence = prefix;
  const std::int32_t v = h.dec_vocab_size;
  constexpr float kBanned = -std::numeric_limits<float>::infinity();
  for (bool first = true;; first = false) {
    const std::vector<float> all = reference_decoder_logits(weights, enc, kEncoderFrames, sequence);
    std::vector<float> row(all.end() - v, all.end());
    for (std::int32_t id : h.suppress_tokens) {
      row[static_cast<std::size_t>(id)] = kBanned;
    }
    if (first) {
      for (std::int32_t id : h.begin_suppress_tokens) {
        row[static_cast<std::size_t>(id)] = kBanned;
      }
    }
    // The timestamp rules only mask; their own tests cover them.
    w::apply_timestamp_rules(row, out.tokens, want_ts, classes.no_timestamps, classes.timestamp_begin, v, classes.eot,
                             kMaxInitialIndex);
    std::int32_t best = -1;
    double top = -std::numeric_limits<double>::infinity();
    double second = top;
    double peak = top;
    for (std::int32_t i = 0; i < v; ++i) {
      const double x = row[static_cast<std::size_t>(i)];
      if (!std::isfinite(x)) {
        continue;
      }
      peak = std::max(peak, x);
      if (best < 0 || x > top) {
        second = top;
        top = x;
        best = i;
      } else if (x > second) {
        second = x;
      }
    }
    double sum = 0.0;
    for (float x : row) {
      if (std::isfinite(x)) {
        sum += std::exp(static_cast<double>(x) - peak);
      }
    }
    out.min_margin = std::min(out.min_margin, top - second);
    out.logprob_sum += top - peak - std::log(sum);
    out.generated += 1;
    if (best == classes.eot) {
      break;
    }
    out.tokens.push_back(best);
    if (w::is_text_token(best, classes.timestamp_begin, v)) {
      out.text_tokens.push_back(best);
    }
    if (static_cast<std::int32_t>(sequence.size()) + 1 > h.dec_max_target_positions) {
      break;
    }
    sequence.push_back(best);
  }
  return out;
}

// What a whole run should give, window by window.
struct ExpectedRun {
  std::vector<transcribe::transcribe_segment> segments;
  std::string text;
  struct Window {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    double avg_logprob = 0.0;
  };
  std::vector<Window> windows;
  double min_margin = std::numeric_limits<double>::infinity();
};

// The run's window walk over the features of the whole buffer: each window zero-padded to 3000
// frames, encoded and decoded by the reference, cut into segments at its offset, and the next
// window started where the cut says (short form: after the whole window).
ExpectedRun expected_run(const test_whisper::TinyWhisper& weights, const w::WhisperModel& model,
                         const std::vector<float>& mel_host, bool short_form, bool want_ts) {
  const w::WhisperHParams& h = model.hparams;
  const w::TokenClasses classes =
      w::make_token_classes(h.dec_vocab_size, model.tokenizer_.eos_id, h.no_timestamps_token_id);
  std::vector<std::int32_t> prefix{h.decoder_start_token_id};
  if (!want_ts) {
    prefix.push_back(h.no_timestamps_token_id);
  }
  ExpectedRun out;
  std::vector<std::int32_t> all_text;
  const auto frames = static_cast<std::int32_t>(mel_host.size() / kMels);
  for (std::int32_t seek = 0; seek < frames;) {
    const std::int32_t window_frames = std::min(kWindowFrames, frames - seek);
    std::vector<float> window(static_cast<std::size_t>(kWindowFrames) * kMels, 0.0f);
    std::copy_n(mel_host.begin() + static_cast<std::ptrdiff_t>(seek) * kMels,
                static_cast<std::ptrdiff_t>(window_frames) * kMels, window.begin());
    const std::vector<float> enc = reference_encoder(weights, window, kWindowFrames);
    const ReferenceWindow ref = reference_window(weights, enc, prefix, want_ts, classes, h);
    out.min_margin = std::min(out.min_margin, ref.min_margin);
    const std::int64_t offset_ms = std::int64_t{seek} * 10;
    out.windows.push_back({offset_ms, offset_ms + std::int64_t{window_frames} * 10, ref.logprob_sum / ref.generated});
    const w::WhisperWindowSegments cut = w::build_segments(ref.tokens, model.tokenizer_, offset_ms, window_frames,
                                                           want_ts, classes.timestamp_begin, classes.n_vocab);
    out.segments.insert(out.segments.end(), cut.segments.begin(), cut.segments.end());
    all_text.insert(all_text.end(), ref.text_tokens.begin(), ref.text_tokens.end());
    const std::int32_t advance = short_form || cut.advance_frames <= 0 ? window_frames : cut.advance_frames;
    std::printf("window at frame %d: %zu tokens, %zu segments, next window %d frames on (%s)\n", seek,
                ref.tokens.size(), cut.segments.size(), advance,
                advance == window_frames ? "whole window" : "last timestamp pair");
    seek += advance;
  }
  out.text = w::trim_whitespace(model.tokenizer_.decode(all_text.data(), static_cast<std::int32_t>(all_text.size())));
  if (!want_ts) {
    out.segments = {transcribe::transcribe_segment{}};
    out.segments[0].text = out.text;
  }
  return out;
}

// What one run left in its session, for comparing runs with each other.
struct RunResult {
  std::string text;
  std::vector<transcribe::transcribe_segment> segments;
  std::vector<w::WhisperWindowStats> windows;
  std::vector<float> mel_host;
  std::int32_t timestamp_kind = -1;
};

class WhisperLegacyDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    weights_ = new test_whisper::TinyWhisper(test_whisper::make_tiny_whisper(legacy_geometry()));
    // Real pieces for every id, so that text tokens decode to something; the window the
    // legacy loader makes itself, so that both files give the same front end.
    for (auto i = static_cast<std::int32_t>(weights_->vocab.size()); i < weights_->geometry.n_vocab; ++i) {
      weights_->vocab.push_back("x" + std::to_string(i));
    }
    test_whisper::set_tensor(*weights_->find("frontend.window"), GGML_TYPE_F32, {400}, periodic_hann(400));
    dir_ = new TempDir();
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete weights_;
  }

  void SetUp() override {
    transcribe_status status = -1;
    legacy_ = load_model(write_legacy_model(*dir_, test_whisper::legacy_from(*weights_)), status);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(as_whisper(legacy_.get()).variant, "whisper.en");
    const std::string gguf_path = dir_->file("tiny-en.gguf");
    ASSERT_TRUE(test_whisper::write_gguf(gguf_path, equivalent_keys(as_whisper(legacy_.get())), weights_->tensors));
    gguf_ = load_model(gguf_path, status);
    ASSERT_EQ(status, TRANSCRIBE_OK);
  }

  // The GGUF keys that describe what the legacy importer made of the same weights.
  static test_whisper::GgufKeys equivalent_keys(const w::WhisperModel& legacy) {
    const w::WhisperHParams& h = legacy.hparams;
    const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
    test_whisper::GgufKeys keys = test_whisper::whisper_gguf_keys(*weights_, "whisper-tiny.en");
    keys.set("stt.whisper.decoder_start_token_id", u(h.decoder_start_token_id))
        .set("stt.whisper.no_timestamps_token_id", u(h.no_timestamps_token_id))
        .set("stt.whisper.prev_sot_token_id", u(h.prev_sot_token_id))
        .erase("stt.whisper.transcribe_token_id")
        .erase("stt.whisper.translate_token_id")
        .set("stt.whisper.suppress_tokens", h.suppress_tokens)
        .set("stt.whisper.begin_suppress_tokens", h.begin_suppress_tokens)
        .set("stt.capability.lang_detect", false)
        .set("stt.capability.translate", false)
        .set("general.languages", std::vector<std::string>{"en"})
        .set("tokenizer.ggml.eos_token_id", u(legacy.tokenizer_.eos_id));
    return keys;
  }

  static RunResult run(transcribe_model* model, const std::vector<float>& pcm, std::int32_t timestamps,
                       std::int32_t threads) {
    RunResult out;
    SessionPtr session = open_session(model, threads);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.timestamps = timestamps;
    params.language = "en";
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;  // one greedy attempt per window
    params.ext = &ext;
    EXPECT_EQ(transcribe_run(session.get(), pcm.data(), static_cast<std::int32_t>(pcm.size()), &params), TRANSCRIBE_OK);
    const auto& s = as_whisper(session.get());
    EXPECT_TRUE(s.valid);
    out.text = s.text;
    out.segments = s.segments;
    out.windows = s.windows;
    out.mel_host = s.mel_host;
    out.timestamp_kind = s.timestamp_kind;
    return out;
  }

  static void expect_matches(const RunResult& got, const ExpectedRun& expected, const std::string& what) {
    EXPECT_EQ(got.text, expected.text) << what;
    ASSERT_EQ(got.windows.size(), expected.windows.size()) << what;
    for (std::size_t i = 0; i < expected.windows.size(); ++i) {
      const std::string where = what + ", window " + std::to_string(i);
      EXPECT_EQ(got.windows[i].start_ms, expected.windows[i].start_ms) << where;
      EXPECT_EQ(got.windows[i].end_ms, expected.windows[i].end_ms) << where;
      // The average sums every chosen token's log-probability, so one different token shows.
      EXPECT_NEAR(got.windows[i].avg_logprob, expected.windows[i].avg_logprob, 1e-4) << where;
      EXPECT_EQ(got.windows[i].skipped, 0) << where;
    }
    ASSERT_EQ(got.segments.size(), expected.segments.size()) << what;
    for (std::size_t i = 0; i < expected.segments.size(); ++i) {
      const std::string where = what + ", segment " + std::to_string(i);
      EXPECT_EQ(got.segments[i].text, expected.segments[i].text) << where;
      EXPECT_EQ(got.segments[i].t0_ms, expected.segments[i].t0_ms) << where;
      EXPECT_EQ(got.segments[i].t1_ms, expected.segments[i].t1_ms) << where;
    }
  }

  // Bit for bit: the thread count and the file route must not change a single value.
  static void expect_identical(const RunResult& a, const RunResult& b, const std::string& what) {
    EXPECT_EQ(a.text, b.text) << what;
    EXPECT_EQ(a.timestamp_kind, b.timestamp_kind) << what;
    EXPECT_EQ(a.mel_host, b.mel_host) << what;
    ASSERT_EQ(a.windows.size(), b.windows.size()) << what;
    for (std::size_t i = 0; i < a.windows.size(); ++i) {
      EXPECT_EQ(std::memcmp(&a.windows[i], &b.windows[i], sizeof(w::WhisperWindowStats)), 0)
          << what << ", window " << i;
    }
    ASSERT_EQ(a.segments.size(), b.segments.size()) << what;
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
      EXPECT_EQ(a.segments[i].text, b.segments[i].text) << what << ", segment " << i;
      EXPECT_EQ(a.segments[i].t0_ms, b.segments[i].t0_ms) << what << ", segment " << i;
      EXPECT_EQ(a.segments[i].t1_ms, b.segments[i].t1_ms) << what << ", segment " << i;
    }
  }

  static test_whisper::TinyWhisper* weights_;
  static TempDir* dir_;
  ModelPtr legacy_;
  ModelPtr gguf_;
};

test_whisper::TinyWhisper* WhisperLegacyDecode::weights_ = nullptr;
TempDir* WhisperLegacyDecode::dir_ = nullptr;

TEST_F(WhisperLegacyDecode, ShortUtteranceIsDecodedAsOnePaddedWindow) {
  struct Case {
    const char* name;
    std::int32_t timestamps;
  };
  const Case cases[] = {{"plain text", 0}, {"segment timestamps", 1}};
  // Ten seconds, padded to the 30 s window.
  const std::vector<float> pcm = synthetic_audio(160000);
  const w::WhisperModel& model = as_whisper(legacy_.get());
  double smallest_margin = std::numeric_limits<double>::infinity();
  for (const Case& c : cases) {
    const RunResult one = run(legacy_.get(), pcm, c.timestamps, 1);
    ASSERT_EQ(one.mel_host.size(), static_cast<std::size_t>(kWindowFrames) * kMels) << c.name;
    const bool want_ts = c.timestamps != 0;
    const ExpectedRun expected = expected_run(*weights_, model, one.mel_host, true, want_ts);
    smallest_margin = std::min(smallest_margin, expected.min_margin);
    ASSERT_EQ(expected.windows.size(), 1u) << c.name;
    EXPECT_EQ(expected.windows[0].end_ms, 30000) << c.name;
    EXPECT_FALSE(expected.text.empty()) << c.name;
    expect_matches(one, expected, c.name);
    EXPECT_EQ(one.timestamp_kind, want_ts ? 2 : 0) << c.name;
    if (!want_ts) {
      EXPECT_EQ(one.segments[0].t0_ms, 0) << c.name;
      EXPECT_EQ(one.segments[0].t1_ms, 0) << c.name;
    }
    expect_identical(one, run(legacy_.get(), pcm, c.timestamps, 4), std::string(c.name) + ", four threads");
    expect_identical(one, run(gguf_.get(), pcm, c.timestamps, 1), std::string(c.name) + ", GGUF file");
  }
  // Printed so that a flipped token can be told apart from a rounding tie.
  std::printf("smallest reference argmax margin: %.6g\n", smallest_margin);
}

TEST_F(WhisperLegacyDecode, LongUtteranceWalksWindowByWindow) {
  // 40 s: more than one window, so the second starts where the first one's cut puts it.
  const std::vector<float> pcm = synthetic_audio(640000);
  const w::WhisperModel& model = as_whisper(legacy_.get());
  const RunResult one = run(legacy_.get(), pcm, 1, 1);
  // Long form takes the buffer as it is: 100 frames per second.
  ASSERT_GE(one.mel_host.size(), static_cast<std::size_t>(4000) * kMels);
  ASSERT_LE(one.mel_host.size(), static_cast<std::size_t>(4001) * kMels);
  const ExpectedRun expected = expected_run(*weights_, model, one.mel_host, false, true);
  ASSERT_GE(expected.windows.size(), 2u);
  expect_matches(one, expected, "long utterance");
  EXPECT_EQ(one.timestamp_kind, 2);
  // Times carry the window offset: the later windows' segments lie past the first window start.
  for (std::size_t i = 1; i < one.segments.size(); ++i) {
    EXPECT_GE(one.segments[i].t0_ms, one.segments[i - 1].t0_ms) << "segment " << i;
  }
  const std::int64_t last_start = expected.windows.back().start_ms;
  EXPECT_GT(last_start, 0);
  EXPECT_LT(last_start, static_cast<std::int64_t>(one.mel_host.size() / kMels) * 10);
  expect_identical(one, run(legacy_.get(), pcm, 1, 4), "long utterance, four threads");
  expect_identical(one, run(gguf_.get(), pcm, 1, 1), "long utterance, GGUF file");
  std::printf("smallest reference argmax margin: %.6g\n", expected.min_margin);
}

}  // namespace
}  // namespace whisper_test
