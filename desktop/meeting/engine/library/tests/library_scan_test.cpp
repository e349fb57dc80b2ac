// The library scan over meeting folders the tests write: which meeting is chosen, what its
// transcript files give, its audio and length, and the errors that end the scan.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/meeting/engine/library/library_scan.h"
#include "desktop/meeting/engine/library/tests/library_fixture.h"
#include "support/base/utf8.h"
#include "support/json/record.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Segment = MeetingCachedTranscriptSegment;

// Fixture with a temporary library and an engine state in which nothing is in use, so an unnamed
// scan goes by age alone. gtest builds a new fixture for each test, so nothing carries over. Loops
// whose cases need different folder contents build their own library inside the loop, because a
// file written for one case would still be there for the next.
class LibraryScan : public ::testing::Test {
 protected:
  // Turns an error into a recorded test failure plus nullopt, the same value as "no meeting
  // found". A test that expects an error therefore calls scan_local_meetings directly, and a test
  // that expects nullopt from here also proves that the scan reported no error.
  std::optional<MeetingCachedArtifacts> scan(std::optional<std::string_view> id = std::nullopt) {
    auto result = scan_local_meetings(state, library.folders(), id);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : std::nullopt;
  }
  // The scan hands paths back as strings, in its result and inside its error texts, so an expected
  // path is turned into text before the two are compared.
  std::string text(const fs::path& path) { return support::from_utf8_lossy(path.native()); }

  testing::MeetingLibraryFolder library;
  MeetingEngineState state;
};

// Both meetings could be chosen, and by age alone "newer" wins. Each case but the first points one
// part of the engine state at "older", which must then outrank the 3540 seconds between them.
TEST_F(LibraryScan, InUseMeetingsComeBeforeTheNewest) {
  // The place in the engine state that refers to the older meeting; none leaves the state
  // untouched.
  enum class Use { none, session, job_text, job_json, diarization };
  struct Case {
    const char* name;
    Use use;
    const char* chosen;
  };
  const std::vector<Case> cases = {
      {"nothing in use: the most recently written", Use::none, "newer"},
      {"the active capture session", Use::session, "older"},
      {"the job's transcript text", Use::job_text, "older"},
      {"the job's transcript JSON", Use::job_json, "older"},
      {"the speaker labelling's final transcript", Use::diarization, "older"},
  };
  library.write("older", "meeting.transcript.txt", "old words");
  library.write("newer", "meeting.transcript.txt", "new words");
  // Ages are set after the files are written, so that a later write cannot make a folder look new
  // again.
  library.set_age("older", 3600s);
  library.set_age("newer", 60s);
  const fs::path older = library.meeting("older");
  for (const Case& c : cases) {
    // A new state per case, since a session or job path left over from the case before would keep
    // "older" in use and hide a failure.
    MeetingEngineState fresh;
    if (c.use == Use::session) *fresh.session.lock() = ActiveMeetingSession{"older", older, {}, {}, 0};
    {
      // The guard lives only in this block, so the lock is let go before the scan is called with
      // the same state.
      auto status = fresh.transcription->lock();
      // The named file does not exist in the older folder, which holds only
      // meeting.transcript.txt. Only the folder the path lies in counts; the scan then looks for
      // transcripts there by itself.
      if (c.use == Use::job_text) status->transcript_text_path = older / "mic.transcript.txt";
      if (c.use == Use::job_json) status->transcript_json_path = older / "mic.transcript.json";
      if (c.use == Use::diarization) status->diarization.final_transcript_json_path = older / "x.json";
    }
    auto found = scan_local_meetings(fresh, library.folders(), std::nullopt);
    ASSERT_TRUE(found && *found) << c.name;
    EXPECT_EQ((*found)->artifact_dir, text(library.meeting(c.chosen))) << c.name;
    // Without an id in the request the reply has none either, even though the chosen folder has a
    // name.
    EXPECT_EQ((*found)->meeting_id, std::nullopt) << c.name;
  }
}

// An id that does not match gives nullopt, not an error, because scan() would fail the test on an
// error. The folder found must also hold a transcript or audio: the file in "empty" is neither.
TEST_F(LibraryScan, AnIdMustNameAFolderExactlyAndThatFolderMustHoldSomething) {
  library.write("abc", "meeting.transcript.txt", "words here");
  library.make_meeting("empty");
  library.write("empty", "notes.md", "not a transcript");
  // Something to find one level up, where an id like ".." would lead.
  library.root().write("Glossmere/meeting.transcript.txt", "outside words");
  struct Case {
    const char* name;
    const char* id;
    bool found;
  };
  // The last path leads back to "abc", a folder that exists and has a transcript, so it must be
  // turned down for its form and not for want of a file. "ABC" matters on file systems that ignore
  // case, where opening the folder would succeed.
  const std::vector<Case> cases = {
      {"the exact id", "abc", true},
      {"surrounding spaces never match", " abc ", false},
      {"other case", "ABC", false},
      {"no such folder", "missing", false},
      {"a folder with neither transcript nor audio", "empty", false},
      {"the parent folder", "..", false},
      {"a path into another folder", "../meetings/abc", false},
  };
  for (const Case& c : cases) {
    auto found = scan(c.id);
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    if (found) {
      // The reply repeats the id that was asked for, unlike a scan without one, which leaves it
      // null.
      EXPECT_EQ(found->meeting_id, std::optional<std::string>(c.id)) << c.name;
    }
  }
}

// The folder "new" is 1 second old and so comes first among the candidates, but notes.md is
// neither transcript nor audio. The scan must go on to the 600-second-old folder instead of
// stopping with nothing.
TEST_F(LibraryScan, WithoutAnIdAFolderWithNothingIsPassedOver) {
  library.write("old", "meeting.transcript.txt", "words");
  library.write("new", "notes.md", "x");
  library.set_age("old", 600s);
  library.set_age("new", 1s);
  auto found = scan();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->artifact_dir, text(library.meeting("old")));
  EXPECT_EQ(found->transcript, "words");
}

// A transcript that cannot be parsed ends the scan. Falling back to the readable
// meeting.transcript.json would show an older text without telling the user that the final one is
// damaged.
TEST_F(LibraryScan, AnInvalidFinalJsonFailsTheScanEvenWithAValidPlainOne) {
  // The object breaks off before its value, so the bytes are valid UTF-8 and the fault lies in the
  // JSON alone. That is what separates this "failed to parse" from the "failed to read" of the
  // next test.
  const fs::path bad = library.write("m", "meeting.transcript.final.json", "{\"transcript\": ");
  library.write("m", "meeting.transcript.json", R"({"transcript":"fine"})");
  auto result = scan_local_meetings(state, library.folders(), "m");
  ASSERT_FALSE(result);
  // Only the start is compared, up to the path and colon; what follows is detail about the parse
  // failure that the test does not pin down.
  EXPECT_TRUE(result.error().starts_with("failed to parse cached meeting transcript " + text(bad) + ": "))
      << result.error();
}

// Bytes that are not UTF-8 are a read failure for JSON and text alike, and the error names the
// file. The scan does not replace the bad bytes or move on to another file.
TEST_F(LibraryScan, UnreadableTranscriptsFailTheScanWithTheirPath) {
  struct Case {
    const char* name;
    const char* file;
  };
  const std::vector<Case> cases = {{"JSON that is not UTF-8", "mic.transcript.json"},
                                   {"text that is not UTF-8", "meeting.transcript.txt"}};
  for (const Case& c : cases) {
    testing::MeetingLibraryFolder fresh;
    // The bytes FF and FE never occur in UTF-8. The quotes around them make the content a JSON
    // string in every other respect, so the encoding is the only thing wrong with it.
    const fs::path path = fresh.write("m", c.file, "\"\xff\xfe\"");
    auto result = scan_local_meetings(state, fresh.folders(), "m");
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with("failed to read cached meeting transcript " + text(path) + ": "))
        << c.name << ": " << result.error();
  }
}

// A transcript of blanks counts as empty, so the text is made from the segments. The third one has
// blank text and is dropped, and the others are put in order of start: 3000 ms before 65000 ms,
// although the file lists them the other way round.
TEST_F(LibraryScan, EmptyTranscriptIsRebuiltFromSortedSegments) {
  library.write("m", "meeting.transcript.json", R"({
    "transcript": "  ",
    "segments": [
      {"source":"system","start_ms":65000,"end_ms":70000,"text":"second"},
      {"source":"mic","start_ms":3000,"end_ms":4000,"text":" first "},
      {"source":"mic","start_ms":1000,"text":"  "}
    ]})");
  auto found = scan("m");
  ASSERT_TRUE(found);
  // 65000 ms is 65 seconds, hence 01:05. The segment text is trimmed, and the names come from the
  // source, as no speaker is given: "You" for mic and "Speaker 1" for system.
  EXPECT_EQ(found->transcript, "[00:03 You] first\n[01:05 Speaker 1] second");
  // The label still follows the JSON file's name and the path still points to it, because the
  // rebuilt text came from that file's segments.
  EXPECT_EQ(found->transcript_source, "raw");
  EXPECT_EQ(found->transcript_path, text(library.meeting("m") / "meeting.transcript.json"));
  EXPECT_EQ(found->segments, (std::vector<Segment>{{"mic", "you", "You", 3000, 4000, "first"},
                                                   {"system", "speaker_1", "Speaker 1", 65000, 70000, "second"}}));
}

// The order is transcript, text, cleaned_transcript. A member that is not a string is skipped like
// a missing one, so a transcript of 5 gives way to text, and the chosen string is trimmed.
TEST_F(LibraryScan, TranscriptTextTakesTheFirstStringMember) {
  struct Case {
    const char* name;
    const char* json;
    const char* transcript;
  };
  const std::vector<Case> cases = {
      {"transcript first", R"({"transcript":" a ","text":"b","cleaned_transcript":"c"})", "a"},
      {"text when transcript is no string", R"({"transcript":5,"text":" b ","cleaned_transcript":"c"})", "b"},
      {"cleaned transcript last", R"({"cleaned_transcript":"c"})", "c"},
  };
  for (const Case& c : cases) {
    testing::MeetingLibraryFolder fresh;
    fresh.write("m", "meeting.merged.transcript.json", c.json);
    auto found = scan_local_meetings(state, fresh.folders(), "m");
    ASSERT_TRUE(found && *found) << c.name;
    EXPECT_EQ((*found)->transcript, c.transcript) << c.name;
    // The label comes from the file name, so it stays "merged" whichever member the text was taken
    // from.
    EXPECT_EQ((*found)->transcript_source, "merged") << c.name;
  }
}

// Text and length may come from different files. The JSON has neither transcript nor segments, so
// the search moves on to the text files, yet its 90500 ms is kept. The final text is blank and is
// passed over, the plain one is used, and the mic text after it is not looked at.
TEST_F(LibraryScan, TextFallbackKeepsTheJsonDuration) {
  // audio_duration_ms is preferred to duration_ms; the 1 is there to show up if the order were
  // reversed.
  library.write("m", "meeting.transcript.json", R"({"transcript":"","segments":[],"audio_duration_ms":90500,
    "duration_ms":1})");
  library.write("m", "meeting.transcript.final.txt", " \n ");
  library.write("m", "meeting.transcript.txt", "\n[00:02 Ann] hi\r\nloose line\n[01:00:00 Bo Li] later\n");
  library.write("m", "mic.transcript.txt", "not reached");
  // 32000 bytes of mono 16-bit sound at 16000 samples a second is 32000 / (16000 * 2) = 1 second,
  // clearly different from the stated length.
  library.write("m", "mic.wav", testing::pcm_wav(1, 16000, 16, 32000));
  auto found = scan("m");
  ASSERT_TRUE(found);
  // Only the ends of the text are trimmed; the carriage return and the unstamped line inside it
  // stay as written.
  EXPECT_EQ(found->transcript, "[00:02 Ann] hi\r\nloose line\n[01:00:00 Bo Li] later");
  EXPECT_EQ(found->transcript_source, "raw");
  EXPECT_EQ(found->transcript_path, text(library.meeting("m") / "meeting.transcript.txt"));
  EXPECT_EQ(found->audio_duration_ms, 90500u) << "the stated length wins over the WAV's 1000 ms";
  // The unstamped line appears in the transcript but gives no segment. A stamped line carries one
  // time, used as both start and end: 01:00:00 is 3600 * 1000 = 3,600,000 ms.
  EXPECT_EQ(found->segments, (std::vector<Segment>{{"meeting", "ann", "Ann", 2000, 2000, "hi"},
                                                   {"meeting", "bo_li", "Bo Li", 3'600'000, 3'600'000, "later"}}));
}

// A value that is fractional or negative counts as not stated, and the next source is tried:
// audio_duration_ms, then duration_ms, then the WAV itself.
TEST_F(LibraryScan, StatedDurationIsANonNegativeInteger) {
  struct Case {
    const char* name;
    const char* members;
    std::optional<std::uint64_t> ms;
  };
  const std::vector<Case> cases = {
      {"audio duration", R"("audio_duration_ms":1500,"duration_ms":9)", 1500},
      {"plain duration when the audio one is fractional", R"("audio_duration_ms":1.5,"duration_ms":900)", 900},
      {"a negative one is no duration; the WAV is measured", R"("duration_ms":-4)", 1000},
  };
  for (const Case& c : cases) {
    testing::MeetingLibraryFolder fresh;
    fresh.write("m", "meeting.transcript.json", std::string(R"({"transcript":"x",)") + c.members + "}");
    // This WAV lasts 1000 ms, which no case states, so a result of 1000 can only have been
    // measured.
    fresh.write("m", "system.wav", testing::pcm_wav(1, 16000, 16, 32000));
    auto found = scan_local_meetings(state, fresh.folders(), "m");
    ASSERT_TRUE(found && *found) << c.name;
    EXPECT_EQ((*found)->audio_duration_ms, c.ms) << c.name;
  }
}

// Audio alone is enough for a meeting to be found. The transcript is then an empty string with the
// source "none", while its path is null.
TEST_F(LibraryScan, OnlyMicAudioGivesNoTranscriptAndTheWavLength) {
  // Two channels of 16 bits take 4 bytes a frame, so 192000 / (48000 * 4) = 1 second. Leaving the
  // channels out of the sum would give 2000 ms.
  library.write("m", "mic.wav", testing::pcm_wav(2, 48000, 16, 192000));
  auto found = scan("m");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->transcript, "");
  EXPECT_EQ(found->transcript_source, "none");
  EXPECT_EQ(found->transcript_path, std::nullopt);
  EXPECT_TRUE(found->segments.empty());
  EXPECT_EQ(found->audio_path, text(library.meeting("m") / "mic.wav"));
  EXPECT_EQ(found->audio_duration_ms, 1000u);

  // The reply as the front end reads it: every member, nulls included, in this order.
  EXPECT_EQ(
      support::json::encode(*found),
      R"({"meeting_id":"m","artifact_dir":")" + text(library.meeting("m")) + R"(","audio_path":")" +
          text(library.meeting("m") / "mic.wav") +
          R"(","audio_duration_ms":1000,"transcript_path":null,"transcript_source":"none","transcript":"","segments":[]})");
}

// The merged name belongs to a folder, which is no audio file, so it is skipped. Of the two real
// files audio.wav is taken before system.wav, though it was written second.
TEST_F(LibraryScan, FolderAudioComesBeforeHintsAndInOrder) {
  library.write("m", "system.wav", "x");
  library.write("m", "audio.wav", "x");
  library.make_meeting("m");
  fs::create_directories(library.meeting("m") / "meeting.merged.wav");  // a folder is no audio
  auto found = scan("m");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->audio_path, text(library.meeting("m") / "audio.wav"));
  EXPECT_EQ(found->audio_duration_ms, std::nullopt) << "a file that is no WAV has no length, and no error";
}

// A transcript may say where its audio lies, but a hint is followed only if the file it really
// leads to is inside the meetings folder. A refused hint is no error: the transcript is still
// returned and the next hint is tried.
TEST_F(LibraryScan, AudioHintsAreFollowedOnlyInsideTheMeetingsFolder) {
  // Set up before the scans run, so that the debug message about a refused hint is recorded.
  support::log::testing::ScopedRecordingLogger logs;
  // The outside file lasts 1000 ms and the inside one 2000 ms, so the length in the result also
  // tells which of them was opened.
  const fs::path outside = library.root().write("elsewhere/secret.wav", testing::pcm_wav(1, 16000, 16, 32000));
  const fs::path inside = library.write("other", "meeting.merged.wav", testing::pcm_wav(1, 16000, 16, 64000));
  const fs::path link = library.meeting("m") / "link.wav";
  // The folder must exist before the link can be made in it; the line above only builds the path.
  library.make_meeting("m");
  fs::create_symlink(outside, link);
  struct Case {
    const char* name;
    std::string hints;
    std::optional<fs::path> audio;
  };
  auto quoted = [&](const fs::path& path) { return "\"" + text(path) + "\""; };
  // In the first case the outside source_wav is refused and the 7 in the list is no string, so the
  // inside file, third in line, is used. The link case has a path inside the folder and a target
  // outside it, which only following the link can show.
  const std::vector<Case> cases = {
      {"an outside hint first, an inside one in the list",
       "\"source_wav\":" + quoted(outside) + ",\"source_wavs\":[7," + quoted(inside) + "]", inside},
      {"a link inside that leads outside", "\"source_wav\":" + quoted(link), std::nullopt},
      {"a path that climbs out",
       "\"source_wav\":" + quoted(library.meeting("m") / ".." / ".." / "elsewhere" / "secret.wav"), std::nullopt},
      {"only an outside hint", "\"source_wavs\":[" + quoted(outside) + "]", std::nullopt},
      {"a missing inside file", "\"source_wav\":" + quoted(library.meeting("m") / "gone.wav"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The file is overwritten for each case. Its transcript makes sure the meeting is found, so
    // the cases differ only in their audio.
    library.write("m", "meeting.transcript.json", "{\"transcript\":\"words\"," + c.hints + "}");
    auto found = scan("m");
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->audio_path, c.audio ? std::optional<std::string>(text(*c.audio)) : std::nullopt) << c.name;
    EXPECT_EQ(found->audio_duration_ms, c.audio ? std::optional<std::uint64_t>(2000) : std::nullopt) << c.name;
  }
  EXPECT_TRUE(
      logs.sink().contains(support::log::Level::Debug, "[meeting_engine] audio hint outside the meetings folder"));
}

// A linked meeting folder is treated in two ways: asked for by id it is an error, while met in the
// listing it is skipped. The target holds both a transcript and audio, so it would be found if the
// link were followed.
TEST_F(LibraryScan, AMeetingFolderThatIsALinkIsNotReadThrough) {
  const fs::path elsewhere = library.root().write("elsewhere/meeting.transcript.txt", "outside words").parent_path();
  library.root().write("elsewhere/mic.wav", testing::pcm_wav(1, 16000, 16, 32000));
  fs::create_directory_symlink(elsewhere, library.meetings() / "local-y");

  auto named = scan_local_meetings(state, library.folders(), "local-y");
  ASSERT_FALSE(named.has_value()) << "named, it is refused as the writes refuse it";
  EXPECT_EQ(named.error(), "meeting folder is a link, not a folder: local-y");
  // The link is the only entry in the library, so passing it over leaves nothing to return.
  EXPECT_EQ(scan(), std::nullopt) << "listed, it is passed over";

  // A meetings folder the user moved behind a link of their own is read as ever.
  library.write("m", "meeting.transcript.txt", "own words");
  const fs::path moved = library.root().path() / "other-disk";
  // The folder is moved and a link takes its old name, so the paths the library hands out now run
  // through that link. Only a link in a meeting's place is refused, not one at the meetings folder
  // itself.
  fs::rename(library.meetings(), moved);
  fs::create_directory_symlink(moved, library.meetings());
  auto found = scan("m");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->transcript, "own words");
}

// A file without any sound would give the user a player with nothing to play, so the search goes
// on to the mic file. An empty file and a WAV whose data part is 0 bytes long are treated alike.
TEST_F(LibraryScan, AnAudioFileWithNoAudioInItIsNotOffered) {
  struct Case {
    const char* name;
    std::string merged;  // the merged file's bytes
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"a header alone", testing::pcm_wav(1, 16000, 16, 0)},
  };
  for (const Case& c : cases) {
    testing::MeetingLibraryFolder fresh;
    fresh.write("m", "meeting.merged.wav", c.merged);
    fresh.write("m", "mic.wav", testing::pcm_wav(1, 16000, 16, 32000));
    auto found = scan_local_meetings(state, fresh.folders(), "m");
    ASSERT_TRUE(found && *found) << c.name;
    EXPECT_EQ((*found)->audio_path, text(fresh.meeting("m") / "mic.wav")) << c.name;
    EXPECT_EQ((*found)->audio_duration_ms, 1000u) << c.name;
  }
}

// Having no meetings is an ordinary state and not a failure, whether the meetings folder is empty
// or does not exist at all; scan() would fail the test on an error.
TEST_F(LibraryScan, AnEmptyLibraryGivesNothing) {
  EXPECT_EQ(scan(), std::nullopt);
  fs::remove_all(library.meetings());
  EXPECT_EQ(scan(), std::nullopt) << "a meetings folder that is missing";
}

// The label is read from the file name alone, and the file need not exist.
TEST(TranscriptSourceLabel, FollowsTheFileName) {
  struct Case {
    const char* path;
    const char* label;
  };
  // Final and merged win over track: mic.transcript.final.json is "final" and mic.merged.json is
  // "merged", although both begin with mic. A folder called final.d does not count, "micro" is not
  // taken for mic, and a name that is not UTF-8 falls back to "raw".
  const std::vector<Case> cases = {
      {"/m/meeting.transcript.final.json", "final"},
      {"/m/meeting.transcript.final.txt", "final"},
      {"/m/mic.transcript.final.json", "final"},
      {"/m/meeting.merged.transcript.txt", "merged"},
      {"/m/mic.merged.json", "merged"},
      {"/m/mic.transcript.json", "track"},
      {"/m/system.transcript.txt", "track"},
      {"/m/meeting.transcript.json", "raw"},
      {"/final.d/micro.txt", "raw"},
      {"/m/\xff.final.json", "raw"},
      {"", "raw"},
  };
  for (const Case& c : cases) EXPECT_EQ(transcript_source_label(c.path), c.label) << c.path;
}

// The comparison is byte for byte, with no trimming and no case folding.
TEST(FileNameEquals, ComparesTheLastComponentExactly) {
  struct Case {
    const char* path;
    const char* name;
    bool equal;
  };
  // A path ending in a slash has an empty last component, so "/m/abc/" does not match "abc". An
  // empty name does not match even an empty component, and a name that is not UTF-8 does not match
  // itself.
  const std::vector<Case> cases = {
      {"/m/abc", "abc", true},
      {"/m/abc", "ABC", false},
      {"/m/abc", " abc", false},
      {"/m/abc/", "abc", false},
      {"/", "", false},
      {"", "", false},
      {"/m/\xff", "\xff", false},
      {"/m/Müller", "Müller", true},
      {"rel/x-1_2", "x-1_2", true},
  };
  for (const Case& c : cases) EXPECT_EQ(file_name_equals(c.path, c.name), c.equal) << c.path << " vs " << c.name;
}

// The answer is a number of words, with 0 for no text. Files are tried in the order final, plain,
// mic, and the first with words is counted alone: "a b" in the final text gives 2, whatever the
// plain one holds.
TEST(HasTranscriptText, CountsTheFirstTextFileWithWords) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    std::size_t words;
  };
  // U+3000, the ideographic space, separates words too, so the first case counts 3. A file that is
  // not UTF-8 is passed over here, whereas the scan ends with an error on one.
  const std::vector<Case> cases = {
      {"a blank final text, three words in the plain one",
       {{"meeting.transcript.final.txt", " \n\t "}, {"meeting.transcript.txt", "one  two\u3000three\n"}},
       3},
      {"the final text first", {{"meeting.transcript.final.txt", "a b"}, {"meeting.transcript.txt", "a b c d"}}, 2},
      {"the mic text last", {{"mic.transcript.txt", "solo"}}, 1},
      {"an unreadable file is passed over",
       {{"meeting.transcript.final.txt", "\xff\xfe x"}, {"mic.transcript.txt", "a b c d e"}},
       5},
      {"the merged and system texts are never read",
       {{"meeting.merged.transcript.txt", "a b"}, {"system.transcript.txt", "c d"}},
       0},
      {"no file at all", {}, 0},
  };
  for (const Case& c : cases) {
    testing::MeetingLibraryFolder fresh;
    // The last case writes no file, so the folder has to be made on its own.
    fresh.make_meeting("m");
    for (const auto& [name, content] : c.files) fresh.write("m", name, content);
    EXPECT_EQ(has_transcript_text(fresh.meeting("m")), c.words) << c.name;
  }
}

}  // namespace
}  // namespace hesk::meeting
