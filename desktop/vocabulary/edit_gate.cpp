/*
 * Decides whether the text left in a watched field is a real correction of the dictated output,
 * and routes the answer. decide_edit runs a chain of checks and returns either a telemetry patch
 * or the kept text to classify. capture_edit sends the patch to the run's telemetry or hands the
 * text to the EditClassification. Both ways need a backend endpoint; without one the decision is
 * logged and nothing is sent.
 */
#include "desktop/vocabulary/edit_gate.h"

#include "desktop/vocabulary/log_targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/dictation_trace/text_redaction.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/typography.h"
#include "desktop/vocabulary/edit_reports.h"
#include "support/base/text.h"
#include "support/base/unicode_props.h"
#include "support/log/log.h"

namespace hesk::vocabulary {
namespace {

// Below this share of the output's characters found in the kept text, a short output and the
// kept text are unrelated.
constexpr std::size_t kMinCharOverlapPercent = 41;
// Counted in scalars and applied to both texts. Very short words such as "a" occur inside many
// longer ones and would make almost any two texts overlap.
constexpr std::size_t kMinOverlapWordChars = 3;
constexpr std::size_t kMinPhoneDigits = 7;
// An exclusive limit in bytes, not characters: a name of 39 bytes passes, one of 40 does not.
constexpr std::size_t kMaxIdentifierBytes = 40;

// Excerpts of the user's text in the log go through the trace redaction first, so a key or
// token typed into the field never reaches the log file.
std::string excerpt(std::string_view text, std::size_t chars) {
  std::string cut = support::cut_to_chars(text, chars);
  std::replace(cut.begin(), cut.end(), '\n', ' ');
  return core::redact_trace_line(cut).text;
}

// A malformed sequence becomes one U+FFFD, so broken input still has a length and can be compared
// position by position.
std::vector<char32_t> scalars_of(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = support::decode_utf8_at(text, i);
    out.push_back(step.scalar.value_or(U'\uFFFD'));
    i += step.length;
  }
  return out;
}

// Trims the two ends only: "(don't)," becomes "don't", and a word made of punctuation alone
// becomes empty.
std::string strip_non_alphanumeric(std::string_view word) {
  const auto chars = scalars_of(word);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && !support::is_alphanumeric(chars[begin])) ++begin;
  while (end > begin && !support::is_alphanumeric(chars[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) support::append_utf8(out, chars[i]);
  return out;
}

// Containment counts in either direction, so "deploy" matches "deployment" and the reverse. Both
// sides must already be lowercase, and output_words already filtered by length.
bool words_overlap(const std::vector<std::string_view>& output_words, std::string_view kept_lower) {
  for (const auto kept_word : support::split_words(kept_lower)) {
    if (support::count_scalars(kept_word) < kMinOverlapWordChars) continue;
    for (const auto output_word : output_words) {
      if (kept_word.find(output_word) != std::string_view::npos ||
          output_word.find(kept_word) != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

bool chars_overlap(std::string_view output_lower, std::string_view kept_lower) {
  const auto kept_chars = scalars_of(kept_lower);
  std::size_t n = 0;
  std::size_t m = 0;
  for (const char32_t c : scalars_of(output_lower)) {
    if (support::is_white_space(c)) continue;
    ++n;
    if (std::find(kept_chars.begin(), kept_chars.end(), c) != kept_chars.end()) ++m;
  }
  // Integer division rounds down: 2 of 5 characters give 40 and fail, 3 of 7 give 42 and pass. The
  // n > 0 test comes first, so an output of only white space is no overlap and never divides by
  // zero.
  return n > 0 && m * 100 / n >= kMinCharOverlapPercent;
}

// One character outside the ASCII digits and the listed separators rejects the whole text; 0xA0 is
// the no-break space. "12-34-567" has 7 digits and just passes.
bool looks_like_phone_number(std::string_view text) {
  std::size_t digits = 0;
  for (const char32_t c : scalars_of(text)) {
    if (c >= U'0' && c <= U'9') {
      ++digits;
    } else if (c != U' ' && c != U'-' && c != U'.' && c != U'+' && c != U'(' && c != U')' && c != 0xA0) {
      return false;
    }
  }
  return digits >= kMinPhoneDigits;
}

// Accepts email addresses, links, handles, underscore names and phone numbers, which can be valid
// corrections without sharing a word with the output. Expects trimmed text, since the prefix and
// space tests look at the text as given.
bool has_exempt_form(std::string_view kept) {
  const bool has_space = kept.find(' ') != std::string_view::npos;
  if (kept.find('@') != std::string_view::npos && kept.find('.') != std::string_view::npos && !has_space) return true;
  if (kept.starts_with("http://") || kept.starts_with("https://") || kept.starts_with("www.") ||
      kept.find("://") != std::string_view::npos) {
    return true;
  }
  if (kept.starts_with("@")) return true;
  if (kept.find('_') != std::string_view::npos && kept.size() < kMaxIdentifierBytes && !has_space) return true;
  return looks_like_phone_number(kept);
}

// A missing backend state and a failed endpoint lookup look the same to the callers: absent.
std::optional<backend_client::BackendEndpoint> endpoint_of(
    const std::shared_ptr<backend_client::BackendState>& backend) {
  if (!backend) return std::nullopt;
  auto endpoint = backend_client::current_backend_endpoint(*backend);
  if (!endpoint) return std::nullopt;
  return std::move(*endpoint);
}

}  // namespace

bool kept_text_relates_to_output(std::string_view output, std::string_view kept) {
  const std::string output_lower = support::to_lowercase(output);
  const std::string kept_lower = support::to_lowercase(kept);
  // These views point into output_lower, which has to stay alive and unchanged while they are
  // used.
  std::vector<std::string_view> output_words;
  for (const auto word : support::split_words(output_lower)) {
    if (support::count_scalars(word) >= kMinOverlapWordChars) output_words.push_back(word);
  }
  // An output without a single word of 3 scalars, such as "ok go", has nothing to match by word
  // and is compared by characters instead.
  const bool overlap =
      output_words.empty() ? chars_overlap(output_lower, kept_lower) : words_overlap(output_words, kept_lower);
  return overlap || has_exempt_form(support::trim(kept));
}

bool is_meaningful_edit(std::string_view output, std::string_view kept) {
  const std::string output_normal = shell::normalize_typography(output);
  const std::string kept_normal = shell::normalize_typography(kept);
  const std::string a_text = support::to_lowercase(output_normal);
  const std::string b_text = support::to_lowercase(kept_normal);
  if (a_text == b_text) {
    support::log::info(kEditWatchLog, "[edit-gate] normalized texts identical — not meaningful");
    return false;
  }
  // Lowercase words are compared, but the jargon test gets the words in their original case. One
  // index serves all four lists because lowercasing does not move the word breaks.
  const auto a = support::split_words(a_text);
  const auto b = support::split_words(b_text);
  const auto c = support::split_words(output_normal);
  const auto d = support::split_words(kept_normal);
  // Past the end of the shorter text the word is empty, so an added word counts as changed unless
  // it is only punctuation.
  const auto word_at = [](const std::vector<std::string_view>& words, std::size_t i) {
    return i < words.size() ? words[i] : std::string_view();
  };
  std::size_t changed = 0;
  bool jargon = false;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string left = strip_non_alphanumeric(word_at(a, i));
    const std::string right = strip_non_alphanumeric(word_at(b, i));
    if (left == right) continue;
    ++changed;
    if (is_jargon_token(word_at(c, i)) || is_jargon_token(word_at(d, i))) jargon = true;
  }
  if (changed == 0) {
    support::log::info(kEditWatchLog,
                       "[edit-gate] no alphanumeric word diffs — punctuation/formatting only, not meaningful");
    return false;
  }
  const auto a_chars = scalars_of(a_text);
  const auto b_chars = scalars_of(b_text);
  const std::size_t shorter = std::min(a_chars.size(), b_chars.size());
  // This is no edit distance: the length difference plus the positions that differ. "cat" to
  // "cart" gives 1 + 1 = 2, below the usual 3, while a changed jargon word needs only 1. An
  // insertion near the start shifts the rest and counts high.
  std::size_t distance = std::max(a_chars.size(), b_chars.size()) - shorter;
  for (std::size_t i = 0; i < shorter; ++i) distance += a_chars[i] != b_chars[i] ? 1 : 0;
  const std::size_t threshold = jargon ? 1 : 3;
  if (distance >= threshold) {
    support::log::info(kEditWatchLog,
                       fmt::format("[edit-gate] {} word(s) changed, char_diff={}, jargon={} — meaningful edit", changed,
                                   distance, jargon));
    return true;
  }
  support::log::info(kEditWatchLog,
                     fmt::format("[edit-gate] char distance {} < {} — AX jitter, not meaningful", distance, threshold));
  return false;
}

EditVerdict decide_edit(const WatchOutcome& outcome) {
  const std::string& id = outcome.recording_id;
  // Has to come before the comparison below: without a baseline, an unchanged field cannot be told
  // from an edited one.
  if (outcome.baseline.empty()) {
    support::log::info(kEditWatchLog,
                       fmt::format("[edit-watch] ax_unreadable_skip for {} — no clipboard or selection fallback", id));
    return {edit_unchanged_patch(), std::nullopt};
  }
  if (outcome.final_text == outcome.baseline) {
    support::log::info(kEditWatchLog, fmt::format("[edit-watch] ax_no_edit for {}", id));
    return {edit_unchanged_patch(), std::nullopt};
  }
  // Narrows the whole field to the part that belongs to the paste. On failure the error is the
  // reason, used in both the log and the exclusion patch.
  auto kept = check_span_anchor(outcome.context, outcome.final_text);
  if (!kept) {
    support::log::info(kEditWatchLog, fmt::format("[edit-watch] ownership lost for {} — {}; skipping classification",
                                                  id, kept.error()));
    return {edit_excluded_patch(kept.error()), std::nullopt};
  }
  support::log::info(kEditWatchLog, fmt::format("[edit-watch] ax_capture for {}: {} → {}", id,
                                                excerpt(outcome.output, 60), excerpt(*kept, 60)));
  // Covers deleted text and text equal to the output apart from outer white space. An edit
  // elsewhere in the field ends here, and later checks can rely on non-empty text.
  if (kept->empty() || support::trim(*kept) == support::trim(outcome.output)) {
    support::log::info(kEditWatchLog, fmt::format("[edit-watch] no diff for {} — skipping", id));
    return {edit_bucket_patch(outcome.output, *kept, EditFlags{true, kept->empty(), true}), std::nullopt};
  }
  // Must precede the meaningful-edit test, which would accept unrelated text because of its large
  // character distance.
  if (!kept_text_relates_to_output(outcome.output, *kept)) {
    support::log::info(
        kEditWatchLog,
        fmt::format("[edit-watch] user_kept has no word overlap with polished — garbage, skipping. kept={}",
                    excerpt(*kept, 40)));
    return {edit_unchanged_patch(), std::nullopt};
  }
  if (!is_meaningful_edit(outcome.output, *kept)) {
    support::log::info(kEditWatchLog, fmt::format("[edit-watch] edit not meaningful for {} — skipping", id));
    return {edit_unchanged_patch(), std::nullopt};
  }
  support::log::info(kEditWatchLog, fmt::format("[edit-watch] classifying edit for {}: polished={} → kept={}", id,
                                                excerpt(outcome.output, 50), excerpt(*kept, 50)));
  return {std::nullopt, std::move(*kept)};
}

void capture_edit(const shell::AppHandle& app, const std::shared_ptr<backend_client::BackendState>& backend,
                  WatchOutcome outcome, EditClassification& classification) {
  EditVerdict verdict = decide_edit(outcome);
  const auto endpoint = endpoint_of(backend);
  // A patch ends the matter even when a missing run id or endpoint means it cannot be sent; such
  // an edit is never classified.
  if (verdict.patch) {
    if (outcome.run_id && endpoint) {
      shell::spawn_patch_telemetry_run(app.executor(), shell::shell_environment(app)->http, *endpoint, *outcome.run_id,
                                       std::move(*verdict.patch));
    }
    return;
  }
  if (!verdict.classify_kept_text || !endpoint) return;
  MeaningfulEdit edit;
  edit.kept_text = std::move(*verdict.classify_kept_text);
  edit.endpoint = *endpoint;
  // Moved last: the verdict and the telemetry branch above still read `outcome`, and the kept text
  // is a string of its own.
  edit.watch = std::move(outcome);
  classification.classify_edit(app, std::move(edit));
}

// Reports the exclusion directly, without a verdict, and does nothing when the run id or the
// endpoint is absent.
void send_ownership_lost(const shell::AppHandle& app, const std::shared_ptr<backend_client::BackendState>& backend,
                         const std::optional<std::string>& run_id, std::string_view reason) {
  const auto endpoint = endpoint_of(backend);
  if (run_id && endpoint) report_edit_excluded(app, *endpoint, *run_id, reason);
}

}  // namespace hesk::vocabulary
