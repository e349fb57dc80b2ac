#pragma once
// Choosing a token from one step's logits: greedy choice, temperature sampling, and the
// log-probability that the quality checks average. Logits are one float per vocabulary id; -inf
// marks a banned id, and "finite" excludes both infinities and NaN.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace transcribe::whisper {

// The sampling generator: the standard 32-bit Mersenne Twister, so a seed gives the same draws
// as any other MT19937. One per run (or per utterance of a batch), owned by the decoder.
using SamplingRng = std::mt19937;

// The first largest logit (the lowest index wins a tie), and, when `logprob` is given, its
// log-probability under the soft-max of the finite logits (-inf when there is none).
std::int32_t argmax_logprob(std::span<const float> logits, float* logprob = nullptr);

// Draws a token from the soft-max of `logits / temperature`. `scratch` holds the probabilities
// (grown to the vocabulary size and reused across steps); null means a local vector. A
// temperature <= 0 gives the greedy token and draws nothing; so does a row without a finite
// logit, which gives token 0.
std::int32_t sample_token(std::span<const float> logits, float temperature, SamplingRng& rng,
                          std::vector<double>* scratch);

// log-softmax(scale * logits)[token]; a scale <= 0 counts as 1. -inf for a token outside the row
// or a row without a finite value.
float token_logprob(std::span<const float> logits, std::int32_t token, float scale);

}  // namespace transcribe::whisper
