#pragma once
// Finding the pasted text in the focused field and following it while the user edits: the owned
// span with the whole field text on either side as its anchors, the re-extraction of the span
// from a later read (or why that read can no longer be trusted), the bounded log of distinct
// states seen, and the test of whether a word looks like a term worth learning. Character
// counts are Unicode scalar values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "paster/focused_value_reader.h"
#include "support/base/result.h"
#include "support/time/clock.h"

namespace hesk::vocabulary {

// The reasons a read no longer shows the owned span.
inline constexpr std::string_view kAnchorMissing = "anchor_missing";
inline constexpr std::string_view kPrefixMismatch = "prefix_mismatch";
inline constexpr std::string_view kSuffixMismatch = "suffix_mismatch";

// Where the pasted text sits in the field: prefix + text + suffix is the field it was found in.
struct OwnedSpan {
  std::string text;
  std::string prefix;
  std::string suffix;
  std::uint64_t start_chars = 0;
  std::uint64_t len_chars = 0;
  friend bool operator==(const OwnedSpan&, const OwnedSpan&) = default;
};

// The starting record of one watch.
struct EditWatchBaseline {
  std::optional<std::uint64_t> field_fingerprint;  // never set here; reported as it is
  std::string field_text;                          // the field right after the paste; "" when unreadable
  std::optional<std::string> before_text;
  std::optional<OwnedSpan> owned_span;
  std::optional<std::uint32_t> target_pid;
  friend bool operator==(const EditWatchBaseline&, const EditWatchBaseline&) = default;
};

struct EditObservation {
  std::string field_text;
  std::string span_text;
  std::uint64_t observed_at_ms = 0;
  friend bool operator==(const EditObservation&, const EditObservation&) = default;
};

// The distinct states a watcher saw, newest last. Each entry holds two copies of the field, so
// the ring is bounded; `total` still counts every observation.
struct ObservationLog {
  static constexpr std::size_t kCapacity = 32;
  std::deque<EditObservation> entries;
  std::uint64_t total = 0;

  std::uint64_t retained() const { return entries.size(); }
  std::uint64_t dropped() const { return total > entries.size() ? total - entries.size() : 0; }
  // Milliseconds between the oldest and the newest retained entry.
  std::uint64_t span_ms() const;
};

// With a before text: whatever differs between it and the field (common prefix walked forward,
// common suffix walked backward over what is left, one character at a time). Without one: the
// single occurrence of the trimmed output. None for an empty field, an unchanged field, or a
// missing or ambiguous occurrence; a span, when given, is never empty.
std::optional<OwnedSpan> find_output_span(const std::optional<std::string>& before_text, std::string_view field_text,
                                          std::string_view output);

// Typing returns once the keys are sent, before the target has handled them: a field that shows
// only the start of the output is read again every kBaselineRereadStep, for at most
// kBaselineSettleLimit on the clock; after that the last read is the baseline as it stands.
inline constexpr std::chrono::milliseconds kBaselineSettleLimit{1500};
inline constexpr std::chrono::milliseconds kBaselineRereadStep{50};

// Whether `field_text` holds, where it differs from `before_text` (none: from the start), a
// strict beginning of the trimmed output: the typing has not all arrived yet.
bool output_still_arriving(const std::optional<std::string>& before_text, std::string_view field_text,
                           std::string_view output);

// A fast read of the focused field (at most 80 ms each; nothing counts as ""), repeated while the
// output is still arriving, and the span in it.
EditWatchBaseline locate_previous_output(paster::FocusedValueReader& reader, support::Clock& clock,
                                         std::optional<std::uint32_t> target_pid,
                                         std::optional<std::string> before_text, std::string_view output);

// The owned span's current text in `field_text`, trimmed, or one of the three reasons.
support::Result<std::string> check_span_anchor(const EditWatchBaseline& baseline, std::string_view field_text);

// For a read that differs from the previous one: true when it was recorded as a new observation,
// false when it brings nothing new (empty, back to the initial text, or the same as the newest
// entry), or the reason the span is lost.
support::Result<bool> match_owned_span(ObservationLog& log, const EditWatchBaseline& baseline,
                                       std::string_view initial_field_text, std::string_view field_text,
                                       std::uint64_t now_ms);

// Characters that end a term: neither alphanumeric nor one of - . _
bool is_token_boundary(char32_t c);

// A word that looks like a term: after stripping boundary characters from both ends, it holds an
// ASCII digit, or - . _, or is an all-capitals acronym of 2 to 8 ASCII letters, or mixes ASCII
// upper and lower case.
bool is_jargon_token(std::string_view word);

}  // namespace hesk::vocabulary
