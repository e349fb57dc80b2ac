/*
 * Converts requests and replies to and from their binary payloads. A payload is a 32-bit variant
 * index followed by the message's fields in a fixed order, with no names or padding, so each
 * encoder and its decoder must list the same fields in the same order. Encoding computes the size
 * first and appends through a Writer that reserved it; decoding walks a Reader over the payload
 * and stops at the first field that is cut short or invalid. Numbers are little-endian, strings
 * and sample lists carry a 64-bit count, and optional values a one-byte tag.
 */
#include "gpu-worker/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "support/base/utf8.h"

namespace gpu_worker {
namespace {

// Sizes of the fixed parts.
constexpr std::size_t kIndex = 4;
// These sizes must follow what Writer puts out for each type, or the reservations below no longer
// match.
constexpr std::size_t kU64 = 8;
constexpr std::size_t kU32 = 4;
constexpr std::size_t kString = 8;  // the length before the bytes

std::size_t string_size(std::string_view text) { return kString + text.size(); }
// An absent value still costs its tag byte; a present one adds the string after it.
std::size_t optional_string_size(const std::optional<std::string>& text) { return text ? 1 + string_size(*text) : 1; }
// Five bytes are the tag and the four of the float.
std::size_t optional_float_size(const std::optional<float>& value) { return value ? 5 : 1; }

// Only kinds that carry a detail have a string on the wire, the same test that the encoder and
// decode_error make.
std::size_t error_size(const asr_core::AsrError& error) {
  return asr_core::AsrError::kind_has_detail(error.kind()) ? kIndex + string_size(error.detail()) : kIndex;
}

// The four 64-bit numbers are the total, load, inference and queue-wait times.
std::size_t output_size(const asr_core::LocalAsrOutput& output) {
  return string_size(output.transcript) + string_size(output.model) + string_size(output.language) + 4 * kU64;
}

// Appends fields to one string. It checks nothing and cannot report an error, so a value that must
// not be sent has to be refused before it gets here.
class Writer {
 public:
  // Only a reservation: a size that is too small costs a reallocation and does not change the
  // bytes.
  explicit Writer(std::size_t size) { bytes_.reserve(size); }

  void u32(std::uint32_t value) { little_endian(value); }
  void i32(std::int32_t value) { little_endian(static_cast<std::uint32_t>(value)); }
  void u64(std::uint64_t value) { little_endian(value); }
  // The float's bit pattern is sent, so the value survives exactly: 1.0 is 0x3F800000 and goes out
  // as 00 00 80 3F.
  void f32(float value) { little_endian(std::bit_cast<std::uint32_t>(value)); }
  void boolean(bool value) { bytes_.push_back(value ? '\1' : '\0'); }
  // The length counts bytes, not characters: "en" takes ten bytes, 02 and seven zeros, then 65 6E.
  void string(std::string_view text) {
    u64(text.size());
    bytes_.append(text);
  }
  // A present but empty string stays different from an absent one: tag 1 and a zero length,
  // against tag 0 alone.
  void optional_string(const std::optional<std::string>& text) {
    boolean(text.has_value());
    if (text) string(*text);
  }
  void optional_f32(const std::optional<float>& value) {
    boolean(value.has_value());
    if (value) f32(*value);
  }
  void samples(const std::vector<float>& pcm) {
    u64(pcm.size());
    std::size_t at = bytes_.size();
    // Grown once for the whole block, so both branches below write into bytes that already exist.
    bytes_.resize(at + pcm.size() * 4);
    if constexpr (std::endian::native == std::endian::little) {
      // On a little-endian machine the samples already have the wire's layout and are copied in
      // one go. The check is needed because an empty vector may have a null data pointer, which
      // memcpy must not be given even for zero bytes.
      if (!pcm.empty()) std::memcpy(bytes_.data() + at, pcm.data(), pcm.size() * 4);
    } else {
      for (float sample : pcm) {
        auto bits = std::bit_cast<std::uint32_t>(sample);
        for (int i = 0; i < 4; ++i) bytes_[at++] = static_cast<char>((bits >> (8 * i)) & 0xFF);
      }
    }
  }

  // Moves the bytes out, so a Writer is finished after this call.
  std::string take() { return std::move(bytes_); }

 private:
  // T has to be unsigned, which is why the signed and float writers convert first: -1 as a 32-bit
  // value becomes FF FF FF FF.
  template <class T>
  void little_endian(T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }

  std::string bytes_;
};

// Linux paths are bytes; the wire carries them as UTF-8 text, so bytes that are not UTF-8 cannot go.
support::Result<std::string> path_text(const std::filesystem::path& path, std::string_view what) {
  const std::string& bytes = path.native();
  if (!support::is_valid_utf8(bytes)) return std::unexpected(fmt::format("{} path is not valid UTF-8", what));
  return bytes;
}

// Both paths are checked before the first field is written. On failure the caller returns the
// error and drops the Writer, so a partial payload never gets out.
support::Result<void> encode_config(Writer& out, const DictationLocalAsrConfig& config) {
  TRY_ASSIGN(std::string model, path_text(config.model, "model"));
  std::optional<std::string> vad_model;
  if (config.vad_model) {
    TRY_ASSIGN(vad_model, path_text(*config.vad_model, "voice-activity model"));
  }
  out.string(model);
  out.string(config.language);
  out.i32(config.max_context_tokens);
  out.optional_string(config.prompt);
  out.boolean(config.suppress_non_speech);
  out.boolean(config.no_fallback);
  out.optional_f32(config.no_speech_threshold);
  out.optional_f32(config.logprob_threshold);
  out.optional_f32(config.entropy_threshold);
  out.optional_string(vad_model);
  out.f32(config.vad_threshold);
  out.i32(config.vad_speech_pad_ms);
  out.i32(config.vad_min_silence_ms);
  out.boolean(config.romanize);
  return support::ok();
}

// Reads fields from the front of a payload it does not own, so the payload must outlive it. `at_`
// never passes the end, because each read checks what is left before it moves on. After an error
// the position may lie in the middle of a field, so decoding has to stop there.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  support::Result<std::uint32_t> u32() { return little_endian<std::uint32_t>(); }
  // Read as unsigned and then converted, which gives back the negative values that the Writer sent
  // as their bit patterns.
  support::Result<std::int32_t> i32() {
    TRY_ASSIGN(auto bits, little_endian<std::uint32_t>());
    return static_cast<std::int32_t>(bits);
  }
  support::Result<std::uint64_t> u64() { return little_endian<std::uint64_t>(); }
  support::Result<float> f32() {
    TRY_ASSIGN(auto bits, little_endian<std::uint32_t>());
    return std::bit_cast<float>(bits);
  }
  support::Result<bool> boolean() {
    TRY(need(1));
    auto byte = static_cast<unsigned char>(bytes_[at_++]);
    // Only 0 and 1 are accepted, so a shifted or damaged payload tends to fail here instead of
    // passing as true.
    if (byte > 1) return std::unexpected(fmt::format("invalid bool byte {}", byte));
    return byte == 1;
  }
  // Same bytes as a bool, but with an error text of its own, so a failure tells a bad option tag
  // from a bad flag.
  support::Result<bool> tag() {
    TRY(need(1));
    auto byte = static_cast<unsigned char>(bytes_[at_++]);
    if (byte > 1) return std::unexpected(fmt::format("invalid option tag {}", byte));
    return byte == 1;
  }
  support::Result<std::string> string() {
    TRY_ASSIGN(std::uint64_t length, u64());
    // Compared with what is left before anything is allocated: a hostile length costs nothing.
    TRY(need(length));
    // A view into the payload; the copy is made only after the text has passed the UTF-8 check.
    std::string_view text = bytes_.substr(at_, length);
    if (!support::is_valid_utf8(text)) return std::unexpected(std::string("string is not valid UTF-8"));
    at_ += length;
    return std::string(text);
  }
  support::Result<std::optional<std::string>> optional_string() {
    TRY_ASSIGN(bool present, tag());
    if (!present) return std::optional<std::string>();
    TRY_ASSIGN(std::string text, string());
    return std::optional<std::string>(std::move(text));
  }
  support::Result<std::optional<float>> optional_f32() {
    TRY_ASSIGN(bool present, tag());
    if (!present) return std::optional<float>();
    TRY_ASSIGN(float value, f32());
    return std::optional<float>(value);
  }
  // Dividing what is left avoids the overflow of multiplying the count: 2^62 samples times 4 would
  // wrap to 0 and pass. With 10 bytes left, 10 / 4 allows 2 samples and a count of 3 is refused.
  support::Result<std::vector<float>> samples() {
    TRY_ASSIGN(std::uint64_t count, u64());
    // The whole payload is already in memory, so a count the bytes cannot back is refused here;
    // the vector is then sized from bytes that exist.
    if (count > remaining() / 4) return std::unexpected(std::string("unexpected end of payload"));
    std::vector<float> pcm(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      TRY_ASSIGN(pcm[i], f32());
    }
    return pcm;
  }

 private:
  // Cannot wrap below zero, since `at_` is never beyond the end.
  std::size_t remaining() const { return bytes_.size() - at_; }
  // Compares with the bytes left instead of adding to `at_`, because a length near 2^64 would wrap
  // the sum and seem to fit.
  support::Result<void> need(std::uint64_t count) const {
    if (count > remaining()) return std::unexpected(std::string("unexpected end of payload"));
    return support::ok();
  }
  template <class T>
  support::Result<T> little_endian() {
    TRY(need(sizeof(T)));
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // Through unsigned char, so a byte of 0x80 or more is not sign-extended, then to T before
      // the shift, because a plain int could not be shifted by the 32 to 56 bits that a 64-bit
      // value needs.
      value |= static_cast<T>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
    }
    at_ += sizeof(T);
    return value;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Mirrors encode_config field by field. Many neighbouring fields have the same type, so two of
// them swapped on one side would still decode, only into the wrong places.
support::Result<DictationLocalAsrConfig> decode_config(Reader& in) {
  DictationLocalAsrConfig config;
  TRY_ASSIGN(std::string model, in.string());
  config.model = std::filesystem::path(std::move(model));
  TRY_ASSIGN(config.language, in.string());
  TRY_ASSIGN(config.max_context_tokens, in.i32());
  TRY_ASSIGN(config.prompt, in.optional_string());
  TRY_ASSIGN(config.suppress_non_speech, in.boolean());
  TRY_ASSIGN(config.no_fallback, in.boolean());
  TRY_ASSIGN(config.no_speech_threshold, in.optional_f32());
  TRY_ASSIGN(config.logprob_threshold, in.optional_f32());
  TRY_ASSIGN(config.entropy_threshold, in.optional_f32());
  TRY_ASSIGN(auto vad_model, in.optional_string());
  // An absent path leaves the field unset; a present one is stored even when it is empty.
  if (vad_model) config.vad_model = std::filesystem::path(std::move(*vad_model));
  TRY_ASSIGN(config.vad_threshold, in.f32());
  TRY_ASSIGN(config.vad_speech_pad_ms, in.i32());
  TRY_ASSIGN(config.vad_min_silence_ms, in.i32());
  TRY_ASSIGN(config.romanize, in.boolean());
  return config;
}

support::Result<asr_core::AsrError> decode_error(Reader& in) {
  TRY_ASSIGN(std::uint32_t index, in.u32());
  // Checked before the cast, so the kind tested below is a known one, and the dereference at the
  // end relies on the same bound.
  if (index >= asr_core::kAsrErrorKindCount) {
    return std::unexpected(fmt::format("invalid AsrError variant index {}", index));
  }
  // Stays empty for kinds without a detail, which have no string on the wire to read.
  std::string detail;
  if (asr_core::AsrError::kind_has_detail(static_cast<asr_core::AsrErrorKind>(index))) {
    TRY_ASSIGN(detail, in.string());
  }
  return *asr_core::AsrError::from_index(index, std::move(detail));
}

}  // namespace

// The 2 covers the two flags after the prompt, and the 13 the closing float, two 32-bit integers
// and flag. For model "m.bin", language "en" and no optional values: 13 + 10 + 4 + 1 + 2 + 3 + 1 +
// 13 = 47.
std::size_t encoded_size(const DictationLocalAsrConfig& config) {
  return string_size(config.model.native()) + string_size(config.language) + kU32 +
         optional_string_size(config.prompt) + 2 + optional_float_size(config.no_speech_threshold) +
         optional_float_size(config.logprob_threshold) + optional_float_size(config.entropy_threshold) +
         (config.vad_model ? 1 + string_size(config.vad_model->native()) : 1) + 13;
}

std::size_t encoded_size(const ToWorker& message) {
  struct Size {
    std::size_t operator()(const Prewarm& m) const { return kIndex + encoded_size(m.config); }
    std::size_t operator()(const Transcribe& m) const {
      // Variant index, id, sample count, four bytes a sample, then the config. 16000 samples with
      // the 47-byte config above make 4 + 8 + 8 + 64000 + 47 = 64067.
      return kIndex + kU64 + kU64 + 4 * m.pcm.size() + encoded_size(m.config);
    }
    std::size_t operator()(const Shutdown&) const { return kIndex; }
  };
  return std::visit(Size{}, message);
}

std::size_t encoded_size(const FromWorker& message) {
  struct Size {
    std::size_t operator()(const Ready& m) const {
      // The second kIndex is the backend's number; the final 1 is the discrete flag.
      return kIndex + kIndex + kU32 + string_size(m.device.name) + kU64 + 1;
    }
    std::size_t operator()(const NoGpu& m) const { return kIndex + string_size(m.reason); }
    std::size_t operator()(const Prewarmed&) const { return kIndex + kU64; }
    std::size_t operator()(const Done& m) const { return kIndex + kU64 + output_size(m.output); }
    std::size_t operator()(const Failed& m) const { return kIndex + kU64 + error_size(m.error); }
  };
  return std::visit(Size{}, message);
}

// Fails only when a path in the config is not valid UTF-8.
support::Result<std::string> encode_to_worker(const ToWorker& message) {
  Writer out(encoded_size(message));
  // The index is the alternative's place in the variant: Prewarm 0, Transcribe 1, Shutdown 2.
  // Reordering the variant changes the wire format and must be matched by the cases in
  // decode_to_worker. Shutdown has no fields, so its payload is just 02 00 00 00.
  out.u32(static_cast<std::uint32_t>(message.index()));
  if (const auto* prewarm = std::get_if<Prewarm>(&message)) {
    TRY(encode_config(out, prewarm->config));
  } else if (const auto* transcribe = std::get_if<Transcribe>(&message)) {
    out.u64(transcribe->id);
    out.samples(transcribe->pcm);
    TRY(encode_config(out, transcribe->config));
  }
  return out.take();
}

// Unlike requests, replies carry no paths to check, so this returns a plain string and has no
// failure to report.
std::string encode_from_worker(const FromWorker& message) {
  Writer out(encoded_size(message));
  out.u32(static_cast<std::uint32_t>(message.index()));
  if (const auto* ready = std::get_if<Ready>(&message)) {
    out.u32(static_cast<std::uint32_t>(ready->device.backend));
    out.u32(ready->device.index);
    out.string(ready->device.name);
    out.u64(ready->device.vram_mb);
    out.boolean(ready->device.discrete);
  } else if (const auto* no_gpu = std::get_if<NoGpu>(&message)) {
    out.string(no_gpu->reason);
  } else if (const auto* prewarmed = std::get_if<Prewarmed>(&message)) {
    out.u64(prewarmed->load_ms);
  } else if (const auto* done = std::get_if<Done>(&message)) {
    out.u64(done->id);
    out.string(done->output.transcript);
    out.string(done->output.model);
    out.string(done->output.language);
    out.u64(done->output.total_ms);
    out.u64(done->output.load_ms);
    out.u64(done->output.inference_ms);
    out.u64(done->output.queue_wait_ms);
  } else if (const auto* failed = std::get_if<Failed>(&message)) {
    out.u64(failed->id);
    out.u32(static_cast<std::uint32_t>(failed->error.index()));
    // The detail is left out for kinds that have none; writing an empty string instead would add
    // eight bytes that decode_error does not expect.
    if (asr_core::AsrError::kind_has_detail(failed->error.kind())) out.string(failed->error.detail());
  }
  return out.take();
}

support::Result<ToWorker> decode_to_worker(std::string_view payload) {
  Reader in(payload);
  TRY_ASSIGN(std::uint32_t index, in.u32());
  switch (index) {
    case 0: {
      TRY_ASSIGN(auto config, decode_config(in));
      return ToWorker(Prewarm{std::move(config)});
    }
    case 1: {
      Transcribe transcribe;
      TRY_ASSIGN(transcribe.id, in.u64());
      TRY_ASSIGN(transcribe.pcm, in.samples());
      // The config comes last, so its start depends on the sample count having been read
      // correctly.
      TRY_ASSIGN(transcribe.config, decode_config(in));
      return ToWorker(std::move(transcribe));
    }
    case 2: return ToWorker(Shutdown{});
    default: return std::unexpected(fmt::format("invalid ToWorker variant index {}", index));
  }
}

// Case numbers follow the order of FromWorker: Ready 0, NoGpu 1, Prewarmed 2, Done 3, Failed 4. A
// new alternative goes at the end to keep the existing numbers, and needs a case here as well as a
// branch in encode_from_worker.
support::Result<FromWorker> decode_from_worker(std::string_view payload) {
  Reader in(payload);
  TRY_ASSIGN(std::uint32_t index, in.u32());
  switch (index) {
    case 0: {
      Ready ready;
      TRY_ASSIGN(std::uint32_t backend, in.u32());
      // An unknown number is refused here, so it is never cast into an enum value that the rest of
      // the program does not know.
      auto known = asr_core::gpu_backend_from_index(backend);
      if (!known) return std::unexpected(fmt::format("invalid GpuBackend variant index {}", backend));
      ready.device.backend = *known;
      TRY_ASSIGN(ready.device.index, in.u32());
      TRY_ASSIGN(ready.device.name, in.string());
      TRY_ASSIGN(ready.device.vram_mb, in.u64());
      TRY_ASSIGN(ready.device.discrete, in.boolean());
      return FromWorker(std::move(ready));
    }
    case 1: {
      TRY_ASSIGN(std::string reason, in.string());
      return FromWorker(NoGpu{std::move(reason)});
    }
    case 2: {
      TRY_ASSIGN(std::uint64_t load_ms, in.u64());
      return FromWorker(Prewarmed{load_ms});
    }
    case 3: {
      Done done;
      TRY_ASSIGN(done.id, in.u64());
      // Three strings and then four numbers in a row: only their order tells them apart, so it
      // must stay that of encode_from_worker.
      TRY_ASSIGN(done.output.transcript, in.string());
      TRY_ASSIGN(done.output.model, in.string());
      TRY_ASSIGN(done.output.language, in.string());
      TRY_ASSIGN(done.output.total_ms, in.u64());
      TRY_ASSIGN(done.output.load_ms, in.u64());
      TRY_ASSIGN(done.output.inference_ms, in.u64());
      TRY_ASSIGN(done.output.queue_wait_ms, in.u64());
      return FromWorker(std::move(done));
    }
    case 4: {
      TRY_ASSIGN(std::uint64_t id, in.u64());
      TRY_ASSIGN(auto error, decode_error(in));
      return FromWorker(Failed{id, std::move(error)});
    }
    default: return std::unexpected(fmt::format("invalid FromWorker variant index {}", index));
  }
}

}  // namespace gpu_worker
