/*
 * Decodes the whisper tool's JSON into nested records: the output holds segments, and a segment
 * may hold offsets and tokens. Each type describes its own members, and parsing starts from the
 * outermost one.
 */
#include "desktop/meeting/model/whisper_json.h"

namespace hesk::meeting {

support::json::RecordDescriptor<WhisperJsonOffsets> WhisperJsonOffsets::describe() {
  namespace json = support::json;
  using O = WhisperJsonOffsets;
  return json::record("WhisperJsonOffsets", json::field("from", &O::from), json::field("to", &O::to)).positional(false);
}

support::json::RecordDescriptor<WhisperJsonToken> WhisperJsonToken::describe() {
  namespace json = support::json;
  using T = WhisperJsonToken;
  return json::record("WhisperJsonToken", json::field("text", &T::text), json::optional("p", &T::p)).positional(false);
}

support::json::RecordDescriptor<WhisperJsonSegment> WhisperJsonSegment::describe() {
  namespace json = support::json;
  using S = WhisperJsonSegment;
  // Only the text is required; offsets and tokens may be absent, so callers must test both before
  // use.
  return json::record("WhisperJsonSegment", json::optional("offsets", &S::offsets), json::field("text", &S::text),
                      json::optional("tokens", &S::tokens))
      .positional(false);
}

support::json::RecordDescriptor<WhisperJsonOutput> WhisperJsonOutput::describe() {
  namespace json = support::json;
  using W = WhisperJsonOutput;
  return json::record("WhisperJsonOutput", json::field("transcription", &W::transcription)).positional(false);
}

// The decoder's error is reduced to its text, and a successful result is moved out to spare
// copying the whole segment list.
support::Result<WhisperJsonOutput> parse_whisper_json_output(std::string_view text) {
  auto output = support::json::decode<WhisperJsonOutput>(text);
  if (!output) return std::unexpected(output.error().text());
  return std::move(*output);
}

}  // namespace hesk::meeting
