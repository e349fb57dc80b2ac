/*
 * Fills a Tokenizer from GGUF metadata or from a plain token list, and answers the simple lookups
 * on it. load goes key by key: the model name picks kind, the token list sets the length that the
 * score and type lists must match, and merges and special ids come last. load_from_tokens sets the
 * same fields from its arguments. Both derive vocab from tokens, and the const lookups read what
 * the fill left behind with no locking, so filling has to be finished before threads share the
 * object.
 */
#include "speech-engine/core/tokenizer/tokenizer.h"

#include <string_view>
#include <utility>

#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/tokenizer/detail/gguf_keys.h"

namespace transcribe {

using transcribe::tokenizer_detail::KeyRead;

namespace {

constexpr char kModelKey[] = "tokenizer.ggml.model";
constexpr char kPreKey[] = "tokenizer.ggml.pre";
constexpr char kTokensKey[] = "tokenizer.ggml.tokens";
constexpr char kScoresKey[] = "tokenizer.ggml.scores";
constexpr char kTokenTypeKey[] = "tokenizer.ggml.token_type";
constexpr char kMergesKey[] = "tokenizer.ggml.merges";

// Files that name no pre-tokenizer were written for the qwen2 rules.
constexpr char kDefaultPreName[] = "qwen2";

// A list key that is present must match the vocabulary one for one.
template <typename T>
bool list_fits(KeyRead read, std::vector<T>& list, std::size_t token_count) {
  // An absent list is legal and is emptied, so values from an earlier load cannot linger beside a
  // new vocabulary. With 100 tokens, 100 scores or no scores key pass, while 99 scores fail.
  if (read == KeyRead::absent) {
    list.clear();
    return true;
  }
  return read == KeyRead::read && list.size() == token_count;
}

// Every refusal of a bad tokenizer description says which key failed and why.
transcribe_status refuse(const char* key, const char* why) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "tokenizer.load: %s %s", key, why);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

const char* absent_or_wrong(KeyRead read) { return read == KeyRead::absent ? "is missing" : "has the wrong type"; }

}  // namespace

// Must run after each replacement of tokens, because vocab holds ids that are positions in that
// vector.
void Tokenizer::rebuild_vocab() {
  vocab.clear();
  vocab.reserve(tokens.size() * 2);
  for (std::size_t id = 0; id < tokens.size(); ++id) {
    // emplace keeps an existing entry, so the lowest id of a repeated text wins.
    vocab.emplace(tokens[id], static_cast<std::int32_t>(id));
  }
}

transcribe_status Tokenizer::load(const gguf_context* gguf) {
  namespace keys = transcribe::tokenizer_detail;
  if (gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  if (const KeyRead read = keys::try_str(gguf, kModelKey, model_name); read != KeyRead::read) {
    return refuse(kModelKey, absent_or_wrong(read));
  }
  if (model_name == "gpt2") {
    kind = byte_level;
  } else if (model_name == "char") {
    kind = raw_bytes;
  } else if (model_name == "bpe" || model_name == "unigram") {
    kind = pieces;
  } else {
    // Unlike the refusals, this return logs nothing and has a status of its own, so a caller can
    // tell an unknown model from a malformed file.
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }

  pre_name.clear();
  switch (keys::try_str(gguf, kPreKey, pre_name)) {
    case KeyRead::absent: pre_name = kDefaultPreName; break;
    case KeyRead::read: break;
    case KeyRead::wrong_type: return refuse(kPreKey, "has the wrong type");
  }

  if (const KeyRead read = keys::read_str_array(gguf, kTokensKey, tokens); read != KeyRead::read) {
    return refuse(kTokensKey, read == KeyRead::absent ? "is missing" : "is not an array of strings");
  }
  if (tokens.empty()) return refuse(kTokensKey, "is empty");
  // Registered texts carry ids of the previous vocabulary, so they have to be added again after a
  // load.
  added.clear();
  rebuild_vocab();

  // scores is passed by reference, so list_fits sees the list as the read call left it, whatever
  // order the arguments are evaluated in.
  if (!list_fits(keys::read_f32_array(gguf, kScoresKey, scores), scores, tokens.size())) {
    return refuse(kScoresKey, "is not an array of one float32 per token");
  }
  if (!list_fits(keys::read_i32_array(gguf, kTokenTypeKey, token_types), token_types, tokens.size())) {
    return refuse(kTokenTypeKey, "is not an array of one int32 per token");
  }

  merge_ranks.clear();
  std::vector<std::string> merges;
  const KeyRead merges_read = keys::read_str_array(gguf, kMergesKey, merges);
  // Only a wrong type is refused. Without merges the load still succeeds, and a "gpt2" model can
  // then decode, but can_encode gives false and encode returns an error.
  if (merges_read == KeyRead::wrong_type) return refuse(kMergesKey, "is not an array of strings");
  merge_ranks.reserve(merges.size() * 2);
  std::string key;
  for (std::size_t j = 0; j < merges.size(); ++j) {
    const std::string& merge = merges[j];
    // The first space from byte 1 on separates the pieces, so a leading space stays with the left.
    const std::size_t space = merge.size() < 2 ? std::string::npos : merge.find(' ', 1);
    if (space == std::string::npos) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", j,
                     merge.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // For "ab c" the space is at 2, so the key is "ab", the separator byte, "c". encode_byte_level
    // builds its lookup keys in the same layout, so the two must change together.
    key.assign(merge, 0, space);
    key += merge_separator;
    key.append(merge, space + 1);
    merge_ranks.emplace(key, static_cast<std::int32_t>(j));  // a repeated pair keeps its first rank
  }

  struct SpecialKey {
    const char* key;
    std::int32_t* id;
  };
  const SpecialKey special_keys[] = {
      {"tokenizer.ggml.unknown_token_id", &unknown_id},
      {"tokenizer.ggml.bos_token_id", &bos_id},
      {"tokenizer.ggml.eos_token_id", &eos_id},
      {"tokenizer.ggml.blank_token_id", &blank_id},
  };
  for (const SpecialKey& special : special_keys) {
    // An absent id key is accepted; only a value of the wrong type ends the load.
    if (keys::try_int(gguf, special.key, *special.id) == KeyRead::wrong_type) {
      return refuse(special.key, "is not a signed 32-bit integer id");
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status Tokenizer::load_from_tokens(std::vector<std::string> token_texts, TokenizerSpecialIds special_ids) {
  if (token_texts.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  tokens = std::move(token_texts);
  rebuild_vocab();
  kind = raw_bytes;
  // With no model name, encode relies on kind alone to choose the raw-bytes path, and the empty
  // pre_name passes the check in encode_raw_bytes.
  model_name.clear();
  pre_name.clear();
  scores.clear();
  token_types.clear();
  merge_ranks.clear();
  added.clear();
  unknown_id = special_ids.unknown_id;
  bos_id = special_ids.bos_id;
  eos_id = special_ids.eos_id;
  blank_id = special_ids.blank_id;
  return TRANSCRIBE_OK;
}

// The text goes into added, not vocab, so encode never produces this id, and token_to_id returns
// it only when the vocabulary lacks the same text. The id is not checked against tokens.
void Tokenizer::add_special_token(std::string text, std::int32_t id) { added.insert_or_assign(std::move(text), id); }

std::int32_t Tokenizer::token_to_id(std::string_view text) const {
  if (const auto found = vocab.find(text); found != vocab.end()) return found->second;
  if (const auto found = added.find(text); found != added.end()) return found->second;
  return -1;
}

// Follows the checks at the top of encode, so a change to one needs the other. Merges are required
// only for "gpt2"; a raw-bytes vocabulary ranks by token id and needs just its tokens.
bool Tokenizer::can_encode() const {
  if (model_name == "gpt2" && !merge_ranks.empty()) return true;
  return kind == raw_bytes && !tokens.empty();
}

// When the file gave no token types the size test fails for every id, so nothing counts as a
// control token.
bool Tokenizer::is_control_token(std::int32_t id) const {
  return id >= 0 && static_cast<std::size_t>(id) < token_types.size() &&
         token_types[static_cast<std::size_t>(id)] == control_token_type;
}

// The reference points into tokens, so it is good only until the vocabulary is filled again.
const std::string& Tokenizer::token_text(std::int32_t id) const {
  if (id >= 0 && static_cast<std::size_t>(id) < tokens.size()) return tokens[static_cast<std::size_t>(id)];
  // Never destroyed: other threads may still hold the reference while the process exits.
  static const std::string* const empty = new std::string();
  return *empty;
}

}  // namespace transcribe
