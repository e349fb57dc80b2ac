#include "desktop/meeting/model/processing_state.h"
#include "desktop/meeting/model/file_text.h"

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <system_error>

#include "desktop/meeting/model/log_targets.h"
#include "support/base/utf8.h"
#include "support/fs/atomic_write.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

support::json::RecordDescriptor<MeetingProcessingState> MeetingProcessingState::describe() {
  namespace json = support::json;
  using S = MeetingProcessingState;
  return json::record("MeetingProcessingState", json::field("phase", &S::phase),
                      json::field("updated_at_ms", &S::updated_at_ms),
                      json::optional("error", &S::error).omit_when_empty());
}

namespace {

// Writers of one path share its temporary sibling, so they must not overlap. A fixed set of
// locks picked by the path's hash keeps them apart without a table that grows; two paths that
// share a lock only wait for each other.
constexpr std::size_t kStateLockCount = 64;

std::mutex& state_lock_for(const fs::path& file) {
  static auto* locks = new std::array<std::mutex, kStateLockCount>();
  std::error_code error;
  // One file spelt two ways (relative, through a link) must still get one lock.
  fs::path key = fs::weakly_canonical(file, error);
  if (error) key = file.lexically_normal();
  return (*locks)[std::hash<std::string>{}(key.native()) % kStateLockCount];
}

}  // namespace

bool is_settled_phase(std::string_view phase) {
  return phase == "transcribed" || phase == "summarized" || phase == "failed" || phase == "cancelled";
}

std::uint64_t now_unix_ms(const support::Clock& clock) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

std::string encode_meeting_state(const MeetingProcessingState& state) {
  return support::json::encode(state, support::json::Style::pretty);
}

support::Result<void> write_meeting_state(const fs::path& folder, std::string_view phase,
                                          std::optional<std::string> error, const support::Clock& clock) {
  std::error_code probe;
  if (!fs::is_directory(folder, probe)) return support::ok();
  const fs::path file = folder / kMeetingStateFileName;
  std::lock_guard turn(state_lock_for(file));
  MeetingProcessingState state{std::string(phase), now_unix_ms(clock), std::move(error)};
  auto written = support::write_file_atomic(file, encode_meeting_state(state));
  if (!written) {
    std::string reason = written.error().message();
    support::log::warn(kMeetingLog, "[meeting_engine] failed to write meeting state",
                       {{"error", reason}, {"dir", folder.string()}});
    return std::unexpected("failed to write meeting state: " + reason);
  }
  return support::ok();
}

support::Result<std::optional<MeetingProcessingState>> load_meeting_state(const fs::path& folder) {
  TRY_ASSIGN(std::optional<std::string> text, read_optional_file(folder / kMeetingStateFileName, "meeting state"));
  if (!text) return std::optional<MeetingProcessingState>();
  // The program writes the file whole, so one that does not decode was damaged or put there.
  if (!support::is_valid_utf8(*text)) return std::unexpected(std::string(kUndecodableStateError) + "not UTF-8");
  auto state = support::json::decode<MeetingProcessingState>(*text);
  if (!state) return std::unexpected(std::string(kUndecodableStateError) + state.error().text());
  return std::optional<MeetingProcessingState>(std::move(*state));
}

std::optional<MeetingProcessingState> read_meeting_state(const fs::path& folder) {
  return load_meeting_state(folder).value_or(std::nullopt);
}

std::optional<std::string> read_meeting_phase(const fs::path& folder) {
  std::optional<MeetingProcessingState> state = read_meeting_state(folder);
  if (!state) return std::nullopt;
  return std::move(state->phase);
}

}  // namespace hesk::meeting
