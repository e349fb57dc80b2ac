#pragma once
// A WAV file summarised after the fact as the report its writer would have given.

#include <filesystem>
#include <optional>

#include "desktop/meeting/model/track_report.h"
#include "support/base/result.h"

namespace hesk::meeting {

// Sample count, duration at the file's own rate and peak (largest magnitude / 32767) of the
// file's 16-bit samples; none for a file that holds no sample. The error says why a file could
// not be opened or read to the end (the system's text, or what is wrong with the header).
support::Result<std::optional<TrackSummary>> read_wav_summary(const std::filesystem::path& wav);

// The same with every failure taken as no summary.
std::optional<TrackSummary> wav_peak_amplitude(const std::filesystem::path& wav);

}  // namespace hesk::meeting
