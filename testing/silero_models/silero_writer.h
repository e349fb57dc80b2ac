#pragma once
// Writes small voice-activity models in the Silero legacy file format: header (type string,
// version, window, encoder layer sizes, recurrent sizes) and named tensor records, with
// fixed-seed random weights. Every part is editable before the bytes are made, so tests can make
// damaged files too. Links only ggml.

#include <cstdint>
#include <string>
#include <vector>

namespace test_silero {

struct SileroTensor {
  std::string name;
  std::int32_t ttype = 0;        // ggml type id as stored
  std::vector<std::int32_t> ne;  // innermost first; its length is n_dims (0 for a scalar)
  std::vector<float> values;     // what the stored bytes decode to
  std::vector<std::uint8_t> data;
};

struct SileroLayer {
  std::int32_t in = 0;
  std::int32_t out = 0;
  std::int32_t kernel = 3;
};

struct SileroFile {
  std::uint32_t magic = 0x67676d6cu;
  std::string type = "silero-16k";
  std::int32_t version[3] = {6, 2, 0};
  std::int32_t n_window = 512;
  std::int32_t n_context = 64;
  std::vector<SileroLayer> layers = {{129, 128, 3}, {128, 64, 3}, {64, 64, 3}, {64, 128, 3}};
  std::int32_t lstm_input = 128;
  std::int32_t lstm_hidden = 128;
  std::int32_t final_in = 128;
  std::int32_t final_out = 1;
  std::vector<SileroTensor> tensors;

  const SileroTensor& at(const std::string& name) const;
  SileroTensor* find(const std::string& name);
};

// The shipped geometry with random weights; `final_bias` is the value of the last bias, which
// moves every probability up or down.
SileroFile make_silero(std::uint32_t seed, float final_bias = 0.0f);

std::string silero_bytes(const SileroFile& file);
bool write_silero(const std::string& path, const SileroFile& file);

}  // namespace test_silero
