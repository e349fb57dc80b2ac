/*
 * Answers one question over several meetings with a single streamed model call. The pool entry
 * point runs run_digest_chat, which gathers a summary and a transcript for each reference where
 * they can be read, has digest_chat_user_message lay them out as one message, and turns the reply
 * into a result. The transcript space is divided by digest_transcript_budgets before any excerpt
 * is cut, so each excerpt is made to fit its own share.
 */
#include "desktop/meeting/intelligence/digest_chat.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "desktop/meeting/intelligence/cached_intelligence.h"
#include "desktop/meeting/intelligence/chat_excerpt.h"
#include "desktop/meeting/intelligence/llm_config.h"
#include "desktop/meeting/intelligence/llm_limits.h"
#include "desktop/meeting/intelligence/log_targets.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/meeting_text.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace {

constexpr std::uint64_t kDefaultDigestChatBudget = 60000;
// Relevance is judged on the opening of each transcript only, so a long one costs no more.
constexpr std::size_t kScoredTranscriptChars = 16000;
// Takes over when the even floor would be smaller: a budget of 6000 over three transcripts gives
// 6000 / 9 = 666, so each floor becomes 800.
constexpr std::uint64_t kMinTranscriptFloor = 800;
constexpr std::size_t kSummaryChars = 1800;
constexpr std::string_view kNoUsableMeetingText =
    "None of the selected meetings have a local transcript or summary to chat about on this device.";
constexpr std::string_view kNoExcerptsText = "(No transcript excerpts available; rely on the summaries above.)";
constexpr std::string_view kExcerptsHeading =
    "Transcript excerpts (most relevant to the question; \"## meeting\" groups, [mm:ss] timestamps, [...] = omitted "
    "spans):";

// Counts the question's units that occur in the transcript's opening. The transcript side is a
// set, so a word said fifty times there adds no more than a word said once.
std::uint64_t relevance_score(const std::vector<std::string>& question_units, std::string_view transcript) {
  const std::vector<std::string> units = split_text_units(support::cut_to_chars(transcript, kScoredTranscriptChars));
  // The set holds views into `units`, which must therefore stay alive and unchanged while the set
  // is in use.
  const std::unordered_set<std::string_view> present(units.begin(), units.end());
  return static_cast<std::uint64_t>(std::count_if(question_units.begin(), question_units.end(),
                                                  [&](const std::string& unit) { return present.contains(unit); }));
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> digest_transcript_budgets(const std::vector<std::string>& transcripts,
                                                     std::string_view question, std::uint64_t budget) {
  const std::uint64_t n = transcripts.size();
  if (n == 0) return {};
  if (n == 1) return {budget};
  const std::vector<std::string> question_units = split_text_units(support::trim(question));
  std::vector<std::uint64_t> scores;
  std::uint64_t total = 0;
  for (const std::string& text : transcripts) {
    scores.push_back(relevance_score(question_units, text));
    total += scores.back();
  }
  // With a budget of 60000 and three transcripts scoring 3, 1 and 0, the floor is 60000 / 9 = 6666
  // and the pool 60000 - 19998 = 40002. The shares are 30001, 10000 and 0, so the budgets come to
  // 36667, 16666 and 6666; integer division leaves one unused.
  const std::uint64_t floor = std::max(budget / (3 * n), kMinTranscriptFloor);
  // The comparison comes first because the subtraction is unsigned and would wrap. When the floors
  // alone pass the budget the pool is 0 and they still stand: 2000 over three transcripts gives
  // 800 each, 2400 in all.
  const std::uint64_t pool = n * floor > budget ? 0 : budget - n * floor;
  std::vector<std::uint64_t> budgets;
  for (std::uint64_t score : scores) {
    std::uint64_t product = 0;
    const bool fits = !__builtin_mul_overflow(pool, score, &product);
    // An even share covers two cases: no transcript matched, where dividing by `total` would be a
    // division by zero, and a product too large for 64 bits.
    const std::uint64_t share = total > 0 && fits ? product / total : pool / n;
    budgets.push_back(floor + share);
  }
  return budgets;
}

std::string digest_chat_user_message(const std::vector<std::string>& labels,
                                     const std::optional<std::string>& digest_summary,
                                     const std::vector<DigestChatEntry>& summaries,
                                     const std::vector<DigestChatEntry>& transcripts, std::string_view question,
                                     std::uint64_t budget) {
  const std::string_view asked = support::trim(question);
  std::vector<std::string> texts;
  for (const DigestChatEntry& entry : transcripts) texts.push_back(entry.text);
  // Budgets come back in the order of `transcripts`, which lets the loop below pair them by index.
  const std::vector<std::uint64_t> budgets = digest_transcript_budgets(texts, asked, budget);
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < transcripts.size(); ++i) {
    parts.push_back("## " + transcripts[i].label + "\n" +
                    excerpt_transcript_for_question(transcripts[i].text, asked, budgets[i]));
  }
  std::string excerpts = join(parts, "\n\n");
  // Each transcript leaves at least its "## " line, so this text stands in only when there are no
  // transcripts at all.
  if (support::trim(excerpts).empty()) excerpts = kNoExcerptsText;

  std::string intelligence;
  // A summary of nothing but whitespace counts as absent, so its heading is not written either.
  if (digest_summary && !support::trim(*digest_summary).empty()) {
    intelligence += "Cross-meeting digest summary:\n" + std::string(support::trim(*digest_summary)) + "\n\n";
  }
  if (!summaries.empty()) {
    intelligence += "Per-meeting summaries:\n";
    for (const DigestChatEntry& entry : summaries) {
      // Summaries are capped one by one and not charged to `budget`: ten long ones add about
      // 18,000 characters on top of the excerpts.
      intelligence += "## " + entry.label + "\n" + truncate_with_ellipsis(entry.text, kSummaryChars) + "\n\n";
    }
  }
  // The markers fence off stored meeting text from the question, which comes last. Trimming the
  // intelligence block drops the blank lines its parts end with; with no summaries an empty line
  // stays between the markers.
  const std::vector<std::string> lines = {
      "Selected meetings: " + join(labels, "; "),
      "",
      "Meeting intelligence:",
      "<<<INTEL",
      std::string(support::trim(intelligence)),
      "INTEL>>>",
      "",
      std::string(kExcerptsHeading),
      "<<<TRANSCRIPTS",
      excerpts,
      "TRANSCRIPTS>>>",
      "",
      "Question:",
      std::string(asked),
  };
  return join(lines, "\n");
}

support::Result<MeetingChatResult> run_digest_chat(const MeetingChatServices& services, std::string_view request_id,
                                                   std::string_view question, const std::vector<DigestMeetingRef>& refs,
                                                   const std::optional<std::string>& digest_summary) {
  const std::string_view asked = support::trim(question);
  if (asked.empty()) return std::unexpected(std::string("question is empty"));

  std::vector<std::string> labels;
  std::vector<DigestChatEntry> summaries;
  std::vector<DigestChatEntry> transcripts;
  for (const DigestMeetingRef& ref : refs) {
    // Added before the folder is looked up, so labels.back() is this reference's label for both
    // entries below.
    labels.push_back(digest_ref_label(ref.title, ref.date));
    auto folder = meeting_dir(*services.folders, ref.id);
    if (!folder) continue;
    // The outer test covers a failed load and the inner one a meeting with nothing cached. Neither
    // ends the pass: the transcript is still tried, so a meeting may supply one, both or none.
    if (auto cached = load_cached_meeting_intelligence(*folder); cached && *cached) {
      std::string_view summary = support::trim((*cached)->summary);
      if (!summary.empty()) summaries.push_back({labels.back(), std::string(summary)});
    }
    if (auto text = load_meeting_transcript_text(*folder)) transcripts.push_back({labels.back(), std::move(*text)});
  }
  // The digest summary does not count as material here: with it alone the question is refused. The
  // test comes before the configuration is read, so this error wins when both would apply.
  if (summaries.empty() && transcripts.empty()) return std::unexpected(std::string(kNoUsableMeetingText));

  TRY_ASSIGN(MeetingLlmConfig config, meeting_ai_provider_config(*services.llm.env));
  const std::uint64_t budget = meeting_setting_u64("TOLVANE_MEETING_DIGEST_CHAT_CHAR_BUDGET", kDefaultDigestChatBudget);
  const std::string message = digest_chat_user_message(labels, digest_summary, summaries, transcripts, asked, budget);
  // No meeting folder: a digest question's usage belongs to no one meeting.
  const MeetingLlmRequest request{kDigestChatSystemPrompt,     message,
                                  meeting_chat_timeout_secs(), meeting_ai_max_tokens(),
                                  "meeting_digest_chat",       std::nullopt};
  auto reply = stream_meeting_llm(services.llm, request, std::move(config), request_id, services.events);
  // Logged while `reply` is still whole; the TRY_ASSIGN below moves it and returns the same error
  // to the caller.
  if (!reply) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] digest chat request failed", {{"error", reply.error()}});
  }
  TRY_ASSIGN(MeetingLlmReply answered, std::move(reply));
  // Fences go first, so the empty test judges the text the user would see.
  std::string answer = strip_code_fences(answered.text);
  if (answer.empty()) return std::unexpected(std::string("digest chat returned an empty answer"));
  // The count is of the references asked about, not of those that gave text: five references with
  // two readable meetings still say "5 meetings".
  return MeetingChatResult{"completed",
                           answered.provider,
                           answered.model,
                           answered.latency_ms,
                           std::to_string(refs.size()) + " meetings",
                           std::move(answer)};
}

support::Result<MeetingChatResult> meeting_engine_digest_chat(const MeetingChatServices& services,
                                                              support::BlockingPool& pool, std::string request_id,
                                                              std::string question, std::vector<DigestMeetingRef> refs,
                                                              std::optional<std::string> digest_summary) {
  if (refs.empty()) return std::unexpected(std::string("No meetings selected for this chat."));
  // The task owns its copies of the arguments, so it does not lean on this call's parameters. The
  // join makes this call block until the task ends.
  auto joined = pool.spawn([services, request_id = std::move(request_id), question = std::move(question),
                            refs = std::move(refs), digest_summary = std::move(digest_summary)] {
                      return run_digest_chat(services, request_id, question, refs, digest_summary);
                    })
                    .join();
  // Two results are nested: the outer one tells whether the task ran to its end, the inner one is
  // the chat's own answer or error, passed on unchanged.
  if (!joined) return std::unexpected("digest chat task failed: " + joined.error().display());
  return std::move(*joined);
}

}  // namespace hesk::meeting
