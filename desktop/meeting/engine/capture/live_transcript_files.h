#pragma once
// The durable side of the live transcript, in the meeting's "live" folder: the manifest that
// says which model transcribed it and how far it got, and the transcript lines with the word
// timings of the whisper segment each chunk came from. The job after capture reads both to
// finish from them.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/whisper_json/whisper_words.h"
#include "desktop/meeting/model/live_transcript.h"
#include "support/base/result.h"

namespace hesk::meeting {

inline constexpr std::string_view kLiveFolderName = "live";
inline constexpr std::string_view kLiveTranscriptFile = "live-transcript.jsonl";
inline constexpr std::string_view kLiveManifestFile = "live-manifest.json";
// A chunk takes the words of the nearest whisper segment only when it starts this close to it.
inline constexpr std::uint64_t kLiveWordsMaxDistanceMs = 400;

// Replaces the manifest atomically; "write live manifest: {cause}" on failure, the old one kept.
support::Result<void> write_live_manifest(const std::filesystem::path& live_dir, const LiveManifest& manifest);

// The chunk as a durable record. `entries` are a window's whisper segments with their words,
// timed from the window start at `window_start_ms`: the one starting nearest to the chunk (the
// earlier on a tie) gives its words, shifted to meeting time, and its end; none within the
// distance leaves no words and the end at the chunk's start.
PersistedLiveSegment persisted_live_segment(const MeetingLiveTranscriptChunk& chunk,
                                            std::span<const core::WjSegmentWords> entries,
                                            std::uint64_t window_start_ms);

// Appends one line per record to the transcript, creating it when missing. A last line left
// without its line feed (a write cut short) is ended first, so it cannot swallow the next
// record. Errors: "open live jsonl: {cause}", "write live record: {cause}".
support::Result<void> append_live_records(const std::filesystem::path& live_dir,
                                          std::span<const PersistedLiveSegment> records);

}  // namespace hesk::meeting
