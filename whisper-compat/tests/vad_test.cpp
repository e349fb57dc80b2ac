// Voice-activity detection: the network against a plain-loop forward pass on a synthetic Silero
// file, speech spans from scripted probabilities, the stitched buffer and its time map, and the
// detector inside whisper_full.

#include "whisper-compat/detail/vad.h"
#include "whisper-compat/detail/context.h"
#include "whisper-compat/detail/vad_model.h"
#include "whisper-compat/tests/compat_fixture.h"

#include "testing/silero_models/silero_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace compat_test {
namespace {

using transcribe::testing::TempDir;
using Spans = std::vector<std::pair<float, float>>;

struct VadFree {
  void operator()(whisper_vad_context* v) const noexcept { whisper_vad_free(v); }
};
using VadPtr = std::unique_ptr<whisper_vad_context, VadFree>;

// Returns an empty pointer when the file is refused; the damaged-file test relies on that.
VadPtr load_vad(const std::string& path) {
  return VadPtr(whisper_vad_init_from_file_with_params(path.c_str(), whisper_vad_default_context_params()));
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The network written out in loops over doubles, one chunk at a time.
std::vector<double> reference_probabilities(const test_silero::SileroFile& f, const std::vector<float>& audio) {
  // Holds 258 filters of 256 samples: the first 129 give the real parts of the spectrum, the next
  // 129 the imaginary parts.
  const auto& basis = f.at("_model.stft.forward_basis_buffer").values;  // [256, 1, 258]
  const int hidden = f.lstm_hidden;
  // The recurrent state lives outside the chunk loop, so each probability depends on the chunks
  // before it.
  std::vector<double> h(static_cast<std::size_t>(hidden), 0.0);
  std::vector<double> c(static_cast<std::size_t>(hidden), 0.0);
  std::vector<double> out;
  const std::size_t n_chunks = (audio.size() + 511) / 512;
  for (std::size_t chunk = 0; chunk < n_chunks; ++chunk) {
    // Zeros stay where the audio ends inside the last chunk.
    std::vector<double> x(512, 0.0);
    for (std::size_t i = 0; i < 512 && chunk * 512 + i < audio.size(); ++i) {
      x[i] = audio[chunk * 512 + i];
    }
    std::vector<double> padded(640);
    // Mirrors 64 samples at each side without repeating the edge sample: padded[0] is x[64] and
    // padded[63] is x[1], while padded[576] is x[510] and padded[639] is x[447].
    for (int i = 0; i < 64; ++i) {
      padded[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(64 - i)];
      padded[static_cast<std::size_t>(576 + i)] = x[static_cast<std::size_t>(510 - i)];
    }
    std::copy(x.begin(), x.end(), padded.begin() + 64);
    // channels × time, starting with the 129 magnitudes over 4 frames
    std::vector<std::vector<double>> act(129, std::vector<double>(4));
    // Windows of 256 samples every 128: (640 - 256) / 128 + 1 = 4 frames, the last one ending
    // exactly at sample 640.
    for (int t = 0; t < 4; ++t) {
      for (int k = 0; k < 129; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (int j = 0; j < 256; ++j) {
          re += basis[static_cast<std::size_t>(k * 256 + j)] * padded[static_cast<std::size_t>(t * 128 + j)];
          im += basis[static_cast<std::size_t>((k + 129) * 256 + j)] * padded[static_cast<std::size_t>(t * 128 + j)];
        }
        act[static_cast<std::size_t>(k)][static_cast<std::size_t>(t)] = std::sqrt(re * re + im * im);
      }
    }
    // With these strides the time axis shrinks 4, 4, 2, 1, 1, so one frame is left for the
    // recurrent cell.
    const int strides[4] = {1, 2, 2, 1};
    for (int l = 0; l < 4; ++l) {
      const auto& layer = f.layers[static_cast<std::size_t>(l)];
      const std::string p = "_model.encoder." + std::to_string(l) + ".reparam_conv.";
      const auto& w = f.at(p + "weight").values;  // [k, in, out]
      const auto& b = f.at(p + "bias").values;
      const int length = static_cast<int>(act[0].size());
      // Kernel 3 with one zero of padding at each side. Length 4 at stride 2 gives (4 + 2 - 3) / 2
      // + 1 = 2 in integer division.
      const int out_length = (length + 2 - 3) / strides[l] + 1;
      std::vector<std::vector<double>> next(static_cast<std::size_t>(layer.out),
                                            std::vector<double>(static_cast<std::size_t>(out_length)));
      for (int o = 0; o < layer.out; ++o) {
        for (int t = 0; t < out_length; ++t) {
          double sum = b[static_cast<std::size_t>(o)];
          for (int i = 0; i < layer.in; ++i) {
            for (int k = 0; k < 3; ++k) {
              const int at = t * strides[l] + k - 1;
              // Positions -1 and length are the zero padding; skipping them adds the same nothing
              // to the sum.
              if (at >= 0 && at < length) {
                sum += w[static_cast<std::size_t>((o * layer.in + i) * 3 + k)] *
                       act[static_cast<std::size_t>(i)][static_cast<std::size_t>(at)];
              }
            }
          }
          // The ReLU after each convolution.
          next[static_cast<std::size_t>(o)][static_cast<std::size_t>(t)] = std::max(sum, 0.0);
        }
      }
      act = std::move(next);
    }
    const auto& w_ih = f.at("_model.decoder.rnn.weight_ih").values;
    const auto& w_hh = f.at("_model.decoder.rnn.weight_hh").values;
    const auto& b_ih = f.at("_model.decoder.rnn.bias_ih").values;
    const auto& b_hh = f.at("_model.decoder.rnn.bias_hh").values;
    // Four blocks of hidden values in the LSTM weight order of PyTorch: input gate, forget gate,
    // candidate, output gate.
    std::vector<double> gates(static_cast<std::size_t>(4 * hidden));
    for (int g = 0; g < 4 * hidden; ++g) {
      double sum = b_ih[static_cast<std::size_t>(g)] + b_hh[static_cast<std::size_t>(g)];
      for (int j = 0; j < hidden; ++j) {
        // Reads frame 0 of the last layer, the one frame left, and needs that layer to have as
        // many channels as the cell has hidden units. All gates are summed from the old h before
        // the loop below overwrites it.
        sum += w_ih[static_cast<std::size_t>(g * hidden + j)] * act[static_cast<std::size_t>(j)][0] +
               w_hh[static_cast<std::size_t>(g * hidden + j)] * h[static_cast<std::size_t>(j)];
      }
      gates[static_cast<std::size_t>(g)] = sum;
    }
    double logit = f.at("_model.decoder.decoder.2.bias").values[0];
    const auto& final_w = f.at("_model.decoder.decoder.2.weight").values;
    for (int j = 0; j < hidden; ++j) {
      const auto u = static_cast<std::size_t>(j);
      const auto H = static_cast<std::size_t>(hidden);
      // The cell value comes first, because the next line takes the tanh of the new c. The old
      // c[u] is needed only here, so it can be updated in place.
      c[u] = sigmoid(gates[H + u]) * c[u] + sigmoid(gates[u]) * std::tanh(gates[2 * H + u]);
      h[u] = sigmoid(gates[3 * H + u]) * std::tanh(c[u]);
      // The output layer sees the hidden value through a ReLU, while the h carried to the next
      // chunk keeps its sign.
      logit += std::max(h[u], 0.0) * final_w[u];
    }
    out.push_back(sigmoid(logit));
  }
  return out;
}

TEST(VadNetwork, MatchesThePlainLoopForwardPassAndCarriesItsState) {
  TempDir dir;
  const test_silero::SileroFile file = test_silero::make_silero(3);
  const std::string path = dir.file("silero.bin");
  ASSERT_TRUE(test_silero::write_silero(path, file));
  VadPtr vad = load_vad(path);
  ASSERT_NE(vad, nullptr);
  // 20580 samples make 40 full chunks and one of 100 samples, so the padding of a short last chunk
  // is compared too.
  const std::vector<float> audio = tones(40 * 512 + 100);
  ASSERT_TRUE(whisper_vad_detect_speech(vad.get(), audio.data(), static_cast<int>(audio.size())));
  const std::vector<double> expected = reference_probabilities(file, audio);
  ASSERT_EQ(whisper_vad_n_probs(vad.get()), static_cast<int>(expected.size()));
  // A copy, because later calls on the same context replace its probabilities.
  const std::vector<float> whole(whisper_vad_probs(vad.get()), whisper_vad_probs(vad.get()) + expected.size());
  double spread = 0.0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The convolutions take their input in half precision.
    EXPECT_NEAR(whole[i], expected[i], 2e-3) << "chunk " << i;
    // Distance from the first probability: a network that gave one constant would match the
    // reference without showing anything.
    spread = std::max(spread, std::abs(expected[i] - expected[0]));
  }
  EXPECT_GT(spread, 1e-3) << "the probabilities must depend on the audio for this comparison to mean anything";
  // A thread count past the pool's limit is cut to it, with the same probabilities.
  whisper_vad_context_params many = whisper_vad_default_context_params();
  many.n_threads = 100000;
  VadPtr crowded(whisper_vad_init_from_file_with_params(path.c_str(), many));
  ASSERT_NE(crowded, nullptr);
  ASSERT_TRUE(whisper_vad_detect_speech(crowded.get(), audio.data(), static_cast<int>(audio.size())));
  ASSERT_EQ(whisper_vad_n_probs(crowded.get()), static_cast<int>(whole.size()));
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_FLOAT_EQ(whisper_vad_probs(crowded.get())[i], whole[i]) << "chunk " << i;
  }
  // In two calls without a reset the second half continues the first's state.
  ASSERT_TRUE(whisper_vad_detect_speech(vad.get(), audio.data(), 20 * 512));
  // The cut falls on a chunk boundary, so both ways divide the audio into the same 41 chunks: 20
  // here before and 21 now. A cut inside a chunk would pad it and change the input.
  ASSERT_TRUE(whisper_vad_detect_speech_no_reset(vad.get(), audio.data() + 20 * 512,
                                                 static_cast<int>(audio.size()) - 20 * 512));
  // The call without a reset appends its probabilities to those of the first call; the count is
  // that of the whole audio.
  ASSERT_EQ(whisper_vad_n_probs(vad.get()), static_cast<int>(whole.size()));
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_FLOAT_EQ(whisper_vad_probs(vad.get())[i], whole[i]) << "chunk " << i;
  }
}

// Each case starts from one good file and damages one thing, so a refusal can be put down to that.
// The last part checks that the log names the tensor for the two non-finite weights.
TEST(VadNetwork, DamagedFilesGiveNoContext) {
  TempDir dir;
  const test_silero::SileroFile good = test_silero::make_silero(4);
  const std::string bytes = test_silero::silero_bytes(good);
  test_silero::SileroFile wrong_shape = good;
  // Changes the declared shape and leaves the data bytes as they were.
  wrong_shape.find("_model.encoder.1.reparam_conv.bias")->ne = {32};
  test_silero::SileroFile missing = good;
  missing.tensors.pop_back();
  test_silero::SileroFile big_dim = good;
  // Declares 128 × 2^20 floats, 512 MiB, far more than the file holds, so the size has to be
  // checked against what is left of the file.
  big_dim.find("_model.decoder.rnn.weight_hh")->ne = {128, 1 << 20};
  test_silero::SileroFile deep = good;
  deep.layers.push_back({128, 128, 3});
  std::string bad_magic = bytes;
  bad_magic[1] = 'X';
  // A NaN among the recurrent weights (32-bit) and an infinity in a convolution (16-bit).
  test_silero::SileroFile nan_weight = good;
  const float nan = std::nanf("");
  // Overwrites the 32-bit weight at index 777, byte offset 3108, in the middle of the tensor where
  // a look at its first values would miss it.
  std::memcpy(nan_weight.find("_model.decoder.rnn.weight_hh")->data.data() + 4 * 777, &nan, sizeof nan);
  test_silero::SileroFile infinite_half = good;
  // In half precision all five exponent bits set and a zero fraction mean infinity.
  const std::uint16_t half_infinity = 0x7C00;
  std::memcpy(infinite_half.find("_model.encoder.2.reparam_conv.weight")->data.data() + 2 * 5, &half_infinity,
              sizeof half_infinity);
  const std::pair<const char*, std::string> cases[] = {
      {"wrong magic", bad_magic},
      {"cut in the header", bytes.substr(0, 40)},
      {"cut inside a tensor", bytes.substr(0, bytes.size() - 100)},
      {"size past the end", test_silero::silero_bytes(big_dim)},
      {"wrong shape", test_silero::silero_bytes(wrong_shape)},
      {"missing tensor", test_silero::silero_bytes(missing)},
      {"five encoder layers", test_silero::silero_bytes(deep)},
      {"a NaN weight", test_silero::silero_bytes(nan_weight)},
      {"an infinite half-precision weight", test_silero::silero_bytes(infinite_half)},
  };
  std::string log;
  // The hook gets a pointer to log, so log has to live until the hook is taken back below.
  whisper_log_set([](enum ggml_log_level, const char* line, void* user) { *static_cast<std::string*>(user) += line; },
                  &log);
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir.file("bad.bin");
    EXPECT_TRUE(test_whisper::write_bytes_to(path, data));  // no ASSERT: the log hook must be taken back
    EXPECT_EQ(load_vad(path), nullptr);
  }
  whisper_log_set(nullptr, nullptr);
  for (const char* tensor : {"_model.decoder.rnn.weight_hh", "_model.encoder.2.reparam_conv.weight"}) {
    // A null context alone could come from some other refusal; the message shows that the weight
    // itself was noticed.
    EXPECT_NE(log.find(std::string("tensor '") + tensor + "' holds a weight that is not a finite number"),
              std::string::npos)
        << log;
  }
}

// Chunk probabilities from runs: (count, value).
std::vector<float> runs(std::initializer_list<std::pair<int, float>> parts) {
  std::vector<float> probs;
  for (const auto& [count, value] : parts) {
    probs.insert(probs.end(), static_cast<std::size_t>(count), value);
  }
  return probs;
}

TEST(VadSegments, FromScriptedProbabilities) {
  constexpr float kSpeech = 0.9f;
  constexpr float kQuiet = 0.05f;
  constexpr float kBetween = 0.42f;  // under the threshold, over the lower one
  whisper_vad_params base = whisper_vad_default_params();
  // No padding by default, so the expected bounds are bare chunk edges; the padding cases set
  // their own.
  base.speech_pad_ms = 0;
  struct Case {
    const char* name;
    std::vector<float> probs;
    std::function<void(whisper_vad_params&)> edit;
    Spans expected;
  };
  // Speech in chunks 10-30 and 40-66, or ticks 32-96 and 128-211 (66 × 3.2 = 211.2). The gap of 10
  // chunks lasts 320 ms.
  const auto two = runs({{10, kQuiet}, {20, kSpeech}, {10, kQuiet}, {26, kSpeech}, {20, kQuiet}});
  // Speech in chunks 10-36 and 43-70 with a pause of 7 chunks, 224 ms, which is shorter than the
  // 300 ms minimum silence set in the cases that use it.
  const auto dip = runs({{10, kQuiet}, {26, kSpeech}, {7, kQuiet}, {27, kSpeech}, {20, kQuiet}});
  // Padding of 30 ms moves each edge by 3 ticks: 32-96 becomes 29-99. At 200 ms the two inner
  // edges would need 40 ticks, but the gap has 32, so each side takes half: 96 + 16 and 128 - 16
  // meet at 112, while the outer edges still move by 20. Five chunks of speech last 160 ms,
  // dropped under the default minimum and kept when it is 100 ms.
  const std::vector<Case> cases = {
      {"one span", runs({{10, kQuiet}, {30, kSpeech}, {20, kQuiet}}), [](whisper_vad_params&) {}, {{32, 128}}},
      {"too short", runs({{10, kQuiet}, {5, kSpeech}, {20, kQuiet}}), [](whisper_vad_params&) {}, {}},
      {"short kept under a lower minimum",
       runs({{10, kQuiet}, {5, kSpeech}, {20, kQuiet}}),
       [](whisper_vad_params& p) { p.min_speech_duration_ms = 100; },
       {{32, 48}}},
      {"over a raised threshold",
       runs({{10, kQuiet}, {30, kSpeech}, {20, kQuiet}}),
       [](whisper_vad_params& p) { p.threshold = 0.95f; },
       {}},
      {"close spans merge",
       runs({{10, kQuiet}, {20, kSpeech}, {4, kQuiet}, {26, kSpeech}, {20, kQuiet}}),
       [](whisper_vad_params&) {},
       {{32, 192}}},
      {"far spans stay apart", two, [](whisper_vad_params&) {}, {{32, 96}, {128, 211}}},
      {"padding", two, [](whisper_vad_params& p) { p.speech_pad_ms = 30; }, {{29, 99}, {125, 214}}},
      {"padding shares a short gap",
       two,
       [](whisper_vad_params& p) { p.speech_pad_ms = 200; },
       {{12, 112}, {112, 231}}},
      {"a long minimum silence bridges the gap",
       two,
       [](whisper_vad_params& p) { p.min_silence_duration_ms = 400; },
       {{32, 211}}},
      {"between the thresholds nothing ends",
       runs({{10, kQuiet}, {20, kSpeech}, {10, kBetween}, {20, kSpeech}, {20, kQuiet}}),
       [](whisper_vad_params&) {},
       {{32, 192}}},
      {"no length limit", dip, [](whisper_vad_params& p) { p.min_silence_duration_ms = 300; }, {{32, 224}}},
      {"a length limit splits at the last pause",
       dip,
       [](whisper_vad_params& p) {
         p.min_silence_duration_ms = 300;
         // The first run and the pause together last 33 chunks, 1.056 s, so the limit strikes soon
         // after speech resumes. The span then ends where the pause began, 36 × 3.2 = 115, and the
         // next starts where it ended, 43 × 3.2 = 138.
         p.max_speech_duration_s = 1.0f;
       },
       {{32, 115}, {138, 237}}},  // the limit also cuts the second span, at its 31st chunk
      {"speech to the end", runs({{10, kQuiet}, {30, kSpeech}}), [](whisper_vad_params&) {}, {{32, 128}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so no setting carries over to the next one.
    whisper_vad_params p = base;
    c.edit(p);
    EXPECT_EQ(whisper_compat::speech_spans(c.probs, 512, p), c.expected);
  }
}

// Cuts two spans out of a ramp, joins them, and then maps times of the joined buffer back to the
// input, once by the rule for segments and once by the rule for tokens.
TEST(VadStitch, SpansOverlapGapsAndTheTimeMap) {
  std::vector<float> audio(16000 * 4);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    // Floats hold whole numbers exactly up to 2^24, so all 64000 indices survive and can be
    // compared for equality.
    audio[i] = static_cast<float>(i);  // every sample tells where it came from
  }
  // In hundredths of a second, 160 samples each: samples 8000-16000 and 32000-48000.
  const Spans spans = {{50, 100}, {200, 300}};
  std::vector<float> processed;
  std::vector<whisper_compat::VadSpan> out;
  std::vector<whisper_compat::MapPoint> map;
  whisper_compat::stitch(spans, 0.1f, audio.data(), static_cast<int>(audio.size()), processed, out, map);
  // Span one with 1600 samples of overlap, 1600 zeros, span two.
  ASSERT_EQ(processed.size(), static_cast<std::size_t>(8000 + 1600 + 1600 + 16000));
  EXPECT_EQ(processed[0], 8000.0f);
  // The last sample of the overlap, 8000 + 9599: the audio after span one runs on for 1600 samples
  // past its end at 16000.
  EXPECT_EQ(processed[9599], 17599.0f);
  EXPECT_EQ(processed[9600], 0.0f);
  // Span two starts after 8000 + 1600 + 1600 samples, at its own first sample, 200 × 160.
  EXPECT_EQ(processed[11200], 32000.0f);
  // A bare state with the three detector fields filled by hand; the mapping functions need no
  // context or decode.
  whisper_state state;
  state.vad_spans = out;
  state.vad_map = map;
  state.vad_used = true;
  struct Case {
    std::int64_t processed;
    std::int64_t segment;
    std::int64_t token;
  };
  // Tick 65 is halfway through the silence: a segment time lands halfway between 100 and 200,
  // while a token time in this tie goes to the later span.
  const Case cases[] = {
      {0, 50, 50},      // start of span one (processed ticks 0-50, its overlap to 60)
      {25, 75, 75},     // inside span one
      {50, 100, 100},   // its end
      {55, 100, 100},   // in its overlap: the span's end for both
      {60, 100, 100},   // start of the inserted silence (60-70)
      {65, 150, 200},   // inside the silence: interpolated; a token snaps to the nearer span
      {70, 200, 200},   // start of span two (70-170)
      {120, 250, 250},  // inside span two
      {500, 300, 300},  // past the end: clamped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processed);
    EXPECT_EQ(whisper_compat::map_segment_time(state, c.processed), c.segment);
    EXPECT_EQ(whisper_compat::map_token_time(state, c.processed), c.token);
  }
}

// Runs the detector inside a full decode with three model paths: one that hears speech everywhere,
// one that hears none, and one with no file behind it.
TEST(VadFull, DecodingHearsOnlySpeechAndReportsOriginalTimes) {
  TempDir dir;
  const std::string model_path = write_model(dir, tiny_model(51864, 8), "tiny.bin");
  // Final biases far from zero make the detector hear speech everywhere, or nowhere.
  const std::string always = dir.file("always.bin");
  const std::string never = dir.file("never.bin");
  ASSERT_TRUE(test_silero::write_silero(always, test_silero::make_silero(5, 40.0f)));
  ASSERT_TRUE(test_silero::write_silero(never, test_silero::make_silero(5, -40.0f)));
  // 48000 samples are 93.75 chunks, so the last chunk reaches beyond the audio, and the span with
  // it.
  const std::vector<float> audio = tones(3 * 16000);
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.temperature_inc = 0.0f;
  p.print_progress = false;
  p.vad = true;
  {
    ContextPtr ctx = load(model_path);
    ASSERT_NE(ctx, nullptr);
    // The parameters hold a bare pointer, so the path string has to live until whisper_full
    // returns.
    p.vad_model_path = always.c_str();
    ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
    ASSERT_EQ(whisper_full_n_vad_segments(ctx.get()), 1);
    EXPECT_EQ(whisper_full_get_vad_segment_t0(ctx.get(), 0), 0);
    // 94 chunks of 512 samples cover the 3 s, so the span reaches 48128 samples.
    EXPECT_EQ(whisper_full_get_vad_segment_t1(ctx.get(), 0), 301);
    ASSERT_GT(whisper_full_n_segments(ctx.get()), 0);
    for (int i = 0; i < whisper_full_n_segments(ctx.get()); ++i) {
      EXPECT_GE(whisper_full_get_segment_t0(ctx.get(), i), 0);
      EXPECT_LE(whisper_full_get_segment_t1(ctx.get(), i), 311) << "mapped into the input, at most t0 + 10 past it";
    }
  }
  ContextPtr ctx = load(model_path);
  ASSERT_NE(ctx, nullptr);
  p.vad_model_path = never.c_str();
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  // Hearing no speech is a success with an empty result, not an error.
  EXPECT_EQ(whisper_full_n_segments(ctx.get()), 0);
  ContextPtr fresh = load(model_path);
  // Just a name in the directory; no file is written there, so loading the detector fails and the
  // whole call returns -1.
  const std::string absent = dir.file("absent.bin");
  p.vad_model_path = absent.c_str();
  EXPECT_EQ(whisper_full(fresh.get(), p, audio.data(), static_cast<int>(audio.size())), -1);
}

// The detector used on its own, without a Whisper context: samples in, a segment list out, which
// the caller frees.
TEST(VadSegments, StandaloneEntries) {
  TempDir dir;
  const std::string path = dir.file("always.bin");
  ASSERT_TRUE(test_silero::write_silero(path, test_silero::make_silero(6, 40.0f)));
  VadPtr vad = load_vad(path);
  ASSERT_NE(vad, nullptr);
  const std::vector<float> audio = tones(2 * 16000);
  whisper_vad_segments* segments = whisper_vad_segments_from_samples(vad.get(), whisper_vad_default_params(),
                                                                     audio.data(), static_cast<int>(audio.size()));
  ASSERT_NE(segments, nullptr);
  ASSERT_EQ(whisper_vad_segments_n_segments(segments), 1);
  EXPECT_FLOAT_EQ(whisper_vad_segments_get_segment_t0(segments, 0), 0.0f);
  // 63 chunks cover the audio; the span ends at their end, padding capped there.
  EXPECT_FLOAT_EQ(whisper_vad_segments_get_segment_t1(segments, 0), std::round(63 * 512 / 160.0f));
  whisper_vad_free_segments(segments);
}

}  // namespace
}  // namespace compat_test

namespace compat_test {
namespace {

// Scripts both the detector and the decoder, so each expected time can be worked out by hand
// through the stitching and back.
TEST(VadFull, SegmentTimesOfTheStitchedSpeechMapBackToTheInput) {
  TempDir dir;
  ContextPtr ctx = load(write_model(dir, tiny_model(51864, 8, 64), "tiny.bin"));
  ASSERT_NE(ctx, nullptr);
  // Speech from 1 to 2 s and from 4 to 5 s of 6 s of audio.
  ctx->state->vad_probabilities_override = [](const float*, int n) {
    std::vector<float> probs(static_cast<std::size_t>((n + 511) / 512), 0.05f);
    // Chunks 31 to 63 are 0.992 to 2.016 s and chunks 125 to 157 are 4.000 to 5.024 s, before
    // padding.
    for (std::size_t i = 31; i < 63; ++i) {
      probs[i] = 0.9f;
    }
    for (std::size_t i = 125; i < 157; ++i) {
      probs[i] = 0.9f;
    }
    return probs;
  };
  // In the stitched buffer: "a" up to 1 s, "b" from 1 to 2 s.
  const whisper_token beg = whisper_token_beg(ctx.get());
  // One token for each step. The repeated beg + 50 closes the first segment and opens the second
  // at the same time, 1 s; beg + 100 closes the second at 2 s.
  const std::vector<whisper_token> order = {beg, 0, beg + 50, beg + 50, 1, beg + 100, whisper_token_eot(ctx.get())};
  ctx->state->logits_override = [&](int decoder, const std::vector<whisper_token>& tokens, float* row) {
    // A negative decoder number gets a fixed row instead of a step of the script.
    if (decoder < 0) {
      row[0] = 0.0f;
      return;
    }
    // The number of tokens so far picks the step, and past the end of the script the last entry,
    // the end token, repeats, so the index stays in range.
    row[order[std::min(tokens.size(), order.size() - 1)]] = 0.0f;
  };
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.vad = true;
  p.token_timestamps = true;
  p.print_progress = false;
  const std::vector<float> audio = tones(6 * 16000);
  ASSERT_EQ(whisper_full(ctx.get(), p, audio.data(), static_cast<int>(audio.size())), 0);
  // Spans padded by 30 ms: 0.96-2.05 s and 3.97-5.05 s. The first 1.09 s of the buffer are the
  // first span, 0.1 s of its overlap and 0.1 s of silence follow, then the second span.
  ASSERT_EQ(whisper_full_n_vad_segments(ctx.get()), 2);
  EXPECT_EQ(whisper_full_get_vad_segment_t0(ctx.get(), 0), 96);
  EXPECT_EQ(whisper_full_get_vad_segment_t1(ctx.get(), 0), 205);
  EXPECT_EQ(whisper_full_get_vad_segment_t0(ctx.get(), 1), 397);
  EXPECT_EQ(whisper_full_get_vad_segment_t1(ctx.get(), 1), 505);
  ASSERT_EQ(whisper_full_n_segments(ctx.get()), 2);
  EXPECT_EQ(whisper_full_get_segment_t0(ctx.get(), 0), 96);
  // Processed time 100 lies within the first span, which fills ticks 0 to 109, so it maps to 96 +
  // 100.
  EXPECT_EQ(whisper_full_get_segment_t1(ctx.get(), 0), 196);
  EXPECT_EQ(whisper_full_get_segment_t0(ctx.get(), 1), 196);
  // The second span starts in the buffer at 109 + 10 + 10 = 129, so processed time 200 maps to 397
  // + (200 - 129) = 468.
  EXPECT_EQ(whisper_full_get_segment_t1(ctx.get(), 1), 468);
  // Token data keep the processed times; the token getters map them per span.
  const whisper_token_data closing = whisper_full_get_token_data(ctx.get(), 1, 1);
  EXPECT_EQ(closing.id, beg + 100);
  // beg + 100 is 2 s of the stitched buffer, not yet mapped to the input; code that reads token
  // data directly gets buffer time.
  EXPECT_EQ(closing.t0, 200);
  // The same token through the getter, and the same value as the end of its segment.
  EXPECT_EQ(whisper_full_get_token_t0(ctx.get(), 1, 1), 468);
}

}  // namespace
}  // namespace compat_test
