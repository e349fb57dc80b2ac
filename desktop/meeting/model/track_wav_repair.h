#pragma once
// Making a track file sound after its capture: rebuilding the two size fields of a header that
// a capture cut short left at zero, and flushing a finished file to the disk.

#include <filesystem>

#include "support/base/result.h"

namespace hesk::meeting {

// Sets the RIFF size to length - 8 and the data size to length - 44 when the header is ours
// ("RIFF", "WAVE", "data" at offset 36) and either size is wrong; every byte after the header
// counts as sample data, an odd count included. A file with another chunk at offset 36 and a
// correct file are not written at all. Only the 44-byte header is read and at most 8 bytes are
// written. Errors, none of which leaves the file changed: "failed to open WAV for header check:
// {error}", "failed to stat WAV: {error}", "WAV is too small to contain a valid header", "WAV is
// too large for a RIFF header", "failed to read WAV header: {error}", "WAV header is missing
// RIFF/WAVE markers"; and while writing "failed to seek WAV RIFF size: {error}", "failed to
// repair WAV RIFF size: {error}", "failed to seek WAV data size: {error}", "failed to repair WAV
// data size: {error}". Nothing is flushed to the disk here.
support::Result<void> repair_wav_header(const std::filesystem::path& path);

// Asks the system to write the file's cached data to the disk (what the processing code calls
// syncing a file to disk). Never fails its caller: a file that cannot be opened or flushed is
// logged as a warning ("[meeting_engine] fsync open failed", "[meeting_engine] fsync failed").
void fsync_file(const std::filesystem::path& path);

}  // namespace hesk::meeting
