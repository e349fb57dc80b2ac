// Tokenizer::encode: byte-level BPE ranked by the merge list, and raw-byte BPE ranked by token id.

#include <string>
#include <vector>

#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/tokenizer/detail/bpe_merge.h"
#include "speech-engine/core/tokenizer/tokenizer.h"
#include "speech-engine/core/unicode/pretokenize.h"

namespace transcribe {

using transcribe::tokenizer_detail::BpeMerger;
using transcribe::tokenizer_detail::BpeSymbol;
using transcribe::tokenizer_detail::character_length;
using transcribe::tokenizer_detail::symbol_text;
using transcribe::tokenizer_detail::SymbolUnit;

namespace {

// Merging runs inside one word at a time, so where the text is cut affects the ids. A vocabulary
// paired with the wrong splitter still encodes, but to different tokens.
std::vector<std::string> byte_level_words(const std::string& pre_name, std::string_view text) {
  namespace unicode = transcribe::unicode;
  if (pre_name == "gpt2") return unicode::pretokenize_gpt2(text);
  if (pre_name == "granite") return unicode::pretokenize_granite(text);
  if (pre_name != "qwen2" && !pre_name.empty()) {
    transcribe_log(TRANSCRIBE_LOG_WARNING, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                   pre_name.c_str());
  }
  return unicode::pretokenize_qwen2(text);
}

}  // namespace

transcribe_status Tokenizer::encode(std::string_view text, std::vector<std::int32_t>& ids) const {
  // Emptied before any check, so a call refused up front leaves no old ids. A failure further on,
  // at a piece missing from the vocabulary, can leave the ids of earlier pieces, so callers should
  // use ids only on TRANSCRIBE_OK.
  ids.clear();
  // kind is tested before model_name because a vocabulary from load_from_tokens has an empty name
  // and would otherwise be turned away below.
  if (kind == raw_bytes) {
    if (tokens.empty()) return TRANSCRIBE_ERR_GGUF_LOAD;
    return encode_raw_bytes(text, ids);
  }
  if (model_name != "gpt2") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  if (merge_ranks.empty()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Placed after the vocabulary checks, so even empty text reports a vocabulary that cannot
  // encode.
  if (text.empty()) return TRANSCRIBE_OK;
  return encode_byte_level(text, ids);
}

transcribe_status Tokenizer::encode_byte_level(std::string_view text, std::vector<std::int32_t>& ids) const {
  const std::vector<std::string> words = byte_level_words(pre_name, text);
  ids.reserve(words.size() * 2);

  std::string key;  // reused for every pair lookup
  // Returns the pair's position in the merge list, or -1 if it is not there. The separator keeps
  // "ab" + "c" apart from "a" + "bc", which would share a key if simply joined.
  const auto merge_rank = [&](std::string_view left, std::string_view right) -> std::int32_t {
    key.assign(left);
    key += merge_separator;
    key.append(right);
    const auto found = merge_ranks.find(std::string_view(key));
    return found == merge_ranks.end() ? -1 : found->second;
  };

  BpeMerger merger;
  for (const std::string& word : words) {
    const std::vector<BpeSymbol>& symbols = merger.run(word, SymbolUnit::utf8_character, merge_rank);
    // The symbols form a list linked by index: the walk starts at 0, follows next and stops at a
    // negative index. Going through the vector in order instead would ignore those links. An empty
    // word starts at -1 and skips the loop.
    for (std::int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next) {
      const BpeSymbol& symbol = symbols[static_cast<std::size_t>(i)];
      if (symbol.n == 0) continue;
      const std::string_view piece = symbol_text(symbol);
      if (const auto found = vocab.find(piece); found != vocab.end()) {
        ids.push_back(found->second);
        continue;
      }
      // An unmerged piece falls back to its single characters.
      for (std::size_t pos = 0; pos < piece.size();) {
        const std::string_view character = piece.substr(pos, character_length(piece, pos));
        const auto found = vocab.find(character);
        if (found == vocab.end()) {
          const std::string shown(character);
          transcribe_log(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                         shown.c_str());
          return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ids.push_back(found->second);
        pos += character.size();
      }
    }
  }
  return TRANSCRIBE_OK;
}

// The rank of a pair is the id of the token that its joined text forms, so the order of the token
// list takes the place of a merge list. If "he" is token 3, the pair "h" and "e" has rank 3; a
// join that is no token has -1.
transcribe_status Tokenizer::encode_raw_bytes(std::string_view text, std::vector<std::int32_t>& ids) const {
  if (text.empty()) return TRANSCRIBE_OK;
  if (!pre_name.empty() && pre_name != "gpt2") {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                   pre_name.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::vector<std::string> words = transcribe::unicode::pretokenize_gpt2_raw(text);
  ids.reserve(words.size() * 2);

  // Adjacent symbols are contiguous in the word, so their join is the view that spans both.
  const auto token_rank = [&](std::string_view left, std::string_view right) -> std::int32_t {
    // The view runs past the end of left into right without copying, so this is valid only for
    // neighbours in one buffer, left first.
    const auto found = vocab.find(std::string_view(left.data(), left.size() + right.size()));
    return found == vocab.end() ? -1 : found->second;
  };

  BpeMerger merger;
  for (const std::string& word : words) {
    const std::vector<BpeSymbol>& symbols = merger.run(word, SymbolUnit::byte, token_rank);
    for (std::int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next) {
      const BpeSymbol& symbol = symbols[static_cast<std::size_t>(i)];
      if (symbol.n == 0) continue;
      const std::string_view piece = symbol_text(symbol);
      if (const auto found = vocab.find(piece); found != vocab.end()) {
        ids.push_back(found->second);
        continue;
      }
      // A piece that is no token is spelled out byte by byte, which needs a one-byte token for
      // each of its values.
      for (const char byte : piece) {
        const auto found = vocab.find(std::string_view(&byte, 1));
        if (found == vocab.end()) {
          // Going through unsigned char first stops sign extension: where char is signed, byte
          // 0xE9 would otherwise print as 0xFFFFFFE9.
          transcribe_log(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                         static_cast<unsigned>(static_cast<unsigned char>(byte)));
          return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ids.push_back(found->second);
      }
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
