/*
 * Drops microphone segments that probably repeat what the loudspeakers played, so a dual-track
 * transcript does not hold the same speech twice. A first pass finds, for each microphone segment,
 * the most similar system segment close to it in time. A second pass sets that similarity against
 * the source activity map, which tells how much of the segment's time belonged to the local
 * microphone, the system audio or silence. Three rules then decide, one of them open only when
 * system audio dominates the whole meeting. Segments that are not from the microphone pass through
 * untouched, and the order stays as it was.
 */
#include "desktop/meeting/engine/processing/mic_echo_suppression.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unordered_set>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/model/audio_artifact.h"
#include "desktop/meeting/model/live_transcript.h"
#include "desktop/meeting/model/saturating.h"
#include "support/json/record.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

// Similarity at which a match counts as a duplicate, and the two rules' text thresholds.
constexpr float kDuplicateSimilarity = 0.62f;
// From here up the text alone is enough when the map says nothing about the segment's time.
constexpr float kStrongDuplicateSimilarity = 0.82f;
// Lies above both duplicate thresholds, so a contained phrase counts as a strong duplicate however
// much longer the other side is.
constexpr float kContainmentSimilarity = 0.92f;
// Both sides need this many words. A single word found inside a four-word sentence falls through
// to the word overlap instead and scores 2 * 1 / (1 + 4) = 0.4, below both thresholds.
constexpr std::size_t kContainmentMinWords = 3;

// The run-level test for a meeting whose system audio dominates (a video through the speakers).
constexpr std::uint64_t kVideoModeMinSystemMs = 60'000;
// The local part of local, system and overlap time together; silence is left out of the sum.
constexpr float kVideoModeMaxLocalShare = 0.04f;
// The part of the microphone segments whose best match reaches kDuplicateSimilarity.
constexpr float kVideoModeMinDuplicateRatio = 0.25f;

// Keeps a row or segment whose end lies before its start at length 0 instead of wrapping to a huge
// unsigned value.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// One text in the three forms the comparison needs: the ordered list for equality, the set for
// shared words, and the joined string for containment.
struct SegmentWords {
  std::vector<std::string> list;
  std::unordered_set<std::string> distinct;
  std::string joined;
};

SegmentWords words_of(std::string_view text) {
  SegmentWords words;
  words.list = comparison_words(text);
  words.distinct.insert(words.list.begin(), words.list.end());
  for (const std::string& word : words.list) {
    if (!words.joined.empty()) words.joined += ' ';
    words.joined += word;
  }
  return words;
}

// Tries the strictest test first: equal lists, then one text inside the other, then twice the
// shared distinct words over the sum of both sets. Two sets of four words with three in common
// give 6 / 8 = 0.75, enough for rule b but not for rule a.
float similarity_of(const SegmentWords& mic, const SegmentWords& system) {
  // Comes before the equality test, because two empty lists are equal and would otherwise score 1.
  if (mic.list.empty() || system.list.empty()) return 0.0f;
  if (mic.list == system.list) return 1.0f;
  if (mic.list.size() >= kContainmentMinWords && system.list.size() >= kContainmentMinWords &&
      (mic.joined.find(system.joined) != std::string::npos || system.joined.find(mic.joined) != std::string::npos)) {
    return kContainmentSimilarity;
  }
  const std::size_t shared = shared_word_count(mic.distinct, system.distinct);
  if (shared == 0) return 0.0f;
  return static_cast<float>(2 * shared) / static_cast<float>(mic.distinct.size() + system.distinct.size());
}

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Only the input stream is checked. An empty file puts the fail state on `bytes`, not on `in`,
  // and so comes back as empty text rather than as an error.
  if (in.bad()) {
    error = "read error";
    return std::nullopt;
  }
  return bytes.str();
}

// The activity rows of the file; every problem gives an empty map and one warning.
std::vector<SourceActivitySegment> load_activity_map(const std::optional<std::filesystem::path>& path) {
  // Having no path is a normal case and gives an empty map without a warning.
  if (!path) return {};
  const std::string path_text = path->string();
  std::string read_error;
  std::optional<std::string> text = read_text_file(*path, read_error);
  if (!text) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] failed to read source activity json for echo suppression",
                       {{"error", read_error}, {"path", path_text}});
    return {};
  }
  return read_source_activity_map(*text, path_text);
}

// What the second pass needs of a first-pass match; which system segment it was no longer matters
// there.
struct EchoMatch {
  bool matched = false;
  float similarity = 0;
};

// Milliseconds of one segment by kind. Rows that overlap each other are each counted in full, so
// the sums can exceed the segment's length. Rows of kind `other` add to `covered` alone.
struct Coverage {
  std::uint64_t covered = 0;
  std::uint64_t local = 0;
  std::uint64_t system = 0;
  std::uint64_t silence = 0;
};

enum class ActivityKind : std::uint8_t { local, system, silence, other };

struct ActivityRow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  ActivityKind kind = ActivityKind::other;
};

// The map's rows by start, with the latest end of every prefix, so that the rows meeting a
// segment are found without a walk over the whole map (rows may overlap, so the walk back from
// the segment's end stops only where no earlier row reaches its start).
class ActivityIndex {
 public:
  explicit ActivityIndex(const std::vector<SourceActivitySegment>& map) {
    rows_.reserve(map.size());
    for (const SourceActivitySegment& row : map) {
      ActivityKind kind = ActivityKind::other;
      if (row.source == "local_mic") {
        kind = ActivityKind::local;
      } else if (row.source == "system_audio" || row.source == "overlap") {
        kind = ActivityKind::system;
      } else if (row.source == "silence") {
        kind = ActivityKind::silence;
      }
      rows_.push_back({row.start_ms, row.end_ms, kind});
    }
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const ActivityRow& a, const ActivityRow& b) { return a.start < b.start; });
    latest_end_.reserve(rows_.size());
    std::uint64_t latest = 0;
    // Rows 0-100, 10-20 and 30-40 give 100, 100, 100: the long first row stays visible from the
    // later positions.
    for (const ActivityRow& row : rows_) latest_end_.push_back(latest = std::max(latest, row.end));
  }

  // Starts at the last row that begins before the segment ends and walks back while some earlier
  // row still reaches past the segment's start. With rows 0-100, 10-20 and 30-40 and a segment
  // 50-60, it passes over the two short rows and counts 10 ms from the first.
  Coverage coverage_of(const MeetingTranscriptSegment& segment) const {
    Coverage coverage;
    auto after = std::lower_bound(rows_.begin(), rows_.end(), segment.end_ms,
                                  [](const ActivityRow& row, std::uint64_t end) { return row.start < end; });
    for (std::size_t i = static_cast<std::size_t>(after - rows_.begin());
         i > 0 && latest_end_[i - 1] > segment.start_ms; --i) {
      const ActivityRow& row = rows_[i - 1];
      const std::uint64_t start = std::max(row.start, segment.start_ms);
      const std::uint64_t end = std::min(row.end, segment.end_ms);
      // Rows the walk passes on its way to a longer, earlier one may not touch the segment at all.
      // A segment of no length gets no coverage for the same reason.
      if (end <= start) continue;
      const std::uint64_t overlap = end - start;
      coverage.covered = saturating_add(coverage.covered, overlap);
      if (row.kind == ActivityKind::local) {
        coverage.local = saturating_add(coverage.local, overlap);
      } else if (row.kind == ActivityKind::system) {
        coverage.system = saturating_add(coverage.system, overlap);
      } else if (row.kind == ActivityKind::silence) {
        coverage.silence = saturating_add(coverage.silence, overlap);
      }
    }
    return coverage;
  }

 private:
  std::vector<ActivityRow> rows_;
  std::vector<std::uint64_t> latest_end_;
};

// The first pass for one microphone segment over the system segments at `system_indexes`;
// `system_words` caches their word lists across microphone segments.
MicEchoMatch match_system_segments(const MeetingTranscriptSegment& mic,
                                   std::span<const MeetingTranscriptSegment> segments,
                                   const std::vector<std::size_t>& system_indexes,
                                   std::vector<std::optional<SegmentWords>>& system_words) {
  std::optional<SegmentWords> mic_words;
  MicEchoMatch best;
  std::uint64_t best_distance = 0;
  for (std::size_t s = 0; s < system_indexes.size(); ++s) {
    const MeetingTranscriptSegment& system = segments[system_indexes[s]];
    // The larger value comes first in either case, because the difference is unsigned.
    const std::uint64_t start_distance =
        system.start_ms > mic.start_ms ? system.start_ms - mic.start_ms : mic.start_ms - system.start_ms;
    // Stays 0 when the two segments overlap or touch.
    std::uint64_t gap = 0;
    if (system.start_ms > mic.end_ms) {
      gap = system.start_ms - mic.end_ms;
    } else if (system.end_ms <= mic.start_ms) {
      gap = mic.start_ms - system.end_ms;
    }
    // Being near by one measure is enough. A long system segment that began much earlier but is
    // still running has a gap of 0 and stays a candidate.
    if (start_distance > kEchoMaxStartDistanceMs && gap > kEchoMaxGapMs) continue;
    if (!mic_words) mic_words = words_of(mic.text);
    if (!system_words[s]) system_words[s] = words_of(system.text);
    const float similarity = similarity_of(*mic_words, *system_words[s]);
    if (similarity <= 0.0f) continue;
    // For a microphone segment 10000-12000 and a system segment 8000-9500 this is 2000 + 500 =
    // 2500.
    const std::uint64_t distance = saturating_add(start_distance, gap);
    // Similarity decides first and closeness in time only breaks a tie; if both are equal, the
    // earlier segment in the list stays.
    if (!best.system_index || similarity > best.similarity ||
        (similarity == best.similarity && distance < best_distance)) {
      best = {system_indexes[s], similarity};
      best_distance = distance;
    }
  }
  return best;
}

// The loop has no step of its own: it relies on find_system_track_segment moving `position` past
// the segment it returns.
std::vector<std::size_t> system_segment_indexes(std::span<const MeetingTranscriptSegment> segments) {
  std::vector<std::size_t> indexes;
  for (std::size_t position = 0;
       const MeetingTranscriptSegment* found = find_system_track_segment(segments, position);) {
    indexes.push_back(static_cast<std::size_t>(found - segments.data()));
  }
  return indexes;
}

}  // namespace

// Collects the system segments and their words afresh on each call. The suppression below calls
// the inner match directly to share both across all microphone segments.
MicEchoMatch best_system_echo_match(const MeetingTranscriptSegment& mic,
                                    std::span<const MeetingTranscriptSegment> segments) {
  const std::vector<std::size_t> indexes = system_segment_indexes(segments);
  std::vector<std::optional<SegmentWords>> words(indexes.size());
  return match_system_segments(mic, segments, indexes, words);
}

bool is_mic_segment(const MeetingTranscriptSegment& segment) {
  return segment.source == "mic" || segment.speaker_id == "you";
}

std::vector<SourceActivitySegment> read_source_activity_map(std::string_view text, std::string_view path_text) {
  // The whole artifact is tried first and the bare rows second. Text that is not JSON, a missing
  // member and rows that do not decode all end in one warning and an empty map, which the caller
  // treats as having no activity evidence.
  auto artifact = read_audio_artifact(text);
  if (artifact) return std::move(artifact->source_activity_segments);

  // A file whose other members are broken may still carry a usable map.
  auto document = support::json::Value::parse(text);
  if (!document) {
    support::log::warn(
        kMeetingEngineLog, "[meeting_engine] failed to parse source activity json for echo suppression",
        {{"error", document.error().text()}, {"artifact_error", artifact.error()}, {"path", std::string(path_text)}});
    return {};
  }
  const support::json::Value* rows = document->find("source_activity_segments");
  if (rows) {
    auto segments = support::json::decode<std::vector<SourceActivitySegment>>(*rows);
    if (segments) return std::move(*segments);
  }
  support::log::warn(kMeetingEngineLog, "[meeting_engine] source activity json did not include readable segments",
                     {{"error", artifact.error()}, {"path", std::string(path_text)}});
  return {};
}

float mic_echo_text_similarity(std::string_view mic_text, std::string_view system_text) {
  return similarity_of(words_of(mic_text), words_of(system_text));
}

// Works in two passes over the same positions: `matches[i]` belongs to `segments[i]` and stays
// empty for segments that are not from the microphone.
std::vector<MeetingTranscriptSegment> suppress_mic_echo_segments(
    std::vector<MeetingTranscriptSegment> segments, const std::optional<std::filesystem::path>& source_activity_path) {
  const std::vector<std::size_t> system_indexes = system_segment_indexes(segments);
  const bool has_mic = std::any_of(segments.begin(), segments.end(), is_mic_segment);
  // Returns before the activity file is read. It also ensures that `mic_count` is at least 1 when
  // the ratio is taken below.
  if (!has_mic || system_indexes.empty()) return segments;

  // Word lists are made once per segment, and only for segments that meet a candidate.
  std::vector<std::optional<SegmentWords>> system_words(system_indexes.size());
  std::vector<EchoMatch> matches(segments.size());
  std::uint64_t mic_count = 0;
  std::uint64_t duplicate_count = 0;
  // Matching has to finish before the second loop, which moves segments out and would leave later
  // matches comparing against emptied text. The meeting-wide ratio also needs all matches before
  // the first decision.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const MeetingTranscriptSegment& mic = segments[i];
    if (!is_mic_segment(mic)) continue;
    ++mic_count;
    const MicEchoMatch best = match_system_segments(mic, segments, system_indexes, system_words);
    // `matched` holds for any similarity above 0; the rules apply their own thresholds.
    matches[i] = {best.system_index.has_value(), best.similarity};
    if (matches[i].matched && best.similarity >= kDuplicateSimilarity) ++duplicate_count;
  }

  const std::vector<SourceActivitySegment> map = load_activity_map(source_activity_path);
  const float duplicate_ratio = static_cast<float>(duplicate_count) / static_cast<float>(mic_count);
  std::uint64_t local_total = 0;
  std::uint64_t system_total = 0;
  std::uint64_t overlap_total = 0;
  for (const SourceActivitySegment& row : map) {
    const std::uint64_t length = saturating_sub(row.end_ms, row.start_ms);
    if (row.source == "local_mic") {
      local_total = saturating_add(local_total, length);
    } else if (row.source == "system_audio") {
      system_total = saturating_add(system_total, length);
    } else if (row.source == "overlap") {
      overlap_total = saturating_add(overlap_total, length);
    }
  }
  const std::uint64_t remote_total = saturating_add(system_total, overlap_total);
  const std::uint64_t audible_total = saturating_add(local_total, remote_total);
  // The order of the tests matters: once 60 s of remote time is established, the divisor cannot be
  // 0. With 120 s remote, 4 s local and 3 of 10 microphone segments duplicated, the local share is
  // 4 / 124 = 0.032 and the ratio 0.3, so the mode is on. With 6 s local the share is 0.048 and it
  // stays off.
  const bool video_mode =
      !map.empty() && remote_total >= kVideoModeMinSystemMs &&
      static_cast<float>(local_total) / static_cast<float>(audible_total) <= kVideoModeMaxLocalShare &&
      duplicate_ratio >= kVideoModeMinDuplicateRatio;

  const ActivityIndex index(map);
  std::vector<MeetingTranscriptSegment> kept;
  kept.reserve(segments.size());
  std::uint64_t dropped = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    MeetingTranscriptSegment& segment = segments[i];
    if (!is_mic_segment(segment)) {
      kept.push_back(std::move(segment));
      continue;
    }
    // At least 1, so the shares below can be divided. A segment of no length has shares of 0,
    // which leaves rule a as the only one that can drop it.
    const float length =
        static_cast<float>(std::max<std::uint64_t>(saturating_sub(segment.end_ms, segment.start_ms), 1));
    const Coverage coverage = index.coverage_of(segment);
    const float system_share = static_cast<float>(coverage.system) / length;
    const float local_share = static_cast<float>(coverage.local) / length;
    const float silence_share = static_cast<float>(coverage.silence) / length;
    const EchoMatch& match = matches[i];
    // Strong text match. Where the map has rows for this time they must not contradict it: some
    // system audio, and local speech not clearly in the lead.
    const bool rule_a = match.matched && match.similarity >= kStrongDuplicateSimilarity &&
                        (map.empty() || coverage.covered == 0 || (system_share >= 0.2f && local_share <= 0.6f));
    // A weaker match needs firmer activity evidence. A 4000 ms segment with 2000 ms of system and
    // 1000 ms of local time has shares of 0.5 and 0.25, so a similarity of 0.65 is enough to drop
    // it.
    const bool rule_b =
        match.matched && match.similarity >= kDuplicateSimilarity && system_share >= 0.45f && local_share <= 0.35f;
    // Needs no matching text: in a meeting dominated by system audio, a microphone segment goes
    // when its time is mostly system audio or silence and little of it is local.
    const bool rule_c = video_mode && (system_share >= 0.45f || silence_share >= 0.6f) && local_share <= 0.35f;
    if (rule_a || rule_b || rule_c) {
      ++dropped;
      continue;
    }
    kept.push_back(std::move(segment));
  }

  // `duplicate_count` comes from the first pass, so it can differ from `dropped`: a duplicate may
  // be kept for its local share, and rule c drops segments without a match.
  if (dropped > 0) {
    support::log::info(kMeetingEngineLog,
                       "[meeting_engine] suppressed likely mic echo segments from dual-track meeting transcript",
                       {{"dropped", std::to_string(dropped)},
                        {"mic_count", std::to_string(mic_count)},
                        {"duplicate_count", std::to_string(duplicate_count)},
                        {"duplicate_ratio", fmt::format("{}", duplicate_ratio)},
                        {"system_dominant_video_mode", video_mode ? "true" : "false"},
                        {"source_activity_path", source_activity_path ? source_activity_path->string() : "none"}});
  }
  return kept;
}

}  // namespace hesk::meeting
