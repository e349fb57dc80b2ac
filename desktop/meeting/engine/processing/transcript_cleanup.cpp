/*
 * Sends a finished transcript to a language model twice, once for a readable clean-up of the whole
 * text and once to write segment texts in Roman letters, and checks each reply before using it.
 * The clean-up passes through a shared job status, which it sets to "cleaning" under the lock, and
 * then accepts or refuses the reply by word count. The transliteration numbers the segments from
 * 1, reads the reply back by those numbers and falls back to the local romanizer for what is
 * missing. Failures end in a returned status or in locally romanized segments, so callers get no
 * error value from either pass.
 */
#include "desktop/meeting/engine/processing/transcript_cleanup.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "core/script/devanagari.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/processing/transcript_artifacts.h"
#include "desktop/meeting/engine/processing/transcript_prompts.h"
#include "desktop/meeting/intelligence/llm_config.h"
#include "desktop/meeting/intelligence/llm_limits.h"
#include "desktop/meeting/intelligence/meeting_minutes.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/meeting_text.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace {

// Matched with exact case and only at the very start of the reply; at most one label is cut, so
// the same words later in the meeting stay.
constexpr std::string_view kCleanupLabels[] = {"Cleaned transcript:", "Cleaned Transcript:", "Transcript:", "Output:"};

// A zero or negative span gives 0, since casting a negative count to unsigned would turn it into a
// huge latency.
std::uint64_t cleanup_elapsed_ms(support::SteadyTime start, support::SteadyTime end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Fence and label gone, line ends unified and trailing blanks dropped.
std::string tidy_cleanup_reply(std::string_view reply) {
  std::string text = strip_code_fences(reply);
  for (std::string_view label : kCleanupLabels) {
    if (text.starts_with(label)) {
      text = std::string(support::trim(std::string_view(text).substr(label.size())));
      break;
    }
  }
  std::string joined;
  std::string_view rest = text;
  // Runs once even for empty text and ends at the piece that has no line break after it. "a \r\nb"
  // becomes "a\nb": the break is found first, then '\r' and the trailing blank go, and '\n' is put
  // back between lines only.
  for (bool first = true;; first = false) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) joined += '\n';
    joined += support::trim_end(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string(support::trim(joined));
}

// The cleaned text, or why the reply is refused.
support::Result<std::string> accept_cleanup_reply(std::string_view raw, std::string_view reply) {
  std::string cleaned = tidy_cleanup_reply(reply);
  if (cleaned.empty()) return std::unexpected(std::string("meeting cleanup returned an empty transcript"));
  const std::size_t raw_words = support::count_words(raw);
  const std::size_t cleaned_words = support::count_words(cleaned);
  // With 100 raw words, replies of 50 to 200 words pass and 49 or 201 are refused; both bounds are
  // included. Taking at least 1 as the divisor keeps a raw text without words from dividing by
  // zero.
  const float ratio = static_cast<float>(cleaned_words) / static_cast<float>(std::max<std::size_t>(raw_words, 1));
  if (ratio < kCleanupMinWordRatio || ratio > kCleanupMaxWordRatio) {
    return std::unexpected(fmt::format(
        "meeting cleanup changed transcript length too much ({} \u2192 {} words); rejecting as over-correction",
        raw_words, cleaned_words));
  }
  return cleaned;
}

// The number of a reply line ("+3" too), from 1; none for anything else.
std::optional<std::uint64_t> line_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The largest 64-bit value has 20 digits, so longer text is refused early; the check in the loop
  // catches 20-digit values that still do not fit.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently and could turn an
    // absurd number into a valid line number.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// Reply texts by segment index. Numbers past the last segment answer nothing and are not kept.
std::map<std::size_t, std::string> numbered_reply_lines(std::string_view reply, std::size_t segment_count) {
  std::map<std::size_t, std::string> lines;
  for (std::string_view rest = reply;;) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = support::trim(line);
    const std::size_t dot = line.find('.');
    if (dot != std::string_view::npos) {
      const std::optional<std::uint64_t> n = line_number(support::trim(line.substr(0, dot)));
      // The number is checked against the count before it becomes an index, so "3. haan" is kept
      // under 2 when there are at least three segments. A repeated number overwrites the earlier
      // text. Lines without a number before their first dot, such as commentary, are passed over.
      if (n && *n <= segment_count)
        lines[static_cast<std::size_t>(*n - 1)] = std::string(support::trim(line.substr(dot + 1)));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

// The fallback for the whole list: it logs the reason once and hands each text to the romanizer,
// keeping the order, the number and the other fields of the segments.
std::vector<MeetingTranscriptSegment> romanize_all(std::vector<MeetingTranscriptSegment> segments,
                                                   const std::string& error) {
  support::log::warn(kMeetingEngineLog, "[meeting_engine] transcript transliteration failed; romanizing locally",
                     {{"error", error}});
  for (MeetingTranscriptSegment& segment : segments) segment.text = core::romanize_devanagari(segment.text);
  return segments;
}

}  // namespace

TranscriptCleanupResult run_transcript_cleanup(std::string_view transcript, std::uint64_t latency_ms,
                                               const std::optional<std::filesystem::path>& meeting_folder,
                                               support::Mutex<TranscriptionState>& status,
                                               const MeetingLlmServices& llm) {
  support::Result<MeetingLlmConfig> config = resolve_cleanup_provider(*llm.env);
  // Copied out before the configuration is moved into the request, so the "running" and "failed"
  // statuses can both name a provider and model. When resolving failed, the names come from the
  // general meeting settings instead.
  const std::string provider = config ? config->provider : meeting_llm_provider();
  const std::string model = config ? config->model : meeting_llm_model(provider);
  {
    // The inner scope drops the lock before the slow model call, so others can use the job status
    // meanwhile. Results of an earlier attempt are cleared here, and this function does not touch
    // the status again: the caller gets the outcome as the return value.
    auto job = lock_or_recover(status);
    job->status = "cleaning";
    job->latency_ms = latency_ms;
    job->transcript_text = std::string(transcript);
    job->cleaned_text.reset();
    job->final_text.reset();
    job->error.reset();
    job->cleanup = CleanupState{"running", provider, model, std::nullopt, std::nullopt};
    job->progress.reset();
  }
  const support::SteadyTime start = llm.clock->now();

  // The lambda gives the early returns of the steps one place to land, so a configuration error,
  // an empty transcript, a failed call and a refused reply all reach the same handling below.
  auto outcome = [&]() -> support::Result<TranscriptCleanupResult> {
    TRY_ASSIGN(MeetingLlmConfig resolved, std::move(config));
    const std::string_view raw = support::trim(transcript);
    if (raw.empty()) return std::unexpected(std::string("empty transcript; meeting cleanup not run"));
    const std::string message = cleanup_user_message(raw);
    const MeetingLlmRequest request{
        kCleanupSystemPrompt,
        message,
        meeting_setting_u64("TOLVANE_MEETING_CLEANUP_TIMEOUT_SECS", kDefaultCleanupTimeoutSecs),
        meeting_setting_u64("TOLVANE_MEETING_CLEANUP_MAX_TOKENS", kDefaultCleanupMaxTokens),
        "transcript_cleanup",
        meeting_folder};
    TRY_ASSIGN(MeetingLlmReply reply, run_meeting_llm(llm, request, std::move(resolved)));
    TRY_ASSIGN(std::string cleaned, accept_cleanup_reply(raw, reply.text));
    return TranscriptCleanupResult{
        CleanupState{"completed", std::move(reply.provider), std::move(reply.model), reply.latency_ms, std::nullopt},
        std::move(cleaned)};
  }();
  if (outcome) return std::move(*outcome);

  const std::string& error = outcome.error();
  // A missing key is told from other failures only by these pieces of the error text, so rewording
  // such messages can change the status from "skipped_missing_key" to "failed". The skipped status
  // is returned without a warning in the log.
  if (error.find("API key") != std::string::npos || error.find("_API_KEY") != std::string::npos) {
    return TranscriptCleanupResult{skipped_cleanup_status("skipped_missing_key", error), std::nullopt};
  }
  support::log::warn(kMeetingEngineLog, "[meeting_engine] meeting transcript cleanup failed", {{"error", error}});
  return TranscriptCleanupResult{
      CleanupState{"failed", provider, model, cleanup_elapsed_ms(start, llm.clock->now()), error}, std::nullopt};
}

std::string transliteration_request_lines(const std::vector<MeetingTranscriptSegment>& segments) {
  std::string lines;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string text = segments[i].text;
    // Each segment must fill exactly one line, or the numbers in the reply would no longer stand
    // for positions in the list. An empty text still gets its number for the same reason.
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    if (i > 0) lines += '\n';
    lines += std::to_string(i + 1) + ". " + std::string(support::trim(text));
  }
  return lines;
}

std::vector<MeetingTranscriptSegment> transliterate_segments(std::vector<MeetingTranscriptSegment> segments,
                                                             const std::optional<std::filesystem::path>& meeting_folder,
                                                             const MeetingLlmServices& llm) {
  support::Result<MeetingLlmConfig> config = resolve_cleanup_provider(*llm.env);
  // Comes before the empty check, so an unresolved provider is logged even when there are no
  // segments.
  if (!config) return romanize_all(std::move(segments), config.error());
  if (segments.empty()) return segments;

  const std::string lines = transliteration_request_lines(segments);
  const MeetingLlmRequest request{kTransliterationSystemPrompt, lines,
                                  meeting_ai_timeout_secs(),    meeting_ai_max_tokens(),
                                  "transcript_transliteration", meeting_folder};
  support::Result<MeetingLlmReply> reply = run_meeting_llm(llm, request, std::move(*config));
  if (!reply) return romanize_all(std::move(segments), reply.error());

  const std::map<std::size_t, std::string> answered = numbered_reply_lines(reply->text, segments.size());
  // Fewer than half answered makes the whole reply unusable: of 5 segments, 2 answers are refused
  // (4 < 5) and 3 are accepted. Doubling the count avoids the rounding of segments.size() / 2.
  if (answered.size() * 2 < segments.size()) {
    return romanize_all(std::move(segments),
                        fmt::format("transliteration returned {} of {} lines", answered.size(), segments.size()));
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto line = answered.find(i);
    // A number that came back with blank text keeps the segment's own words, so a reply cannot
    // empty a segment.
    if (line != answered.end() && !line->second.empty()) segments[i].text = line->second;
    // Checked after the replacement, so it covers segments the model left out as well as answers
    // that still hold Devanagari.
    if (core::contains_devanagari(segments[i].text)) segments[i].text = core::romanize_devanagari(segments[i].text);
  }
  support::log::info(kMeetingEngineLog, "[meeting_engine] transcript transliterated to Roman Hinglish",
                     {{"provider", reply->provider},
                      {"model", reply->model},
                      {"lines", std::to_string(answered.size())},
                      {"segments", std::to_string(segments.size())}});
  return segments;
}

}  // namespace hesk::meeting
