/*
 * Pins the exact texts and numbers that local speech errors and results expose. One table builds
 * each error through its factory and compares index, display text and debug text; another goes the
 * opposite way, from an index back to an error. The index is the key both tables share, so they
 * have to agree on it. A last test compares the debug text of one whole transcription result.
 */
#include <gtest/gtest.h>

#include "asr-core/asr_error.h"
#include "asr-core/local_asr_output.h"

namespace asr_core {
namespace {

TEST(AsrError, DisplayAndDebugTextsOfEveryKind) {
  struct Case {
    const char* name;
    AsrError error;
    std::uint8_t index;
    const char* display;
    const char* debug;
  };
  // The display text carries the detail raw, while the debug text quotes and escapes it: a newline
  // in the detail stays a newline in display and becomes a backslash and an n in debug.
  const Case cases[] = {
      {"empty", AsrError::empty_audio(), 0, "recording audio is empty", "EmptyAudio"},
      {"bad wav", AsrError::bad_wav("no data chunk found"), 1, "invalid WAV audio: no data chunk found",
       "BadWav(\"no data chunk found\")"},
      {"bad wav, empty text keeps the blank", AsrError::bad_wav(""), 1, "invalid WAV audio: ", "BadWav(\"\")"},
      {"model load", AsrError::model_load("file \"x\" missing"), 2,
       "failed to load local speech model: file \"x\" missing", "ModelLoad(\"file \\\"x\\\" missing\")"},
      {"inference", AsrError::inference("line1\nline2"), 3, "local speech inference failed: line1\nline2",
       "Inference(\"line1\\nline2\")"},
      {"no transcript", AsrError::no_transcript(), 4, "local speech returned no usable transcript", "NoTranscript"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.index(), c.index) << c.name;
    EXPECT_EQ(c.error.display(), c.display) << c.name;
    EXPECT_EQ(c.error.debug(), c.debug) << c.name;
  }
}

TEST(AsrError, WireIndexRebuildsTheKindAndRejectsUnknownIndices) {
  struct Case {
    std::uint32_t index;
    std::optional<AsrErrorKind> kind;
    std::string detail_kept;
  };
  const Case cases[] = {
      {0, AsrErrorKind::EmptyAudio, ""},
      {1, AsrErrorKind::BadWav, "why"},
      {2, AsrErrorKind::ModelLoad, "why"},
      {3, AsrErrorKind::Inference, "why"},
      {4, AsrErrorKind::NoTranscript, ""},
      {5, std::nullopt, ""},
      {255, std::nullopt, ""},
      {0xFFFFFFFF, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The same detail is offered for every index, so the empty expectations for 0 and 4 show that
    // these kinds drop it.
    std::optional<AsrError> error = AsrError::from_index(c.index, "why");
    // ASSERT ends the test on a mismatch, which keeps the dereference of c.kind below valid.
    ASSERT_EQ(error.has_value(), c.kind.has_value()) << "index " << c.index;
    if (!error) continue;
    EXPECT_EQ(error->kind(), *c.kind) << "index " << c.index;
    EXPECT_EQ(error->index(), c.index);
    EXPECT_EQ(error->detail(), c.detail_kept) << "index " << c.index;
  }
}

TEST(LocalAsrOutput, DebugNamesTheTypeAndListsTheFieldsInOrder) {
  // The four times all differ, so two swapped fields would show in the text.
  LocalAsrOutput output{"namaste \"ji\"", "ggml-oriserve-hinglish-fp16.bin", "hi", 120, 30, 80, 10};
  EXPECT_EQ(debug(output),
            "LocalAsrOutput { transcript: \"namaste \\\"ji\\\"\", model: "
            "\"ggml-oriserve-hinglish-fp16.bin\", language: \"hi\", total_ms: 120, load_ms: 30, "
            "inference_ms: 80, queue_wait_ms: 10 }");
}

}  // namespace
}  // namespace asr_core
