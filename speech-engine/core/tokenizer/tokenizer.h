#pragma once
// Text <-> token ids for every model family. A model owns one Tokenizer, fills it once (from the
// GGUF file's "tokenizer.ggml." keys, or from a plain token list for legacy whisper files) and then
// only reads it, from any number of threads.
//
// Text is UTF-8 in byte strings; token ids are int32 with -1 for no token. Malformed UTF-8 handed
// to encode raises std::invalid_argument from the Unicode layer; the C interface's barrier turns it
// into a status, so it is deliberately not caught here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "speech-engine/include/transcribe.h"

struct gguf_context;

namespace transcribe {

// Token texts as keys; lookups take a string_view so encode never allocates to ask.
struct TokenizerTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using TokenizerTextMap = std::unordered_map<std::string, std::int32_t, TokenizerTextHash, std::equal_to<>>;

// The argument of Tokenizer::load_from_tokens, in this order.
struct TokenizerSpecialIds {
  std::int32_t unknown_id = -1;
  std::int32_t bos_id = -1;
  std::int32_t eos_id = -1;
  std::int32_t blank_id = -1;
};

class Tokenizer {
 public:
  // `kind`: how encode and decode treat the vocabulary.
  static constexpr std::int32_t pieces = 0;      // "bpe", "unigram": decode only
  static constexpr std::int32_t byte_level = 1;  // "gpt2": byte-level BPE ranked by the merge list
  static constexpr std::int32_t raw_bytes = 2;   // "char" and token lists: BPE ranked by token id

  // The token type that marks a control token.
  static constexpr std::int32_t control_token_type = 3;

  // Separates the two pieces of a merge_ranks key (U+001F, one byte in UTF-8).
  static constexpr char merge_separator = '\x1F';

  // Fills the tokenizer from the GGUF context's "tokenizer.ggml." keys. TRANSCRIBE_OK;
  // TRANSCRIBE_ERR_INVALID_ARGUMENT for a null context; TRANSCRIBE_ERR_NOT_IMPLEMENTED for an
  // unknown model value; TRANSCRIBE_ERR_GGUF_LOAD for a missing or malformed key. A failed load
  // leaves what it had filled so far; the caller discards the model.
  transcribe_status load(const gguf_context* gguf);

  // Takes over `token_texts` (id = position) as a raw-bytes vocabulary. An empty list gives
  // TRANSCRIBE_ERR_INVALID_ARGUMENT and changes nothing.
  transcribe_status load_from_tokens(std::vector<std::string> token_texts, TokenizerSpecialIds special_ids);

  // Registers a text for token_to_id; a later registration of the same text replaces the id.
  void add_special_token(std::string text, std::int32_t id);

  // Splits and merges `text` into `ids` (emptied first). Special-token texts are not recognised,
  // nothing is normalised and no bos/eos is added. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT,
  // TRANSCRIBE_ERR_NOT_IMPLEMENTED or TRANSCRIBE_ERR_GGUF_LOAD as the vocabulary allows.
  transcribe_status encode(std::string_view text, std::vector<std::int32_t>& ids) const;

  // What becomes of a character that the last id leaves cut: U+FFFD when no token can follow
  // any more, left out while a stream may still give the token that completes it.
  enum class CutTail { replace, leave_out };

  // Text of the ids; ids outside the vocabulary are skipped, control tokens are not. Always
  // UTF-8: bytes that form no character come out as U+FFFD, and so does a cut-off last one
  // unless `tail` leaves it out.
  std::string decode(const std::int32_t* ids, std::int32_t count, CutTail tail = CutTail::replace) const;

  // The text of each id, one string per id (empty for one outside the vocabulary), all UTF-8:
  // a character cut between tokens is given with the token that completes it, and one never
  // completed comes out as U+FFFD (a cut-off last one with the last token, as `tail` says).
  // Joined they make decode's text.
  std::vector<std::string> decode_each(const std::int32_t* ids, std::int32_t count,
                                       CutTail tail = CutTail::replace) const;

  // The lowest id whose text is exactly `text`, else its registered special id, else -1.
  std::int32_t token_to_id(std::string_view text) const;

  // Whether encode can work at all with this vocabulary (the pre-tokenizer name is not checked).
  bool can_encode() const;

  bool is_control_token(std::int32_t id) const;

  // The token's text, or one shared empty string for an id outside the vocabulary.
  const std::string& token_text(std::int32_t id) const;

  std::string model_name;
  std::string pre_name;
  std::int32_t kind = pieces;
  std::vector<std::string> tokens;
  std::vector<float> scores;              // empty or one per token; kept, not used by encode/decode
  std::vector<std::int32_t> token_types;  // empty or one per token
  TokenizerTextMap vocab;                 // text -> lowest id with that text
  TokenizerTextMap added;                 // texts registered by add_special_token
  TokenizerTextMap merge_ranks;           // left U+001F right -> first position in the merge list
  std::int32_t unknown_id = -1;
  std::int32_t bos_id = -1;
  std::int32_t eos_id = -1;
  std::int32_t blank_id = -1;

 private:
  void rebuild_vocab();
  void append_token_bytes(std::int32_t id, std::string& out) const;
  transcribe_status encode_byte_level(std::string_view text, std::vector<std::int32_t>& ids) const;
  transcribe_status encode_raw_bytes(std::string_view text, std::vector<std::int32_t>& ids) const;
};

}  // namespace transcribe
