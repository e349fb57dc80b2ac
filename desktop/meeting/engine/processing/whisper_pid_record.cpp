/*
 * Keeps a small file naming the running whisper process and uses it at a later start to end a
 * process left behind. The runner writes the record after the spawn and removes it after the wait,
 * so a record found later points to a run that was cut short. The clean-up visits the meeting
 * folder and its direct sub-folders, parses each record and ends the process only if it parses.
 */
#include "desktop/meeting/engine/processing/whisper_pid_record.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/model/file_text.h"
#include "support/fs/atomic_write.h"
#include "support/log/log.h"
#include "support/process/process_list.h"
#include "support/process/process_tree.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

// How long a killed tool gets to be gone; SIGKILL takes effect at once, so only a stuck disk
// makes this wait at all.
constexpr std::chrono::seconds kKilledToolBound{5};

// symlink_status looks at the link itself, so a link to a folder gives false, as does a path that
// is missing or cannot be read.
bool is_real_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

// True only if a process was really ended. A record that does not parse ends nothing but is still
// removed, while one whose process runs on is kept.
bool end_recorded_tool(const fs::path& folder) {
  const fs::path file = folder / kWhisperPidFileName;
  std::optional<std::string> text = read_file_text(file);
  if (!text) return false;
  bool ended = false;
  if (std::optional<WhisperPidRecord> record = parse_whisper_pid_record(*text)) {
    switch (support::process::end_stale_tree(record->pid, record->start_ticks, kKilledToolBound)) {
      case support::process::StaleTree::not_running: break;
      case support::process::StaleTree::ended:
        ended = true;
        support::log::warn(kMeetingEngineLog, "[meeting_engine] ended a whisper.cpp run left by an earlier start",
                           {{"dir", folder.string()}, {"pid", std::to_string(record->pid)}});
        break;
      case support::process::StaleTree::still_running:
        support::log::warn(kMeetingEngineLog, "[meeting_engine] a whisper.cpp run left by an earlier start runs on",
                           {{"dir", folder.string()}, {"pid", std::to_string(record->pid)}});
        // The record stays, so that the next start tries again.
        return false;
    }
  }
  forget_whisper_pid(folder);
  return ended;
}

}  // namespace

// "412 98765\n" gives pid 412 and start 98765. The same text without its line feed is refused, so
// a cut-off record never names a process.
std::optional<WhisperPidRecord> parse_whisper_pid_record(std::string_view text) {
  WhisperPidRecord record;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  auto [after_pid, pid_error] = std::from_chars(at, end, record.pid);
  // from_chars accepts a minus sign for an int, so zero and negative pids are refused here; POSIX
  // signal calls take such numbers as process groups.
  if (pid_error != std::errc() || after_pid == end || *after_pid != ' ' || record.pid <= 0) return std::nullopt;
  // For "412 " this range is empty, which from_chars reports as an error without reading past the
  // end.
  auto [after_ticks, ticks_error] = std::from_chars(after_pid + 1, end, record.start_ticks);
  if (ticks_error != std::errc() || after_ticks == end || *after_ticks != '\n' || after_ticks + 1 != end) {
    return std::nullopt;
  }
  return record;
}

void record_whisper_pid(const fs::path& folder, int pid) {
  const std::optional<std::uint64_t> ticks = support::process::process_start_ticks(pid);
  if (!ticks) return;  // ended already
  auto written = support::write_file_atomic(folder / kWhisperPidFileName,
                                            std::to_string(pid) + " " + std::to_string(*ticks) + "\n");
  if (!written) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] could not record the whisper.cpp pid",
                       {{"dir", folder.string()}, {"error", written.error().message()}});
  }
}

// A record that is already gone is no error, and other failures are ignored too.
void forget_whisper_pid(const fs::path& folder) {
  std::error_code ignored;
  fs::remove(folder / kWhisperPidFileName, ignored);
}

std::size_t end_recorded_whisper_tools(const fs::path& meeting_folder) {
  if (!is_real_folder(meeting_folder)) return 0;
  std::vector<fs::path> folders{meeting_folder};
  std::error_code error;
  fs::directory_iterator it(meeting_folder, error);
  // A listing error only ends the search; the folders found so far are still handled.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (is_real_folder(it->path())) folders.push_back(it->path());
  }
  std::size_t ended = 0;
  // Runs after the listing is complete, so records are not deleted from a folder while it is being
  // iterated.
  for (const fs::path& folder : folders) ended += end_recorded_tool(folder) ? 1 : 0;
  return ended;
}

}  // namespace hesk::meeting
