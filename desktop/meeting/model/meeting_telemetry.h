#pragma once
// The life of a meeting's telemetry file: created at capture start, its draft refreshed at a
// successful stop (or stretched after a recovery), its session record filled once after the
// transcription outcome. None of these fails its caller: a failed write is logged as a warning
// ("[meeting_telemetry] ..."), a missing or unreadable file mostly means nothing happens.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "support/json/value.h"

namespace hesk::meeting {

// Creates the folder's file, or refreshes the draft of the file of this meeting that has no
// session record yet; another meeting's file, or one already finalised, is left alone. Times
// are milliseconds since 1970: the end is never stored below the start. The organisation id is
// kept, trimmed, when it is 1 to 128 bytes, and only in a new file. A folder that does not
// exist is left alone; an unreadable file is replaced by a fresh one.
void start_meeting_telemetry(const std::filesystem::path& folder, std::string_view meeting_id,
                             std::uint64_t started_at_ms, std::uint64_t ended_at_ms,
                             std::optional<std::string_view> origin_org_id);

// Fills the session record once, from the draft, "meeting.transcript.json" and "meeting.ai.json"
// of the folder, the device id and this program's version; `outcome` is "completed",
// "cancelled" or "failed". A draft whose end is not after its start is stretched by the
// transcript's audio duration. Nothing happens when the file does not load or already has a
// session record.
void finalize_meeting_telemetry(const std::filesystem::path& folder, std::string_view outcome,
                                const core::FolderProvider& folders);

// Moves the draft's end to start + `duration_ms` when that is later, for a meeting recovered at
// start-up before its transcription runs again. Nothing happens to a finalised or unreadable file.
void refresh_recovered_telemetry_duration(const std::filesystem::path& folder, std::uint64_t duration_ms);

// The short name of a model: the last non-empty piece of the trimmed text split at "/" and "\"
// (a path gives its file name), "unknown-local-model" when there is none, cut to 128 bytes on a
// character boundary.
std::string telemetry_model_name(std::string_view model);

// The member's text, trimmed, when `value` is an object whose member is a string that is not
// blank; else none.
std::optional<std::string> json_string_field(const support::json::Value* value, std::string_view member);

// The member when it is a JSON integer from 0 to 9223372036854775807; else none.
std::optional<std::uint64_t> json_u64_field(const support::json::Value* value, std::string_view member);

}  // namespace hesk::meeting
