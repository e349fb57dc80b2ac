// Header repair of a track that a capture cut short. Whatever the file, a repair touches at most
// the two size fields; after a successful repair of one of our headers the sizes match the file,
// and a second repair changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "desktop/meeting/model/track_wav_repair.h"
#include "fuzz/fuzz_support.h"

namespace {

std::uint32_t le32(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// The bytes outside the RIFF size (4..8) and the data size (40..44) fields.
bool same_outside_sizes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool size_field = (i >= 4 && i < 8) || (i >= 40 && i < 44);
    if (!size_field && a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

FUZZ_ENTRY(track_wav_repair)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFile file;
  const std::string before(reinterpret_cast<const char*>(data), size);
  file.set(before);
  auto repaired = hesk::meeting::repair_wav_header(file.path());
  const std::string after = file.content();
  FUZZ_CHECK(same_outside_sizes(before, after));
  if (!repaired) {
    FUZZ_CHECK(after == before);
    return 0;
  }
  const bool ours = size >= 44 && before.compare(0, 4, "RIFF") == 0 && before.compare(8, 4, "WAVE") == 0 &&
                    before.compare(36, 4, "data") == 0;
  if (ours) {
    FUZZ_CHECK(le32(after, 4) == size - 8);
    FUZZ_CHECK(le32(after, 40) == size - 44);
  } else {
    FUZZ_CHECK(after == before);
  }
  FUZZ_CHECK(hesk::meeting::repair_wav_header(file.path()).has_value());
  FUZZ_CHECK(file.content() == after);
  return 0;
}
