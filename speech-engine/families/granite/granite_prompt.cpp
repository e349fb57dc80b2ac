/*
 * Builds the token lists around the audio gap of a prompt and turns a timestamped transcript back
 * into timed words. The two halves are linked by the tag format: the timestamp instruction asks
 * for tags such as "[T:45]", and read_tag accepts that form when the decoded text comes back.
 * build_prompt chooses the instruction, then the chat or plain frame, and leaves the caller to
 * insert the audio positions between prefix and suffix. Apart from the tokenizer and model it is
 * given, no state is kept between calls.
 */
#include "speech-engine/families/granite/granite_prompt.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/log/engine_log.h"

#include <cstring>
#include <string_view>

namespace transcribe::granite {
namespace {

// The leading space is part of the encoded text, as in the plus variant's instruction below;
// removing it can change the tokens.
constexpr char kTimestampInstruction[] =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
constexpr char kPlusSystem[] =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
    "a helpful AI assistant";
constexpr char kDefaultSystem[] =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";

// Names are compared exactly; an empty or unknown variant gets the last instruction.
std::string variant_instruction(const std::string& variant) {
  if (variant == "granite-speech-4.1-2b") return "transcribe the speech with proper punctuation and capitalization.";
  if (variant == "granite-speech-4.1-2b-plus") return " can you transcribe the speech into a written format?";
  return "can you transcribe the speech into a written format?";
}

struct LanguageRow {
  const char* name;
  // An initializer_list is only a view of its elements. The rows stay valid because they are built
  // in place in a static table.
  std::initializer_list<const char*> texts;
};

// Only four ASCII characters count, so bytes of multi-byte UTF-8 text are never cut by trim.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trim(const std::string& s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && is_space(s[begin])) ++begin;
  while (end > begin && is_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// Reads a tag "[T:" digits "]" (whitespace allowed after the colon and before the bracket) at
// `at`; answers the position after it, or 0 when there is no tag there.
std::size_t read_tag(const std::string& s, std::size_t at, std::int64_t& value) {
  // Near the end of the string compare sees fewer than three characters and reports a difference.
  // The position itself must not exceed the size, or compare throws.
  if (s.compare(at, 3, "[T:") != 0) return 0;
  std::size_t i = at + 3;
  while (i < s.size() && is_space(s[i])) ++i;
  const std::size_t digits = i;
  std::int64_t v = 0;
  // Values are centiseconds; a run of digits past what a recording can hold is capped instead
  // of overflowing.
  constexpr std::int64_t kCap = std::int64_t{1} << 40;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // With v at most 2^40, the product by ten stays far below the 64-bit limit before the cap is
    // applied again.
    v = std::min(kCap, v * 10 + (s[i] - '0'));
    ++i;
  }
  if (i == digits) return 0;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size() || s[i] != ']') return 0;
  // Written only for a complete tag, so the caller's value is untouched on failure. A shortest tag
  // such as "[T:4]" takes five characters, so a success never returns 0.
  value = v;
  return i + 1;
}

}  // namespace

const char* language_name(const char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const LanguageRow kRows[] = {
      {"German", {"de", "ger", "deu", "german"}},
      {"French", {"fr", "fra", "fre", "french"}},
      {"Spanish", {"es", "spa", "spanish"}},
      {"Portuguese", {"pt", "por", "portuguese"}},
      {"Japanese", {"ja", "jpn", "japanese"}},
      {"Italian", {"it", "ita", "italian"}},
      {"Mandarin", {"zh", "zh-cn", "cmn", "mandarin", "chinese"}},
      {"English", {"en", "eng", "english"}},
  };
  for (const LanguageRow& row : kRows) {
    for (const char* accepted : row.texts) {
      // Whole strings must match: "zh-CN" becomes "zh-cn" and gives Mandarin, while "en-US" is in
      // no row and gives null.
      if (lower == accepted) return row.name;
    }
  }
  return nullptr;
}

transcribe_status build_prompt(const GraniteModel& model, const transcribe_run_params* params,
                               std::vector<std::int32_t>& prefix, std::vector<std::int32_t>& suffix) {
  std::string instruction = variant_instruction(model.hparams.variant);
  // Translation takes precedence: when both are requested, the timestamp instruction is not sent.
  if (params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE) {
    if (params->target_language == nullptr || *params->target_language == '\0') {
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite: translate task requires --target-language");
    }
    const char* name = language_name(params->target_language);
    if (name == nullptr) {
      return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite: target_language '%s' is not advertised",
                  params->target_language);
    }
    instruction = std::string("can you translate the speech into ") + name + "?";
  } else if (params != nullptr && params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
    instruction = kTimestampInstruction;
  }
  const Tokenizer& tok = model.tokenizer_;
  const GraniteSpecialTokens& sp = model.special;
  // The template is only searched for the role marker, never rendered. The chat form also needs
  // both role ids, since they are pushed directly. The marker itself is 17 characters long, which
  // is the size tested first.
  const bool chat = model.chat_template.size() >= 17 &&
                    model.chat_template.find("<|start_of_role|>") != std::string::npos && sp.start_of_role >= 0 &&
                    sp.end_of_role >= 0;
  std::vector<std::int32_t> piece;
  // Text is encoded into a scratch list and appended only on success. An earlier part may already
  // be in the output when a later one fails, so the lists are usable only after TRANSCRIBE_OK.
  const auto add = [&](std::vector<std::int32_t>& out, std::string_view text) {
    piece.clear();
    const transcribe_status status = tok.encode(text, piece);
    if (status == TRANSCRIBE_OK) out.insert(out.end(), piece.begin(), piece.end());
    return status;
  };
  if (chat) {
    const char* system = model.hparams.variant == "granite-speech-4.1-2b-plus" ? kPlusSystem : kDefaultSystem;
    prefix.push_back(sp.start_of_role);
    if (transcribe_status s = add(prefix, "system"); s != TRANSCRIBE_OK) return s;
    prefix.push_back(sp.end_of_role);
    if (transcribe_status s = add(prefix, system); s != TRANSCRIBE_OK) return s;
    prefix.push_back(sp.end_of_text);
    if (transcribe_status s = add(prefix, "\n"); s != TRANSCRIBE_OK) return s;
    prefix.push_back(sp.start_of_role);
    if (transcribe_status s = add(prefix, "user"); s != TRANSCRIBE_OK) return s;
    // The prefix stops right after the user header, so the audio opens the user's turn and the
    // instruction in the suffix follows it.
    prefix.push_back(sp.end_of_role);
    if (transcribe_status s = add(suffix, instruction); s != TRANSCRIBE_OK) return s;
    suffix.push_back(sp.end_of_text);
    if (transcribe_status s = add(suffix, "\n"); s != TRANSCRIBE_OK) return s;
    suffix.push_back(sp.start_of_role);
    if (transcribe_status s = add(suffix, "assistant"); s != TRANSCRIBE_OK) return s;
    // The assistant turn is left open, so the first generated token begins the answer.
    suffix.push_back(sp.end_of_role);
    return TRANSCRIBE_OK;
  }
  if (transcribe_status s = add(prefix, "USER: "); s != TRANSCRIBE_OK) {
    return fail(s, "granite: tokenize(prefix) failed");
  }
  if (transcribe_status s = add(suffix, instruction + "\n ASSISTANT:"); s != TRANSCRIBE_OK) {
    return fail(s, "granite: tokenize(suffix) failed");
  }
  return TRANSCRIBE_OK;
}

std::string parse_word_timestamps(const std::string& transcript, std::int64_t duration_ms,
                                  std::vector<transcribe_word>& words, std::vector<transcribe_segment>& segments) {
  std::vector<transcribe_word> found;
  std::string current;
  std::int64_t previous_tag = -1;
  std::int64_t wraps = 0;
  std::int64_t previous_end = 0;
  // Text collected since the previous tag becomes a word from previous_end to the given end. A
  // blank or a lone "_" yields no word, but its tag still moves the clock: "hello [T:45] _ [T:80]
  // world [T:120]" gives hello 0 to 450 ms and world 800 to 1200 ms.
  const auto emit = [&](std::int64_t end) {
    const std::string word = trim(current);
    if (!word.empty() && word != "_") {
      transcribe_word w;
      w.text = word;
      w.t0_ms = previous_end;
      w.t1_ms = end;
      found.push_back(std::move(w));
    }
    current.clear();
  };
  for (std::size_t i = 0; i < transcript.size();) {
    std::int64_t value = 0;
    if (transcript[i] == '[') {
      if (const std::size_t next = read_tag(transcript, i, value); next != 0) {
        // A value lower than the one before it counts as a wrap, and each wrap adds 10000 ms: tags
        // 990 and then 12 end at 9900 ms and 120 + 10000 = 10120 ms. Equal values do not wrap.
        if (previous_tag >= 0 && value < previous_tag) ++wraps;
        previous_tag = value;
        const std::int64_t end = value * 10 + wraps * 10000;
        emit(end);
        previous_end = end;
        i = next;
        continue;
      }
    }
    // A bracket that does not open a valid tag is kept as ordinary text.
    current.push_back(transcript[i]);
    ++i;
  }
  // Text after the last tag ends at the duration, but never before that tag. Without tags, the
  // whole transcript becomes one word starting at 0.
  emit(std::max(previous_end, duration_ms));
  std::string text;
  for (const transcribe_word& w : found) {
    if (!text.empty()) text.push_back(' ');
    text += w.text;
  }
  if (!found.empty()) {
    transcribe_segment segment;
    segment.text = text;
    segment.t0_ms = found.front().t0_ms;
    segment.t1_ms = found.back().t1_ms;
    segment.word_begin = 0;
    segment.n_words = static_cast<std::int32_t>(found.size());
    segments.push_back(std::move(segment));
  }
  words.insert(words.end(), found.begin(), found.end());
  return text;
}

}  // namespace transcribe::granite
