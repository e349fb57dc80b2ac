#include "asr-core/wav_decode.h"

#include <algorithm>
#include <bit>
#include <optional>

#include <fmt/format.h>

#include "core/preprocess/resample.h"
#include "support/log/log.h"

namespace asr_core {

namespace {

constexpr std::string_view kLogTarget = "asr_core::audio";

// A header and at least one sample: anything up to 44 bytes holds no audio.
constexpr std::size_t kMinimumWavBytes = 45;
constexpr std::size_t kChannelsOffset = 22;
constexpr std::size_t kSampleRateOffset = 24;
constexpr std::size_t kBitsPerSampleOffset = 34;
constexpr std::size_t kFirstChunkOffset = 12;
constexpr std::size_t kChunkHeaderBytes = 8;

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at + i])); };
  return static_cast<std::uint16_t>(b(0) | (b(1) << 8));
}

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// Where the data chunk's body starts, walking the chunk list from offset 12. Sizes come from
// the file, so the walk is done in 64 bits: a huge size only moves the offset past the end.
std::optional<std::size_t> find_data_body(std::string_view wav) {
  std::uint64_t offset = kFirstChunkOffset;
  while (offset + kChunkHeaderBytes <= wav.size()) {
    const auto at = static_cast<std::size_t>(offset);
    if (wav.substr(at, 4) == "data") return at + kChunkHeaderBytes;
    offset += kChunkHeaderBytes + read_u32(wav, at + 4);
    if (offset % 2 == 1) offset += 1;
  }
  return std::nullopt;
}

std::vector<float> convert_pcm16(std::string_view body) {
  std::vector<float> samples(body.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto value = static_cast<std::int16_t>(read_u16(body, 2 * i));
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  return samples;
}

std::vector<float> convert_float32(std::string_view body) {
  std::vector<float> samples(body.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = std::bit_cast<float>(read_u32(body, 4 * i));
  }
  return samples;
}

// Interleaved frames become their mean; a last frame cut short is still divided by the full
// channel count, as the frame it would have been.
std::vector<float> mix_down(const std::vector<float>& samples, std::uint16_t channels) {
  std::vector<float> mono;
  mono.reserve(samples.size() / channels + 1);
  for (std::size_t start = 0; start < samples.size(); start += channels) {
    const std::size_t end = std::min(samples.size(), start + channels);
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += samples[i];
    mono.push_back(sum / static_cast<float>(channels));
  }
  return mono;
}

}  // namespace

std::expected<std::vector<float>, AsrError> decode_wav_samples(std::string_view wav) {
  if (wav.size() < kMinimumWavBytes) return std::unexpected(AsrError::empty_audio());
  if (wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") {
    return std::unexpected(AsrError::bad_wav("not a valid WAV file"));
  }
  const std::uint16_t channels = read_u16(wav, kChannelsOffset);
  const std::uint32_t sample_rate = read_u32(wav, kSampleRateOffset);
  const std::uint16_t bits = read_u16(wav, kBitsPerSampleOffset);

  std::optional<std::size_t> body_start = find_data_body(wav);
  if (!body_start) return std::unexpected(AsrError::bad_wav("no data chunk found"));
  const std::string_view body = wav.substr(*body_start);

  std::vector<float> samples;
  if (bits == 16) {
    samples = convert_pcm16(body);
  } else if (bits == 32) {
    samples = convert_float32(body);
  } else {
    return std::unexpected(AsrError::bad_wav(fmt::format("unsupported WAV bit depth: {}", bits)));
  }

  if (channels >= 2) samples = mix_down(samples, channels);

  if (sample_rate != kWhisperSampleRate) {
    // An empty body stays an empty recording whatever its header says.
    if (!samples.empty() && sample_rate < kLowestWavSampleRate) {
      return std::unexpected(AsrError::bad_wav(fmt::format("unsupported WAV sample rate: {}", sample_rate)));
    }
    support::log::warn(
        kLogTarget, "[asr-core] resampling WAV for whisper",
        {{"sample_rate", std::to_string(sample_rate)}, {"expected", std::to_string(kWhisperSampleRate)}});
    samples = hesk::core::resample_to_16k(samples, sample_rate);
  }

  if (samples.empty()) return std::unexpected(AsrError::empty_audio());
  return samples;
}

std::expected<std::vector<float>, AsrError> decode_wav_to_16k_mono(std::string_view wav,
                                                                   const hesk::core::ConditionDeps& deps) {
  auto samples = decode_wav_samples(wav);
  if (samples) hesk::core::condition_audio(*samples, deps);
  return samples;
}

std::expected<std::vector<float>, AsrError> decode_wav_to_16k_mono(std::string_view wav) {
  auto samples = decode_wav_samples(wav);
  if (samples) hesk::core::condition_audio(*samples);
  return samples;
}

}  // namespace asr_core
