// Importing legacy single-file whisper models: a well-formed tiny file loads through the C entry
// and computes what the reference computes; every kind of damaged file is refused with its
// message and leaves nothing behind.

#include "speech-engine/families/whisper/legacy/whisper_bin.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/whisper/tests/reference_forward.h"
#include "speech-engine/families/whisper/tests/whisper_fixture.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>

namespace whisper_test {
namespace {

using test_whisper::LegacyFile;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Builds a whisper shape small enough to run in a test, while n_vocab, the layer counts and n_mels
// stay at values the importer checks or derives things from. The contexts of 16 and 8 positions
// keep the tensors small; an encoder input of 32 mel frames already fills the 16 audio positions.
// Matrices and convolutions are F16, which the tensor data test depends on for its mapping checks.
test_whisper::Geometry legacy_geometry(std::int32_t n_vocab = 51864, std::int32_t enc_layers = 4,
                                       std::int32_t dec_layers = 1, std::int32_t n_mels = 80) {
  test_whisper::Geometry g;
  g.n_mels = n_mels;
  g.n_vocab = n_vocab;
  g.enc_layers = enc_layers;
  g.dec_layers = dec_layers;
  g.n_audio_ctx = 16;
  g.n_text_ctx = 8;
  g.matrix_type = GGML_TYPE_F16;
  g.conv_type = GGML_TYPE_F16;
  return g;
}

// Overwrites four bytes in host byte order. The offset need not be aligned, hence memcpy, but
// offset + 4 must lie within the string because nothing checks it.
void put_i32(std::string& bytes, std::size_t offset, std::int32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Building the weights and their legacy form is costly, so one 51864-token model with a single
// layer per stack is made for the whole suite and shared through the static pointers. Tests must
// treat *file_ as read-only and edit a copy, or later tests would see the change. The directory,
// log capture and status are fresh for every test.
class WhisperBin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    weights_ = new test_whisper::TinyWhisper(test_whisper::make_tiny_whisper(legacy_geometry(51864, 1, 1)));
    file_ = new LegacyFile(test_whisper::legacy_from(*weights_));
  }
  static void TearDownTestSuite() {
    delete file_;
    delete weights_;
  }

  // Writes the bytes to a fixed name and loads them through the C entry, leaving the result in
  // status_. The log is cleared just before the load, so log_ afterwards describes this load
  // alone. The path is reused: tests that load in a loop keep the model inside the loop body, so
  // it is released before the next image overwrites the file.
  ModelPtr load_bytes(const std::string& bytes) {
    const std::string path = dir_.file("ggml-test.bin");
    EXPECT_TRUE(test_whisper::write_bytes_to(path, bytes));
    log_.clear();
    return load_model(path, status_);
  }

  static test_whisper::TinyWhisper* weights_;
  static LegacyFile* file_;
  TempDir dir_;
  LogCapture log_;
  transcribe_status status_ = -1;
};

test_whisper::TinyWhisper* WhisperBin::weights_ = nullptr;
LegacyFile* WhisperBin::file_ = nullptr;

// Uses four encoder layers instead of the suite's one, because that count together with 51864
// tokens is what yields the name "whisper-tiny.en". The checks then go from derived metadata to
// the tokenizer, the frontend and finally the numbers the encoder computes.
TEST_F(WhisperBin, EnglishOnlyFileLoadsAndEncodesLikeTheReference) {
  const test_whisper::TinyWhisper weights = test_whisper::make_tiny_whisper(legacy_geometry());
  ModelPtr model = load_bytes(test_whisper::legacy_bytes(test_whisper::legacy_from(weights)));
  ASSERT_EQ(status_, TRANSCRIBE_OK) << log_.joined();
  EXPECT_STREQ(transcribe_model_architecture(model.get()), "whisper");
  auto& m = as_whisper(model.get());
  EXPECT_EQ(m.variant, "whisper-tiny.en");
  EXPECT_EQ(m.backend_name, "CPU");
  EXPECT_GT(m.load_time_us, 0);

  EXPECT_EQ(m.hparams.dec_vocab_size, 51864);
  // Four times the model width of 32.
  EXPECT_EQ(m.hparams.enc_ffn_dim, 128);
  // With 51864 tokens the special ids follow from the vocabulary size: end of text is 50256, start
  // 50257, previous-text marker 50360, no-speech 50361 and no-timestamps 50362. An English-only
  // model has no task tokens, which the two -1 values express.
  EXPECT_EQ(m.hparams.decoder_start_token_id, 50257);
  EXPECT_EQ(m.hparams.no_timestamps_token_id, 50362);
  EXPECT_EQ(m.hparams.transcribe_token_id, -1);
  EXPECT_EQ(m.hparams.translate_token_id, -1);
  EXPECT_EQ(m.hparams.prev_sot_token_id, 50360);
  EXPECT_EQ(m.hparams.suppress_tokens.size(), 88u);
  EXPECT_EQ(m.hparams.begin_suppress_tokens, (std::vector<std::int32_t>{220, 50256}));
  EXPECT_EQ(m.hparams.fe_nb_max_frames, 3000);

  EXPECT_FALSE(m.capabilities.lang_detect);
  EXPECT_FALSE(m.capabilities.translate);
  EXPECT_EQ(m.capabilities.timestamps, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  EXPECT_EQ(m.language_codes, std::vector<std::string>{"en"});
  EXPECT_TRUE(m.language_token_ids.empty());
  ASSERT_EQ(m.capabilities.n_languages, 1);
  EXPECT_STREQ(m.capabilities.languages[0], "en");

  // Lookup by text and the ids in hparams are separate things. A piece stored in the file answers
  // first, so "<|notimestamps|>" gives the fixture's own id here although hparams holds 50362.
  // Names the file does not store get their derived id, and text known to neither gives -1.
  const transcribe::Tokenizer& tok = m.tokenizer_;
  EXPECT_EQ(tok.token_to_id("b"), 1);
  EXPECT_EQ(tok.token_to_id("<|endoftext|>"), weights.eot_id);  // the stored piece comes first
  EXPECT_EQ(tok.token_to_id("<|notimestamps|>"), weights.no_timestamps_id);
  EXPECT_EQ(tok.token_to_id("<|nospeech|>"), 50361);
  EXPECT_EQ(tok.token_to_id("<|0.00|>"), 50363);
  // Timestamps advance by 0.02 s, so 30.00 lies 1500 steps after 0.00: 50363 + 1500 = 51863, the
  // last id of a 51864-token vocabulary.
  EXPECT_EQ(tok.token_to_id("<|30.00|>"), 51863);
  EXPECT_EQ(tok.token_to_id("<|transcribe|>"), weights.transcribe_id);  // only the stored piece
  EXPECT_EQ(tok.token_to_id("<|fr|>"), -1);

  ASSERT_TRUE(m.frontend.has_value());
  const auto& fe = m.frontend->config();
  EXPECT_EQ(fe.n_fft, 400);
  EXPECT_EQ(fe.hop_length, 160);
  EXPECT_EQ(fe.normalize, "per_utterance");
  EXPECT_EQ(fe.pad_mode, "reflect");
  EXPECT_EQ(fe.mel_filterbank, weights.at("frontend.mel_filterbank").values);
  ASSERT_EQ(fe.window_samples.size(), 400u);
  // These two samples pin a periodic Hann window, 0.5 * (1 - cos(2 * pi * n / 400)): a quarter of
  // the way in it is 0.5, and at n = 200 exactly 1. A symmetric window, dividing by 399, would
  // miss both values.
  EXPECT_FLOAT_EQ(fe.window_samples[100], 0.5f);
  EXPECT_FLOAT_EQ(fe.window_samples[200], 1.0f);
  // The frontend settings and the model tensors hold the window and filterbank separately, so both
  // copies have to agree.
  EXPECT_EQ(get_f32(m.tensors.window), fe.window_samples);
  EXPECT_EQ(get_f32(m.tensors.mel_filterbank), fe.mel_filterbank);
  EXPECT_EQ(m.tensors.enc_conv0_b->ne[0], 32);  // stored as [1, 32], flattened

  SessionPtr session = open_session(model.get(), 2);
  const std::vector<float> mel = random_mel(24, 80, 3);
  const std::vector<float> out = encode(as_whisper(session.get()), mel, 24);
  EXPECT_LT(relative_error(out, reference_encoder(weights, mel, 24)), 2e-3);
}

// Compares the raw bytes rather than using a tolerance: splitting the work among threads must not
// change a single bit. The 32 input frames become 16 positions of width 32, which is the size
// asserted before memcmp reads both buffers.
TEST_F(WhisperBin, EncoderOutputIsIdenticalForOneAndFourThreads) {
  ModelPtr model = load_bytes(test_whisper::legacy_bytes(*file_));
  ASSERT_EQ(status_, TRANSCRIBE_OK) << log_.joined();
  const std::vector<float> mel = random_mel(32, 80, 8);
  SessionPtr one = open_session(model.get(), 1);
  SessionPtr four = open_session(model.get(), 4);
  const std::vector<float> a = encode(as_whisper(one.get()), mel, 32);
  const std::vector<float> b = encode(as_whisper(four.get()), mel, 32);
  ASSERT_EQ(a.size(), 16u * 32u);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

// 51866 tokens means 100 languages, with ids 50259 to 50358. The later ids follow from that block:
// translate 50359, transcribe 50360, no-timestamps 50364 and 0.00 at 50365. One encoder layer
// matches no known size, so the variant is plain "whisper", and without ".en" because the model is
// multilingual.
TEST_F(WhisperBin, MultilingualFilesGetLanguagesAndTaskTokens) {
  const test_whisper::TinyWhisper weights = test_whisper::make_tiny_whisper(legacy_geometry(51866, 1, 1, 128));
  ModelPtr model = load_bytes(test_whisper::legacy_bytes(test_whisper::legacy_from(weights)));
  ASSERT_EQ(status_, TRANSCRIBE_OK) << log_.joined();
  auto& m = as_whisper(model.get());
  EXPECT_EQ(m.variant, "whisper");
  EXPECT_TRUE(m.capabilities.lang_detect);
  EXPECT_TRUE(m.capabilities.translate);
  ASSERT_EQ(m.language_codes.size(), 100u);
  EXPECT_EQ(m.language_codes.back(), "yue");
  EXPECT_EQ(m.language_token_ids.front(), 50259);
  EXPECT_EQ(m.language_token_ids.back(), 50358);
  EXPECT_EQ(m.capabilities.n_languages, 100);
  EXPECT_EQ(m.hparams.no_timestamps_token_id, 50364);
  EXPECT_EQ(m.hparams.transcribe_token_id, 50360);
  EXPECT_EQ(m.hparams.translate_token_id, 50359);
  EXPECT_EQ(m.hparams.decoder_start_token_id, 50258);
  EXPECT_EQ(m.hparams.begin_suppress_tokens, (std::vector<std::int32_t>{220, 50257}));
  const transcribe::Tokenizer& tok = m.tokenizer_;
  EXPECT_EQ(tok.token_to_id("<|yue|>"), 50358);
  EXPECT_EQ(tok.token_to_id("<|startofprev|>"), 50362);
  EXPECT_EQ(tok.token_to_id("<|0.00|>"), 50365);
  EXPECT_EQ(tok.token_to_id("<|translate|>"), weights.translate_id);  // the stored piece wins
  EXPECT_EQ(tok.eos_id, 50257);
}

// The encoder layer count picks the size (4 tiny, 6 base, 12 small, 32 large) and 51864 tokens add
// ".en". Among the 32-layer rows, four decoder layers give the turbo name; with two, 51866 tokens
// and 128 bands give large-v3, while 51865 and 80 give plain large. The last row shows that an
// unknown layer count still loads, just without a size in its name.
TEST_F(WhisperBin, VariantNameFollowsTheLayerCounts) {
  struct Case {
    std::int32_t n_vocab;
    std::int32_t enc_layers;
    std::int32_t dec_layers;
    std::int32_t n_mels;
    const char* variant;
  };
  const Case cases[] = {
      {51865, 4, 1, 80, "whisper-tiny"},       {51864, 6, 1, 80, "whisper-base.en"},
      {51865, 12, 1, 80, "whisper-small"},     {51866, 32, 4, 128, "whisper-large-v3-turbo"},
      {51866, 32, 2, 128, "whisper-large-v3"}, {51865, 32, 2, 80, "whisper-large"},
      {51864, 2, 1, 80, "whisper.en"},
  };
  for (const Case& c : cases) {
    const auto weights =
        test_whisper::make_tiny_whisper(legacy_geometry(c.n_vocab, c.enc_layers, c.dec_layers, c.n_mels));
    ModelPtr model = load_bytes(test_whisper::legacy_bytes(test_whisper::legacy_from(weights)));
    ASSERT_EQ(status_, TRANSCRIBE_OK) << c.variant << "\n" << log_.joined();
    EXPECT_EQ(as_whisper(model.get()).variant, c.variant);
  }
}

// The accepted side of two limits: a stored count up to 64 above n_vocab (51928 here) and a piece
// of up to 1024 bytes. The refused side, 51929 and 1025, is in the damaged-file table. The padding
// also repeats the piece "z" many times, so duplicate pieces must not stop a load.
TEST_F(WhisperBin, LimitsOfTheVocabularyAreInclusive) {
  LegacyFile file = *file_;
  file.vocab.resize(51864 + 64, "z");
  file.vocab[40] = std::string(1024, 'q');
  ModelPtr model = load_bytes(test_whisper::legacy_bytes(file));
  EXPECT_EQ(status_, TRANSCRIBE_OK) << log_.joined();
}

TEST_F(WhisperBin, DamagedFilesAreRefusedWithTheirMessage) {
  const LegacyFile& good = *file_;
  const std::size_t records = test_whisper::legacy_tensor_records_offset(good);
  // The fixed part is 56 bytes: the 4-byte magic, eleven 32-bit header fields and the two
  // filterbank counts. The filter floats follow, 80 * 201 * 4 = 64320 bytes, so the vocabulary
  // count sits at 64376. This holds only for 80 bands.
  const std::size_t vocab_at = 56 + 80 * 201 * 4;
  struct Case {
    const char* name;
    // A function rather than a string, so an image of several megabytes is built when its case
    // runs instead of all of them being held at once.
    std::function<std::string()> bytes;
    transcribe_status status;
    std::string message;  // the line that says why
    // Most refusals are explained by an error line; the unknown tensor name is the exception,
    // reported at info level.
    int level = transcribe::TRANSCRIBE_LOG_ERROR;
  };
  // The refusal of a file whose header matches no whisper model.
  const auto geometry = [](int audio_layers, int text_layers, int mels, int vocab) {
    // Only these four values are printed. A fault in the head count, text width, text positions or
    // weight code is therefore refused with a message showing the intact 1, 1, 80 and 51864.
    return "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=" + std::to_string(audio_layers) +
           " n_text_layer=" + std::to_string(text_layers) + " n_mels=" + std::to_string(mels) +
           " n_vocab=" + std::to_string(vocab) + ") — refusing to load as Whisper";
  };
  // Damages the structured form before it is serialised, so lengths and offsets stay consistent
  // and only the intended fault remains. The edit is captured by value because the parameter is
  // gone by the time the returned function runs.
  const auto edited = [&](std::function<void(LegacyFile&)> edit) {
    return [&good, edit] {
      LegacyFile f = good;
      edit(f);
      return test_whisper::legacy_bytes(f);
    };
  };
  // Damages one 32-bit field of the finished image. The header offsets used below are 4 vocabulary
  // size, 16 audio heads, 20 audio layers, 24 text positions, 28 text width, 40 bands, 44 weight
  // code, then 48 and 52 for the two filterbank counts.
  const auto patched = [&](std::size_t offset, std::int32_t value) {
    return [&good, offset, value] {
      std::string bytes = test_whisper::legacy_bytes(good);
      put_i32(bytes, offset, value);
      return bytes;
    };
  };
  const auto cut = [&](std::size_t size) {
    return [&good, size] { return test_whisper::legacy_bytes(good).substr(0, size); };
  };
  // Finds a tensor in the copy being edited, hence the two-step call tensor(name)(f). The
  // reference points into f.tensors and would be invalidated by adding or removing entries. A name
  // absent from the fixture throws, so a renamed tensor cannot turn a case into a silent no-op.
  const auto tensor = [](const char* name) {
    return [name](LegacyFile& f) -> test_whisper::LegacyTensor& {
      for (auto& t : f.tensors) {
        if (t.name == name) return t;
      }
      throw std::out_of_range(name);
    };
  };
  const test_whisper::LegacyTensor& first = good.tensors[0];
  // A record holds dimension count, name length and element type (12 bytes), then 4 bytes per
  // dimension, the name, and the payload with no padding between. The record cases patch these
  // fields at records + 0, + 4, + 8 and + 12.
  const std::size_t first_data = records + 12 + 4 * first.ne.size() + first.name.size();
  const std::size_t first_payload_end = first_data + first.data.size();
  // Token numbers 1026 and 891, the length 1772679584 and the offset 3444316 depend on the
  // fixture's exact bytes, so changing its geometry, vocabulary or weights means updating them. A
  // count of 51928 passes the limit, and the reader then takes bytes after the vocabulary for a
  // length. Giving token 0 a length of 1000 makes it swallow its neighbours, so the same bad
  // length turns up 135 tokens earlier.
  const Case cases[] = {
      {"only the magic", cut(4), TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: short read on hparams"},
      {"unknown band count", patched(40, 100), TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE, geometry(1, 1, 100, 51864)},
      {"unknown vocabulary size", patched(4, 50000), TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE,
       geometry(1, 1, 80, 50000)},
      {"too many layers", patched(20, 65), TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE, geometry(65, 1, 80, 51864)},
      {"heads do not divide the width", patched(16, 5), TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE,
       geometry(1, 1, 80, 51864)},
      {"stacks of different widths", patched(28, 64), TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE,
       geometry(1, 1, 80, 51864)},
      {"weight code beyond 30", patched(44, 1031), TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE, geometry(1, 1, 80, 51864)},
      {"negative weight code", patched(44, -1), TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE, geometry(1, 1, 80, 51864)},
      {"zero text positions", patched(24, 0), TRANSCRIBE_ERR_UNSUPPORTED_ARCHITECTURE, geometry(1, 1, 80, 51864)},
      {"filter bands disagree", patched(48, 79), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: mel filter n_mel=79 disagrees with hparams n_mels=80"},
      {"filter bins not 201", patched(52, 200), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to "
       "load"},
      {"filters cut short", cut(1000), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: short read on mel filterbank (16080 floats)"},
      {"vocabulary count past the limit", patched(vocab_at, 51864 + 65), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: implausible vocab count 51929 (hparams n_vocab=51864)"},
      {"vocabulary count past the end of the file", patched(vocab_at, 51864 + 64), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: vocab token 1026 claims absurd length 1772679584"},
      {"token longer than 1024 bytes", edited([](LegacyFile& f) { f.vocab[3] = std::string(1025, 'q'); }),
       TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: vocab token 3 claims absurd length 1025"},
      {"token length past the end", patched(vocab_at + 4, 1000), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: vocab token 891 claims absurd length 1772679584"},
      {"file ends inside a tensor header", cut(first_payload_end + 6), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: truncated tensor header (after 1 tensors)"},
      {"file ends inside a payload", cut(first_payload_end - 1), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: tensor \"" + first.name + "\" payload runs past end of file (offset=" +
           std::to_string(first_data) + " nbytes=" + std::to_string(first.data.size()) + ") — file is truncated"},
      {"no tensor records", cut(records), TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: file declares no tensors"},
      {"five dimensions", patched(records, 5), TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: tensor n_dims=5 out of range"},
      {"empty name", patched(records + 4, 0), TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: tensor name_len=0 out of range"},
      {"removed element type", patched(records + 8, 4), TRANSCRIBE_ERR_GGUF_LOAD, "whisper-bin: unknown ttype 4"},
      {"zero dimension", patched(records + 12, 0), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: tensor dim ne[0]=0 non-positive"},
      {"huge dimensions", edited([&](LegacyFile& f) {
         // The true byte count does not fit in 64 bits. The expected message shows 2^64 - 1, so
         // the size must saturate; a wrapped product could come out small and pass the end-of-file
         // check.
         tensor("decoder.ln.bias")(f).ne = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
       }),
       TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: tensor \"decoder.ln.bias\" payload runs past end of file (offset=3444316 "
       "nbytes=18446744073709551615) — file is truncated"},
      {"rows not whole blocks", edited([&](LegacyFile& f) {
         // Q8_0 packs 32 values per block, so a row of 33 has no valid size and is reported as 0
         // bytes.
         auto& t = tensor("decoder.ln.bias")(f);
         t.ttype = GGML_TYPE_Q8_0;
         t.ne = {33};
       }),
       TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: tensor \"decoder.ln.bias\" has 0 nbytes (type=q8_0, ne=[33,1,1,1] not a multiple of block "
       "size)"},
      {"unknown tensor name", edited([](LegacyFile& f) {
         // Copying an existing record gives a valid shape and payload, leaving the name as the
         // only thing wrong.
         test_whisper::LegacyTensor extra = f.tensors.back();
         extra.name = "encoder.blocks.0.attn.key.bias";
         f.tensors.push_back(extra);
       }),
       TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: unconsumed .bin tensor \"encoder.blocks.0.attn.key.bias\" — this loader does not yet support it",
       transcribe::TRANSCRIBE_LOG_INFO},
      {"missing tensor", edited([](LegacyFile& f) {
         std::erase_if(f.tensors, [](const auto& t) { return t.name == "encoder.conv2.weight"; });
       }),
       TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: missing tensor \"encoder.conv2.weight\" (canonical \"enc.conv.1.weight\") — .bin is incomplete "
       "or not a whisper model"},
      {"duplicate tensor", edited([](LegacyFile& f) { f.tensors.push_back(f.tensors[5]); }), TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper-bin: duplicate tensor \"encoder.ln_post.weight\" in .bin"},
      {"norm of the wrong width", edited([&](LegacyFile& f) {
         // The payload grows along with the dimension, so the record itself reads correctly and
         // the refusal comes from the later comparison with the expected width of 32.
         auto& t = tensor("decoder.ln.weight")(f);
         t.ne = {33};
         t.data.resize(33 * 4);
       }),
       TRANSCRIBE_ERR_GGUF_LOAD, "whisper: tensor \"dec.final_norm.weight\" shape mismatch: expected ne[0]=32, got 33"},
      {"half-precision norm", edited([&](LegacyFile& f) {
         // Again the payload matches the new type, 32 values of 2 bytes, so that only the type
         // check can object.
         auto& t = tensor("decoder.ln.weight")(f);
         t.ttype = GGML_TYPE_F16;
         t.data.resize(32 * 2);
       }),
       TRANSCRIBE_ERR_GGUF_LOAD,
       "whisper: tensor \"dec.final_norm.weight\" type mismatch: expected one of {f32}, got f16"},
  };
  for (const Case& c : cases) {
    ModelPtr model = load_bytes(c.bytes());
    EXPECT_EQ(status_, c.status) << c.name << "\n" << log_.joined();
    EXPECT_EQ(model, nullptr) << c.name;
    EXPECT_TRUE(log_.has(c.level, c.message)) << c.name << "\n" << log_.joined();
  }
}

// The line naming the leftover tensor is logged at info level although the load itself fails, so a
// search of the error lines alone would not find this one.
TEST_F(WhisperBin, UnconsumedTensorsAreListedBeforeTheImportFails) {
  LegacyFile file = *file_;
  test_whisper::LegacyTensor extra = file.tensors.back();
  extra.name = "encoder.blocks.0.attn.key.bias";
  file.tensors.push_back(extra);
  ModelPtr model = load_bytes(test_whisper::legacy_bytes(file));
  EXPECT_EQ(status_, TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.has(transcribe::TRANSCRIBE_LOG_INFO,
                       "whisper-bin: unconsumed .bin tensor \"encoder.blocks.0.attn.key.bias\" — "
                       "this loader does not yet support it"))
      << log_.joined();
}

// The importer's tensor data step on its own: every bound tensor holds its record's bytes (whatever
// the buffer held before), and a file that lost its last byte after the records were read fails on
// the tensor stored last, with its message.
TEST_F(WhisperBin, TensorDataIsTheRecordBytesAndACutFileFailsOnTheLastTensor) {
  const std::string bytes = test_whisper::legacy_bytes(*file_);
  const std::string path = dir_.file("ggml-data.bin");
  ASSERT_TRUE(test_whisper::write_bytes_to(path, bytes));
  // The import steps run by hand in their required order: read_file records where the payloads
  // lie, fill_hparams derives the shape, create_tensors makes tensors and binds them to records,
  // and load_tensor_data gives them storage.
  transcribe::whisper_bin::WhisperBinFile file;
  ASSERT_EQ(transcribe::whisper_bin::read_file(path.c_str(), file), TRANSCRIBE_OK);
  transcribe::whisper::WhisperHParams hparams;
  transcribe::whisper_bin::fill_hparams(file, hparams);
  // With no_alloc set, the context holds tensor descriptions only and their data pointers stay
  // null until the load. Its size leaves room for 256 descriptions.
  ggml_context* ctx = ggml_init(ggml_init_params{256 * ggml_tensor_overhead(), nullptr, true});
  std::vector<transcribe::whisper_bin::TensorBinding> bindings;
  ASSERT_EQ(transcribe::whisper_bin::create_tensors(file, hparams, ctx, bindings), TRANSCRIBE_OK);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ASSERT_NE(cpu, nullptr);
  transcribe::ModelWeights weights;
  EXPECT_EQ(transcribe::whisper_bin::load_tensor_data(file, bindings, ctx, cpu, "whisper", weights), TRANSCRIBE_OK);
  // One binding per record, so the loop below covers the whole file.
  ASSERT_EQ(bindings.size(), file.tensors.size());
  // Bindings need not be in file order, so the loop searches for the largest offset instead of
  // taking the final element.
  const transcribe::whisper_bin::TensorBinding* last = &bindings.front();
  // Every F16 weight points into the file mapping, those at odd offsets too (a record's name
  // length decides them); F32 ones only where the offset is a multiple of 4.
  const auto* mapping = static_cast<const unsigned char*>(weights.range_begin());
  int odd_f16_mapped = 0;
  int copied = 0;
  for (const transcribe::whisper_bin::TensorBinding& binding : bindings) {
    const char* name = ggml_get_name(binding.tensor);
    std::string loaded(ggml_nbytes(binding.tensor), '\0');
    ggml_backend_tensor_get(binding.tensor, loaded.data(), 0, loaded.size());
    EXPECT_EQ(loaded, bytes.substr(binding.offset, binding.nbytes)) << name;
    // Address equality tells a tensor used in place from a copy, since the bytes compare equal
    // either way.
    const bool in_mapping = binding.tensor->data == mapping + binding.offset;
    const bool f16 = binding.tensor->type == GGML_TYPE_F16;
    EXPECT_EQ(in_mapping, f16 || binding.offset % 4 == 0) << name << " at " << binding.offset;
    odd_f16_mapped += f16 && binding.offset % 2 == 1 && in_mapping ? 1 : 0;
    copied += in_mapping ? 0 : 1;
    if (binding.offset > last->offset) last = &binding;
  }
  // The per-tensor check would also pass if the fixture contained only one kind. These two counts
  // make sure that both an odd-offset F16 weight in place and a copied F32 tensor really occurred.
  EXPECT_GT(odd_f16_mapped, 0);
  EXPECT_GT(copied, 0);  // the F32 records at offsets not a multiple of 4 are still copies
  // The last payload ends exactly at the end of the file, so removing one byte damages that tensor
  // and no other.
  ASSERT_EQ(last->offset + last->nbytes, bytes.size());

  ASSERT_TRUE(test_whisper::write_bytes_to(path, bytes.substr(0, bytes.size() - 1)));
  log_.clear();
  // Detach the tensors before weights.reset() releases their storage, so that none keeps a pointer
  // to it. The file object still describes the full-length file, which means the missing byte can
  // only be noticed while the data is loaded.
  for (ggml_tensor* tensor = ggml_get_first_tensor(ctx); tensor != nullptr;
       tensor = ggml_get_next_tensor(ctx, tensor)) {
    tensor->buffer = nullptr;  // the failed load gives them storage again
    tensor->data = nullptr;
  }
  weights.reset();
  EXPECT_EQ(transcribe::whisper_bin::load_tensor_data(file, bindings, ctx, cpu, "whisper", weights),
            TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.has(transcribe::TRANSCRIBE_LOG_ERROR, std::string("whisper: short read for tensor \"") +
                                                             ggml_get_name(last->tensor) + "\" (" +
                                                             std::to_string(last->nbytes) + " bytes)"))
      << log_.joined();
  // A failed load must not leave a half-filled buffer behind. It also matters for the cleanup:
  // weights goes out of scope after the backend is freed, so it must own nothing of that backend
  // by then.
  EXPECT_EQ(weights.buffer(), nullptr);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

TEST_F(WhisperBin, DirectCallsCheckArgumentsAndTheFile) {
  transcribe_model_params params;
  transcribe_model_params_init(&params);
  // A non-null dummy that is never dereferenced. It lets the check after the three failing calls
  // prove that load_model stored a null itself, rather than the variable having been null from the
  // start.
  transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
  EXPECT_EQ(transcribe::whisper_bin::load_model(nullptr, &params, &model), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::whisper_bin::load_model("x", nullptr, &model), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::whisper_bin::load_model(dir_.file("absent.bin").c_str(), &params, &model),
            TRANSCRIBE_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(model, nullptr);

  // The engine only hands files with the legacy magic over; a direct call checks it itself.
  std::string bytes = test_whisper::legacy_bytes(*file_);
  // The magic 0x67676d6c is stored little-endian, so its first byte is 0x6c; raising that to 0x6d
  // gives the 0x67676d6d quoted in the message.
  bytes[0] = 0x6d;
  const std::string path = dir_.file("bad-magic.bin");
  ASSERT_TRUE(test_whisper::write_bytes_to(path, bytes));
  LogCapture log;
  EXPECT_EQ(transcribe::whisper_bin::load_model(path.c_str(), &params, &model), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(transcribe::TRANSCRIBE_LOG_ERROR,
                      "whisper-bin: bad magic 0x67676d6d (expected 0x67676d6c for legacy whisper.cpp .bin)"))
      << log.joined();
  // A directory exists, so the result is a load error and not the file-not-found status of an
  // absent path.
  EXPECT_EQ(transcribe::whisper_bin::load_model(dir_.path().string().c_str(), &params, &model),
            TRANSCRIBE_ERR_GGUF_LOAD);
  // Through the C entry the same bytes are simply no model file.
  transcribe_status status = -1;
  // The unqualified name is the test helper around the C entry, not the importer's function of the
  // same name called above.
  EXPECT_EQ(load_model(path, status), nullptr);
  EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD);
}

}  // namespace
}  // namespace whisper_test
