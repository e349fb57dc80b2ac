/*
 * Streams a track sample by sample into numbered WAV files, with no more than one chunk open at a
 * time. In split_track_into_chunks, a sample that finds no open chunk creates one, reaching the
 * sample limit closes it, and the end of input closes a partly filled one. close_chunk finishes
 * the file and its figures before the chunk joins the list, whose length numbers the next file.
 */
#include "desktop/meeting/engine/processing/track_chunks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "core/paths/private_folder.h"
#include "desktop/meeting/model/saturating.h"
#include "desktop/meeting/model/track_wav_reader.h"
#include "desktop/meeting/model/track_wav_repair.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/base/text.h"

namespace hesk::meeting {
namespace {

constexpr std::string_view kInputLabel = "final ASR input";
constexpr std::string_view kChunkLabel = "final ASR chunk";
constexpr std::uint64_t kSamplesPerMs = kTrackSampleRate / 1000;
// Dividing first detects overflow without causing it, so a huge product sticks at the maximum
// instead of wrapping to a small one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kU64Max / b ? kU64Max : a * b; }

// The reader words its error for a labelled file; the chunking message wants the cause alone.
std::string sample_read_cause(std::string error) {
  const std::string prefix = fmt::format("failed to read {} WAV sample: ", kInputLabel);
  if (error.starts_with(prefix)) error.erase(0, prefix.size());
  return error;
}

struct OpenChunk {
  TrackWavWriter writer;
  TrackChunk chunk;
  std::int32_t largest = 0;
};

support::Result<void> close_chunk(OpenChunk& open, std::vector<TrackChunk>& chunks) {
  // The file is finalized before its header is repaired, because the repair goes by path and not
  // through the writer.
  auto finalized = open.writer.finalize();
  if (!finalized) return std::unexpected("failed to finalize final ASR chunk WAV: " + finalized.error());
  TRY(repair_wav_header(open.chunk.report.path));
  open.chunk.report.duration_ms = track_duration_ms(open.chunk.report.samples_written);
  open.chunk.report.peak = static_cast<float>(open.largest) / 32767.0f;
  chunks.push_back(std::move(open.chunk));
  return {};
}

}  // namespace

std::filesystem::path track_chunk_folder(const std::filesystem::path& wav) {
  std::string stem = wav.stem().string();
  if (!support::is_valid_utf8(stem) || support::trim(stem).empty()) stem = "audio";
  return wav.parent_path() / (stem + ".asr-chunks");
}

support::Result<std::vector<TrackChunk>> split_track_into_chunks(const TrackSummary& track, std::uint64_t chunk_ms) {
  TRY(repair_wav_header(track.path));
  auto reader = open_track_wav_reader(track.path);
  if (!reader) return std::unexpected("failed to open WAV for final ASR chunking: " + reader.error());
  TRY(require_merge_wav_spec(kInputLabel, reader->spec()));
  const std::filesystem::path folder = track_chunk_folder(track.path);
  const std::error_code ec = core::create_private_folders(folder);
  if (ec) return std::unexpected("failed to create final ASR chunk directory: " + ec.message());

  // At least 1: the count is compared after it is raised, so a limit of 0 would never match and
  // the whole track would land in one chunk.
  const std::uint64_t chunk_samples = std::max<std::uint64_t>(saturating_mul(chunk_ms, kSamplesPerMs), 1);
  std::vector<TrackChunk> chunks;
  std::optional<OpenChunk> open;
  for (std::uint64_t index = 0;; ++index) {
    auto sample = read_track_sample(*reader, kInputLabel);
    if (!sample) return std::unexpected("failed to read final ASR input sample: " + sample_read_cause(sample.error()));
    if (!*sample) break;
    // Waiting for a real sample avoids an empty last file: 200 samples at a limit of 100 give two
    // chunks, not three.
    if (!open) {
      const std::filesystem::path path = folder / fmt::format("chunk-{:05}.wav", chunks.size());
      TRY_ASSIGN(TrackWavWriter writer, create_track_wav_writer(path, kChunkLabel));
      TrackChunk chunk;
      chunk.report.path = path;
      chunk.report.dropped_chunks = track.dropped_chunks;
      chunk.report.native_rate = track.native_rate;
      // Taken from the position in the whole track, so rounding down to a millisecond does not add
      // up from chunk to chunk.
      chunk.start_ms = saturating_mul(index, 1000) / kTrackSampleRate;
      open.emplace(OpenChunk{std::move(writer), std::move(chunk), 0});
    }
    const std::int16_t value = **sample;
    auto written = open->writer.write_sample(value);
    if (!written) return std::unexpected("failed to write final ASR chunk sample: " + written.error());
    ++open->chunk.report.samples_written;
    // Widened before abs because -32768 has no positive 16-bit counterpart; the cap then keeps the
    // peak at 1.0 or below.
    open->largest = std::max(open->largest, std::min<std::int32_t>(std::abs(static_cast<std::int32_t>(value)), 32767));
    if (open->chunk.report.samples_written == chunk_samples) {
      TRY(close_chunk(*open, chunks));
      open.reset();
    }
  }
  if (open) TRY(close_chunk(*open, chunks));
  return chunks;
}

}  // namespace hesk::meeting
