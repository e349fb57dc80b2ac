#pragma once
// The whisper tool's pid, kept in the folder it writes to while it runs, so that the next start
// can end a tool an earlier run of the program left running on that meeting before the meeting
// is transcribed again (two tools would write the same output files).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace hesk::meeting {

// "<pid> <start time in clock ticks>\n"; the start time tells the process from a later one that
// reuses the pid.
inline constexpr std::string_view kWhisperPidFileName = "whisper-cli.pid";

struct WhisperPidRecord {
  int pid = 0;
  std::uint64_t start_ticks = 0;
  friend bool operator==(const WhisperPidRecord&, const WhisperPidRecord&) = default;
};

// The record a file's whole text holds: a positive pid, one blank, the start time and one line
// feed that ends the text; none for anything else.
std::optional<WhisperPidRecord> parse_whisper_pid_record(std::string_view text);

// Writes the record of the running tool `pid` into `folder`; a failure is logged (the run goes
// on: the program's own end still ends the tool).
void record_whisper_pid(const std::filesystem::path& folder, int pid);

// Removes the folder's record, once the tool has ended.
void forget_whisper_pid(const std::filesystem::path& folder);

// Ends every tool still running that a record in `meeting_folder` or one of its sub-folders
// names, waits for each to be gone and removes the records. Links are not followed. Gives how
// many tools were ended.
std::size_t end_recorded_whisper_tools(const std::filesystem::path& meeting_folder);

}  // namespace hesk::meeting
