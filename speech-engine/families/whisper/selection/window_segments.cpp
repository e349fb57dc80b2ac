// Segment texts and the cutting of a window's tokens at timestamp pairs.

#include "speech-engine/families/whisper/selection/window_segments.h"

#include "speech-engine/families/whisper/selection/token_classes.h"

#include <algorithm>

namespace transcribe::whisper {
namespace {

// One timestamp step is 20 ms, two 10 ms log-mel frames.
constexpr std::int64_t kMsPerTimestamp = 20;
constexpr std::int64_t kFramesPerTimestamp = 2;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string segment_text(std::span<const std::int32_t> tokens, std::int64_t first, std::int64_t last,
                         std::int32_t timestamp_begin, std::int32_t n_vocab, const Tokenizer& tokenizer) {
  const std::int64_t size = static_cast<std::int64_t>(tokens.size());
  first = std::clamp<std::int64_t>(first, 0, size);
  last = std::clamp<std::int64_t>(last, 0, size);
  std::vector<std::int32_t> text_ids;
  for (std::int64_t i = first; i < last; ++i) {
    const std::int32_t id = tokens[static_cast<std::size_t>(i)];
    if (is_text_token(id, timestamp_begin, n_vocab)) text_ids.push_back(id);
  }
  if (text_ids.empty()) return {};
  return trim_whitespace(tokenizer.decode(text_ids.data(), static_cast<std::int32_t>(text_ids.size())));
}

WhisperWindowSegments build_segments(std::span<const std::int32_t> tokens, const Tokenizer& tokenizer,
                                     std::int64_t offset_ms, std::int32_t window_frames, bool want_ts,
                                     std::int32_t timestamp_begin, std::int32_t n_vocab) {
  WhisperWindowSegments out;
  out.advance_frames = window_frames;

  const std::int64_t n = static_cast<std::int64_t>(tokens.size());
  const auto token = [&](std::int64_t i) { return tokens[static_cast<std::size_t>(i)]; };
  const auto timestamp_at = [&](std::int64_t i) { return is_timestamp_token(token(i), timestamp_begin, n_vocab); };
  const auto steps = [&](std::int64_t i) { return std::int64_t{token(i)} - timestamp_begin; };
  const auto add_segment = [&](std::int64_t first, std::int64_t last, std::int64_t start_ms, std::int64_t end_ms) {
    std::string text = segment_text(tokens, first, last, timestamp_begin, n_vocab, tokenizer);
    if (text.empty()) return;
    transcribe_segment segment;
    segment.text = std::move(text);
    segment.t0_ms = start_ms;
    segment.t1_ms = end_ms;
    out.segments.push_back(std::move(segment));
  };
  const auto add_tokens = [&](std::int64_t first, std::int64_t last) {
    out.token_lists.emplace_back(tokens.begin() + first, tokens.begin() + last);
  };

  // A boundary is the second timestamp of a pair: the end of one segment and the start of the next.
  std::vector<std::int64_t> boundaries;
  for (std::int64_t i = 1; i < n; ++i) {
    if (timestamp_at(i - 1) && timestamp_at(i)) boundaries.push_back(i);
  }
  const bool single_ending = n >= 2 && !timestamp_at(n - 2) && timestamp_at(n - 1);

  if (boundaries.empty()) {
    // One segment up to the last timestamp seen, or to the end of the window.
    std::int64_t end_steps = window_frames / 2;
    for (std::int64_t i = n; i-- > 0;) {
      if (timestamp_at(i) && token(i) != timestamp_begin) {
        end_steps = steps(i);
        break;
      }
    }
    if (n > 0 && want_ts) add_segment(0, n, offset_ms, offset_ms + kMsPerTimestamp * end_steps);
    if (n > 0) add_tokens(0, n);
    return out;
  }

  // The final slice either runs to a lone closing timestamp or keeps its closing pair whole;
  // text after the last pair belongs to no slice and is decoded again in the next window.
  if (single_ending) {
    boundaries.push_back(n);
  } else {
    boundaries.back() += 1;
  }

  std::int64_t prev = 0;
  for (std::size_t j = 0; j < boundaries.size(); ++j) {
    const std::int64_t boundary = boundaries[j];
    const bool last = j + 1 == boundaries.size();
    if (boundary > prev && timestamp_at(prev)) {
      const std::int64_t end_index = (last && !single_ending) ? boundary - 2 : boundary - 1;
      if (end_index >= prev && end_index < n && timestamp_at(end_index)) {
        if (want_ts) {
          const std::int64_t start_ms = offset_ms + kMsPerTimestamp * steps(prev);
          const std::int64_t end_ms = std::max(start_ms, offset_ms + kMsPerTimestamp * steps(end_index));
          add_segment(prev, boundary, start_ms, end_ms);
        }
        add_tokens(prev, boundary);
      }
    }
    prev = boundary;
  }

  // Without a lone closing timestamp the next window starts at the last complete pair.
  const std::int64_t last_boundary = boundaries.back();
  if (!single_ending && last_boundary >= 2 && last_boundary - 2 < n && timestamp_at(last_boundary - 2)) {
    out.advance_frames = static_cast<std::int32_t>(kFramesPerTimestamp * steps(last_boundary - 2));
  }
  return out;
}

}  // namespace transcribe::whisper
