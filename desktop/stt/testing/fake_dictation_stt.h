#pragma once
// A stand-in for the dictation speech dispatcher in the dictation pipeline's tests: it answers
// each call with the next scripted result (then with the last one again) and keeps every call.
//
//   hesk::stt::testing::FakeDictationStt stt;
//   stt.answer_transcript("hello world");
//   stt.answer_error("No speech detected — try speaking again.");
//   run_pipeline(stt);
//   EXPECT_EQ(stt.calls().at(0).language, "hi");

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/stt/dictation_stt.h"
#include "support/base/text.h"

namespace hesk::stt::testing {

class FakeDictationStt final : public DictationSpeechToText {
 public:
  struct Call {
    std::string wav;
    std::string language;
    bool meeting_mode = false;
  };

  // A cloud-path result with the metadata filled as the real dispatcher fills it.
  static DictationTranscript cloud_transcript(std::string text) {
    DictationTranscript done;
    done.meta.enriched_transcript = text;
    done.meta.confidence = 1.0;
    done.meta.mean_word_confidence = 1.0;
    done.meta.word_count = support::count_words(text);
    done.meta.provider = "deepinfra";
    done.meta.path = "http_batch";
    done.meta.model = "deepinfra:openai/whisper-large-v3-turbo";
    done.meta.origin = backend_client::TranscriptOrigin::DictationHosted;
    done.transcript = std::move(text);
    return done;
  }

  void answer(support::Result<DictationTranscript> result) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(result));
  }
  void answer_transcript(std::string text) { answer(cloud_transcript(std::move(text))); }
  void answer_error(std::string sentence) { answer(std::unexpected(std::move(sentence))); }

  support::Result<DictationTranscript> transcribe_dictation(std::string_view wav, std::string_view language,
                                                            bool meeting_mode) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{std::string(wav), std::string(language), meeting_mode});
    if (script_.empty()) return std::unexpected(std::string("the fake speech-to-text has no scripted answer"));
    support::Result<DictationTranscript> next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return next;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<support::Result<DictationTranscript>> script_;
  std::vector<Call> calls_;
};

}  // namespace hesk::stt::testing
