/*
 * Turns the tool's JSON into timed words in two stages. Decoding into the private records comes
 * first and is all or nothing: if it fails, the result is empty. Filtering follows and is lenient:
 * unsuitable tokens are dropped one by one, then segments left without words.
 */
#include "core/whisper_json/whisper_words.h"

#include <algorithm>
#include <optional>
#include <string>

#include "support/base/text.h"
#include "support/json/record.h"

namespace hesk::core {

namespace {

namespace json = support::json;

// The subset of the tool's output we read. Every other key is skipped; the positional form of
// each record must hold all of its fields.
struct WjOffsets {
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  static json::RecordDescriptor<WjOffsets> describe() {
    return json::record("WjOffsets", json::field("from", &WjOffsets::from), json::field("to", &WjOffsets::to));
  }
};

struct WjToken {
  std::string text;
  // Optional, so that a missing or null value costs only this token and does not fail the whole
  // decoding.
  std::optional<double> p;
  std::optional<WjOffsets> offsets;

  static json::RecordDescriptor<WjToken> describe() {
    // The order of the fields is also the order of the positional form, as in ["hi",0.25,[3,4]],
    // so reordering them changes which input is accepted.
    return json::record("WjToken", json::field("text", &WjToken::text), json::optional("p", &WjToken::p),
                        json::optional("offsets", &WjToken::offsets));
  }
};

struct WjSegment {
  std::optional<WjOffsets> offsets;
  std::optional<std::vector<WjToken>> tokens;

  static json::RecordDescriptor<WjSegment> describe() {
    return json::record("WjSegment", json::optional("offsets", &WjSegment::offsets),
                        json::optional("tokens", &WjSegment::tokens));
  }
};

struct WjOutput {
  std::vector<WjSegment> transcription;

  static json::RecordDescriptor<WjOutput> describe() {
    return json::record("WjOutput", json::field("transcription", &WjOutput::transcription));
  }
};

// Whisper's segment-begin, timestamp and other control tokens.
bool is_special_token(std::string_view core) {
  if (core.starts_with("[_")) return true;
  return core.starts_with("<|") && core.ends_with("|>");
}

std::optional<WjWord> word_of(const WjToken& token) {
  std::string_view core = support::trim(token.text);
  if (core.empty() || is_special_token(core)) return std::nullopt;
  if (!token.p || !token.offsets) return std::nullopt;
  // An end before the start is raised to the start: 7 to 3 becomes 7 to 7.
  return WjWord{token.offsets->from, std::max(token.offsets->to, token.offsets->from), static_cast<float>(*token.p)};
}

}  // namespace

std::vector<WjSegmentWords> parse_whisper_json_words(std::string_view json) {
  // The parameter has the same name as the namespace alias; before "::" only namespaces and types
  // are looked up, so the call still finds the alias.
  auto output = json::decode<WjOutput>(json);
  if (!output) return {};

  std::vector<WjSegmentWords> segments;
  for (const WjSegment& segment : output->transcription) {
    if (!segment.offsets) continue;
    WjSegmentWords kept;
    if (segment.tokens) {
      for (const WjToken& token : *segment.tokens) {
        if (auto word = word_of(token)) kept.words.push_back(*word);
      }
    }
    // Dropping the segment here keeps the promise that a returned word list is never empty.
    if (kept.words.empty()) continue;
    kept.start_ms = segment.offsets->from;
    kept.end_ms = std::max(segment.offsets->to, segment.offsets->from);
    segments.push_back(std::move(kept));
  }
  return segments;
}

}  // namespace hesk::core
