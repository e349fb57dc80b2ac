#pragma once
// A byte-level BPE tokenizer for the tiny language-model files of the engine's tests: the 256
// byte pieces, whole-word pieces with the merges that build them, role words, and control
// tokens (type 3) such as "<|im_start|>" and "<|im_end|>". The newline piece is the byte-level
// character U+010A ("\xC4\x8A"). Filler pieces pad the vocabulary to a requested size.

#include "testing/whisper_models/gguf_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_whisper {

struct ChatTokenizerSpec {
  // Plain words that must encode to one piece each; a leading space is written as the space
  // piece "\xC4\xA0" by the builder.
  std::vector<std::string> words;
  // Control tokens after the chat pieces, in order (each gets type 3).
  std::vector<std::string> controls;
  std::string eos = "<|endoftext|>";  // added as a control token when not listed
  std::int32_t vocab_size = 0;        // 0: as many as needed; else padded with filler pieces
};

struct ChatTokenizer {
  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;  // 1 normal, 3 control
  std::vector<std::string> merges;  // "left right", best first
  std::int32_t eos_id = -1;

  // The id of the exact token text; -1 when absent.
  std::int32_t id(const std::string& text) const;
};

// The byte-level text of raw UTF-8 (each byte mapped to its printable stand-in).
std::string byte_level(const std::string& raw);

// The role words "system", "user" and "assistant", the chat pieces "<|im_start|>" and
// "<|im_end|>", then the words and controls `spec` lists. Throws std::invalid_argument when
// vocab_size is smaller than what the tokenizer needs.
ChatTokenizer make_chat_tokenizer(const ChatTokenizerSpec& spec);

// "tokenizer.ggml.model" gpt2, pre qwen2, tokens, token types, merges and the eos id.
void set_tokenizer_keys(GgufKeys& keys, const ChatTokenizer& tokenizer);

}  // namespace test_whisper
