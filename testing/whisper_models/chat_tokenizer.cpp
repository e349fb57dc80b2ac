/*
 * Builds a small byte-level BPE vocabulary in memory and copies it into GGUF metadata keys. A
 * token's id is its position in `tokens`, so insertion order fixes the ids: byte pieces first,
 * then word prefixes, control tokens and filler. Words go through the same byte mapping as the
 * base pieces, so each merge joins two pieces that are already in the vocabulary.
 */
#include "testing/whisper_models/chat_tokenizer.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace test_whisper {
namespace {

constexpr std::int32_t kNormal = 1;
constexpr std::int32_t kControl = 3;

// The printable code point that stands for byte b: printable Latin-1 bytes stand for themselves,
// the others take the code points from 256 on, in byte order.
std::uint32_t stand_in(std::uint8_t b) {
  const auto printable = [](std::uint32_t c) { return (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || c >= 174; };
  if (printable(b)) return b;
  // Counts the unprintable bytes below b. For a space (32) all 32 lower bytes count, giving 256 +
  // 32 = 288, which is U+0120. The largest result is 323, for byte 173.
  std::uint32_t next = 256;
  for (std::uint32_t c = 0; c < b; ++c) {
    if (!printable(c)) ++next;
  }
  return next;
}

std::string utf8(std::uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else {
    // Two bytes are enough because stand_in stays below 0x800. For 288 they are 0xC0 | 4 and 0x80
    // | 32, that is C4 A0.
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// The characters of a byte-level text (each one or two bytes of UTF-8).
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = (static_cast<unsigned char>(text[i]) & 0x80) == 0 ? 1 : 2;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string byte_level(const std::string& raw) {
  std::string out;
  for (const char c : raw) out += utf8(stand_in(static_cast<std::uint8_t>(c)));
  return out;
}

std::int32_t ChatTokenizer::id(const std::string& text) const {
  const auto it = std::find(tokens.begin(), tokens.end(), text);
  return it == tokens.end() ? -1 : static_cast<std::int32_t>(it - tokens.begin());
}

ChatTokenizer make_chat_tokenizer(const ChatTokenizerSpec& spec) {
  ChatTokenizer t;
  std::set<std::string> known;
  const auto add = [&](const std::string& text, std::int32_t type) {
    // A repeated text is dropped whole, so ids stay unique and tokens and types keep equal
    // lengths.
    if (!known.insert(text).second) return;
    t.tokens.push_back(text);
    t.types.push_back(type);
  };
  for (int b = 0; b < 256; ++b) add(utf8(stand_in(static_cast<std::uint8_t>(b))), kNormal);
  std::vector<std::string> words{"system", "user", "assistant"};
  words.insert(words.end(), spec.words.begin(), spec.words.end());
  std::set<std::string> merged;
  for (const std::string& word : words) {
    // A prefix chain: each merge joins the pieces so far with the next character.
    const std::vector<std::string> chars = characters(byte_level(word));
    std::string piece = chars.empty() ? std::string() : chars[0];
    for (std::size_t i = 1; i < chars.size(); ++i) {
      // "user" yields the merges "u s", "us e" and "use r" and the pieces "us", "use" and "user".
      // The separator is unambiguous because byte_level has already turned real spaces into
      // U+0120.
      const std::string merge = piece + " " + chars[i];
      if (merged.insert(merge).second) t.merges.push_back(merge);
      piece += chars[i];
      add(piece, kNormal);
    }
  }
  std::vector<std::string> controls{"<|im_start|>", "<|im_end|>"};
  controls.insert(controls.end(), spec.controls.begin(), spec.controls.end());
  if (std::find(controls.begin(), controls.end(), spec.eos) == controls.end()) controls.push_back(spec.eos);
  for (const std::string& control : controls) add(control, kControl);
  // The lookup succeeds because eos was put among the controls above.
  t.eos_id = t.id(spec.eos);
  if (spec.vocab_size > 0) {
    if (static_cast<std::size_t>(spec.vocab_size) < t.tokens.size()) {
      throw std::invalid_argument("chat tokenizer needs a larger vocabulary");
    }
    // i advances even when add drops a name that is already listed, so the loop still ends.
    for (std::int32_t i = 0; t.tokens.size() < static_cast<std::size_t>(spec.vocab_size); ++i) {
      add("<|filler_" + std::to_string(i) + "|>", kControl);
    }
  }
  return t;
}

void set_tokenizer_keys(GgufKeys& keys, const ChatTokenizer& t) {
  keys.set("tokenizer.ggml.model", std::string("gpt2"))
      .set("tokenizer.ggml.pre", std::string("qwen2"))
      .set("tokenizer.ggml.tokens", t.tokens)
      .set("tokenizer.ggml.token_type", t.types)
      .set("tokenizer.ggml.merges", t.merges)
      .set("tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(t.eos_id));
}

}  // namespace test_whisper
