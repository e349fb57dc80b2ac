/*
 * Turns the tokens decoded for one window into text segments with start and end times, cutting at
 * the timestamp tokens. window_segments drives the work: it builds raw segments, then, if token
 * times are wanted, sends each through time_tokens and, when a length limit is set, through
 * wrap_segment, which cuts at those times. The tt_ fields of the state carry the last accepted
 * timestamp from one segment to the next, so segments must be timed in order. Times are in ticks,
 * two for each timestamp step.
 */
#include "whisper-compat/detail/segments.h"

#include "whisper-compat/detail/token_energy.h"

#include <algorithm>
#include <cstring>

namespace whisper_compat {
namespace {

// Share of a token's text in the time of a stretch whose boundaries are unknown.
double text_weight(const std::string& text) {
  double weight = 0.0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the character. substr stops at the end of the text, so a
    // token that ends inside a character yields a short piece, which gets the default weight of 1.
    const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    const std::string cp = text.substr(i, length);
    i += length;
    if (cp == " ") {
      weight += 0.01;
    } else if (cp == "," || cp == "，" || cp == "、" || cp == "；" || cp == "：") {
      weight += 2.0;
    } else if (cp == "." || cp == "!" || cp == "?" || cp == "。" || cp == "．" || cp == "！" || cp == "？" ||
               cp == "…") {
      weight += 3.0;
    } else if ((cp.size() == 1 && cp[0] >= '0' && cp[0] <= '9') || (cp.size() == 3 && cp >= "０" && cp <= "９")) {
      weight += 3.0;
    } else {
      weight += 1.0;
    }
  }
  // "Hi, 5" weighs 1 + 1 + 2 + 0.01 + 3 = 7.01: punctuation and digits take longer to say or pause
  // on than a letter.
  return weight;
}

// Counts the bytes that do not continue a character. A character split over two tokens is
// therefore counted once, in the token that holds its first byte.
std::size_t utf8_length(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) {
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

// Cuts a segment before the token at which its text would pass max_len characters.
std::vector<Segment> wrap_segment(const whisper_context& ctx, Segment segment, const SegmentRules& rules) {
  std::vector<Segment> out;
  Segment current = segment;
  current.tokens.clear();
  current.text.clear();
  std::size_t chars = 0;
  for (const whisper_token_data& token : segment.tokens) {
    const bool special = token.id >= ctx.special.eot;
    const std::string& text = ctx.vocab[static_cast<std::size_t>(token.id)];
    const std::size_t add = special ? 0 : utf8_length(text);
    // With split_on_word a cut is possible only before a token that starts with a space, so a part
    // may grow past max_len until the next word begins.
    const bool may_cut = !rules.split_on_word || (!text.empty() && text[0] == ' ');
    // Requiring chars > 0 keeps parts from being empty: a token longer than max_len gets a part of
    // its own. With max_len 10 and 8 characters held, a token of 3 starts a new part and one of 2
    // still fits.
    if (!special && chars > 0 && chars + add > static_cast<std::size_t>(rules.max_len) && may_cut) {
      // Both parts share the start of this token, so they meet without a gap. The last part keeps
      // the end of the whole segment.
      current.t1 = token.t0;
      out.push_back(current);
      current = Segment{};
      current.t0 = token.t0;
      current.t1 = segment.t1;
      current.no_speech_prob = segment.no_speech_prob;
      chars = 0;
    }
    current.tokens.push_back(token);
    if (!special || rules.print_special) {
      current.text += text;
    }
    chars += add;
  }
  out.push_back(current);
  return out;
}

}  // namespace

// Gives every token a start and an end in four steps: take boundaries from confident timestamp
// guesses, fill the unknown ones by text weight, force the order, then move the edges to the
// sound. The neighbouring tokens share one boundary until that last step.
void time_tokens(const whisper_context& ctx, whisper_state& state, Segment& segment, float thold_pt,
                 float thold_ptsum) {
  std::vector<whisper_token_data>& tokens = segment.tokens;
  const std::size_t n = tokens.size();
  if (n == 0) {
    return;
  }
  const whisper_token beg = ctx.special.beg;
  const std::int64_t t0 = segment.t0;
  const std::int64_t t1 = std::max(segment.t1, segment.t0);
  if (n == 1) {
    tokens[0].t0 = t0;
    tokens[0].t1 = t1;
    return;
  }
  // bound[k] is the start of token k and the end of token k - 1; -1 is not known yet.
  std::vector<std::int64_t> bound(n + 1, -1);
  std::size_t first = 0;
  if (tokens[0].id == beg) {
    bound[0] = t0;
    bound[1] = t0;
    // A segment that opens with the first timestamp token starts a window. Later tid values count
    // from this time, not from the start of their own segment, so tt_begin must outlive the
    // segment.
    state.tt_begin = t0;
    state.tt_last = t0;
    state.tt_last_tid = beg;
    first = 1;
  } else {
    bound[0] = std::clamp(state.tt_last, t0, t1);
  }
  for (std::size_t j = first; j < n; ++j) {
    const whisper_token_data& token = tokens[j];
    // A guess counts only if both probabilities pass and it is later than the last accepted one.
    // With tt_begin 0, a tid 50 steps above beg gives tick 100. A time outside the segment is
    // dropped without touching tt_last_tid, so it cannot block later guesses.
    if (token.pt > thold_pt && token.ptsum > thold_ptsum && token.tid > state.tt_last_tid) {
      const std::int64_t time = state.tt_begin + 2 * static_cast<std::int64_t>(token.tid - beg);
      if (time <= t1 && time >= t0) {
        bound[j] = time;
        state.tt_last_tid = token.tid;
        state.tt_last = time;
      }
    }
  }
  // The last token starts and ends at the segment's end, which replaces any guess made for it
  // above.
  bound[n - 1] = t1;
  bound[n] = t1;
  // Unknown boundaries share the time between known ones in proportion to the text they hold.
  std::size_t known = 0;
  // bound[0] and bound[n] are both set by now, so each unknown run has a known value on either
  // side.
  for (std::size_t k = 1; k <= n; ++k) {
    if (bound[k] < 0) {
      continue;
    }
    if (k > known + 1) {
      double total = 0.0;
      std::vector<double> weights;
      for (std::size_t j = known; j < k; ++j) {
        const whisper_token id = tokens[j].id;
        weights.push_back(id >= ctx.special.eot ? 0.0 : text_weight(ctx.vocab[static_cast<std::size_t>(id)]));
        total += weights.back();
      }
      double acc = 0.0;
      for (std::size_t j = known + 1; j < k; ++j) {
        acc += weights[j - known - 1];
        // With known bounds 100 and 200 and weights 1 and 3, the boundary between the two tokens
        // is 100 + 0.25 * 100 = 125. Tokens that all weigh nothing share the time equally.
        const double share =
            total > 0.0 ? acc / total : static_cast<double>(j - known) / static_cast<double>(k - known);
        bound[j] = bound[known] + static_cast<std::int64_t>(share * static_cast<double>(bound[k] - bound[known]));
      }
    }
    known = k;
  }
  // Overlaps are removed: times only move forward and stay inside the segment.
  std::int64_t floor = t0;
  for (std::size_t k = 0; k <= n; ++k) {
    bound[k] = std::clamp(std::max(bound[k], floor), t0, t1);
    floor = bound[k];
  }
  for (std::size_t j = 0; j < n; ++j) {
    tokens[j].t0 = bound[j];
    tokens[j].t1 = bound[j + 1];
  }
  snap_token_edges(state.energy, ctx.special.eot, t0, t1, tokens);
  state.tt_last = t1;
}

// Cuts the window's tokens into segments at timestamp tokens, or keeps them as one for
// single_segment. seek is the window's start in ticks and is added to every time read from a
// token.
std::vector<Segment> window_segments(const whisper_context& ctx, whisper_state& state,
                                     const std::vector<whisper_token_data>& tokens, std::int64_t seek,
                                     std::int32_t seek_delta, float no_speech_prob, const SegmentRules& rules) {
  std::vector<Segment> raw;
  if (tokens.empty()) {
    return raw;
  }
  const whisper_token beg = ctx.special.beg;
  const whisper_token eot = ctx.special.eot;
  auto text_of = [&](const whisper_token_data& t) -> std::string {
    if (t.id < eot || rules.print_special) {
      return ctx.vocab[static_cast<std::size_t>(t.id)];
    }
    return {};
  };
  Segment current;
  // A first token that saw no timestamp at all (decoding without timestamps) starts the window.
  current.t0 = seek + 2 * static_cast<std::int64_t>(std::max(tokens[0].tid, beg) - beg);
  current.no_speech_prob = no_speech_prob;
  if (rules.single_segment) {
    current.tokens = tokens;
    for (const whisper_token_data& t : tokens) {
      current.text += text_of(t);
    }
    // A single segment spans the whole 3000-tick window, whatever seek_delta says.
    current.t1 = seek + 3000;
    raw.push_back(current);
  } else {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      current.tokens.push_back(tokens[i]);
      if (tokens[i].id > beg) {
        const std::int64_t t1 = seek + 2 * static_cast<std::int64_t>(tokens[i].tid - beg);
        // A timestamp that arrives before any text closes nothing; its token just stays in the
        // current segment.
        if (!current.text.empty()) {
          current.t1 = t1;
          raw.push_back(current);
          std::int64_t next_t0 = t1;
          // A run of timestamps closes one segment and opens the next: steps 50 and 60 end the
          // first at seek + 100 and start the second at seek + 120. The tokens skipped here belong
          // to neither segment.
          while (i + 1 < tokens.size() && tokens[i + 1].id > beg) {
            ++i;
            next_t0 = seek + 2 * static_cast<std::int64_t>(tokens[i].tid - beg);
          }
          current = Segment{};
          current.t0 = next_t0;
          current.no_speech_prob = no_speech_prob;
        }
        continue;
      }
      current.text += text_of(tokens[i]);
    }
    // Text with no closing timestamp ends where the window's advance ends. Leftover tokens without
    // text give no segment.
    if (!current.text.empty()) {
      current.t1 = seek + seek_delta;
      raw.push_back(current);
    }
  }
  std::vector<Segment> out;
  for (Segment& segment : raw) {
    if (rules.token_timestamps) {
      time_tokens(ctx, state, segment, rules.thold_pt, rules.thold_ptsum);
      // The length limit applies only together with token times, since wrap_segment takes its cut
      // times from the tokens.
      if (rules.max_len > 0) {
        for (Segment& part : wrap_segment(ctx, segment, rules)) {
          out.push_back(std::move(part));
        }
        continue;
      }
    }
    out.push_back(std::move(segment));
  }
  return out;
}

}  // namespace whisper_compat
