#pragma once
// Metadata of the transcript sent with every polish request, and its JSON form.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hesk::backend_client {

enum class TranscriptOrigin { DictationLocal, DictationHosted, MeetingLocal, Unknown };

// "dictation_local", "dictation_hosted", "meeting_local", "unknown".
std::string_view transcript_origin_text(TranscriptOrigin origin);

struct TranscriptMeta {
  std::string enriched_transcript;
  double confidence = 0.0;
  double mean_word_confidence = 0.0;
  std::uint64_t low_confidence_count = 0;
  std::uint64_t word_count = 0;
  std::vector<std::string> languages;
  std::string model;
  std::string provider;
  std::string path;  // the speech-to-text path that produced the transcript
  std::uint64_t duration_ms = 0;
  TranscriptOrigin origin = TranscriptOrigin::Unknown;

  friend bool operator==(const TranscriptMeta&, const TranscriptMeta&) = default;
};

// One compact JSON object with all eleven keys in declared order; a confidence that is not a
// finite number is written as null.
std::string transcript_meta_json(const TranscriptMeta& meta);

}  // namespace hesk::backend_client
