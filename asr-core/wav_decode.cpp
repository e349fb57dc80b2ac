#include "asr-core/wav_decode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/preprocess/resample.h"
#include "support/log/log.h"

namespace asr_core {

namespace {

constexpr std::string_view kLogTarget = "asr_core::audio";

// A header and at least one sample: anything up to 44 bytes holds no audio.
constexpr std::size_t kMinimumWavBytes = 45;
constexpr std::size_t kFirstChunkOffset = 12;
constexpr std::size_t kChunkHeaderBytes = 8;

// The "fmt " body: the format tag, channel count, sample rate and bit depth at these offsets;
// the extensible form adds a sub-format whose first two bytes are the real tag.
constexpr std::size_t kFmtMinimumBytes = 16;
constexpr std::size_t kFmtChannels = 2;
constexpr std::size_t kFmtSampleRate = 4;
constexpr std::size_t kFmtBitsPerSample = 14;
constexpr std::size_t kFmtExtensibleBytes = 40;
constexpr std::size_t kFmtSubFormat = 24;
// The sub-format GUID after its two tag bytes, the same for every standard format.
constexpr std::string_view kSubFormatTail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at + i])); };
  return static_cast<std::uint16_t>(b(0) | (b(1) << 8));
}

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

struct WavChunks {
  std::optional<std::string_view> fmt;
  std::optional<std::string_view> data;
};

// Walks the chunk list from offset 12 for the first "fmt " and "data" bodies. Sizes come from
// the file, so the walk is done in 64 bits: a huge size only moves the offset past the end. A
// data size of 0 or one past the end of the buffer is what a writer leaves while it still
// records (or after it was cut short): that data runs to the end of the buffer, which ends the
// walk. Any other data size is honoured, so the chunks after it are not read as samples.
WavChunks find_chunks(std::string_view wav) {
  WavChunks found;
  std::uint64_t offset = kFirstChunkOffset;
  while (offset + kChunkHeaderBytes <= wav.size() && !(found.fmt && found.data)) {
    const auto at = static_cast<std::size_t>(offset);
    const std::string_view id = wav.substr(at, 4);
    const std::uint32_t size = read_u32(wav, at + 4);
    const std::size_t body = at + kChunkHeaderBytes;
    const bool runs_to_end = size == 0 || size > wav.size() - body;
    if (id == "data" && !found.data) {
      found.data = runs_to_end ? wav.substr(body) : wav.substr(body, size);
      if (runs_to_end) break;
    } else if (id == "fmt " && !found.fmt) {
      found.fmt = wav.substr(body, size);
    }
    offset += kChunkHeaderBytes + size;
    if (offset % 2 == 1) offset += 1;
  }
  return found;
}

struct WavFormat {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
};

std::optional<WavFormat> read_format(std::string_view fmt) {
  if (fmt.size() < kFmtMinimumBytes) return std::nullopt;
  WavFormat format{read_u16(fmt, 0), read_u16(fmt, kFmtChannels), read_u32(fmt, kFmtSampleRate),
                   read_u16(fmt, kFmtBitsPerSample)};
  if (format.tag == kTagExtensible && fmt.size() >= kFmtExtensibleBytes &&
      fmt.substr(kFmtSubFormat + 2, kSubFormatTail.size()) == kSubFormatTail) {
    format.tag = read_u16(fmt, kFmtSubFormat);
  }
  return format;
}

// Only 16-bit integers and 32-bit floats are read; the bit depth is judged first.
std::optional<std::string> unsupported(const WavFormat& format) {
  if (format.bits != 16 && format.bits != 32) return fmt::format("unsupported WAV bit depth: {}", format.bits);
  if (format.tag == kTagPcm && format.bits == 16) return std::nullopt;
  if (format.tag == kTagFloat && format.bits == 32) return std::nullopt;
  if (format.tag == kTagPcm || format.tag == kTagFloat) {
    return fmt::format("unsupported WAV sample format: {}-bit {}", format.bits,
                       format.tag == kTagPcm ? "integer" : "float");
  }
  return fmt::format("unsupported WAV format tag: {}", format.tag);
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

// NaN and infinity become 0: one of them would spread through the conditioning's filters and
// silence the rest of the recording. The resampler's filter can overflow on huge finite samples,
// so this runs after it too. Returns how many were replaced.
std::size_t zero_non_finite(std::vector<float>& samples) {
  std::size_t replaced = 0;
  for (float& sample : samples) {
    if (!std::isfinite(sample)) {
      sample = 0.0f;
      ++replaced;
    }
  }
  return replaced;
}

// Interleaved frames become their mean; a last frame cut short is still divided by the full
// channel count, as the frame it would have been. Summed in double, so finite samples give a
// finite mean.
std::vector<float> mix_down(const std::vector<float>& samples, std::uint16_t channels) {
  std::vector<float> mono;
  mono.reserve(samples.size() / channels + 1);
  for (std::size_t start = 0; start < samples.size(); start += channels) {
    const std::size_t end = std::min(samples.size(), start + channels);
    double sum = 0.0;
    for (std::size_t i = start; i < end; ++i) sum += samples[i];
    mono.push_back(static_cast<float>(sum / static_cast<double>(channels)));
  }
  return mono;
}

}  // namespace

std::expected<std::vector<float>, AsrError> decode_wav_samples(std::string_view wav) {
  if (wav.size() < kMinimumWavBytes) return std::unexpected(AsrError::empty_audio());
  if (wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") {
    return std::unexpected(AsrError::bad_wav("not a valid WAV file"));
  }
  const WavChunks chunks = find_chunks(wav);
  if (!chunks.data) return std::unexpected(AsrError::bad_wav("no data chunk found"));
  const std::optional<WavFormat> format = chunks.fmt ? read_format(*chunks.fmt) : std::nullopt;
  if (!format) return std::unexpected(AsrError::bad_wav("no fmt chunk found"));
  if (std::optional<std::string> refused = unsupported(*format)) {
    return std::unexpected(AsrError::bad_wav(std::move(*refused)));
  }

  std::vector<float> samples = format->bits == 16 ? convert_pcm16(*chunks.data) : convert_float32(*chunks.data);
  std::size_t replaced = zero_non_finite(samples);

  if (format->channels >= 2) samples = mix_down(samples, format->channels);

  if (format->sample_rate != kWhisperSampleRate) {
    // An empty body stays an empty recording whatever its header says.
    if (!samples.empty() && format->sample_rate < kLowestWavSampleRate) {
      return std::unexpected(AsrError::bad_wav(fmt::format("unsupported WAV sample rate: {}", format->sample_rate)));
    }
    support::log::warn(
        kLogTarget, "[asr-core] resampling WAV for whisper",
        {{"sample_rate", std::to_string(format->sample_rate)}, {"expected", std::to_string(kWhisperSampleRate)}});
    samples = hesk::core::resample_to_16k(samples, format->sample_rate);
    replaced += zero_non_finite(samples);
  }
  if (replaced > 0) {
    support::log::warn(kLogTarget, "[asr-core] non-finite WAV samples set to 0", {{"count", std::to_string(replaced)}});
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
