#pragma once
// A digest across the selected meetings: each meeting's stored minutes (or, when asked, minutes
// made now from its transcript), the material built from them, synthesised in one request or in
// groups that a last request merges, the answer cleaned into a DigestResult with its Markdown,
// saved in the digest history and returned.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/folder_provider.h"
#include "desktop/meeting/intelligence/digest_meeting_ref.h"
#include "desktop/meeting/intelligence/meeting_llm_call.h"
#include "desktop/meeting/model/digest_result.h"
#include "support/base/result.h"
#include "support/runtime/executor.h"

namespace hesk::meeting {

inline constexpr std::string_view kNoDigestMeetingsError = "Select at least one meeting to build a digest.";
inline constexpr std::string_view kNoSummarisedMeetingsError =
    "None of the selected meetings have a summary on this device yet. Analyze at least one meeting (or choose "
    "\"Generate missing\") and try again.";

// What a digest reaches outside: the model calls' clock and environment (the clock also stamps
// `created_at`), and the app-data folders (meeting folders and the history).
struct MeetingDigestServices {
  MeetingLlmServices llm;
  std::shared_ptr<const core::FolderProvider> folders;
};

// Blocks for every model call, one after another: run it on the blocking pool. `mode` "generate"
// (any ASCII case) first analyses selected meetings that have no minutes; those keep their new
// minutes even when the digest then fails. Errors, in order: the no-summary text (no request
// made), the configuration's text, any synthesis call's text. Nothing is saved on error.
support::Result<DigestResult> generate_meeting_digest(const MeetingDigestServices& services,
                                                      std::vector<DigestMeetingRef> refs, std::string_view mode);

// The generate command's body: refuses an empty selection, then runs the digest on `pool` with
// the mode "skip" when none is given, and waits for it ("digest task failed: {}" when the task
// cannot answer).
support::Result<DigestResult> meeting_engine_generate_digest(const MeetingDigestServices& services,
                                                             support::BlockingPool& pool,
                                                             std::vector<DigestMeetingRef> refs,
                                                             std::optional<std::string> missing);

}  // namespace hesk::meeting
