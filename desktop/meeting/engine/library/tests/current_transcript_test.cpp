// The best in-memory transcript of the job status, and its two errors.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/meeting/engine/library/current_transcript.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"

namespace hesk::meeting {
namespace {

// Checks which of three texts current_meeting_transcript picks from the engine's transcription
// state, and what it answers when the lock on that state is poisoned. The first test runs a table
// of cases, each on a fresh state, and compares the whole result: source label with trimmed text,
// or the error. The second sets a usable text while poisoning the lock, so its error cannot be
// mistaken for a missing transcript.
TEST(CurrentMeetingTranscript, TakesTheFirstNonBlankOfFinalCleanedAndRaw) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* name;
    Text final_text, cleaned, raw;
    support::Result<SourcedTranscript> expected;
  };
  const std::vector<Case> cases = {
      {"final first", " final words ", "cleaned", "raw", SourcedTranscript{"final", "final words"}},
      {"a blank final text gives the cleaned one", " \n ", " cleaned words\n", "raw",
       SourcedTranscript{"cleaned", "cleaned words"}},
      {"raw last", std::nullopt, "", "\traw words", SourcedTranscript{"raw", "raw words"}},
      {"nothing usable", "", std::nullopt, "  ", std::unexpected(std::string("meeting transcript is not ready"))},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt,
       std::unexpected(std::string("meeting transcript is not ready"))},
  };
  for (const Case& c : cases) {
    MeetingEngineState state;
    {
      // The inner block releases the lock before current_meeting_transcript needs the same state.
      auto status = state.transcription->lock();
      status->final_text = c.final_text;
      status->cleaned_text = c.cleaned;
      status->transcript_text = c.raw;
    }
    // The case name is printed on failure, since all rows share this line.
    EXPECT_EQ(current_meeting_transcript(state), c.expected) << c.name;
  }
}

TEST(CurrentMeetingTranscript, APoisonedStatusLockFails) {
  MeetingEngineState state;
  testing::poison_mutex<TranscriptionState>(*state.transcription,
                                            [](TranscriptionState& status) { status.final_text = "half written"; });
  EXPECT_EQ(current_meeting_transcript(state),
            support::Result<SourcedTranscript>(std::unexpected(std::string("meeting engine lock poisoned"))));
}

}  // namespace
}  // namespace hesk::meeting
