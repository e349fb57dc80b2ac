/*
 * Builds one digest from several meetings. Each reference is first resolved to its minutes, read
 * from the meeting's folder or, in generate mode, analysed on the spot; a meeting without minutes
 * is set aside with a reason instead of failing the whole. The usable ones become text blocks,
 * which the model condenses in one call, or in one call per group and a merging call when the
 * budget splits them. The answer, the meeting lists and the derived id and markdown are then put
 * together, saved to the history and returned. The public entry runs all this on the blocking
 * pool.
 */
#include "desktop/meeting/intelligence/meeting_digest.h"

#include <cstdint>
#include <filesystem>
#include <utility>

#include "desktop/meeting/intelligence/cached_intelligence.h"
#include "desktop/meeting/intelligence/digest_history.h"
#include "desktop/meeting/intelligence/digest_markdown.h"
#include "desktop/meeting/intelligence/digest_material.h"
#include "desktop/meeting/intelligence/digest_rules.h"
#include "desktop/meeting/intelligence/digest_synthesis.h"
#include "desktop/meeting/intelligence/intelligence_reply.h"
#include "desktop/meeting/intelligence/llm_config.h"
#include "desktop/meeting/intelligence/meeting_minutes.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/processing_state.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

// What the walk over the references gives: the skipped and per-meeting entries of the result and
// the inputs of the included meetings.
struct GatheredMeetings {
  // Each reference adds one entry to `per_meeting` and one to either `skipped` or `inputs`, in the
  // order given.
  std::vector<DigestSkipped> skipped;
  std::vector<DigestPerMeeting> per_meeting;
  std::vector<DigestMeetingInput> inputs;
};

// The meeting's minutes, or why it is left out.
support::Result<MeetingIntelligenceResult> meeting_minutes(const MeetingDigestServices& services,
                                                           const fs::path& folder, bool generate) {
  // A file that does not read counts as no minutes: the meeting can still be analysed afresh.
  auto cached = load_cached_meeting_intelligence(folder);
  // The outer test is for a failed read, the inner one for a folder without minutes; both fall
  // through to the steps below.
  if (cached && *cached) return std::move(**cached);
  // This text and the other errors of this function become the reason in the meeting's skipped
  // entry.
  if (!generate) return std::unexpected(std::string("not analyzed yet"));
  std::optional<std::string> transcript = load_meeting_transcript_text(folder);
  if (!transcript) return std::unexpected(std::string("no transcript on this device to analyze"));
  auto generated =
      generate_meeting_intelligence(services.llm, {"cached-final", std::move(*transcript)}, folder, std::nullopt);
  if (!generated) return std::unexpected("analysis failed: " + generated.error());
  return std::move(*generated);
}

// Only the text of decisions and the title and assignee of action items go on to the digest; their
// other fields stay behind.
DigestMeetingInput meeting_input(const DigestMeetingRef& ref, std::string title,
                                 const MeetingIntelligenceResult& minutes) {
  DigestMeetingInput input{ref.id, std::move(title), ref.date, minutes.summary, {}, {}};
  for (const MeetingAiDecision& decision : minutes.decisions) input.decisions.push_back(decision.text);
  for (const MeetingAiActionItem& item : minutes.action_items) {
    input.action_items.push_back({item.title, item.assignee});
  }
  return input;
}

GatheredMeetings gather_meetings(const MeetingDigestServices& services, const std::vector<DigestMeetingRef>& refs,
                                 bool generate) {
  GatheredMeetings gathered;
  for (const DigestMeetingRef& ref : refs) {
    auto folder = meeting_dir(*services.folders, ref.id);
    // A bad id is turned into the same kind of error as absent minutes, so one branch below
    // handles both and the walk goes on.
    auto minutes =
        folder ? meeting_minutes(services, *folder, generate)
               : support::Result<MeetingIntelligenceResult>(std::unexpected("invalid meeting id: " + folder.error()));
    if (!minutes) {
      std::string title = digest_display_title(ref.title, std::nullopt);
      gathered.skipped.push_back({ref.id, title, minutes.error()});
      // A skipped meeting is still listed among the meetings, with an empty recap and false, so
      // the list covers every reference.
      gathered.per_meeting.push_back({ref.id, std::move(title), ref.date, "", false});
      continue;
    }
    std::string title = digest_display_title(ref.title, minutes->title);
    // `title` is copied here because the next line moves it away.
    gathered.per_meeting.push_back({ref.id, title, ref.date, digest_recap(minutes->summary), true});
    gathered.inputs.push_back(meeting_input(ref, std::move(title), *minutes));
  }
  return gathered;
}

// The final answer with the time of every call behind it.
support::Result<DigestSynthesis> synthesize_in_groups(const MeetingLlmServices& llm,
                                                      const std::vector<std::string>& blocks,
                                                      const MeetingLlmConfig& config, std::uint64_t budget) {
  const std::vector<std::vector<std::size_t>> groups = group_digest_blocks(blocks, budget);
  // When everything fits one group, the blocks go out as they are and no merging call is made.
  if (groups.size() == 1) return synthesize_digest(llm, join_digest_blocks(blocks), config);

  // Five blocks grouped as 0-1, 2-3 and 4 take three calls for the partial answers and a fourth to
  // merge them. The calls run one after another, which is why their times are combined.
  std::uint64_t latency_ms = 0;
  std::vector<std::string> partials;
  for (const std::vector<std::size_t>& group : groups) {
    std::vector<std::string> members;
    for (std::size_t index : group) members.push_back(blocks[index]);
    // A failed group ends the whole digest with its error; the partial answers already received
    // are discarded.
    TRY_ASSIGN(DigestSynthesis partial, synthesize_digest(llm, join_digest_blocks(members), config));
    latency_ms = combined_latency_ms(latency_ms, partial.latency_ms);
    partials.push_back(partial_digest_block(partial.payload));
  }
  TRY_ASSIGN(DigestSynthesis merged, synthesize_digest(llm, join_digest_blocks(partials), config));
  // The merged answer carries only its own call's time until the groups' time is added here.
  merged.latency_ms = combined_latency_ms(latency_ms, merged.latency_ms);
  return merged;
}

}  // namespace

support::Result<DigestResult> generate_meeting_digest(const MeetingDigestServices& services,
                                                      std::vector<DigestMeetingRef> refs, std::string_view mode) {
  GatheredMeetings gathered = gather_meetings(services, refs, is_generate_digest_mode(mode));
  // Returns before any synthesis call: with no inputs there would be no blocks to group. All
  // references being skipped ends here, and their reasons are not passed on.
  if (gathered.inputs.empty()) return std::unexpected(std::string(kNoSummarisedMeetingsError));

  const std::uint64_t summary_cap = meeting_setting_u64("TOLVANE_MEETING_DIGEST_SUMMARY_CAP", kDefaultDigestSummaryCap);
  const std::uint64_t budget =
      meeting_setting_u64("TOLVANE_MEETING_DIGEST_INPUT_CHAR_BUDGET", kDefaultDigestInputBudget);
  std::vector<std::string> blocks;
  // Summaries are capped before grouping, so the budget is measured against the blocks as they
  // will be sent.
  for (const DigestMeetingInput& input : gathered.inputs) blocks.push_back(digest_meeting_block(input, summary_cap));

  // Resolved once and shared by every synthesis call, so all groups and the merge use the same
  // model and key.
  TRY_ASSIGN(const MeetingLlmConfig config, meeting_ai_provider_config(*services.llm.env));
  TRY_ASSIGN(DigestSynthesis final_answer, synthesize_in_groups(services.llm, blocks, config, budget));

  DigestResult digest;
  fill_digest_content(digest, final_answer.payload);
  // The range is taken from all references, skipped ones included, while the count and ids cover
  // only the included meetings: five references with two skipped give a count of 3.
  digest.date_range = digest_date_range(refs);
  digest.meeting_count = gathered.inputs.size();
  for (const DigestMeetingInput& input : gathered.inputs) digest.included_meeting_ids.push_back(input.id);
  digest.skipped = std::move(gathered.skipped);
  digest.per_meeting = std::move(gathered.per_meeting);
  digest.provider = std::move(final_answer.provider);
  digest.model = std::move(final_answer.model);
  digest.latency_ms = final_answer.latency_ms;
  digest.created_at = now_unix_ms(*services.llm.clock);
  // Needs the included ids filled in above.
  digest.id = digest_id(digest.included_meeting_ids, mode);
  // Rendered from the digest itself, so it comes after the other fields are set; a field filled
  // later would be absent from the text.
  digest.markdown = render_digest_markdown(digest);

  // The history gets the finished record, id and markdown included, the same one that is returned.
  save_digest_to_history(*services.folders, digest);
  return digest;
}

support::Result<DigestResult> meeting_engine_generate_digest(const MeetingDigestServices& services,
                                                             support::BlockingPool& pool,
                                                             std::vector<DigestMeetingRef> refs,
                                                             std::optional<std::string> missing) {
  // Refused before a pool thread is taken.
  if (refs.empty()) return std::unexpected(std::string(kNoDigestMeetingsError));
  // The task holds its own copy of `services` and takes over the references, so it does not depend
  // on the caller's objects. The join makes the caller wait for the result. Without a mode, "skip"
  // is used.
  auto joined = pool.spawn([services, refs = std::move(refs), mode = std::move(missing).value_or("skip")]() mutable {
                      return generate_meeting_digest(services, std::move(refs), mode);
                    })
                    .join();
  // This error means the task itself did not finish; an error from making the digest sits inside
  // `*joined` and is returned below with its text unchanged.
  if (!joined) return std::unexpected("digest task failed: " + joined.error().display());
  return std::move(*joined);
}

}  // namespace hesk::meeting
