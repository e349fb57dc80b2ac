// A meeting track read back sample by sample, as merging and conditioning read it. The reader
// never yields more samples than the data chunk announces.

#include <cstddef>
#include <cstdint>

#include "desktop/meeting/model/track_wav_reader.h"
#include "fuzz/fuzz_support.h"

FUZZ_ENTRY(track_wav_reader)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFile file;
  file.set(tolvane_fuzz::as_text(data, size));
  auto reader = hesk::meeting::open_track_wav_reader(file.path());
  if (!reader) return 0;
  (void)hesk::meeting::require_merge_wav_spec("fuzz", reader->spec());
  const std::uint64_t announced = reader->sample_count();
  std::uint64_t read = 0;
  for (;;) {
    auto sample = hesk::meeting::read_track_sample(*reader, "fuzz");
    if (!sample || !sample->has_value()) break;
    ++read;
    FUZZ_CHECK(read <= announced);
  }
  return 0;
}
