// The one check of a model file's front-end settings: the edges it accepts and the message that
// names what it refuses.
#include "speech-engine/core/features/frontend_check.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace transcribe {
namespace {

using transcribe::testing::LogCapture;

// Settings that pass the check; the cases below each change a copy of them. The window of 400 is
// shorter than the FFT of 512, so a limit taken from the wrong one of the two shows in the
// message.
FrontendSettings mel() {
  FrontendSettings s;
  s.sample_rate = 16000;
  s.num_mels = 80;
  s.n_fft = 512;
  s.win_length = 400;
  s.hop_length = 160;
  s.uses_frequency_limits = true;
  s.f_min = 0.0f;
  s.f_max = 8000.0f;
  return s;
}

// Each case edits fresh settings, so a refusal comes from that edit alone. Messages are compared
// as whole strings, which pins the key, the printed value and the rule; changing the wording means
// changing this table.
TEST(FrontendCheck, AcceptsTheEdgesAndNamesWhatItRefuses) {
  struct Case {
    const char* name;
    std::function<void(FrontendSettings&)> edit;
    const char* message;  // null: accepted
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"usual settings", [](FrontendSettings&) {}, nullptr},
      {"frame of one second", [](FrontendSettings& s) { s.n_fft = 16000; }, nullptr},
      {"hop of a whole frame, window of a whole frame",
       [](FrontendSettings& s) {
         // 512 is the highest value accepted for both: the window may fill the FFT, and the hop
         // may equal the frame but not pass it.
         s.hop_length = 512;
         s.win_length = 512;
       },
       nullptr},
      {"own filterbank, limits unused",
       [nan](FrontendSettings& s) {
         // NaN is refused in a later case where the limits place the filterbank; with the flag off
         // it must go unnoticed.
         s.uses_frequency_limits = false;
         s.f_min = nan;
       },
       nullptr},
      {"fbank ignores n_fft",
       [](FrontendSettings& s) {
         // The window is now the frame, so an n_fft of 0 does not matter and the hop of 400 is
         // exactly one frame.
         s.fft_from_window = true;
         s.n_fft = 0;
         s.hop_length = 400;
       },
       nullptr},
      {"one-sample FFT", [](FrontendSettings& s) { s.n_fft = 1; },
       "fam: front-end setting \"stt.frontend.n_fft\" is 1; it must be from 2 to 16000 (one second of audio)"},
      {"frame past one second", [](FrontendSettings& s) { s.n_fft = 16001; },
       "fam: front-end setting \"stt.frontend.n_fft\" is 16001; it must be from 2 to 16000 (one second of audio)"},
      {"window past the FFT", [](FrontendSettings& s) { s.win_length = 513; },
       "fam: front-end setting \"stt.frontend.win_length\" is 513; it must be from 1 to 512 (n_fft)"},
      {"hop past the frame", [](FrontendSettings& s) { s.hop_length = 2147483647; },
       "fam: front-end setting \"stt.frontend.hop_length\" is 2147483647; it must be from 1 to 512 (the frame length)"},
      {"no hop", [](FrontendSettings& s) { s.hop_length = 0; },
       "fam: front-end setting \"stt.frontend.hop_length\" is 0; it must be from 1 to 512 (the frame length)"},
      {"fbank window of 0",
       [](FrontendSettings& s) {
         // As the frame, the window has the range from 2 to one second; as a window inside an FFT
         // its range starts at 1, as in the message for 513 above.
         s.fft_from_window = true;
         s.win_length = 0;
       },
       "fam: front-end setting \"stt.frontend.win_length\" is 0; it must be from 2 to 16000 (one second of audio)"},
      {"no sample rate", [](FrontendSettings& s) { s.sample_rate = 0; },
       "fam: front-end setting \"stt.frontend.sample_rate\" is 0; it must be from 1 to 384000"},
      {"filterbank too large",
       [](FrontendSettings& s) {
         // The rate goes up with n_fft so that the one-second rule passes and the size rule is
         // reached. There are 384000 / 2 + 1 = 192001 bins, and 2^28 / 192001 is about 1398.1, so
         // 1398 bands still fit.
         s.sample_rate = 384000;
         s.n_fft = 384000;
         s.num_mels = 2000;
       },
       "fam: front-end setting \"stt.frontend.num_mels\" is 2000; it must be at most 1398 for this n_fft"},
      {"NaN f_min", [nan](FrontendSettings& s) { s.f_min = nan; },
       "fam: front-end setting \"stt.frontend.f_min\" is nan; it must be a finite frequency of 0 Hz or more"},
      {"infinite f_max", [](FrontendSettings& s) { s.f_max = std::numeric_limits<float>::infinity(); },
       "fam: front-end setting \"stt.frontend.f_max\" is inf; it must be a finite frequency above f_min"},
      {"f_max not above f_min", [](FrontendSettings& s) { s.f_max = 0.0f; },
       "fam: front-end setting \"stt.frontend.f_max\" is 0; it must be a finite frequency above f_min"},
      {"no frame stride", [](FrontendSettings& s) { s.lfr_n = 0; },
       "fam: front-end setting \"stt.frontend.lfr_n\" is 0; it must be at least 1"},
  };
  for (const Case& c : cases) {
    FrontendSettings s = mel();
    c.edit(s);
    // Made anew for each case, so the line count below covers this check alone.
    LogCapture log;
    const transcribe_status status = transcribe_check_frontend(s, "fam");
    if (c.message == nullptr) {
      EXPECT_EQ(status, TRANSCRIBE_OK) << c.name << "\n" << log.joined();
      // Accepted settings must not log anything, not even a warning.
      EXPECT_TRUE(log.lines().empty()) << c.name;
    } else {
      EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << c.name;
      // Has to be an ASSERT: with no line captured, the index below would be out of range.
      ASSERT_EQ(log.lines().size(), 1u) << c.name;
      EXPECT_EQ(log.lines()[0].text, c.message) << c.name;
    }
  }
}

TEST(FrontendCheck, ReadsTheLogMelConfiguration) {
  MelFrontendConfig config;
  // The other defaults are valid, so the refusal below shows that the hop was carried over from
  // the configuration.
  config.hop_length = 0;
  FrontendSettings s = transcribe_mel_frontend_settings(config);
  EXPECT_EQ(s.n_fft, config.n_fft);
  EXPECT_TRUE(s.uses_frequency_limits) << "the built-in filterbank is placed by the limits";
  LogCapture log;
  EXPECT_EQ(transcribe_check_frontend(s, "fam"), TRANSCRIBE_ERR_GGUF_LOAD);
  // The size for the default 128 bands and 512-point FFT. The weights are zeros, so it is the
  // presence of a bank, not its content, that turns the limits off.
  config.mel_filterbank.assign(128 * 257, 0.0f);
  EXPECT_FALSE(transcribe_mel_frontend_settings(config).uses_frequency_limits);
}

}  // namespace
}  // namespace transcribe
