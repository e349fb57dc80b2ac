/*
 * Builds a take's WAV block by block and measures its speech energy, either during the build or by
 * reading a finished file back. DictationWavWriter keeps room for the header at the front of its
 * buffer, converts samples in behind it and fills the header in finish(), once the length is
 * known. Both measuring paths divide the stored 16-bit value by 32767 and sum in sample order, so
 * they agree. release_tail_ms stands apart and parses one environment variable.
 */
#include "desktop/dictation/dictation_wav.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "support/base/text.h"

namespace hesk::dictation {
namespace {

// Little-endian fields written straight into the output, which is sized once for the whole file.
char* put_u16(char* at, std::uint16_t value) {
  *at++ = static_cast<char>(value & 0xFF);
  *at++ = static_cast<char>(value >> 8);
  return at;
}

char* put_u32(char* at, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) *at++ = static_cast<char>((value >> shift) & 0xFF);
  return at;
}

char* put_text(char* at, std::string_view text) { return std::copy(text.begin(), text.end(), at); }

// The unsigned char cast keeps bytes of 0x80 and above from sign-extending into the value. The
// caller checks that four bytes exist at `at`.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::int16_t dictation_pcm16(float sample) {
  // Tested first because clamp lets a NaN through, and converting a NaN to an integer is
  // undefined.
  if (std::isnan(sample)) return 0;
  // 0.5 gives 16383.5 and is stored as 16383; -1.0 gives -32767, so -32768 is never produced.
  const double scaled = static_cast<double>(std::clamp(sample, -1.0f, 1.0f)) * 32767.0;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

DictationWavWriter::DictationWavWriter(std::size_t expected_samples) {
  bytes_.reserve(kDictationWavHeaderBytes + expected_samples * 2);
  bytes_.resize(kDictationWavHeaderBytes);
}

void DictationWavWriter::append(std::span<const float> samples_16k) {
  const std::size_t from = bytes_.size();
  const std::size_t size = from + samples_16k.size() * 2;
  // Grown geometrically: a take arrives in thousands of small blocks.
  if (size > bytes_.capacity()) bytes_.reserve(std::max(size, bytes_.capacity() * 2));
  // Every new byte is written below, so the string is not zero-filled first.
  bytes_.resize_and_overwrite(size, [&](char* bytes, std::size_t total) {
    char* at = bytes + from;
    for (float sample : samples_16k) {
      const std::int16_t value = dictation_pcm16(sample);
      at = put_u16(at, static_cast<std::uint16_t>(value));
      // As measure_speech_energy reads the sample back, in the same order.
      const double x = value / 32767.0;
      peak_ = std::max(peak_, std::abs(x));
      sum_squares_ += x * x;
    }
    return total;
  });
  samples_ += samples_16k.size();
}

std::optional<SpeechEnergy> DictationWavWriter::energy() const {
  // No samples gives none, as measure_speech_energy does for an empty data chunk, and avoids
  // dividing by zero.
  if (samples_ == 0) return std::nullopt;
  return SpeechEnergy{peak_, std::sqrt(sum_squares_ / static_cast<double>(samples_)), samples_};
}

std::string DictationWavWriter::finish() {
  // An earlier finish() took the header's room along with the buffer, so a second call has to
  // restore it before writing.
  if (bytes_.size() < kDictationWavHeaderBytes) bytes_.resize(kDictationWavHeaderBytes);
  const auto data_bytes = static_cast<std::uint32_t>(bytes_.size() - kDictationWavHeaderBytes);
  char* at = put_text(bytes_.data(), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 16000 samples give 32000 data bytes, 32036
  // here and a file of 32044.
  at = put_u32(at, 36 + data_bytes);
  at = put_text(at, "WAVEfmt ");
  at = put_u32(at, 16);
  at = put_u16(at, 1);  // PCM
  at = put_u16(at, 1);  // mono
  at = put_u32(at, kDictationSampleRate);
  at = put_u32(at, kDictationSampleRate * 2);
  at = put_u16(at, 2);
  at = put_u16(at, 16);
  at = put_text(at, "data");
  put_u32(at, data_bytes);
  // Only the bytes leave; the running totals stay, so energy() still answers after finish().
  return std::exchange(bytes_, std::string());
}

std::string encode_dictation_wav(std::span<const float> samples_16k) {
  DictationWavWriter writer(samples_16k.size());
  writer.append(samples_16k);
  return writer.finish();
}

std::optional<SpeechEnergy> measure_speech_energy(std::string_view wav) {
  if (wav.size() < kDictationWavHeaderBytes || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") {
    return std::nullopt;
  }
  std::size_t at = 12;
  while (true) {
    if (at + 8 > wav.size()) return std::nullopt;
    const std::string_view id = wav.substr(at, 4);
    // Held in 64 bits so that a size near 4 GiB cannot wrap the bounds check below.
    const std::uint64_t size = read_u32(wav, at + 4);
    if (at + 8 + size > wav.size()) return std::nullopt;
    if (id != "data") {
      // RIFF pads odd chunks to an even length: a 5-byte chunk is skipped as 8 + 5 + 1 = 14 bytes.
      at += 8 + size + (size & 1);
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(size / 2);
    if (n == 0) return std::nullopt;
    double peak = 0;
    double sum_squares = 0;
    const std::size_t body = at + 8;
    for (std::size_t i = 0; i < n; ++i) {
      const auto low = static_cast<unsigned char>(wav[body + 2 * i]);
      const auto high = static_cast<unsigned char>(wav[body + 2 * i + 1]);
      const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
      const double x = sample / 32767.0;
      peak = std::max(peak, std::abs(x));
      sum_squares += x * x;
    }
    return SpeechEnergy{peak, std::sqrt(sum_squares / static_cast<double>(n)), n};
  }
}

std::uint64_t release_tail_ms(const support::Env& env) {
  auto text = env.get(kReleaseTailVariable);
  if (!text) return kDefaultReleaseTailMs;
  std::string_view digits = support::trim(*text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be a number: "+250" gives 250 and "5000" gives 1000, but "250ms", "-5" and
  // a value too large for 64 bits give 400.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return kDefaultReleaseTailMs;
  return std::min(value, kMaxReleaseTailMs);
}

}  // namespace hesk::dictation
