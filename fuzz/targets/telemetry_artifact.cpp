// A meeting's telemetry file as a crash or another version may have left it: one that loads is
// written back by the program's own writer and loads again to the same record.

#include <cstddef>
#include <cstdint>

#include "desktop/meeting/model/telemetry_artifact.h"
#include "fuzz/fuzz_support.h"

FUZZ_ENTRY(telemetry_artifact)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFolder read_folder;
  static tolvane_fuzz::ScratchFolder write_folder;
  tolvane_fuzz::write_file(read_folder.path() / hesk::meeting::kTelemetryFileName, tolvane_fuzz::as_text(data, size));
  const auto artifact = hesk::meeting::load_telemetry_artifact(read_folder.path());
  if (!artifact) return 0;
  FUZZ_CHECK(hesk::meeting::write_telemetry_artifact(write_folder.path(), *artifact).has_value());
  const auto again = hesk::meeting::load_telemetry_artifact(write_folder.path());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *artifact);
  FUZZ_CHECK(hesk::meeting::encode_telemetry_artifact(*again) == hesk::meeting::encode_telemetry_artifact(*artifact));
  return 0;
}
