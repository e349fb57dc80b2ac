// The engine's architecture table as the load entry sees it: its names in lookup order and the
// families built so far.
#include "speech-engine/include/transcribe.h"

#include "speech-engine/architectures.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::GgufBuilder;
using transcribe::testing::LogCapture;
using transcribe::testing::TempDir;

// Pins the table's order, then loads a file of each architecture and checks which refusal comes
// back. The list of built families serves just for membership, so its order need not follow the
// table's; the expected list must match row for row.
TEST(Architectures, SixteenRowsInLookupOrderAnswerNotImplementedUntilTheirFamilyExists) {
  // Families that exist load for real; a file with nothing but the architecture fails their checks.
  // One name a line, so that families added side by side merge cleanly.
  // clang-format off
  const std::vector<std::string> built{
      "parakeet",
      "cohere_asr",
      "whisper",
      "gigaam",
      "moonshine",
      "qwen3_asr",
      "medasr",
      "sensevoice",
      "canary",
      "voxtral",
      "moonshine_streaming",
      "funasr_nano",
      "granite_speech",
      "granite_speech_nar",
      "voxtral_realtime",
      "canary_qwen",
  };
  // clang-format on
  const std::vector<std::string> expected{"parakeet",
                                          "cohere_asr",
                                          "canary",
                                          "qwen3_asr",
                                          "voxtral",
                                          "voxtral_realtime",
                                          "canary_qwen",
                                          "whisper",
                                          "moonshine",
                                          "moonshine_streaming",
                                          "sensevoice",
                                          "funasr_nano",
                                          "gigaam",
                                          "granite_speech",
                                          "granite_speech_nar",
                                          "medasr"};
  // Comparing whole lists catches a missing, extra, repeated or moved row at once, and a failure
  // prints both lists.
  std::vector<std::string> names;
  for (const ArchitectureEntry& record : architectures()) {
    names.emplace_back(record.name);
  }
  EXPECT_EQ(names, expected);
  // The lookup is case-sensitive, and a null name gives no entry.
  EXPECT_EQ(transcribe_find_architecture(architectures(), "Whisper"), nullptr);
  EXPECT_EQ(transcribe_find_architecture(architectures(), nullptr), nullptr);
  // Index 7 is the zero-based place of "whisper" in the expected list, so a row added before it
  // moves this number too. Comparing addresses also needs architectures() to hand out the same
  // storage on each call.
  EXPECT_EQ(transcribe_find_architecture(architectures(), "whisper"), &architectures()[7]);

  LogCapture log;
  TempDir dir;
  for (const std::string& name : expected) {
    const std::string path = dir.file(name + ".gguf");
    // The file has to exist with its architecture name, or the load below would fail for another
    // reason than the one tested.
    ASSERT_TRUE(GgufBuilder().str("general.architecture", name.c_str()).write(path));
    transcribe_model* model = nullptr;
    // All sixteen names are in both lists now, so each load is expected to end in the GGUF error;
    // a row added to the expected list alone would be expected to answer "not implemented".
    const bool exists = std::find(built.begin(), built.end(), name) != built.end();
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model),
              exists ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_ERR_NOT_IMPLEMENTED)
        << name;
    // A refused load must leave no model behind, since the test frees none.
    EXPECT_EQ(model, nullptr);
  }
}

TEST(Architectures, OnlyWhisperReadsLegacyFiles) {
  const ArchitectureEntry* legacy = find_legacy_loader(architectures());
  ASSERT_NE(legacy, nullptr);
  EXPECT_STREQ(legacy->name, "whisper");
}

}  // namespace

}  // namespace transcribe
