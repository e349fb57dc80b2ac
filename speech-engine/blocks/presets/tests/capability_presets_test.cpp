// The shared capability presets: the four fields they own change, everything else is kept.
#include "speech-engine/blocks/presets/capability_presets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace transcribe {

namespace {

// State of a capability block before a preset runs. The preset overwrites translate and timestamps
// and merges into features; the remaining fields must come through untouched.
struct Start {
  const char* name;
  std::uint64_t features;
  bool lang_detect;
  bool streaming;
  bool translate;
  std::int32_t timestamps;
  std::int64_t max_audio_ms;
  std::vector<std::string> languages;
};

// A plain function pointer lets the three functions of the same name run through one loop.
// timestamps is the level expected afterwards, whatever the start row held.
struct Preset {
  const char* name;
  void (*apply)(transcribe_model&);
  std::int32_t timestamps;
};

TEST(CapabilityPresets, SetOwnFieldsAndKeepTheRest) {
  const Start starts[] = {
      {"pnc bit and languages set", 0x10, true, true, true, 3, 30000, {"en", "de"}},
      {"empty block", 0x0, false, false, false, 0, 0, {}},
      {"preset bit already set", 0x28, true, false, true, 4, 5, {"fr"}},
  };
  const Preset presets[] = {{"cohere", cohere::set_capabilities, 0},
                            {"qwen3_asr", qwen3_asr::set_capabilities, 0},
                            {"parakeet", parakeet::set_capabilities, 4}};
  for (const Preset& preset : presets) {
    for (const Start& start : starts) {
      SCOPED_TRACE(std::string(preset.name) + " / " + start.name);
      transcribe_model model;
      std::vector<std::string> codes = start.languages;
      model.set_languages(codes);
      std::vector<std::string> targets = {"es"};
      model.set_target_languages(targets);
      transcribe_capabilities& caps = model.capabilities;
      // Differs from the preset's 16000, so the check below passes only if the field was written.
      caps.sample_rate = 8000;
      caps.features = start.features;
      caps.lang_detect = start.lang_detect;
      caps.streaming = start.streaming;
      caps.translate = start.translate;
      caps.timestamps = start.timestamps;
      caps.max_audio_ms = start.max_audio_ms;
      caps.ms_per_encoder_frame = 80.0;
      // The pointer is kept, not the strings, so a preset that swapped the list for an equal copy
      // would fail too.
      const char* const* languages_before = caps.languages;

      preset.apply(model);

      EXPECT_EQ(caps.sample_rate, 16000);
      EXPECT_EQ(caps.timestamps, preset.timestamps);
      EXPECT_FALSE(caps.translate);
      // By row: 0x10 gives 0x18, 0x0 gives 0x8, and 0x28 already holds the bit and stays 0x28.
      EXPECT_EQ(caps.features, start.features | 0x8);
      EXPECT_EQ(caps.lang_detect, start.lang_detect);
      EXPECT_EQ(caps.streaming, start.streaming);
      EXPECT_EQ(caps.max_audio_ms, start.max_audio_ms);
      EXPECT_EQ(caps.n_languages, static_cast<std::int32_t>(start.languages.size()));
      EXPECT_EQ(caps.languages, languages_before);
      EXPECT_EQ(caps.n_target_languages, 1);
      // ASSERT ends the test on null, because the next line reads through the list.
      ASSERT_NE(caps.target_languages, nullptr);
      EXPECT_STREQ(caps.target_languages[0], "es");
      EXPECT_EQ(caps.ms_per_encoder_frame, 80.0);
    }
  }
}

}  // namespace

}  // namespace transcribe
