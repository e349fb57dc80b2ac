/*
 * Checks how the output files of a transcription are named from a folder and a stem, and how both
 * are taken from the path of a WAV. The first test pins the full names as literals, and the second
 * then uses the same function to build its expected values.
 */
#include "desktop/meeting/model/track_output_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;

TEST(TrackOutputPaths, FiveNamesAfterTheStemInTheFolder) {
  EXPECT_EQ(track_output_paths("/data/meetings/m1", "meeting"),
            (TrackOutputPaths{"/data/meetings/m1/meeting.whisper", "/data/meetings/m1/meeting.whisper.txt",
                              "/data/meetings/m1/meeting.whisper.json", "/data/meetings/m1/meeting.transcript.txt",
                              "/data/meetings/m1/meeting.transcript.json"}));
}

// A stem that is empty, blank or not valid UTF-8 falls back to "mic". For "/.wav" this differs
// from std::filesystem, whose stem() gives ".wav" for such a name. A bare file name has an empty
// parent path, which becomes ".".
TEST(TrackOutputPaths, StemAndFolderOfAWav) {
  struct Case {
    const char* what;
    fs::path wav;
    fs::path folder;
    std::string stem;
  };
  const Case cases[] = {
      {"system track", "/data/meetings/m1/system.wav", "/data/meetings/m1", "system"},
      {"microphone track", "/data/meetings/m1/mic.wav", "/data/meetings/m1", "mic"},
      {"only the extension: empty stem", "/data/meetings/m1/.wav", "/data/meetings/m1", "mic"},
      {"white space only", "/data/meetings/m1/ \t.wav", "/data/meetings/m1", "mic"},
      {"not UTF-8", "/data/meetings/m1/\xff\xfe.wav", "/data/meetings/m1", "mic"},
      {"spaces kept untrimmed", "/data/meetings/m1/ chunk 2 .wav", "/data/meetings/m1", " chunk 2 "},
      {"only the last extension goes", "/data/meetings/m1/final.chunk.wav", "/data/meetings/m1", "final.chunk"},
      {"no parent folder", "live.wav", ".", "live"},
  };
  for (const Case& c : cases) {
    TrackOutputPaths paths = track_output_paths_for_wav(c.wav);
    EXPECT_EQ(paths, track_output_paths(c.folder, c.stem)) << c.what;
    // Checked against a literal suffix, so the case does not rest on track_output_paths alone.
    EXPECT_EQ(paths.transcript_json.filename().string(), c.stem + ".transcript.json") << c.what;
  }
}

}  // namespace
}  // namespace hesk::meeting
