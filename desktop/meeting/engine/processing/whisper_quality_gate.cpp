/*
 * Decides which segments of the tool's JSON become transcript text. Each segment is first stripped
 * to its speech lines, given a mean token probability and clamped to the track's length. Repeated
 * runs are then marked across the whole list, since that needs the neighbours, and a filter drops
 * marked, degenerate and low-confidence candidates. A second repetition pass covers the accepted
 * list, because removals bring new neighbours together. Missing or invalid JSON gives no list at
 * all, which callers must tell apart from an empty one.
 */
#include "desktop/meeting/engine/processing/whisper_quality_gate.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unordered_set>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/processing/degenerate_text.h"
#include "desktop/meeting/model/transcript_segment.h"
#include "desktop/meeting/model/whisper_json.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace {

// A segment of one or two words needs a mean probability of at least 0.7, whatever the configured
// minimum; three words or more are exempt.
constexpr std::size_t kShortSegmentWords = 3;
constexpr double kShortSegmentFloor = 0.7;
constexpr std::size_t kRepetitionRun = 3;
constexpr std::size_t kNearDuplicateMinWords = 4;
constexpr float kSharedOfSmaller = 0.85f;
constexpr float kSharedOfUnion = 0.78f;

struct Candidate {
  bool has_confidence = false;
  double mean_probability = 0;
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool repetition = false;
};

// Stops at UINT64_MAX instead of wrapping to zero; the test subtracts so that it cannot overflow
// itself.
void bump(std::uint64_t& counter, std::uint64_t by = 1) {
  counter = counter > UINT64_MAX - by ? UINT64_MAX : counter + by;
}

// Timestamps and markers such as "[_BEG_]" say nothing about how sure the model was.
bool is_special_token(std::string_view text) {
  // The length test refuses "[_]", where the opening and closing marks would share one underscore.
  return text.size() >= 4 && text.starts_with("[_") && text.ends_with("_]");
}

// Averages the usable tokens: 0.9 and 0.5 beside a special token give 0.7. With no usable token
// has_confidence stays false, and the filter's confidence tests then let the segment pass.
void measure_confidence(const WhisperJsonSegment& segment, Candidate& candidate) {
  if (!segment.tokens) return;
  double sum = 0;
  std::size_t count = 0;
  for (const WhisperJsonToken& token : *segment.tokens) {
    std::string_view text = support::trim(token.text);
    if (text.empty() || is_special_token(text) || !token.p) continue;
    double p = *token.p;
    // A NaN would spoil the whole mean, so a value that is not a probability is skipped and not
    // counted.
    if (!std::isfinite(p) || p < 0.0 || p > 1.0) continue;
    sum += p;
    ++count;
  }
  candidate.has_confidence = count > 0;
  if (count > 0) candidate.mean_probability = sum / static_cast<double>(count);
}

std::optional<std::string> read_json_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return support::from_utf8_lossy(bytes.str());
}

// Marks each run of three or more candidates that all nearly repeat the run's first one.
void mark_repetition_runs(std::vector<Candidate>& candidates, WhisperGateCounts& counts) {
  std::size_t s = 0;
  while (s < candidates.size()) {
    std::size_t j = s + 1;
    while (j < candidates.size() && segments_are_near_duplicates(candidates[s].text, candidates[j].text)) ++j;
    // The first text of a run is marked along with its repeats: s = 0 and j = 3 mark candidates 0,
    // 1 and 2. A run of two is left alone.
    if (j - s >= kRepetitionRun) {
      for (std::size_t i = s; i < j; ++i) {
        if (!candidates[i].repetition) bump(counts.repetition_rejected);
        candidates[i].repetition = true;
      }
    }
    // Goes on at the first text that did not match, so each candidate belongs to exactly one run.
    s = j;
  }
}

bool rejected_by_filter(const Candidate& c, const MeetingWhisperConfig& config) {
  if (c.repetition) return true;
  if (support::trim(c.text).empty() || is_degenerate_transcript(c.text)) return true;
  // Two words at 0.65 are dropped and two words at 0.75 pass, unless the configured minimum below
  // is higher.
  if (c.has_confidence && comparison_words(c.text).size() < kShortSegmentWords &&
      c.mean_probability < kShortSegmentFloor) {
    return true;
  }
  return config.min_segment_confidence && c.has_confidence && c.mean_probability < *config.min_segment_confidence;
}

}  // namespace

bool segments_are_near_duplicates(std::string_view a, std::string_view b) {
  std::vector<std::string> words_a = comparison_words(a);
  std::vector<std::string> words_b = comparison_words(b);
  // This minimum counts repeated words, while the ratios below use distinct ones. It also keeps
  // the sets from being empty, so neither division is by zero.
  if (words_a.size() < kNearDuplicateMinWords || words_b.size() < kNearDuplicateMinWords) return false;
  std::unordered_set<std::string> set_a(words_a.begin(), words_a.end());
  std::unordered_set<std::string> set_b(words_b.begin(), words_b.end());
  const std::size_t shared = shared_word_count(set_a, set_b);
  const std::size_t smaller = std::min(set_a.size(), set_b.size());
  const std::size_t larger = std::max(set_a.size(), set_b.size());
  // Sets of 5 and 6 words sharing 4 give 6 + (5 - 4) = 7 distinct words.
  const std::size_t union_size = larger + (smaller - shared);
  float of_smaller = static_cast<float>(shared) / static_cast<float>(smaller);
  float of_union = static_cast<float>(shared) / static_cast<float>(union_size);
  return of_smaller >= kSharedOfSmaller || of_union >= kSharedOfUnion;
}

// Runs of one or two are kept in order; a longer run goes entirely, its first text included.
std::vector<AsrSegment> drop_repetition_runs(std::vector<AsrSegment> segments) {
  std::vector<AsrSegment> kept;
  std::size_t c = 0;
  while (c < segments.size()) {
    std::size_t end = c + 1;
    while (end < segments.size() && segments_are_near_duplicates(segments[c].text, segments[end].text)) ++end;
    if (end - c < kRepetitionRun) {
      for (std::size_t i = c; i < end; ++i) kept.push_back(std::move(segments[i]));
    }
    c = end;
  }
  return kept;
}

WhisperGateReport run_whisper_quality_gate(const std::filesystem::path& json_path, std::uint64_t limit_ms,
                                           const MeetingWhisperConfig& config) {
  WhisperGateReport report;
  std::error_code ec;
  // A missing file returns quietly without segments; one that exists but cannot be read or parsed
  // also logs a warning.
  if (!std::filesystem::is_regular_file(json_path, ec)) return report;
  std::optional<std::string> text = read_json_text(json_path);
  support::Result<WhisperJsonOutput> output =
      text ? parse_whisper_json_output(*text) : support::Result<WhisperJsonOutput>(std::unexpected("unreadable"));
  if (!output) {
    support::log::warn(kMeetingEngineLog,
                       "[meeting_engine] whisper JSON missing or invalid; using whole transcript segment",
                       {{"path", json_path.string()}});
    return report;
  }

  WhisperGateCounts& counts = report.counts;
  std::vector<Candidate> candidates;
  for (const WhisperJsonSegment& segment : output->transcription) {
    Candidate candidate;
    candidate.text = keep_real_speech_lines(segment.text);
    if (candidate.text.empty()) {
      bump(counts.rejected);
      continue;
    }
    measure_confidence(segment, candidate);
    // Without offsets the text cannot be placed in time, so it is dropped even if its words are
    // good.
    if (!segment.offsets) {
      bump(counts.rejected);
      continue;
    }
    // Both ends are held within the track, and the end is never before the start. With a limit of
    // 10000, 9500 to 12000 becomes 9500 to 10000, and 9000 to 8500 becomes 9000 to 9000.
    candidate.start_ms = std::min(segment.offsets->from, limit_ms);
    candidate.end_ms = std::min(std::max(segment.offsets->from, segment.offsets->to), limit_ms);
    candidates.push_back(std::move(candidate));
  }

  mark_repetition_runs(candidates, counts);

  std::vector<AsrSegment> accepted;
  for (Candidate& c : candidates) {
    if (rejected_by_filter(c, config)) {
      // Marked repeats are counted here as well, so a run of three adds three to both rejected and
      // repetition_rejected; the two must not be summed.
      bump(counts.rejected);
      continue;
    }
    accepted.push_back(AsrSegment{std::move(c.text), c.start_ms, c.end_ms});
  }
  const std::size_t before = accepted.size();
  // Given A, A, x, A, the first pass finds only a run of two. Once the filter drops x, the three A
  // texts are neighbours and are removed here.
  accepted = drop_repetition_runs(std::move(accepted));
  counts.accepted_repetition_rejected = before - accepted.size();
  counts.accepted = accepted.size();

  if (counts.rejected > 0 || counts.repetition_rejected > 0 || counts.accepted_repetition_rejected > 0) {
    support::log::info(kMeetingEngineLog, "[meeting_engine] whisper quality gate filtered segments",
                       {{"path", json_path.string()},
                        {"accepted", std::to_string(counts.accepted)},
                        {"rejected", std::to_string(counts.rejected)},
                        {"repetition_rejected", std::to_string(counts.repetition_rejected)},
                        {"accepted_repetition_rejected", std::to_string(counts.accepted_repetition_rejected)}});
  }
  // Set even when nothing was accepted, which tells the caller that the JSON was usable but held
  // no speech worth keeping.
  report.segments = std::move(accepted);
  return report;
}

std::optional<std::vector<AsrSegment>> apply_whisper_quality_gate(const std::filesystem::path& json_path,
                                                                  std::uint64_t limit_ms,
                                                                  const MeetingWhisperConfig& config) {
  return run_whisper_quality_gate(json_path, limit_ms, config).segments;
}

}  // namespace hesk::meeting
