/*
 * Builds what the tests feed to the library: a small random-weight model held in memory, edits to
 * rows of its token embedding, its legacy-format bytes written into a temporary directory, and
 * synthetic audio. A test makes a model, edits rows, writes it and loads the path it gets back.
 * Row edits have to come before the write, because the file is made from the model as it stands at
 * that moment. A failed write throws, while load passes on a null context for the test to check.
 */
#include "whisper-compat/tests/compat_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace compat_test {

test_whisper::TinyWhisper tiny_model(std::int32_t n_vocab, std::uint32_t seed, std::int32_t n_text_ctx) {
  test_whisper::Geometry g;
  g.n_mels = 80;
  g.d_model = 32;
  g.enc_heads = 2;
  g.dec_heads = 2;
  g.enc_layers = 1;
  g.dec_layers = 1;
  g.n_audio_ctx = 1500;
  g.n_text_ctx = n_text_ctx;
  g.n_vocab = n_vocab;
  g.matrix_type = GGML_TYPE_F32;
  g.conv_type = GGML_TYPE_F32;
  g.seed = seed;
  return test_whisper::make_tiny_whisper(g);
}

namespace {

test_whisper::Tensor& embedding(test_whisper::TinyWhisper& model) {
  test_whisper::Tensor* t = model.find("dec.token_embd.weight");
  if (t == nullptr) {
    throw std::runtime_error("tiny model without a token embedding");
  }
  return *t;
}

}  // namespace

void scale_row(test_whisper::TinyWhisper& model, std::int32_t id, float factor) { copy_row(model, id, id, factor); }

void copy_row(test_whisper::TinyWhisper& model, std::int32_t id, std::int32_t source, float factor) {
  test_whisper::Tensor& t = embedding(model);
  // Rows lie one after another, ne[0] values each: at width 32, row 2 covers values 64 to 95. Both
  // ids must be below the vocabulary size.
  const auto d = static_cast<std::size_t>(t.ne[0]);
  std::vector<float> values = t.values;
  for (std::size_t k = 0; k < d; ++k) {
    values[static_cast<std::size_t>(id) * d + k] = factor * t.values[static_cast<std::size_t>(source) * d + k];
  }
  test_whisper::set_tensor(t, t.type, t.ne, values);
}

test_whisper::LegacyFile legacy_file(const test_whisper::TinyWhisper& model) {
  test_whisper::LegacyFile file = test_whisper::legacy_from(model);
  const bool multilingual = model.geometry.n_vocab >= 51865;
  file.vocab.resize(50257);
  // Starts at 26 so that the letters in the first entries survive.
  for (std::size_t id = 26; id < file.vocab.size(); ++id) {
    file.vocab[id] = "[" + std::to_string(id) + "]";
  }
  // Replaces the name "[220]" by a real space, which the tokenizer test expects between words.
  file.vocab[220] = " ";
  // 50256 is end-of-text in the English-only vocabulary; the larger one has it at 50257, past the
  // stored entries.
  file.vocab[50256] = multilingual ? "" : "<|endoftext|>";
  return file;
}

std::string write_model(const transcribe::testing::TempDir& dir, const test_whisper::TinyWhisper& model,
                        const std::string& name) {
  const std::string path = dir.file(name);
  if (!test_whisper::write_bytes_to(path, test_whisper::legacy_bytes(legacy_file(model)))) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

std::string write_empty_model(const transcribe::testing::TempDir& dir, std::int32_t n_vocab, const std::string& name) {
  test_whisper::TinyWhisper model = tiny_model(n_vocab, 3);
  test_whisper::LegacyFile file = legacy_file(model);
  file.tensors.clear();
  const std::string path = dir.file(name);
  if (!test_whisper::write_bytes_to(path, test_whisper::legacy_bytes(file))) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

ContextPtr load(const std::string& path) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  return ContextPtr(whisper_init_from_file_with_params(path.c_str(), params));
}

std::vector<float> tones(std::int32_t n) {
  std::vector<float> pcm(static_cast<std::size_t>(n));
  double phase = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    // Adding up phase steps keeps the sine continuous while its pitch climbs from 300 Hz by 60 Hz
    // a second. The amplitudes 0.4 and 0.1 keep the sum within 0.5.
    phase += 2.0 * std::numbers::pi * (300.0 + 60.0 * t) / 16000.0;
    pcm[static_cast<std::size_t>(i)] =
        static_cast<float>(0.4 * std::sin(phase) + 0.1 * std::sin(2.0 * std::numbers::pi * 1700.0 * t));
  }
  return pcm;
}

std::string wav_bytes(const std::vector<float>& samples) {
  auto u32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
  };
  auto u16 = [](std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string s = "RIFF";
  // The RIFF size leaves out its own field and the tag before it: 16000 samples give 32000 data
  // bytes and a size of 32036.
  u32(s, 36 + data_bytes);
  s += "WAVEfmt ";
  u32(s, 16);
  u16(s, 1);
  u16(s, 1);
  u32(s, 16000);
  u32(s, 32000);
  u16(s, 2);
  u16(s, 16);
  s += "data";
  u32(s, data_bytes);
  for (float v : samples) {
    // Clamping first keeps the product in the 16-bit range: 1.5 becomes 32767 and -1.0 becomes
    // -32767.
    const auto q = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    u16(s, static_cast<std::uint16_t>(q));
  }
  return s;
}

}  // namespace compat_test
