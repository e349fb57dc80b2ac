#include "desktop/commands/meeting/meeting_library_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/commands/managed.h"
#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "desktop/meeting/engine/library/library_scan.h"
#include "desktop/meeting/engine/library/meeting_dirs_in_use.h"
#include "desktop/meeting/engine/library/meeting_overrides_store.h"
#include "desktop/meeting/engine/library/meeting_tags_store.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/intelligence/cached_intelligence.h"
#include "desktop/meeting/intelligence/digest_history.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/processing_state.h"
#include "support/base/text.h"
#include "support/json/record.h"

namespace hesk::commands {

namespace {

namespace fs = std::filesystem;
using support::json::Value;

constexpr std::string_view kInvalidMeetingId = "invalid meeting id";
constexpr std::string_view kLiveMeetingRefusal = "Stop the live meeting before deleting it.";
constexpr std::string_view kNotProcessingRefusal = "This meeting is not being processed.";
constexpr std::size_t kMaxTagChars = 32;
constexpr std::size_t kMaxTitleChars = 120;

support::Result<std::string> checked_meeting_id(std::string_view meeting_id) {
  std::optional<std::string> id = meeting::validate_meeting_id(meeting_id);
  if (!id) return std::unexpected(std::string(kInvalidMeetingId));
  return std::move(*id);
}

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Trimmed; none for an absent or blank text.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = support::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Trimmed, every leading "#" dropped, trimmed again.
std::string normalized_tag(std::string_view tag) {
  std::string_view text = support::trim(tag);
  while (text.starts_with('#')) text.remove_prefix(1);
  return std::string(support::trim(text));
}

bool holds_tag(const std::vector<std::string>& tags, std::string_view tag) {
  return std::any_of(tags.begin(), tags.end(),
                     [&](const std::string& held) { return support::eq_ignore_ascii_case(held, tag); });
}

// One load, change and save of the overrides file, leaving no empty entry in it. The whole cycle
// runs inside one command body, so two changes never interleave (see the binding).
template <class Change>
support::Result<Value> change_meeting_override(const core::FolderProvider& folders, const support::Clock& clock,
                                               std::string_view meeting_id, Change&& change) {
  TRY_ASSIGN(const std::string id, checked_meeting_id(meeting_id));
  meeting::MeetingOverrides overrides = meeting::load_meeting_overrides(folders, clock);
  meeting::MeetingOverride& entry = overrides[id];
  change(entry);
  if (meeting::meeting_override_is_empty(entry)) overrides.erase(id);
  TRY(meeting::save_meeting_overrides(folders, overrides));
  return Value();
}

// The meeting named by an id argument: its trimmed id and its folder.
struct NamedMeeting {
  std::string id;
  fs::path folder;
};

support::Result<NamedMeeting> named_meeting(const core::FolderProvider& folders, std::string_view meeting_id) {
  TRY_ASSIGN(fs::path folder, meeting::meeting_dir(folders, meeting_id));
  // A valid id is one plain file name, so the folder's last part is the trimmed id.
  std::string id = folder.filename().string();
  return NamedMeeting{std::move(id), std::move(folder)};
}

// For the deletion alone, which may meet a link planted in place of the folder: the link itself
// is what it removes, never what it points at.
support::Result<NamedMeeting> named_meeting_or_link(const core::FolderProvider& folders, std::string_view meeting_id) {
  std::optional<std::string> id = meeting::validate_meeting_id(meeting_id);
  if (!id) return std::unexpected(std::string("invalid meeting id"));
  fs::path folder = meeting::meetings_dir(folders) / *id;
  return NamedMeeting{std::move(*id), std::move(folder)};
}

bool is_existing_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Whether the capture session is writing into this meeting.
bool is_live_meeting(meeting::MeetingEngineState& state, std::string_view meeting_id, const fs::path& folder) {
  auto session = meeting::lock_or_recover(state.session);
  if (!session->has_value()) return false;
  const meeting::ActiveMeetingSession& live = **session;
  if (live.meeting_id == meeting_id || live.dir.lexically_normal() == folder.lexically_normal()) return true;
  std::error_code error;
  return fs::equivalent(live.dir, folder, error) && !error;
}

// Removes the meeting's folder with everything in it. A folder that is a link goes as the link
// alone, and links inside it are removed, not followed: nothing outside the meetings folder is
// touched. Anything but an existing folder is left as it is.
support::Result<void> remove_meeting_folder(const fs::path& folder) {
  if (!is_existing_folder(folder)) return {};
  std::error_code error;
  const fs::file_status entry = fs::symlink_status(folder, error);
  if (!error) {
    if (fs::is_symlink(entry)) {
      fs::remove(folder, error);
    } else {
      fs::remove_all(folder, error);
    }
  }
  if (error) return std::unexpected("failed to delete meeting files: " + error.message());
  return {};
}

Value tag_list(const std::vector<std::string>& tags) { return support::json::to_value(tags); }

void bind_artifact_commands(Dispatcher& dispatcher, const CommandServices& services) {
  dispatcher.bind(
      "meeting_engine_get_cached_artifacts", [services](const CommandContext& call) -> support::Result<Value> {
        TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
        const std::optional<std::string> meeting_id = call.args.optional_string("meetingId");
        TRY_ASSIGN(auto artifacts, meeting::scan_local_meetings(*state, *services.folders, as_view(meeting_id)));
        if (!artifacts) return Value();
        return support::json::to_value(*artifacts);
      });
  dispatcher.bind("meeting_engine_get_cached_intelligence",
                  [services](const CommandContext& call) -> support::Result<Value> {
                    TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
                    const std::optional<std::string> meeting_id = call.args.optional_string("meetingId");
                    const fs::path meetings = meeting::meetings_dir(*services.folders);
                    if (meeting_id) TRY(meeting::refuse_linked_meeting(meetings, *meeting_id));
                    for (const fs::path& folder : meeting::meeting_dirs_in_use(*state, meetings, as_view(meeting_id))) {
                      // Only the folder named exactly by the id counts: no trimming, no case folding.
                      if (meeting_id && !meeting::file_name_equals(folder, *meeting_id)) continue;
                      TRY_ASSIGN(auto minutes, meeting::load_cached_meeting_intelligence(folder));
                      if (minutes) return support::json::to_value(*minutes);
                    }
                    return Value();
                  });
}

void bind_digest_commands(Dispatcher& dispatcher, const CommandServices& services) {
  dispatcher.bind("meeting_engine_list_digests", [services](const CommandContext&) -> support::Result<Value> {
    return support::json::to_value(meeting::list_digest_history(*services.folders));
  });
  dispatcher.bind("meeting_engine_get_digest", [services](const CommandContext& call) -> support::Result<Value> {
    auto digest = meeting::get_digest_from_history(*services.folders, call.args.string("id"));
    if (!digest) return Value();
    return support::json::to_value(*digest);
  });
  dispatcher.bind("meeting_engine_delete_digest", [services](const CommandContext& call) -> support::Result<Value> {
    return Value(meeting::delete_digest_from_history(*services.folders, call.args.string("id")));
  });
}

void bind_tag_commands(Dispatcher& dispatcher, const CommandServices& services) {
  dispatcher.bind("meeting_engine_get_user_tags", [services](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(const fs::path folder, meeting::meeting_dir(*services.folders, call.args.string("meetingId")));
    TRY_ASSIGN(const std::vector<std::string> tags, meeting::load_meeting_tags(folder));
    return tag_list(tags);
  });
  dispatcher.bind("meeting_engine_add_user_tag", [services](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(const fs::path folder, meeting::meeting_dir(*services.folders, call.args.string("meetingId")));
    const std::string tag = normalized_tag(call.args.string("tag"));
    if (tag.empty()) return std::unexpected(std::string("tag is empty"));
    if (support::count_scalars(tag) > kMaxTagChars) {
      return std::unexpected(std::string("tag must be 32 characters or fewer"));
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected("failed to create meeting directory: " + error.message());
    TRY_ASSIGN(std::vector<std::string> tags, meeting::load_meeting_tags(folder));
    if (holds_tag(tags, tag)) return tag_list(tags);
    tags.push_back(tag);
    TRY(meeting::save_meeting_tags(folder, tags));
    return tag_list(tags);
  });
  dispatcher.bind("meeting_engine_remove_user_tag", [services](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(const fs::path folder, meeting::meeting_dir(*services.folders, call.args.string("meetingId")));
    // Only trimmed: a "#" given here is part of the tag to remove.
    const std::string_view tag = support::trim(call.args.string("tag"));
    TRY_ASSIGN(std::vector<std::string> tags, meeting::load_meeting_tags(folder));
    const auto removed =
        std::erase_if(tags, [&](const std::string& held) { return support::eq_ignore_ascii_case(held, tag); });
    if (removed > 0) TRY(meeting::save_meeting_tags(folder, tags));
    return tag_list(tags);
  });
}

void bind_override_commands(Dispatcher& dispatcher, const CommandServices& services) {
  dispatcher.bind("meeting_engine_set_meeting_title", [services](const CommandContext& call) -> support::Result<Value> {
    std::optional<std::string> title = trimmed_or_none(call.args.optional_string("title"));
    // Cut after trimming, so the kept text may end in white space.
    if (title) title = support::cut_to_chars(*title, kMaxTitleChars);
    return change_meeting_override(*services.folders, call.app.clock(), call.args.string("meetingId"),
                                   [&](meeting::MeetingOverride& entry) { entry.title = std::move(title); });
  });
  dispatcher.bind("meeting_engine_set_meeting_favorite",
                  [services](const CommandContext& call) -> support::Result<Value> {
                    const bool favorite = call.args.boolean("favorite");
                    return change_meeting_override(*services.folders, call.app.clock(), call.args.string("meetingId"),
                                                   [&](meeting::MeetingOverride& entry) { entry.favorite = favorite; });
                  });
  dispatcher.bind("meeting_engine_set_meeting_hidden",
                  [services](const CommandContext& call) -> support::Result<Value> {
                    const bool hidden = call.args.boolean("hidden");
                    return change_meeting_override(*services.folders, call.app.clock(), call.args.string("meetingId"),
                                                   [&](meeting::MeetingOverride& entry) { entry.hidden = hidden; });
                  });
  dispatcher.bind(
      "meeting_engine_set_meeting_lark_doc", [services](const CommandContext& call) -> support::Result<Value> {
        // Any text that is not blank is kept: the link is the user's to choose.
        std::optional<std::string> url = trimmed_or_none(call.args.optional_string("url"));
        return change_meeting_override(*services.folders, call.app.clock(), call.args.string("meetingId"),
                                       [&](meeting::MeetingOverride& entry) { entry.lark_doc_url = std::move(url); });
      });
  dispatcher.bind("meeting_engine_dismiss_ai_tag", [services](const CommandContext& call) -> support::Result<Value> {
    const std::string tag(support::trim(call.args.string("tag")));
    // Nothing to dismiss: answered before the id is looked at.
    if (tag.empty()) return Value();
    return change_meeting_override(*services.folders, call.app.clock(), call.args.string("meetingId"),
                                   [&](meeting::MeetingOverride& entry) {
                                     if (!holds_tag(entry.dismissed_tags, tag)) entry.dismissed_tags.push_back(tag);
                                   });
  });
}

void bind_processing_commands(Dispatcher& dispatcher, const CommandServices& services) {
  dispatcher.bind("meeting_engine_cancel_processing", [services](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
    TRY_ASSIGN(const NamedMeeting named, named_meeting(*services.folders, call.args.string("meetingId")));
    const auto& [id, folder] = named;
    // The trimmed id: the job of the folder the id names is the one to stop.
    const bool stopped_job = meeting::dequeue_meeting_jobs(*state->job_queue, id);
    const bool has_folder = is_existing_folder(folder);
    if (has_folder) {
      // Without a job to stop, a meeting whose processing already ended keeps its outcome.
      const std::optional<std::string> phase = meeting::read_meeting_phase(folder);
      if (stopped_job || !phase || !meeting::is_settled_phase(*phase)) {
        // A failed write is logged there and does not change the answer.
        (void)meeting::write_meeting_state(folder, "cancelled", "processing cancelled by user", call.app.clock());
      }
    }
    if (!stopped_job && !has_folder) return std::unexpected(std::string(kNotProcessingRefusal));
    return Value();
  });
  dispatcher.bind(
      "meeting_engine_delete_meeting_files", [services](const CommandContext& call) -> support::Result<Value> {
        TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
        TRY_ASSIGN(const NamedMeeting named, named_meeting_or_link(*services.folders, call.args.string("meetingId")));
        const auto& [id, folder] = named;
        // The capture threads still write into the live meeting's folder.
        if (is_live_meeting(*state, id, folder)) return std::unexpected(std::string(kLiveMeetingRefusal));
        (void)meeting::dequeue_meeting_jobs(*state->job_queue, id);
        TRY(remove_meeting_folder(folder));
        return change_meeting_override(*services.folders, call.app.clock(), id,
                                       [](meeting::MeetingOverride& entry) { entry.hidden = true; });
      });
  dispatcher.bind("meeting_engine_take_discarded_meeting_ids", [](const CommandContext&) -> support::Result<Value> {
    return support::json::to_value(meeting::take_discarded_meeting_ids());
  });
}

}  // namespace

void bind_meeting_library_commands(Dispatcher& dispatcher, const CommandServices& services) {
  // Every body here is a synchronous command: it runs on the event-loop thread, one call at a
  // time, which is what keeps each load, change and save of the overrides and tag files whole.
  // Keep them there, or serialise those cycles.
  bind_artifact_commands(dispatcher, services);
  bind_digest_commands(dispatcher, services);
  bind_tag_commands(dispatcher, services);
  bind_override_commands(dispatcher, services);
  bind_processing_commands(dispatcher, services);
}

}  // namespace hesk::commands
