// The host side of recognition: the CTC collapse of the log-probability rows, the language read
// from the first tag, and the result written into the session.
#include "speech-engine/blocks/decoding/ctc_greedy.h"
#include "speech-engine/families/sensevoice/sensevoice_model.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace transcribe::sensevoice {
namespace {

constexpr std::int32_t kBlank = 0;

// Removes one space at most: two leading spaces leave one.
void drop_leading_space(std::string& text) {
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
}

bool is_auto(const char* language) {
  return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0;
}

// The language of a "<|xx|>" tag, or empty for any other text or a language the model does not
// detect.
std::string tag_language(std::string tag) {
  drop_leading_space(tag);
  // The length test keeps the two markers from overlapping. "<|>" passes both the prefix and the
  // suffix test, yet its size of 3 minus 4 would wrap around in the substr below. "<|en|>" has 6
  // characters, so 2 are taken from offset 2, giving "en".
  if (tag.size() < 5 || !tag.starts_with("<|") || !tag.ends_with("|>")) return {};
  std::string inner = tag.substr(2, tag.size() - 4);
  for (const char* code : {"zh", "en", "yue", "ja", "ko"}) {
    if (inner == code) return inner;
  }
  return {};
}

}  // namespace

bool keeps_special_tokens(const transcribe_run_params* params) {
  return params != nullptr && params->family_option == 1;
}

transcribe_status ctc_decode_result(SenseVoiceSession& session, const SenseVoiceModel& model,
                                    const transcribe_run_params* params, const float* log_probs, std::int32_t n_frames,
                                    std::int32_t vocab_size, const char* language, std::int32_t n_samples) {
  const std::int64_t start = ggml_time_us();
  const Tokenizer& tokenizer = model.tokenizer_;
  std::vector<decoding::CtcEmission> emissions;
  decoding::ctc_greedy_collapse(log_probs, n_frames, vocab_size, kBlank, emissions);
  session.token_ids.clear();
  for (const decoding::CtcEmission& e : emissions) session.token_ids.push_back(e.id);
  const std::vector<std::int32_t>& ids = session.token_ids;
  if (ids.empty()) {
    session.decode_us = ggml_time_us() - start;
    return TRANSCRIBE_OK;
  }

  // Only an automatic run takes its language from the output, and only from the first emitted id.
  // A tag outside the list in tag_language, such as "<|nospeech|>", sets an empty language.
  if (is_auto(language) && tokenizer.is_control_token(ids.front())) {
    session.language = tag_language(tokenizer.decode(ids.data(), 1));
  }
  session.tokens.clear();
  // The token list keeps control tokens whatever the parameters say; only the text below leaves
  // them out. The segment's n_tokens can therefore exceed the number of tokens seen in its text.
  std::vector<std::string> texts = tokenizer.decode_each(ids.data(), static_cast<std::int32_t>(ids.size()));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    transcribe_token& token = session.tokens.emplace_back();
    token.id = ids[i];
    token.text = std::move(texts[i]);
  }
  const bool keep_special = keeps_special_tokens(params);
  std::vector<std::int32_t> text_ids;
  for (const std::int32_t id : ids) {
    if (keep_special || !tokenizer.is_control_token(id)) text_ids.push_back(id);
  }
  // The kept ids are decoded in one call, not joined from the token texts above. An output of
  // control tokens alone gives an empty text but still a segment and a valid result.
  std::string text =
      text_ids.empty() ? std::string() : tokenizer.decode(text_ids.data(), static_cast<std::int32_t>(text_ids.size()));
  drop_leading_space(text);

  transcribe_segment& segment = session.segments.emplace_back();
  segment.text = text;
  segment.t0_ms = 0;
  // Without timestamps the one segment spans the whole input: 24000 samples at 16000 Hz give 1500
  // ms.
  segment.t1_ms = model.hparams.sample_rate > 0
                      ? std::llround(static_cast<double>(n_samples) * 1000.0 / model.hparams.sample_rate)
                      : 0;
  segment.n_tokens = static_cast<std::int32_t>(session.tokens.size());
  // The segment took its copy above, so the string can be moved away here.
  session.text = std::move(text);
  session.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  session.valid = true;
  session.decode_us = ggml_time_us() - start;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sensevoice
