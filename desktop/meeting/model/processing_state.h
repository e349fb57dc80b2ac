#pragma once
// "meeting.state.json": where a meeting's processing stands. Every stage change writes it whole;
// start-up recovery and the program's exit read it to find meetings cut short.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/result.h"
#include "support/json/record.h"
#include "support/time/clock.h"

namespace hesk::meeting {

inline constexpr std::string_view kMeetingStateFileName = "meeting.state.json";

struct MeetingProcessingState {
  std::string phase;  // "recording", "transcribing", "transcribed", "summarized", "failed", "cancelled"
  std::uint64_t updated_at_ms = 0;
  std::optional<std::string> error;  // left out of the file when there is none; null reads as none

  bool operator==(const MeetingProcessingState&) const = default;

  static support::json::RecordDescriptor<MeetingProcessingState> describe();
};

// Phases after which neither recovery nor the exit step touches a meeting.
bool is_settled_phase(std::string_view phase);

// Milliseconds since 1970 on the clock's wall time; 0 before 1970.
std::uint64_t now_unix_ms(const support::Clock& clock);

std::string encode_meeting_state(const MeetingProcessingState& state);

// Writes the folder's state file with the clock's time. A folder that is not an existing
// directory is left alone (a deleted meeting is never re-created) and counts as success. A
// failed write is logged and returned. Writers of one folder's file in this process take turns,
// since they share the temporary sibling the atomic replacement goes through.
support::Result<void> write_meeting_state(const std::filesystem::path& folder, std::string_view phase,
                                          std::optional<std::string> error, const support::Clock& clock);

inline constexpr std::string_view kUndecodableStateError = "failed to read meeting state: not a valid state record: ";

// The folder's state; none when the file is missing. Errors, so a status can say why it knows
// nothing: "failed to read meeting state: {cause}" when a folder stands in the file's place or
// the read fails; "failed to read meeting state: not a valid state record: {cause}" when the
// file is not UTF-8 or not a valid record.
support::Result<std::optional<MeetingProcessingState>> load_meeting_state(const std::filesystem::path& folder);

// load_meeting_state with an error read as none: for the callers to whom an unreadable state is
// no state.
std::optional<MeetingProcessingState> read_meeting_state(const std::filesystem::path& folder);

// The phase of read_meeting_state.
std::optional<std::string> read_meeting_phase(const std::filesystem::path& folder);

}  // namespace hesk::meeting
