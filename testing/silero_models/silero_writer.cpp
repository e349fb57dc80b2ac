/*
 * Makes a silero model with random weights and serialises it to the binary layout of its file.
 * make_silero draws the tensors one after another from a single generator, so the seed and the
 * tensor order together fix the values. silero_bytes then writes header fields and tensors in a
 * fixed order, and write_silero puts those bytes on disk.
 */
#include "testing/silero_models/silero_writer.h"

#include "ggml.h"

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace test_silero {
namespace {

// Handles F16 and otherwise stores plain floats, so `type` must be one of F16 and F32. An empty
// shape gives a count of 1, a scalar.
SileroTensor make_tensor(const std::string& name, ggml_type type, std::vector<std::int32_t> ne, std::mt19937& rng,
                         float scale, float offset = 0.0f) {
  SileroTensor t;
  t.name = name;
  t.ttype = type;
  t.ne = std::move(ne);
  std::size_t count = 1;
  for (std::int32_t n : t.ne) {
    count *= static_cast<std::size_t>(n);
  }
  std::uniform_real_distribution<float> dist(-scale, scale);
  t.values.resize(count);
  for (float& v : t.values) {
    v = offset + dist(rng);
  }
  if (type == GGML_TYPE_F16) {
    // Values go to half precision and back, so `values` holds exactly what `data` encodes.
    std::vector<ggml_fp16_t> half(count);
    ggml_fp32_to_fp16_row(t.values.data(), half.data(), static_cast<std::int64_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      t.values[i] = ggml_fp16_to_fp32(half[i]);
    }
    t.data.resize(count * sizeof(ggml_fp16_t));
    std::memcpy(t.data.data(), half.data(), t.data.size());
  } else {
    t.data.resize(count * sizeof(float));
    std::memcpy(t.data.data(), t.values.data(), t.data.size());
  }
  return t;
}

// Appends the four bytes in the byte order of the host.
void put_i32(std::string& s, std::int32_t v) { s.append(reinterpret_cast<const char*>(&v), sizeof v); }

}  // namespace

const SileroTensor& SileroFile::at(const std::string& name) const {
  for (const SileroTensor& t : tensors) {
    if (t.name == name) {
      return t;
    }
  }
  throw std::out_of_range("no tensor " + name);
}

// Gives null for an unknown name, where at() throws. The pointer goes into the vector, so adding
// or removing tensors can invalidate it.
SileroTensor* SileroFile::find(const std::string& name) {
  for (SileroTensor& t : tensors) {
    if (t.name == name) {
      return &t;
    }
  }
  return nullptr;
}

SileroFile make_silero(std::uint32_t seed, float final_bias) {
  SileroFile f;
  std::mt19937 rng(seed);
  f.tensors.push_back(make_tensor("_model.stft.forward_basis_buffer", GGML_TYPE_F16, {256, 1, 258}, rng, 0.05f));
  for (std::size_t i = 0; i < f.layers.size(); ++i) {
    const SileroLayer& l = f.layers[i];
    const std::string p = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
    // Shrinks the weights with the number of inputs summed per output: 4 channels and a kernel of
    // 3 give 1/12, so the weights lie within 0.25 of zero.
    const float scale = 1.0f / static_cast<float>(l.in * l.kernel);
    f.tensors.push_back(make_tensor(p + "weight", GGML_TYPE_F16, {l.kernel, l.in, l.out}, rng, 3.0f * scale));
    // Between -0.05 and 0.15, leaning positive.
    f.tensors.push_back(make_tensor(p + "bias", GGML_TYPE_F32, {l.out}, rng, 0.1f, 0.05f));
  }
  const std::int32_t h = f.lstm_hidden;
  // The four LSTM gates are stacked, hence 4 * h.
  f.tensors.push_back(make_tensor("_model.decoder.rnn.weight_ih", GGML_TYPE_F32, {f.lstm_input, 4 * h}, rng, 0.1f));
  f.tensors.push_back(make_tensor("_model.decoder.rnn.weight_hh", GGML_TYPE_F32, {h, 4 * h}, rng, 0.1f));
  f.tensors.push_back(make_tensor("_model.decoder.rnn.bias_ih", GGML_TYPE_F32, {4 * h}, rng, 0.1f));
  f.tensors.push_back(make_tensor("_model.decoder.rnn.bias_hh", GGML_TYPE_F32, {4 * h}, rng, 0.1f));
  f.tensors.push_back(make_tensor("_model.decoder.decoder.2.weight", GGML_TYPE_F16, {h}, rng, 0.5f));
  // Scale 0 removes the randomness, so this scalar is exactly final_bias.
  SileroTensor bias = make_tensor("_model.decoder.decoder.2.bias", GGML_TYPE_F32, {}, rng, 0.0f, final_bias);
  f.tensors.push_back(bias);
  return f;
}

std::string silero_bytes(const SileroFile& f) {
  std::string s;
  s.append(reinterpret_cast<const char*>(&f.magic), sizeof f.magic);
  put_i32(s, static_cast<std::int32_t>(f.type.size()));
  s += f.type;
  for (std::int32_t v : f.version) {
    put_i32(s, v);
  }
  put_i32(s, f.n_window);
  put_i32(s, f.n_context);
  put_i32(s, static_cast<std::int32_t>(f.layers.size()));
  for (const SileroLayer& l : f.layers) {
    put_i32(s, l.in);
    put_i32(s, l.out);
    put_i32(s, l.kernel);
  }
  put_i32(s, f.lstm_input);
  put_i32(s, f.lstm_hidden);
  put_i32(s, f.final_in);
  put_i32(s, f.final_out);
  for (const SileroTensor& t : f.tensors) {
    // Each record is rank, name length, type, dimensions, name, data. No data size is stored; a
    // reader derives it from type and dimensions. The final bias has rank 0 and takes 12 + 29 + 4
    // = 45 bytes.
    put_i32(s, static_cast<std::int32_t>(t.ne.size()));
    put_i32(s, static_cast<std::int32_t>(t.name.size()));
    put_i32(s, t.ttype);
    for (std::int32_t n : t.ne) {
      put_i32(s, n);
    }
    s += t.name;
    // Only `data` reaches the file, so a change to `values` alone has no effect here.
    s.append(reinterpret_cast<const char*>(t.data.data()), t.data.size());
  }
  return s;
}

// Replaces an existing file. If it cannot be opened, the write does nothing and the result is
// false.
bool write_silero(const std::string& path, const SileroFile& file) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = silero_bytes(file);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace test_silero
