// The quality gate over the whisper tool's JSON file: it never fails, and the segments it keeps
// are the ones it counts as accepted.

#include <cstddef>
#include <cstdint>

#include "desktop/meeting/engine/processing/whisper_quality_gate.h"
#include "fuzz/fuzz_support.h"

FUZZ_ENTRY(whisper_quality_gate)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFile file;
  file.set(tolvane_fuzz::as_text(data, size));
  const hesk::meeting::MeetingWhisperConfig config;
  const auto report = hesk::meeting::run_whisper_quality_gate(file.path(), 3'600'000, config);
  if (report.segments) FUZZ_CHECK(report.segments->size() == report.counts.accepted);
  return 0;
}
