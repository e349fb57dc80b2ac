#pragma once
// A Nemotron transcriber for tests: answers each call with the next scripted result (a transcript
// or an error sentence) and keeps what it was asked.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "desktop/meeting/engine/processing/nemotron_track_transcriber.h"
#include "desktop/meeting/engine/processing/speech_segment_detector.h"

namespace hesk::meeting::testing {

class ScriptedNemotronTranscriber final : public NemotronTrackTranscriber {
 public:
  void answer_text(std::string text, std::uint64_t elapsed_ms = 0) {
    answers_.push_back(stt::NemotronTranscript{std::move(text), std::nullopt, elapsed_ms});
  }
  void answer_error(std::string error) { answers_.push_back(std::unexpected(std::move(error))); }

  support::Result<stt::NemotronTranscript> transcribe(std::string_view wav_bytes, std::string_view language) override {
    wav_sizes.push_back(wav_bytes.size());
    languages.push_back(std::string(language));
    if (answers_.empty()) return std::unexpected(std::string("unscripted Nemotron call"));
    auto next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }

  std::vector<std::size_t> wav_sizes;
  std::vector<std::string> languages;

 private:
  std::deque<support::Result<stt::NemotronTranscript>> answers_;
};

// Finds speech everywhere, so conditioning keeps every sample.
class SpeechEverywhere final : public SpeechSegmentDetector {
 public:
  support::Result<std::vector<SpeechSpan>> detect(const std::filesystem::path&, std::span<const float> samples,
                                                  const SpeechDetectParams&) override {
    return std::vector<SpeechSpan>{{0.0f, static_cast<float>(samples.size()) / 160.0f}};
  }
};

}  // namespace hesk::meeting::testing
