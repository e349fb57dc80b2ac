// The plan for transcribing a meeting folder again: the folder layouts a capture, a merge or a
// crash leave, the system-only folder, header repair, and the WAV summary it rests on.
#include "desktop/meeting/engine/processing/retranscription_plan.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/processing/tests/meeting_settings_fixture.h"
#include "desktop/meeting/engine/processing/wav_peak_amplitude.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"
#include "support/fs/atomic_write.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

using support::log::Level;
using testing::constant_samples;

// Compared in full, so a change to the planner's wording has to be made here too.
constexpr const char* kNoAudio = "no audio found to re-transcribe (expected mic.wav or meeting.merged.wav)";

// Each test lays out WAV files in a temporary folder, asks retranscribe_meeting for a plan and
// compares it with the summaries of what was written. The recording logger shows which problems
// were only logged instead of failing the plan.
class RetranscriptionPlan : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_private_meeting_settings(); }

 public:
  // Public, for the case tables' folder makers.

  // The summary retranscribe_meeting is expected to give of a file: as written, at 16 kHz.
  TrackSummary wav(const std::string& name, std::size_t samples, std::int16_t value = 3000) {
    TrackSummary written = testing::write_track(dir_.path() / name, constant_samples(samples, value));
    // A summary read back from the file reports 16000 as its native rate, so the written one is
    // set to match before whole summaries are compared.
    written.native_rate = 16000;
    return written;
  }
  // Zero samples give a valid WAV header with no audio behind it, which the planner treats like a
  // track that is not there.
  void header_only(const std::string& name) { (void)wav(name, 0); }
  std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }

  core::testing::TempFolder dir_;
  support::log::testing::ScopedRecordingLogger logs_;
};

// The three files differ in length or sample value, so a plan that swaps two of them fails the
// comparison. The merged file supplies the audio, yet source_wavs names the two tracks it was made
// from.
TEST_F(RetranscriptionPlan, FullyMergedMeetingKeepsBothTracks) {
  TrackSummary mic = wav("mic.wav", 32'000);
  TrackSummary system = wav("system.wav", 16'000, 2000);
  TrackSummary merged = wav("meeting.merged.wav", 32'000, 5000);
  // The plan carries this path only when the file exists; FolderLayouts never writes it and
  // expects none.
  ASSERT_TRUE(support::write_file_atomic(path("meeting.source-activity.json"), "{}").has_value());
  for (bool reuse : {true, false}) {
    auto plan = retranscribe_meeting(dir_.path(), reuse);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    MeetingTranscriptionRequest expected;
    expected.mic_track = mic;
    expected.audio = merged;
    expected.output_paths = track_output_paths(dir_.path(), "meeting");
    expected.source_wavs = {path("mic.wav"), path("system.wav")};
    expected.system_track = system;
    expected.source_activity_path = path("meeting.source-activity.json");
    expected.allow_live_reuse = reuse;
    EXPECT_EQ(*plan, expected) << reuse;
  }
  EXPECT_EQ(retranscribe_meeting(dir_.path(), true)->output_paths.transcript_txt, path("meeting.transcript.txt"));
}

// The first usable file in the order microphone, merged, system stands behind mic_track in these
// cases. A system track is listed separately only when it has samples and is not already serving
// as the microphone track.
TEST_F(RetranscriptionPlan, FolderLayouts) {
  struct Case {
    const char* name;
    std::function<void(RetranscriptionPlan&)> make;
    // Expected: the file behind mic and audio, the source list, whether a system track comes.
    std::string mic, audio;
    std::vector<std::string> sources;
    bool system;
  };
  const std::vector<Case> cases = {
      {"empty microphone, merged and system",
       [](RetranscriptionPlan& t) {
         // The header-only microphone drops out of the source list as well, so system.wav is the
         // only source while the merged file serves as both mic and audio.
         t.header_only("mic.wav");
         t.wav("meeting.merged.wav", 1600);
         t.wav("system.wav", 1600);
       },
       "meeting.merged.wav",
       "meeting.merged.wav",
       {"system.wav"},
       true},
      {"empty microphone and system, merged",
       [](RetranscriptionPlan& t) {
         t.header_only("mic.wav");
         t.wav("meeting.merged.wav", 1600);
         // With neither track holding samples, the merged file has to be named as its own source.
         t.header_only("system.wav");
       },
       "meeting.merged.wav",
       "meeting.merged.wav",
       {"meeting.merged.wav"},
       false},
      {"microphone alone",
       [](RetranscriptionPlan& t) { t.wav("mic.wav", 1600); },
       "mic.wav",
       "mic.wav",
       {"mic.wav"},
       false},
      {"microphone and system, no merge",
       [](RetranscriptionPlan& t) {
         // Without a merged file the microphone is the audio, and the system track still comes
         // along beside it.
         t.wav("mic.wav", 1600);
         t.wav("system.wav", 1600);
       },
       "mic.wav",
       "mic.wav",
       {"mic.wav", "system.wav"},
       true},
      {"audible system alone",
       [](RetranscriptionPlan& t) {
         // The system file moves into the microphone's place, so system_track stays empty and the
         // same audio is not planned twice.
         t.header_only("mic.wav");
         t.wav("system.wav", 16'000);
       },
       "system.wav",
       "system.wav",
       {"system.wav"},
       false},
  };
  for (const Case& c : cases) {
    // All cases share one folder, so the files of the previous case have to go first. Removing a
    // file that is not there is no error.
    for (const char* name : {"mic.wav", "system.wav", "meeting.merged.wav"}) std::filesystem::remove(path(name));
    c.make(*this);
    auto plan = retranscribe_meeting(dir_.path(), true);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
    EXPECT_EQ(plan->mic_track.path, path(c.mic)) << c.name;
    EXPECT_EQ(plan->audio.path, path(c.audio)) << c.name;
    std::vector<std::filesystem::path> sources;
    for (const auto& s : c.sources) sources.push_back(path(s));
    EXPECT_EQ(plan->source_wavs, sources) << c.name;
    EXPECT_EQ(plan->system_track.has_value(), c.system) << c.name;
    EXPECT_FALSE(plan->source_activity_path.has_value()) << c.name;
  }
}

// Silence and missing samples end in the same message as an empty folder. The silent system track
// has the length of the audible one in FolderLayouts, so only its zero samples make the
// difference.
TEST_F(RetranscriptionPlan, FoldersWithoutTranscribableAudioFail) {
  struct Case {
    const char* name;
    std::function<void(RetranscriptionPlan&)> make;
  };
  const std::vector<Case> cases = {
      {"empty folder", [](RetranscriptionPlan&) {}},
      {"silent system alone", [](RetranscriptionPlan& t) { t.wav("system.wav", 16'000, 0); }},
      {"header-only tracks",
       [](RetranscriptionPlan& t) {
         t.header_only("mic.wav");
         t.header_only("system.wav");
         t.header_only("meeting.merged.wav");
       }},
  };
  for (const Case& c : cases) {
    for (const char* name : {"mic.wav", "system.wav", "meeting.merged.wav"}) std::filesystem::remove(path(name));
    c.make(*this);
    auto plan = retranscribe_meeting(dir_.path(), true);
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error(), kNoAudio) << c.name;
  }
}

// A file that exists but cannot be read must not be reported as missing audio: the error names the
// file instead of giving kNoAudio.
TEST_F(RetranscriptionPlan, ATrackThatIsThereButCannotBeReadIsNamedWithItsCause) {
  struct Case {
    const char* name;
    std::function<void(RetranscriptionPlan&)> make;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"a folder in the place of mic.wav",
       [](RetranscriptionPlan& t) { std::filesystem::create_directory(t.path("mic.wav")); },
       "cannot re-transcribe: mic.wav could not be read: "},
      {"a mic.wav that is no WAV",
       [](RetranscriptionPlan& t) { ASSERT_TRUE(support::write_file_atomic(t.path("mic.wav"), "not a wav")); },
       "cannot re-transcribe: mic.wav could not be read: "},
      {"a merged file that is no WAV beside no mic track",
       [](RetranscriptionPlan& t) {
         ASSERT_TRUE(support::write_file_atomic(t.path("meeting.merged.wav"), "RIFF but nothing more"));
       },
       "cannot re-transcribe: meeting.merged.wav could not be read: "},
  };
  for (const Case& c : cases) {
    // An ASSERT inside a make function leaves only that function, and the trace adds the case name
    // to its failure too.
    SCOPED_TRACE(c.name);
    // remove_all, since one case puts a folder in the place of mic.wav.
    for (const char* name : {"mic.wav", "system.wav", "meeting.merged.wav"}) std::filesystem::remove_all(path(name));
    c.make(*this);
    auto plan = retranscribe_meeting(dir_.path(), true);
    ASSERT_FALSE(plan.has_value());
    EXPECT_TRUE(plan.error().starts_with(c.expected_start)) << plan.error();
    // The cause comes from the failed read and its wording is not fixed here, so the test checks
    // only that some text follows the prefix.
    EXPECT_GT(plan.error().size(), c.expected_start.size()) << "the cause follows";
  }
}

// The microphone's sizes can be worked out again from the file, so its summary equals the one
// taken before the damage. The unreadable merged file does not fail the plan as it does when no
// microphone track exists; the audio falls back to mic.wav.
TEST_F(RetranscriptionPlan, CutShortHeadersAreRepairedAndBrokenFilesLogged) {
  TrackSummary mic = wav("mic.wav", 1600);
  // A capture that never finalised leaves both size fields at zero.
  {
    // Opening for both reading and writing keeps the samples, where writing alone would empty the
    // file. The sizes sit at byte 4 for the RIFF chunk and byte 40 for the data chunk. The block
    // closes the file before the plan reads it.
    std::fstream file(path("mic.wav"), std::ios::in | std::ios::out | std::ios::binary);
    const char zeros[4] = {0, 0, 0, 0};
    file.seekp(4);
    file.write(zeros, 4);
    file.seekp(40);
    file.write(zeros, 4);
  }
  ASSERT_TRUE(support::write_file_atomic(path("meeting.merged.wav"), "not a wav").has_value());
  auto plan = retranscribe_meeting(dir_.path(), false);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->mic_track, mic);
  EXPECT_EQ(plan->audio, mic);
  // Exactly one warning: the merged file's, as the microphone's repair succeeds.
  EXPECT_EQ(logs_.sink().count(Level::Warn, "[meeting_engine] retranscribe WAV header repair failed"), 1u);
}

TEST_F(RetranscriptionPlan, WavSummaryCountsSamplesAndPeak) {
  TrackSummary three_seconds = wav("a.wav", 48'000);
  auto summary = wav_peak_amplitude(three_seconds.path);
  ASSERT_TRUE(summary.has_value());
  // 48,000 samples at 16,000 a second are 3000 ms.
  EXPECT_EQ(summary->duration_ms, 3000u);
  EXPECT_EQ(summary->samples_written, 48'000u);
  EXPECT_EQ(summary->native_rate, 16000u);
  EXPECT_EQ(summary->dropped_chunks, 0u);
  EXPECT_FLOAT_EQ(summary->peak, 3000.0f / 32767.0f);

  // The most negative sample counts at its full magnitude.
  TrackSummary lowest = testing::write_track(path("b.wav"), {100, -32768, 5});
  // The magnitude 32768 does not fit in 16 bits and has to be taken in a wider type. Divided by
  // 32767 it gives a peak slightly above 1, so callers cannot rely on 1.0 as the upper limit.
  EXPECT_FLOAT_EQ(wav_peak_amplitude(lowest.path)->peak, 32768.0f / 32767.0f);

  header_only("c.wav");
  // A file without samples gives no summary, just like an absent one, rather than a summary with
  // peak 0.
  EXPECT_FALSE(wav_peak_amplitude(path("c.wav")).has_value());
  EXPECT_FALSE(wav_peak_amplitude(path("absent.wav")).has_value());
  // A data chunk that announces more than the file holds is a read error part-way.
  TrackSummary cut = wav("d.wav", 1600);
  // The header is followed by 1000 of the 3200 data bytes. The 500 samples still there are
  // readable, but no partial summary may come from them.
  std::filesystem::resize_file(cut.path, 44 + 1000);
  {
    std::fstream file(cut.path, std::ios::in | std::ios::out | std::ios::binary);
    // Little-endian 0x0C80, which is 1600 samples of two bytes.
    const unsigned char size[4] = {0x80, 0x0C, 0, 0};  // 3200 bytes
    file.seekp(40);
    file.write(reinterpret_cast<const char*>(size), 4);
  }
  EXPECT_FALSE(wav_peak_amplitude(cut.path).has_value());
}

}  // namespace
}  // namespace hesk::meeting
