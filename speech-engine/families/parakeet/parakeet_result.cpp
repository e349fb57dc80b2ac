/*
 * Turns decoder output into the session's tokens, words, text and single segment. decode_and_build
 * picks the decode routine by head kind, lets it fill session.emitted, and on success hands those
 * tokens to build_result. build_result filters hidden tokens, decodes the kept ids, groups them
 * into words, and last removes the detail the requested timestamp mode doesn't want. It appends to
 * the session's vectors and uses their sizes as indexes, so they must be empty when it starts.
 */
#include "speech-engine/families/parakeet/parakeet_result.h"

#include "speech-engine/core/dump/tensor_dump.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace transcribe::parakeet {
namespace {

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_letter(char c) { return ascii_lower(c) || (c >= 'A' && c <= 'Z'); }

// The three bytes are the UTF-8 form of U+2581, the mark SentencePiece puts in front of a word.
// The casts are needed because plain char may be signed, and 0xE2 would then compare as a negative
// number.
bool starts_word(const std::string& piece) {
  return piece.size() >= 3 && static_cast<unsigned char>(piece[0]) == 0xE2 &&
         static_cast<unsigned char>(piece[1]) == 0x96 && static_cast<unsigned char>(piece[2]) == 0x81;
}

std::string collapse_spaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // An empty output counts as a preceding space, so leading spaces go as well: "  a  b " becomes
    // "a b" once the trailing one is popped.
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::int64_t to_ms(std::int64_t frames, double frame_ms) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * frame_ms));
}

}  // namespace

bool is_locale_tag(std::string_view text) {
  // The shortest tag is seven characters, as in "<en-US>". Its inner part "en-US" has the dash at
  // 2 and a two-letter region. "<zh-Hant>" passes too, while "<es-419>" fails because a region
  // holds letters only, which also rules out a second dash.
  if (text.size() <= 6 || text.front() != '<' || text.back() != '>') return false;
  const std::string_view inner = text.substr(1, text.size() - 2);
  const std::size_t dash = inner.find('-');
  if (dash == std::string_view::npos || dash < 2 || dash > 3) return false;
  const std::string_view region = inner.substr(dash + 1);
  if (region.size() < 2 || region.size() > 4) return false;
  for (std::size_t i = 0; i < dash; ++i) {
    if (!ascii_lower(inner[i])) return false;
  }
  for (const char c : region) {
    if (!ascii_letter(c)) return false;
  }
  return true;
}

bool is_hidden_token(const Tokenizer& tokenizer, std::int32_t id) {
  return tokenizer.is_control_token(id) || is_locale_tag(tokenizer.token_text(id));
}

bool keeps_special_tokens(const transcribe_run_params& params) { return params.family_option == 1; }

// Cuts to whole microseconds and then to whole milliseconds, the same steps the stream path takes:
// 16001 samples give 1000062 us and so 1000 ms.
std::int64_t audio_end_ms(std::int64_t n_samples) { return n_samples * 1000000 / 16000 / 1000; }

void build_result(ParakeetSession& session, const std::vector<EmittedToken>& tokens, double frame_ms,
                  std::int64_t end_ms, const transcribe_run_params& params) {
  const Tokenizer& tokenizer = session.parakeet().tokenizer_;
  const bool keep_special = keeps_special_tokens(params);
  std::vector<std::int32_t> ids;
  for (const EmittedToken& emitted : tokens) {
    if (keep_special || !is_hidden_token(tokenizer, emitted.id)) ids.push_back(emitted.id);
  }
  std::vector<std::string> texts = tokenizer.decode_each(ids.data(), static_cast<std::int32_t>(ids.size()));
  session.tokens.reserve(ids.size());
  // Repeats the filter that built ids, so the number of tokens already pushed is the index of the
  // next text. Both loops must use the same condition.
  for (const EmittedToken& emitted : tokens) {
    if (!keep_special && is_hidden_token(tokenizer, emitted.id)) continue;
    transcribe_token token;
    token.id = emitted.id;
    token.text = std::move(texts[session.tokens.size()]);
    token.p = emitted.confidence;
    // The last encoder frame may reach past the audio, whose end bounds every span.
    token.t0_ms = std::min(to_ms(emitted.frame, frame_ms), end_ms);
    // The end is scaled from the summed frame index rather than added to the rounded start. With
    // 80 ms frames, frame 10 and duration 2 give 800 to 960, or 800 to 900 if the audio ends at
    // 900.
    token.t1_ms = std::min(to_ms(static_cast<std::int64_t>(emitted.frame) + emitted.duration, frame_ms), end_ms);
    token.segment = 0;
    session.tokens.push_back(std::move(token));
  }
  // Leaves before the valid flag is set, and keeps front() and back() below off an empty vector.
  if (session.tokens.empty()) {
    return;
  }

  // Closes the half-open token range [begin, end), which must not be empty because token end - 1
  // gives the end time. The ids are decoded together, and the one space the word mark may leave in
  // front is removed.
  auto close_word = [&](std::int32_t begin, std::int32_t end) {
    transcribe_word word;
    word.t0_ms = session.tokens[static_cast<std::size_t>(begin)].t0_ms;
    word.t1_ms = session.tokens[static_cast<std::size_t>(end - 1)].t1_ms;
    word.segment = 0;
    word.token_begin = begin;
    word.n_tokens = end - begin;
    word.text = tokenizer.decode(ids.data() + begin, end - begin);
    if (!word.text.empty() && word.text.front() == ' ') word.text.erase(0, 1);
    session.words.push_back(std::move(word));
  };
  std::int32_t word_begin = 0;
  const std::int32_t n_tokens = static_cast<std::int32_t>(session.tokens.size());
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    // The first token never closes a word, even when it carries the mark, since the range before
    // it is empty.
    if (i > 0 && starts_word(tokenizer.token_text(ids[static_cast<std::size_t>(i)]))) {
      close_word(word_begin, i);
      word_begin = i;
    }
    // The open word isn't stored yet, so the current size is the index it will get. If the third
    // token opens a new word, word 0 is pushed first and that token gets 1.
    session.tokens[static_cast<std::size_t>(i)].word = static_cast<std::int32_t>(session.words.size());
  }
  close_word(word_begin, n_tokens);

  session.text = collapse_spaces(tokenizer.decode(ids.data(), n_tokens));
  transcribe_segment segment;
  segment.text = session.text;
  segment.t0_ms = session.tokens.front().t0_ms;
  segment.t1_ms = session.tokens.back().t1_ms;
  segment.word_begin = 0;
  segment.n_words = static_cast<std::int32_t>(session.words.size());
  segment.token_begin = 0;
  segment.n_tokens = n_tokens;

  const std::int32_t mode =
      params.timestamps == TRANSCRIBE_TIMESTAMPS_DEFAULT ? TRANSCRIBE_TIMESTAMPS_TOKEN : params.timestamps;
  // Detail is dropped only now because word and segment times are taken from the tokens. Ranges
  // are zeroed along with the vectors they index, so none points at removed entries.
  if (mode == TRANSCRIBE_TIMESTAMPS_NONE || mode == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
    session.tokens.clear();
    session.words.clear();
    segment.word_begin = segment.n_words = segment.token_begin = segment.n_tokens = 0;
    if (mode == TRANSCRIBE_TIMESTAMPS_NONE) segment.t0_ms = segment.t1_ms = 0;
  } else if (mode == TRANSCRIBE_TIMESTAMPS_WORD) {
    session.tokens.clear();
    for (transcribe_word& word : session.words) word.token_begin = word.n_tokens = 0;
    segment.token_begin = segment.n_tokens = 0;
  }
  session.segments.push_back(std::move(segment));
  session.timestamp_kind = mode;
  session.valid = true;
}

transcribe_status decode_and_build(ParakeetSession& session, const float* rows, std::int32_t n_frames,
                                   std::int32_t n_samples, const transcribe_run_params& params,
                                   std::int32_t batch_index, const char* dump_name) {
  const ParakeetModel& model = session.parakeet();
  const ParakeetHParams& h = model.hparams;
  if (transcribe_dump_enabled()) {
    std::string name = dump_name != nullptr ? dump_name : "dec.enc_out";
    if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
    const std::int64_t shape[2] = {n_frames, h.d_model};
    dump_host_f32(name.c_str(), rows, static_cast<std::int64_t>(n_frames) * h.d_model, shape, 2,
                  h.prompt_enabled ? "decoder.enc_out_prompted" : "decoder.enc_out");
  }
  // A batch decodes its utterances one after another through the same session, so the tokens of
  // the previous one must go first.
  session.emitted.clear();
  const std::int64_t start = ggml_time_us();
  transcribe_status status = TRANSCRIBE_OK;
  switch (model.decoder.kind) {
    case kHeadTdt:
      status = decode_tdt(model.decoder, rows, n_frames, h.d_model, session.n_threads, session.emitted);
      break;
    case kHeadRnnt:
      status = decode_rnnt(model.decoder, rows, n_frames, h.d_model, session.n_threads, session.emitted);
      break;
    default: status = decode_ctc(model.decoder, rows, n_frames, h.d_model, session.n_threads, session.emitted); break;
  }
  session.decode_us = ggml_time_us() - start;
  if (status != TRANSCRIBE_OK) {
    return status;
  }
  build_result(session, session.emitted, frame_ms(h), audio_end_ms(n_samples), params);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
