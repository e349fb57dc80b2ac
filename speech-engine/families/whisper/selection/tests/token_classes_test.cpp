// The id classes every selection rule leans on.

#include <gtest/gtest.h>

#include "speech-engine/families/whisper/selection/token_classes.h"

namespace transcribe::whisper {
namespace {

TEST(WhisperTokenClasses, DerivedFromTheModelIds) {
  const TokenClasses english = make_token_classes(51864, 50256, 50362);
  EXPECT_EQ(english.eot, 50256);
  EXPECT_EQ(english.timestamp_begin, 50363);
  EXPECT_EQ(english.no_speech, 50361);
  EXPECT_EQ(english.no_timestamps, 50362);
  EXPECT_EQ(english.n_vocab, 51864);

  // A model that names no end-of-text id gets the whisper default.
  EXPECT_EQ(make_token_classes(51865, -1, 50363).eot, 50257);
}

TEST(WhisperTokenClasses, TextAndTimestampIds) {
  struct Case {
    const char* name;
    std::int32_t id;
    std::int32_t timestamp_begin;
    std::int32_t n_vocab;
    bool timestamp;
    bool text;
  };
  const Case cases[] = {
      {"first id is text", 0, 50364, 51865, false, true},
      {"last text id", 50256, 50364, 51865, false, true},
      {"end-of-text is no text", 50257, 50364, 51865, false, false},
      {"control token below the timestamps", 50363, 50364, 51865, false, false},
      {"first timestamp", 50364, 50364, 51865, true, false},
      {"last timestamp", 51864, 50364, 51865, true, false},
      {"beyond the vocabulary", 51865, 50364, 51865, false, false},
      {"negative id", -1, 50364, 51865, false, false},
      {"most negative id", INT32_MIN, 50364, 51865, false, false},
      // A small vocabulary: its timestamps lie below the fixed text bound and are still no text.
      {"small vocabulary timestamp", 25, 20, 30, true, false},
      {"small vocabulary text", 19, 20, 30, false, true},
      {"small vocabulary past the end", 30, 20, 30, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_timestamp_token(c.id, c.timestamp_begin, c.n_vocab), c.timestamp) << c.name;
    EXPECT_EQ(is_text_token(c.id, c.timestamp_begin, c.n_vocab), c.text) << c.name;
  }
}

}  // namespace
}  // namespace transcribe::whisper
