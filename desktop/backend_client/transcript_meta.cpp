/*
 * Turns transcript metadata into one JSON text, with the origin as a fixed word and an unusable
 * confidence as null.
 */
#include "desktop/backend_client/transcript_meta.h"

#include <cmath>

#include "support/json/value.h"

namespace hesk::backend_client {

namespace {

// JSON has no form for NaN or the infinities. A mean computed as 0.0/0.0 therefore becomes null,
// and its key stays in the object.
support::json::Value finite_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one. A value that matches no case also ends as "unknown".
std::string_view transcript_origin_text(TranscriptOrigin origin) {
  switch (origin) {
    case TranscriptOrigin::DictationLocal: return "dictation_local";
    case TranscriptOrigin::DictationHosted: return "dictation_hosted";
    case TranscriptOrigin::MeetingLocal: return "meeting_local";
    case TranscriptOrigin::Unknown: break;
  }
  return "unknown";
}

std::string transcript_meta_json(const TranscriptMeta& meta) {
  support::json::Array languages;
  for (const std::string& language : meta.languages) languages.emplace_back(language);
  support::json::Object object;
  object.append_unchecked("enriched_transcript", meta.enriched_transcript);
  object.append_unchecked("confidence", finite_or_null(meta.confidence));
  object.append_unchecked("mean_word_confidence", finite_or_null(meta.mean_word_confidence));
  object.append_unchecked("low_confidence_count", meta.low_confidence_count);
  object.append_unchecked("word_count", meta.word_count);
  object.append_unchecked("languages", std::move(languages));
  object.append_unchecked("model", meta.model);
  object.append_unchecked("provider", meta.provider);
  object.append_unchecked("path", meta.path);
  object.append_unchecked("duration_ms", meta.duration_ms);
  object.append_unchecked("origin", transcript_origin_text(meta.origin));
  return support::json::Value(std::move(object)).dump();
}

}  // namespace hesk::backend_client
