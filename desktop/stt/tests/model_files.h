#pragma once

// The model file names and sizes the speech-model tests place and look for.

#include <cstdint>

namespace hesk::stt::testing {

inline constexpr const char* kQ4File = "nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf";
inline constexpr const char* kQ8File = "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf";
inline constexpr const char* kHinglishFile = "ggml-oriserve-hinglish-fp16.bin";
inline constexpr std::uint64_t kQ4Size = 495'831'520;
inline constexpr std::uint64_t kQ8Size = 751'094'240;
inline constexpr const char* kCloud = "cloud-deepinfra-whisper-v3-turbo";

}  // namespace hesk::stt::testing
