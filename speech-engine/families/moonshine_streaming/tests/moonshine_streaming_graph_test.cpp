// The graphs against their plain-loop definitions: the encoder with its window masks (flash and
// soft-max, padded heads, narrow attention), the adapter and the decoder steps, the stored
// element types against F32, thread counts, and the small rules the graphs rest on.
#include "speech-engine/families/moonshine_streaming/tests/moonshine_streaming_fixture.h"
#include "speech-engine/families/moonshine_streaming/tests/moonshine_streaming_reference.h"

#include "speech-engine/blocks/moonshine/graph_context.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_cross.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_decode.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_decoder.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_encoder.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_graph_runner.h"

#include <gtest/gtest.h>

#include <cmath>

namespace moonshine_streaming_test {
namespace {

namespace ms = transcribe::moonshine_streaming;
using test_moonshine_streaming::Geometry;
using test_moonshine_streaming::make_tiny_moonshine_streaming;
using test_moonshine_streaming::TinyMoonshineStreaming;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Runs the session's encoder over the whole audio as one window and expects success. The frame
// count comes back through `n_frames`, and the frames themselves as one flat vector.
std::vector<float> encode(transcribe_session* session, const std::vector<float>& audio, std::int32_t& n_frames) {
  std::vector<float> frames;
  EXPECT_EQ(ms::encode_window(as_streaming(session), audio.data(), static_cast<std::int32_t>(audio.size()), false,
                              frames, n_frames),
            TRANSCRIBE_OK);
  return frames;
}

// Each case changes the default geometry, loads a model of that shape and compares the graph's
// frames with a reference worked out from the same generated weights.
TEST(MoonshineStreamingGraphs, EncoderMatchesThePlainLoopDefinition) {
  struct Case {
    const char* name;
    std::function<void(Geometry&)> geometry;
    bool flash;
  };
  const Case cases[] = {
      {"flash", [](Geometry&) {}, true},
      {"soft-max", [](Geometry&) {}, false},
      {"attention narrower than the width", [](Geometry& g) { g.enc_head_dim = 4; }, true},
      {"heads padded", [](Geometry& g) { g.pad_head_to = 12; }, true},
      {"three layers, self-only window",
       [](Geometry& g) {
         g.enc_layers = 3;
         // The values are left and right window sizes in pairs, one pair per layer, so three
         // layers need six. The first pair, 1 and 1, lets a frame attend to itself alone.
         g.sliding_windows = {1, 1, 6, 3, 2, 1};
       },
       false},
  };
  // 40 samples per front-end frame, four of those per encoder frame, 13 encoder frames: 2080
  // samples with no remainder.
  const std::vector<float> audio = test_audio(40 * 4 * 13);
  for (const Case& c : cases) {
    Geometry g;
    c.geometry(g);
    const TinyMoonshineStreaming model = make_tiny_moonshine_streaming(g);
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded) << c.name;
    SessionPtr session = open_session(loaded.get());
    // Set on the session after it is opened, so both attention paths are tested whatever the
    // session chose for itself.
    as_streaming(session.get()).flash_enc = c.flash;
    std::int32_t n_frames = 0;
    const std::vector<float> frames = encode(session.get(), audio, n_frames);
    const EncoderReference expected = reference_encoder(model, audio);
    ASSERT_EQ(n_frames, 13) << c.name;
    ASSERT_EQ(expected.n_frames, 13) << c.name;
    // worst_error scales the differences by the two tolerances, so a result of at most 1 means
    // that every value lies within them.
    EXPECT_LE(worst_error(frames, to_float(expected.final), 2e-3, 2e-3), 1.0) << c.name;
  }
}

TEST(MoonshineStreamingGraphs, WindowMasksFollowTheRule) {
  struct Case {
    std::int32_t T, left, right;
  };
  // Unequal pairs such as 3/1 and 1/3 would expose swapped sides. 9/9 is wider than the four
  // frames and must be clipped at the edges, and 0/0 is the smallest window.
  const Case cases[] = {{5, 1, 1}, {7, 3, 1}, {7, 1, 3}, {6, 4, 2}, {4, 9, 9}, {3, 0, 0}};
  for (const Case& c : cases) {
    std::vector<float> mask;
    ms::fill_swa_mask(mask, c.T, c.left, c.right);
    ASSERT_EQ(mask.size(), static_cast<std::size_t>(c.T * c.T));
    for (std::int32_t q = 0; q < c.T; ++q) {
      for (std::int32_t k = 0; k < c.T; ++k) {
        // Rows are the asking frames and columns the frames attended to, so a transposed mask
        // fails for the unequal windows.
        const float entry = mask[static_cast<std::size_t>(q * c.T + k)];
        const bool open = reference_window_open(q, k, c.left, c.right);
        EXPECT_EQ(entry == 0.0f, open) << c.T << "/" << c.left << "/" << c.right << " q=" << q << " k=" << k;
        if (!open) {
          // A closed entry must be minus infinity and not merely a large negative number, so that
          // soft-max gives it a weight of exactly zero.
          EXPECT_TRUE(std::isinf(entry) && entry < 0.0f);
        }
      }
    }
  }
}

TEST(MoonshineStreamingGraphs, FrameCountsAndRefusedLengths) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(Geometry{}));
  ASSERT_TRUE(model);
  SessionPtr session = open_session(model.get());
  const StreamingModel& m = as_streaming(model.get());
  struct Case {
    std::int32_t n_samples;
    std::int32_t frames;
  };
  // Every 40 samples make a front-end frame, and four of these make an encoder frame, rounded up:
  // 120 samples are 3 and give 1, 200 are 5 and give 2, 1120 are 28 and give 7. The predicted
  // count and the one the graph returns are both checked, because they must not drift apart.
  for (const Case& c : {Case{40, 1}, Case{120, 1}, Case{200, 2}, Case{160 * 7, 7}}) {
    EXPECT_EQ(ms::encoder_frames(m.hparams, c.n_samples), c.frames) << c.n_samples;
    std::int32_t n_frames = 0;
    encode(session.get(), test_audio(c.n_samples), n_frames);
    EXPECT_EQ(n_frames, c.frames) << c.n_samples;
  }
  LogCapture log;
  std::vector<float> frames;
  // Starts at -1 so that the zero expected below can only have been written by the refused call.
  std::int32_t n_frames = -1;
  // One sample more than a front-end frame of 40: the encoder takes whole frames only and refuses
  // the rest instead of padding or dropping it.
  const std::vector<float> odd = test_audio(41);
  EXPECT_EQ(ms::encode_window(as_streaming(session.get()), odd.data(), 41, false, frames, n_frames),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(3, "moonshine_streaming encode_window: invalid n_samples=41 (frame_len=40)")) << log.joined();
  EXPECT_EQ(n_frames, 0);
}

TEST(MoonshineStreamingGraphs, SmallRules) {
  struct Block {
    std::int32_t n;
    std::vector<std::int32_t> dumped;
  };
  // Five blocks are spread evenly from first to last: for 12 they fall at 0, 2.75, 5.5, 8.25 and
  // 11, giving 0, 3, 6, 8, 11. Halves go to the even neighbour, since 4.5 gives 4 for 10 blocks
  // while 5.5 gives 6 for 12. With 8 blocks all are selected.
  for (const Block& c : {Block{12, {0, 3, 6, 8, 11}}, Block{10, {0, 2, 4, 7, 9}}, Block{8, {0, 1, 2, 3, 4, 5, 6, 7}}}) {
    std::vector<std::int32_t> dumped;
    for (std::int32_t i = 0; i < c.n; ++i) {
      if (ms::dump_block_selected(i, c.n)) dumped.push_back(i);
    }
    EXPECT_EQ(dumped, c.dumped) << c.n;
  }
  // Rotary embedding turns values in pairs, so the count must be even: 64 * 0.8 is 51.2, cut to 51
  // and then lowered to 50.
  EXPECT_EQ(ms::rotary_dims(64, 0.8f), 50);
  EXPECT_EQ(ms::rotary_dims(8, 0.8f), 6);
  EXPECT_EQ(ms::rotary_dims(8, 1.0f), 8);

  ms::MoonshineStreamingHParams h;
  h.frame_len = 80;
  h.max_position_embeddings = 4096;
  // 50 encoder frames of 4 * 80 samples are 16000 samples, one second at 16 kHz.
  EXPECT_EQ(ms::generation_budget(h, 50), 30) << "1 s of audio";
  EXPECT_EQ(ms::generation_budget(h, 1), 24);
  // Lowered below the 30 tokens that one second would otherwise get, so that the cap decides.
  h.max_position_embeddings = 28;
  EXPECT_EQ(ms::generation_budget(h, 50), 28) << "the position cap";
  // Four left and right pairs. A window size counts the frame itself, so 16 reaches back 15 frames
  // and 3 reaches back 2, while sizes 1 and 0 add nothing. The layers are stacked, so their
  // reaches add up: 17 frames to the left and, from 4 and 2, 3 + 1 = 4 to the right.
  h.sliding_windows = {16, 4, 1, 1, 0, 0, 3, 2};
  EXPECT_EQ(ms::left_context_of(h), 15 + 2);
  EXPECT_EQ(ms::lookahead_of(h), 3 + 0 + 1);
}

// Encoder, adapter and cross keys and values for one utterance, as a whole-utterance run makes them.
struct Prepared {
  // Kept in double precision for the reference decoder, which thus works from the reference's own
  // adapter output and not from the graph's.
  std::vector<double> adapted_reference;
  std::int32_t n_frames = 0;
};

// Takes the session through the steps a decoder needs, in order: encode, adapt from position 0,
// allocate the cache for this frame count, then fill its cross keys and values. The adapter output
// is checked on the way, so a decoder mismatch in a later test is not just an adapter error
// carried forward.
Prepared prepare_cross(transcribe_session* session, const TinyMoonshineStreaming& model,
                       const std::vector<float>& audio) {
  StreamingSession& s = as_streaming(session);
  Prepared p;
  std::vector<float> frames = encode(session, audio, p.n_frames);
  std::vector<float> adapted;
  EXPECT_EQ(ms::run_adapter(s, frames.data(), p.n_frames, 0, false, adapted), TRANSCRIBE_OK);
  const EncoderReference encoder = reference_encoder(model, audio);
  p.adapted_reference = reference_adapter(model, encoder.final, 0);
  EXPECT_LE(worst_error(adapted, to_float(p.adapted_reference), 2e-3, 2e-3), 1.0);
  // The cross tensors are sized by the frame count and must exist before fill_cross_kv can write
  // to them.
  EXPECT_EQ(ms::ensure_kv_cache(s, p.n_frames), TRANSCRIBE_OK);
  EXPECT_EQ(ms::fill_cross_kv(s, adapted, p.n_frames), TRANSCRIBE_OK);
  return p;
}

// The decoder runs one token at a time with its cache, while the reference works through the whole
// sequence again at each step. A wrong cache row, position or mask therefore shows up as a
// different token.
TEST(MoonshineStreamingGraphs, DecoderStepsMatchThePlainLoopDefinition) {
  struct Case {
    const char* name;
    std::function<void(Geometry&)> geometry;
    bool flash;
    std::int32_t precision;
  };
  const Case cases[] = {
      {"flash", [](Geometry&) {}, true, 1},
      {"soft-max", [](Geometry&) {}, false, 1},
      {"padded heads", [](Geometry& g) { g.pad_head_to = 12; }, true, 1},
      {"projected adapter",
       [](Geometry& g) {
         // The decoder gets a width of its own, 24 split over 3 heads, and the adapter's
         // projection carries the encoder frames over to it.
         g.adapter_has_proj = true;
         g.dec_d_model = 24;
         g.dec_heads = 3;
         g.dec_ffn = 24;
       },
       true, 1},
      {"half-precision cache", [](Geometry&) {}, true, 2},
  };
  const std::vector<float> audio = test_audio(160 * 9);
  for (const Case& c : cases) {
    Geometry g;
    c.geometry(g);
    const TinyMoonshineStreaming model = make_tiny_moonshine_streaming(g);
    TempDir dir;
    ModelPtr loaded = load_ok(dir, model);
    ASSERT_TRUE(loaded) << c.name;
    // The third argument picks the precision of the cache: 2 must give F16 keys, 1 gives F32, as
    // checked after the cache has been allocated.
    SessionPtr session = open_session(loaded.get(), 1, c.precision);
    StreamingSession& s = as_streaming(session.get());
    s.flash_dec = c.flash;
    const Prepared p = prepare_cross(session.get(), model, audio);
    EXPECT_EQ(s.kv.self_k->type, c.precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32) << c.name;
    // Greedy steps, each against the reference over the whole token sequence so far.
    std::vector<std::int32_t> tokens{test_moonshine_streaming::Vocab::start};
    for (std::int32_t position = 0; position < 6; ++position) {
      std::int32_t next = -1;
      ASSERT_EQ(ms::decode_step(s, position, tokens.back(), position == 0, p.n_frames, nullptr, &next), TRANSCRIBE_OK)
          << c.name;
      // Each step adds one row to the self-attention cache, and the next position relies on that
      // count.
      EXPECT_EQ(s.kv.n_past, position + 1);
      const std::vector<double> logits = reference_decoder(model, p.adapted_reference, tokens);
      // The reference returns logits for every position so far; the row of the newest one is what
      // the step predicts.
      EXPECT_EQ(next, reference_argmax(logits, g.vocab_size, position)) << c.name << " position " << position;
      // The graph's own choice is fed back, and the equality above keeps the two sequences the
      // same.
      tokens.push_back(next);
    }
  }
}

// Builds the decoder graph by hand for four tokens at once, checks its log-probabilities against
// the reference, and then feeds the same tokens singly through decode_step.
TEST(MoonshineStreamingGraphs, APrefillOfSeveralTokensEqualsTheSteps) {
  const Geometry g;
  const TinyMoonshineStreaming model = make_tiny_moonshine_streaming(g);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  SessionPtr session = open_session(loaded.get());
  StreamingSession& s = as_streaming(session.get());
  const Prepared p = prepare_cross(session.get(), model, test_audio(160 * 11));
  const std::vector<std::int32_t> tokens{test_moonshine_streaming::Vocab::start, 5, 9, 4};
  const std::int32_t n = static_cast<std::int32_t>(tokens.size());
  // The graph's tensors are described in the session's context, so a fresh one is needed before
  // building.
  ASSERT_EQ(ms::fresh_graph_context(s, 4 * transcribe::moonshine::kMiB, "context"), TRANSCRIBE_OK);
  const ms::DecoderGraph graph =
      ms::build_decoder_graph(s.graph_ctx, as_streaming(loaded.get()).weights, as_streaming(loaded.get()).hparams, s.kv,
                              n, 0, p.n_frames, false, s.flash_dec);
  ASSERT_NE(graph.graph, nullptr);
  // With several tokens in one graph a position could see later ones, so this graph must have a
  // mask input for the caller to fill.
  ASSERT_NE(graph.causal_mask, nullptr);
  // Inputs have no memory until the graph is allocated, so every tensor_set has to come after
  // this.
  ASSERT_EQ(ms::allocate_graph(s, graph.graph, "allocation"), TRANSCRIBE_OK);
  std::vector<std::int32_t> positions{0, 1, 2, 3};
  // All entries start closed with a large negative value, and row j then opens columns 0 to j: row
  // 1 of 4 sees tokens 0 and 1 and not 2 and 3.
  std::vector<float> mask(static_cast<std::size_t>(n * n), -1e9f);
  for (std::int32_t j = 0; j < n; ++j) {
    for (std::int32_t k = 0; k <= j; ++k) mask[static_cast<std::size_t>(j * n + k)] = 0.0f;
  }
  ggml_backend_tensor_set(graph.token_ids, tokens.data(), 0, tokens.size() * sizeof(std::int32_t));
  ggml_backend_tensor_set(graph.pos_ids, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  ggml_backend_tensor_set(graph.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  ASSERT_EQ(ms::compute_graph(s, graph.graph, nullptr), TRANSCRIBE_OK);
  std::vector<float> prefill(static_cast<std::size_t>(n * g.vocab_size));
  // Copied to host memory here, before decode_step goes on to use the same session.
  ggml_backend_tensor_get(graph.logits, prefill.data(), 0, prefill.size() * sizeof(float));
  // The reference's log-softmax rows.
  const std::vector<double> raw = reference_decoder(model, p.adapted_reference, tokens);
  std::vector<double> expected(raw.size());
  for (std::int32_t j = 0; j < n; ++j) {
    // Subtracting the row's largest logit first keeps every exponential at 1 or below, so the sum
    // cannot overflow; the result is the same log-softmax.
    double top = raw[static_cast<std::size_t>(j * g.vocab_size)];
    for (std::int32_t v = 0; v < g.vocab_size; ++v)
      top = std::max(top, raw[static_cast<std::size_t>(j * g.vocab_size + v)]);
    double total = 0.0;
    for (std::int32_t v = 0; v < g.vocab_size; ++v)
      total += std::exp(raw[static_cast<std::size_t>(j * g.vocab_size + v)] - top);
    for (std::int32_t v = 0; v < g.vocab_size; ++v) {
      const std::size_t at = static_cast<std::size_t>(j * g.vocab_size + v);
      expected[at] = raw[at] - top - std::log(total);
    }
  }
  EXPECT_LE(worst_error(prefill, to_float(expected), 2e-3, 2e-3), 1.0);
  // One token at a time over the same cache rows predicts what each prefill row does.
  for (std::int32_t j = 0; j < n; ++j) {
    std::int32_t next = -1;
    // Starts again at position 0 and overwrites the self-attention rows in order, while the cross
    // keys and values stay as prepared.
    ASSERT_EQ(ms::decode_step(s, j, tokens[static_cast<std::size_t>(j)], false, p.n_frames, nullptr, &next),
              TRANSCRIBE_OK);
    // Log-softmax shifts a whole row by one constant, so the largest entry stays where it was and
    // the argmax can be compared with the step's token.
    EXPECT_EQ(next, ms::host_argmax(prefill.data() + j * g.vocab_size, g.vocab_size)) << "row " << j;
  }
}

TEST(MoonshineStreamingGraphs, DecoderRefusesAPositionBeyondTheCache) {
  Geometry g;
  g.max_positions = 8;
  const TinyMoonshineStreaming model = make_tiny_moonshine_streaming(g);
  TempDir dir;
  ModelPtr loaded = load_ok(dir, model);
  ASSERT_TRUE(loaded);
  SessionPtr session = open_session(loaded.get());
  StreamingSession& s = as_streaming(session.get());
  const Prepared p = prepare_cross(session.get(), model, test_audio(160 * 8));
  std::int32_t next = -1;
  // With 8 positions, 7 is the last valid one; only the status matters here, not the predicted
  // token.
  EXPECT_EQ(ms::decode_step(s, 7, 4, false, p.n_frames, nullptr, &next), TRANSCRIBE_OK);
  LogCapture log;
  // Position 8 would need nine rows, one more than the cache holds, and is refused before the
  // graph can write past its end.
  EXPECT_EQ(ms::decode_step(s, 8, 4, false, p.n_frames, nullptr, &next), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(3, "moonshine_streaming decoder_kv: n_kv=9 exceeds n_ctx=8")) << log.joined();
  // Host argmax: the lower id wins a tie.
  const float tie[] = {0.5f, 2.0f, 2.0f, -1.0f};
  EXPECT_EQ(ms::host_argmax(tie, 4), 1);
}

TEST(MoonshineStreamingGraphs, ACommitOfUnevenHostRowsNamesTheLayerAndChangesNothing) {
  TempDir dir;
  ModelPtr loaded = load_ok(dir, make_tiny_moonshine_streaming(Geometry{}));
  ASSERT_TRUE(loaded);
  SessionPtr session = open_session(loaded.get());
  StreamingSession& s = as_streaming(session.get());
  ASSERT_EQ(ms::ensure_kv_cache(s, 3), TRANSCRIBE_OK);
  // Three frames of 16 values make 48 values per layer, the size the commit expects for keys and
  // for values.
  const std::vector<float> rows(3 * 16, 0.5f);
  std::vector<std::vector<float>> keys{rows, rows};
  const std::vector<std::vector<float>> values{rows, rows};
  // Only the second layer is short, so the commit meets a good layer first and must still refuse
  // the whole.
  keys[1].resize(2 * 16);
  LogCapture log;
  EXPECT_EQ(ms::cross_kv_commit(s, 3, keys, values), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(3, "moonshine_streaming cross_kv_commit: layer 1 size mismatch (K=32 V=48, expected 48)"))
      << log.joined();
  // The flag must stay down after a refusal, or a decoder step could take the cross cache for
  // filled.
  EXPECT_FALSE(s.kv.cross_ready);
  // The same session accepts the corrected rows, so a refused commit does not block a later one.
  keys[1] = rows;
  EXPECT_EQ(ms::cross_kv_commit(s, 3, keys, values), TRANSCRIBE_OK);
  EXPECT_TRUE(s.kv.cross_ready);
  // The projection refuses per-layer lists of the wrong count.
  std::vector<std::vector<float>> one_layer(1);
  std::vector<std::vector<float>> two_layers(2);
  // The model has two decoder layers. The key list has one entry and the value list two, so the
  // counts must be checked for both lists, and the one of the right size must come back untouched.
  EXPECT_EQ(ms::cross_kv_proj(s, rows.data(), 3, one_layer, two_layers), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(
      log.has(3, "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=1 V=2, expected 2)"));
  EXPECT_TRUE(two_layers[0].empty());
}

TEST(MoonshineStreamingGraphs, StoredTypesStayCloseToF32) {
  struct Case {
    ggml_type matrix;
    ggml_type conv;
    double tolerance;
  };
  // The matrix widths are multiples of 32 because Q8_0 stores rows in blocks of 32 values, and a
  // row must fill whole blocks.
  Geometry base;
  base.enc_d_model = 32;
  base.enc_head_dim = 16;
  base.enc_ffn = 64;
  base.frame_len = 32;
  base.dec_d_model = 32;
  base.dec_ffn = 32;
  // With frame_len 32 an encoder frame covers 4 * 32 = 128 samples, so this is 10 frames.
  const std::vector<float> audio = test_audio(128 * 10);
  const TinyMoonshineStreaming f32 = make_tiny_moonshine_streaming(base);
  TempDir dir32;
  ModelPtr m32 = load_ok(dir32, f32);
  ASSERT_TRUE(m32);
  SessionPtr s32 = open_session(m32.get());
  std::int32_t n32 = 0;
  const std::vector<float> expected = encode(s32.get(), audio, n32);
  // The tolerance follows the stored precision: F16 keeps 10 fraction bits and is held to 0.03,
  // while BF16 with 7 and Q8_0 with 8-bit integers are allowed 0.1.
  for (const Case& c : {Case{GGML_TYPE_F16, GGML_TYPE_F16, 0.03}, Case{GGML_TYPE_BF16, GGML_TYPE_F32, 0.1},
                        Case{GGML_TYPE_Q8_0, GGML_TYPE_F16, 0.1}}) {
    Geometry g = base;
    g.matrix_type = c.matrix;
    g.conv_type = c.conv;
    TempDir dir;
    ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(g));
    ASSERT_TRUE(model) << ggml_type_name(c.matrix);
    SessionPtr session = open_session(model.get());
    std::int32_t n_frames = 0;
    const std::vector<float> frames = encode(session.get(), audio, n_frames);
    ASSERT_EQ(n_frames, n32);
    // Compared with the F32 model's graph output and not with the plain-loop reference, so the
    // difference comes from the storage types.
    EXPECT_LE(worst_error(frames, expected, c.tolerance, c.tolerance), 1.0) << ggml_type_name(c.matrix);
    // The whole road runs in every stored type.
    const transcribe_status status =
        transcribe_run(session.get(), audio.data(), static_cast<std::int32_t>(audio.size()), nullptr);
    // These decoders are not rigged to reach the end token, so running into the token limit counts
    // as a complete pass too.
    EXPECT_TRUE(status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << ggml_type_name(c.matrix);
  }
}

TEST(MoonshineStreamingGraphs, OneAndFourThreadsAgreeExactly) {
  TempDir dir;
  ModelPtr model = load_ok(dir, make_tiny_moonshine_streaming(Geometry{}));
  ASSERT_TRUE(model);
  const std::vector<float> audio = test_audio(160 * 20);
  std::vector<std::vector<float>> encoded;
  std::vector<std::string> texts;
  // Each thread count gets a new session on the same model, so the two runs share weights but no
  // cache.
  for (const std::int32_t threads : {1, 4}) {
    SessionPtr session = open_session(model.get(), threads);
    std::int32_t n_frames = 0;
    encoded.push_back(encode(session.get(), audio, n_frames));
    transcribe_status status = TRANSCRIBE_OK;
    texts.push_back(run_text(session.get(), audio, status));
  }
  // Exact equality, with no tolerance: splitting the work over threads must not change a single
  // bit of a frame's value.
  EXPECT_EQ(encoded[0], encoded[1]);
  EXPECT_EQ(texts[0], texts[1]);
}

}  // namespace
}  // namespace moonshine_streaming_test
