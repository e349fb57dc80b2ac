#pragma once
// Plain-loop definitions of the moonshine_streaming encoder, adapter and decoder in double
// precision, computed on the values a tiny model's file holds and independent of any graph.
// Every result is frame-major (or token-major): element [t * width + c].

#include "testing/moonshine_streaming_models/tiny_moonshine_streaming.h"

#include <cstdint>
#include <vector>

namespace moonshine_streaming_test {

struct EncoderReference {
  std::int32_t n_frames = 0;
  std::vector<double> linear;  // [T0, d] after the embedder's linear map
  std::vector<double> final;   // [T, d]
};

// The encoder over `audio` (a whole number of input frames).
EncoderReference reference_encoder(const test_moonshine_streaming::TinyMoonshineStreaming& model,
                                   const std::vector<float>& audio);

// The adapter over frames [n, d] at positions first_position, first_position + 1, …
std::vector<double> reference_adapter(const test_moonshine_streaming::TinyMoonshineStreaming& model,
                                      const std::vector<double>& frames, std::int32_t first_position);

// Raw logits [n, V] of the decoder fed `tokens` at positions 0 … n - 1 over the adapted frames
// [T, D], under the causal mask.
std::vector<double> reference_decoder(const test_moonshine_streaming::TinyMoonshineStreaming& model,
                                      const std::vector<double>& adapted, const std::vector<std::int32_t>& tokens);

// The window mask entry of query frame q and key frame k, written as the rule reads.
bool reference_window_open(std::int32_t q, std::int32_t k, std::int32_t left, std::int32_t right);

// The first index of the largest value of row j of a [n, width] matrix.
std::int32_t reference_argmax(const std::vector<double>& rows, std::int64_t width, std::int64_t j);

std::vector<float> to_float(const std::vector<double>& values);

}  // namespace moonshine_streaming_test
