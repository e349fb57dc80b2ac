#pragma once
// A WAV file summarised after the fact as the report its writer would have given.

#include <filesystem>
#include <optional>

#include "desktop/meeting/model/track_report.h"

namespace hesk::meeting {

// Sample count, duration at the file's own rate and peak (largest magnitude / 32767) of the
// file's 16-bit samples. None for a file that cannot be opened or read to the end, or holds no
// sample.
std::optional<TrackSummary> wav_peak_amplitude(const std::filesystem::path& wav);

}  // namespace hesk::meeting
