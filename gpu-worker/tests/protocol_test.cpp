/*
 * Pins the byte layout of the worker protocol and checks how the decoders treat damaged input.
 * Golden tests compare encoded messages with handwritten hex, round-trip tests decode what was
 * encoded and compare the result, and the last tests cut, patch or mutate payloads. small_config()
 * and kSmallConfigHex describe the same config twice, so a change to one needs the matching change
 * to the other and may shift the patch offsets in the malformed-payload test.
 */
#include "gpu-worker/protocol.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace gpu_worker {
namespace {

// Gives two lowercase digits per byte. The unsigned loop variable matters: with a signed char,
// bytes from 0x80 up would become negative indexes into the digit table.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

// Reads lowercase hex with optional spaces between byte pairs; a space inside a pair is not
// recognised, and a single character left at the end is dropped.
std::string unhex(std::string_view text) {
  std::string out;
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    if (text[i] == ' ') {
      // Together with the loop's step of two this moves on by one character. In "6d 65" the space
      // is at 2, i drops to 1 and the step takes it to 3, where 65 starts. For a leading space the
      // unsigned index wraps and the step brings it to 1.
      --i;
      continue;
    }
    out.push_back(static_cast<char>(value(text[i]) * 16 + value(text[i + 1])));
  }
  return out;
}

// Leaves the logprob and entropy thresholds unset so that present and absent optional floats both
// occur. The float values have exact binary forms, so their hex can be written by hand: 0.5 is
// 3f000000, stored as 0000003f.
DictationLocalAsrConfig small_config() {
  DictationLocalAsrConfig config;
  config.model = "m";
  config.language = "en";
  config.max_context_tokens = -1;
  config.prompt = "hi";
  config.suppress_non_speech = true;
  config.no_fallback = false;
  config.no_speech_threshold = 0.5f;
  config.vad_model = "v";
  config.vad_threshold = 1.0f;
  config.vad_speech_pad_ms = 30;
  config.vad_min_silence_ms = 100;
  config.romanize = true;
  return config;
}

// The encoded form of small_config(), field by field.
constexpr std::string_view kSmallConfigHex =
    "0100000000000000 6d"         // model "m"
    "0200000000000000 656e"       // language "en"
    "ffffffff"                    // max_context_tokens -1
    "01 0200000000000000 6869"    // prompt "hi"
    "01 00"                       // suppress_non_speech, no_fallback
    "01 0000003f 00 00"           // no_speech 0.5, logprob and entropy absent
    "01 0100000000000000 76"      // vad_model "v"
    "0000803f 1e000000 64000000"  // vad_threshold 1.0, pad 30, min silence 100
    "01";                         // romanize

// Each message starts with its four-byte variant index. The Transcribe case then reads as id 7,
// sample count 2, the samples 1.0 (3f800000) and -2.0 (c0000000) in little-endian order, and the
// config. Ids, counts and string lengths take eight bytes.
TEST(WorkerProtocol, RequestsEncodeToTheirGoldenBytes) {
  struct Case {
    const char* name;
    ToWorker message;
    std::string expected_hex;
  };
  std::vector<Case> cases = {
      {"shutdown", Shutdown{}, "02000000"},
      {"prewarm", Prewarm{small_config()}, "00000000" + std::string(kSmallConfigHex)},
      {"transcribe", Transcribe{7, {1.0f, -2.0f}, small_config()},
       "01000000 0700000000000000 0200000000000000 0000803f 000000c0" + std::string(kSmallConfigHex)},
  };
  for (const auto& c : cases) {
    auto bytes = encode_to_worker(c.message);
    ASSERT_TRUE(bytes) << c.name;
    // Passing the expected text through unhex and hex removes its spaces, and comparing hex rather
    // than raw bytes keeps a failure message readable.
    EXPECT_EQ(hex(*bytes), hex(unhex(c.expected_hex))) << c.name;
    // The encoder sizes its buffer from encoded_size, so the two must agree to the byte.
    EXPECT_EQ(bytes->size(), encoded_size(c.message)) << c.name;
  }
}

// In the Ready case the backend and device index take four bytes each, then come the name, 8192
// MiB as 0020000000000000 (0x2000) and the discrete flag. An error is a four-byte index, followed
// by a string only for the kinds that carry text: empty_audio ends after 00000000, while
// model_load goes on with its message.
TEST(WorkerProtocol, RepliesEncodeToTheirGoldenBytes) {
  struct Case {
    const char* name;
    FromWorker message;
    std::string expected_hex;
  };
  // The four numbers differ, so swapping any two of them in the encoder would change the bytes.
  asr_core::LocalAsrOutput output{"ok", "m", "en", 1, 2, 3, 4};
  std::vector<Case> cases = {
      {"ready", Ready{{asr_core::GpuBackend::Vulkan, 1, "G", 8192, true}},
       "00000000 02000000 01000000 0100000000000000 47 0020000000000000 01"},
      {"no gpu", NoGpu{"x"}, "01000000 0100000000000000 78"},
      {"prewarmed zero", Prewarmed{0}, "02000000 0000000000000000"},
      {"done", Done{9, output},
       "03000000 0900000000000000 0200000000000000 6f6b 0100000000000000 6d 0200000000000000 656e"
       " 0100000000000000 0200000000000000 0300000000000000 0400000000000000"},
      {"failed without text", Failed{5, asr_core::AsrError::empty_audio()}, "04000000 0500000000000000 00000000"},
      {"failed with text", Failed{5, asr_core::AsrError::model_load("x")},
       "04000000 0500000000000000 02000000 0100000000000000 78"},
  };
  for (const auto& c : cases) {
    std::string bytes = encode_from_worker(c.message);
    EXPECT_EQ(hex(bytes), hex(unhex(c.expected_hex))) << c.name;
    EXPECT_EQ(bytes.size(), encoded_size(c.message)) << c.name;
  }
}

// Compares stored bits because == would call a NaN different from itself and 0.0 equal to -0.0.
// Two absent values match; an absent and a present one do not.
bool same_bits(const std::optional<float>& a, const std::optional<float>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::bit_cast<std::uint32_t>(*a) == std::bit_cast<std::uint32_t>(*b);
}

// Uses EXPECT throughout, so one run reports every differing field. A field added to the config
// needs a line here, or the round trip would not notice its loss.
void expect_same_config(const DictationLocalAsrConfig& a, const DictationLocalAsrConfig& b, const char* name) {
  EXPECT_EQ(a.model, b.model) << name;
  EXPECT_EQ(a.language, b.language) << name;
  EXPECT_EQ(a.max_context_tokens, b.max_context_tokens) << name;
  EXPECT_EQ(a.prompt, b.prompt) << name;
  EXPECT_EQ(a.suppress_non_speech, b.suppress_non_speech) << name;
  EXPECT_EQ(a.no_fallback, b.no_fallback) << name;
  EXPECT_TRUE(same_bits(a.no_speech_threshold, b.no_speech_threshold)) << name;
  EXPECT_TRUE(same_bits(a.logprob_threshold, b.logprob_threshold)) << name;
  EXPECT_TRUE(same_bits(a.entropy_threshold, b.entropy_threshold)) << name;
  EXPECT_EQ(a.vad_model, b.vad_model) << name;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.vad_threshold), std::bit_cast<std::uint32_t>(b.vad_threshold)) << name;
  EXPECT_EQ(a.vad_speech_pad_ms, b.vad_speech_pad_ms) << name;
  EXPECT_EQ(a.vad_min_silence_ms, b.vad_min_silence_ms) << name;
  EXPECT_EQ(a.romanize, b.romanize) << name;
}

TEST(WorkerProtocol, RequestsSurviveARoundTripBitForBit) {
  // A quiet NaN with extra bits set below the quiet bit, so code that replaced it with a standard
  // NaN would be caught.
  float odd_nan = std::bit_cast<float>(0x7fc12345u);
  DictationLocalAsrConfig empty;  // empty strings, absent optionals
  DictationLocalAsrConfig full = small_config();
  // Present but empty, which must stay distinct from the absent prompt in the empty config.
  full.prompt = "";
  full.logprob_threshold = odd_nan;
  full.entropy_threshold = -std::numeric_limits<float>::infinity();
  full.vad_threshold = odd_nan;
  full.language = "हिन्दी";
  full.max_context_tokens = std::numeric_limits<std::int32_t>::min();
  struct Case {
    const char* name;
    std::vector<float> pcm;
    DictationLocalAsrConfig config;
  };
  // The sample -0.0f differs from 0.0f only in its sign bit and 1e-40f is subnormal, so any
  // arithmetic or flushing to zero on the way would show.
  std::vector<Case> cases = {
      {"empty config, no samples", {}, empty},
      {"full config with NaN and infinities", {odd_nan, -0.0f, 1e-40f}, full},
  };
  for (const auto& c : cases) {
    auto bytes = encode_to_worker(Transcribe{42, c.pcm, c.config});
    ASSERT_TRUE(bytes) << c.name;
    auto decoded = decode_to_worker(*bytes);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    const auto& back = std::get<Transcribe>(*decoded);
    EXPECT_EQ(back.id, 42u) << c.name;
    // Must stop the case on a mismatch, because the loop below indexes both vectors by the
    // original size.
    ASSERT_EQ(back.pcm.size(), c.pcm.size()) << c.name;
    for (std::size_t i = 0; i < c.pcm.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(back.pcm[i]), std::bit_cast<std::uint32_t>(c.pcm[i])) << c.name;
    }
    expect_same_config(back.config, c.config, c.name);
  }
}

TEST(WorkerProtocol, RepliesSurviveARoundTrip) {
  std::vector<FromWorker> cases = {
      Ready{{asr_core::GpuBackend::Cpu, 0, "", 0, false}},
      Ready{{asr_core::GpuBackend::Metal, 3, "Ünïcode", std::numeric_limits<std::uint64_t>::max(), true}},
      NoGpu{""},
      Prewarmed{std::numeric_limits<std::uint64_t>::max()},
      Done{1, {"", "", "", 0, 0, 0, 0}},
      Failed{2, asr_core::AsrError::bad_wav("")},
      Failed{3, asr_core::AsrError::inference("boom")},
      Failed{4, asr_core::AsrError::no_transcript()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string bytes = encode_from_worker(cases[i]);
    auto decoded = decode_from_worker(bytes);
    ASSERT_TRUE(decoded) << "case " << i << ": " << decoded.error();
    // Replies are compared by encoding the decoded value again, which avoids a field-by-field
    // comparison for each reply type.
    EXPECT_EQ(encode_from_worker(*decoded), bytes) << "case " << i;
    EXPECT_EQ(decoded->index(), cases[i].index()) << "case " << i;
  }
}

TEST(WorkerProtocol, APathWithoutUtf8FormCannotBeEncoded) {
  DictationLocalAsrConfig config;
  // The path goes through std::string so that the raw byte 0xff, which is not legal anywhere in
  // UTF-8, reaches it unchanged.
  config.model = std::filesystem::path(std::string("/models/\xff.bin"));
  auto bytes = encode_to_worker(Prewarm{config});
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().find("not valid UTF-8"), std::string::npos);

  // The model path is made valid again so that the second failure can only come from vad_model,
  // where 0xc3 opens a two-byte sequence that has no second byte.
  config.model = "/models/ok.bin";
  config.vad_model = std::filesystem::path(std::string("\xc3"));
  EXPECT_FALSE(encode_to_worker(Prewarm{config}));
}

TEST(WorkerProtocol, MalformedPayloadsAreRefused) {
  std::string prewarm = "00000000" + std::string(kSmallConfigHex);
  // Returns the valid Prewarm payload with one byte replaced and its length unchanged, so only the
  // value of that byte can cause the refusal.
  auto patched = [&](std::size_t at, const char* byte_hex) {
    std::string bytes = unhex(prewarm);
    bytes[at] = unhex(byte_hex)[0];
    return bytes;
  };
  // Offsets in the Prewarm payload: 4 model length, 12 'm', 13 language length, 21 'e', 23 context
  // tokens, 27 prompt tag, 38 suppress_non_speech, 40 no_speech tag.
  struct Case {
    const char* name;
    bool to_worker;
    std::string payload;
  };
  // The huge counts probe the bounds arithmetic. A sample count of 0x3fffffffffffffff at four
  // bytes each is 2^64 - 4, which still fits in 64 bits, but adding the 20 bytes already read
  // would wrap to 16 and look small enough. The config cut at 30 bytes ends inside the prompt's
  // length, which occupies offsets 28 to 35.
  std::vector<Case> cases = {
      {"request index 3", true, unhex("03000000")},
      {"reply index 5", false, unhex("05000000")},
      {"gpu backend 3", false, unhex("00000000 03000000 00000000 0000000000000000 0000000000000000 00")},
      {"asr error index 5", false, unhex("04000000 0000000000000000 05000000")},
      {"bool 2", true, patched(38, "02")},
      {"option tag 2", true, patched(40, "02")},
      {"prompt tag 2", true, patched(27, "02")},
      {"bad utf-8 in the model path", true, patched(12, "ff")},
      {"lone continuation in the language", true, patched(21, "80")},
      {"empty payload", true, ""},
      {"index cut short", true, unhex("0000")},
      {"config cut short", true, unhex(prewarm).substr(0, 30)},
      {"string longer than the payload", true, unhex("00000000 ffffffffffffffff 6d")},
      {"sample count past the payload", true, unhex("01000000 0100000000000000 ffffffffffffff3f 00000000")},
      {"ready cut inside the name", false, unhex("00000000 02000000 00000000 0500000000000000 4142")},
      {"done bool-free but short", false, unhex("03000000 0100000000000000")},
  };
  for (const auto& c : cases) {
    if (c.to_worker) {
      EXPECT_FALSE(decode_to_worker(c.payload)) << c.name;
    } else {
      EXPECT_FALSE(decode_from_worker(c.payload)) << c.name;
    }
  }
  // The unpatched payload decodes, so each case above failed for its own byte.
  EXPECT_TRUE(decode_to_worker(unhex(prewarm)));
}

TEST(WorkerProtocol, TrailingBytesAfterAMessageAreIgnored) {
  // Shutdown ends after its four index bytes; the three ff bytes behind it must not turn the
  // result into an error.
  auto decoded = decode_to_worker(unhex("02000000 ffffff"));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::holds_alternative<Shutdown>(*decoded));
}

// Mutated copies of real payloads: the decoder must never crash, and whatever it accepts must be
// exactly what it read (re-encoding gives a prefix of the mutated bytes).
TEST(WorkerProtocol, MutatedPayloadsNeverCrashTheDecoders) {
  std::vector<std::string> requests = {*encode_to_worker(Transcribe{3, {0.25f, 0.5f, 0.75f}, small_config()}),
                                       *encode_to_worker(Prewarm{small_config()})};
  std::vector<std::string> replies = {encode_from_worker(Done{1, {"text", "model", "en", 1, 2, 3, 4}}),
                                      encode_from_worker(Ready{{asr_core::GpuBackend::Vulkan, 0, "gpu", 1, false}}),
                                      encode_from_worker(Failed{2, asr_core::AsrError::inference("x")})};
  // The fixed seed makes each run produce the same mutations, so the round number in a failure
  // message is enough to find the payload again.
  std::mt19937 random(1234);
  for (int round = 0; round < 4000; ++round) {
    bool request = round % 2 == 0;
    const auto& pool = request ? requests : replies;
    std::string bytes = pool[random() % pool.size()];
    int edits = 1 + static_cast<int>(random() % 4);
    // The emptiness check protects the modulo operations below: a truncation can leave no bytes,
    // and random() % 0 is undefined.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      switch (random() % 3) {
        case 0: bytes[random() % bytes.size()] = static_cast<char>(random()); break;
        // The new size is below the old one, so this edit removes at least one byte and may remove
        // all of them. The insertion below puts its byte in front of an existing one, not at the
        // end.
        case 1: bytes.resize(random() % bytes.size()); break;
        default: bytes.insert(random() % bytes.size(), 1, static_cast<char>(random())); break;
      }
    }
    if (request) {
      auto decoded = decode_to_worker(bytes);
      if (decoded) {
        auto again = encode_to_worker(*decoded);
        // Whatever paths the decoder accepted must be valid UTF-8, so encoding them again may not
        // fail.
        ASSERT_TRUE(again);
        // Only the front is compared because decoding ignores trailing bytes. A mismatch would
        // mean that a value was altered on reading, such as a bool byte 2 taken as true and
        // written back as 1. If the new encoding were longer than the input, substr would return
        // less and the comparison would fail as well.
        ASSERT_EQ(bytes.substr(0, again->size()), *again) << "round " << round;
      }
    } else {
      auto decoded = decode_from_worker(bytes);
      if (decoded) {
        std::string again = encode_from_worker(*decoded);
        ASSERT_EQ(bytes.substr(0, again.size()), again) << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace gpu_worker
