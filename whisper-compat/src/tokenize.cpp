// Text to token ids: the byte-level word split, then each word covered from the left by the
// longest vocabulary entry that matches at the current byte.

#include "whisper-compat/include/whisper.h"

#include "whisper-compat/detail/context.h"

#include "speech-engine/core/unicode/pretokenize.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Covers each word greedily and consults no merge ranks: with the entries "un", "unit" and "s",
// the word "units" becomes "unit" and "s". Null or empty text gives no tokens.
std::vector<whisper_token> tokenize_text(const whisper_context& ctx, const char* text) {
  std::vector<whisper_token> ids;
  if (text == nullptr || *text == '\0') {
    return ids;
  }
  std::size_t longest = 1;
  for (const auto& [piece, id] : ctx.token_ids) {
    // No lookup longer than the longest entry can match, so this bounds the tries at each byte.
    longest = std::max(longest, piece.size());
  }
  std::vector<std::string> words;
  try {
    words = transcribe::unicode::pretokenize_gpt2_raw(text);
  } catch (...) {
    // Malformed UTF-8: the whole text is one word, covered byte by byte.
    words = {std::string(text)};
  }
  for (const std::string& word : words) {
    std::size_t at = 0;
    while (at < word.size()) {
      std::size_t length = std::min(longest, word.size() - at);
      bool found = false;
      // Lengths are tried from long to short, so the first hit is the longest match.
      for (; length > 0; --length) {
        if (auto it = ctx.token_ids.find(word.substr(at, length)); it != ctx.token_ids.end()) {
          ids.push_back(it->second);
          at += length;
          found = true;
          break;
        }
      }
      if (!found) {
        whisper_compat::log_message(GGML_LOG_LEVEL_ERROR, "whisper_tokenize: unknown byte 0x%02x skipped\n",
                                    static_cast<unsigned char>(word[at]));
        // A byte without an entry yields no token, but the position must still advance or the loop
        // would not end.
        ++at;
      }
    }
  }
  return ids;
}

}  // namespace

// When the buffer is too small nothing is written and the negated count tells the caller the size
// needed: 12 tokens with room for 10 return -12.
extern "C" int whisper_tokenize(struct whisper_context* ctx, const char* text, whisper_token* tokens,
                                int n_max_tokens) {
  const std::vector<whisper_token> ids = tokenize_text(*ctx, text);
  const auto count = static_cast<int>(ids.size());
  if (count > n_max_tokens) {
    whisper_compat::log_message(GGML_LOG_LEVEL_ERROR, "whisper_tokenize: too many resulting tokens: %d (max %d)\n",
                                count, n_max_tokens);
    return -count;
  }
  std::copy(ids.begin(), ids.end(), tokens);
  return count;
}

// Runs the full tokenization and keeps only the count, so it costs as much as whisper_tokenize.
extern "C" int whisper_token_count(struct whisper_context* ctx, const char* text) {
  return static_cast<int>(tokenize_text(*ctx, text).size());
}
