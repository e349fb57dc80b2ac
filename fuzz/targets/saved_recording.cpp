// The recovery's saved dictation recordings: the audio a crashed take left in its tap file, made a
// WAV and written as a saved recording the user can retry. The WAV's header must describe exactly
// the samples it holds, and the file must read back as it was written, private to the user.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "desktop/shell/recovery/dictation_recovery.h"
#include "desktop/shell/recovery/saved_recording.h"
#include "fuzz/fuzz_support.h"

namespace {

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

std::string read_back(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

}  // namespace

FUZZ_ENTRY(saved_recording)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFolder folder;
  const std::string_view pcm = tolvane_fuzz::as_text(data, size);
  const std::string wav = hesk::shell::wav_from_pcm16(pcm);
  FUZZ_CHECK(wav.size() >= hesk::shell::kWavHeaderBytes);
  const std::uint32_t data_size = u32_at(wav, 40);
  FUZZ_CHECK(wav.substr(0, 4) == "RIFF" && wav.substr(8, 8) == "WAVEfmt " && wav.substr(36, 4) == "data");
  FUZZ_CHECK(u32_at(wav, 4) == wav.size() - 8);
  FUZZ_CHECK(data_size == wav.size() - hesk::shell::kWavHeaderBytes);
  // Whole 16-bit samples only, each the tap's bytes as they were.
  FUZZ_CHECK(data_size % 2 == 0);
  FUZZ_CHECK(pcm.substr(0, data_size) == std::string_view(wav).substr(hesk::shell::kWavHeaderBytes));
  FUZZ_CHECK(pcm.size() - data_size < 2);

  const std::filesystem::path path = folder.path() / "audio" / "recording.wav";
  FUZZ_CHECK(hesk::shell::write_saved_recording(path, wav).has_value());
  FUZZ_CHECK(read_back(path) == wav);
  struct stat file_status {};
  FUZZ_CHECK(stat(path.c_str(), &file_status) == 0 && (file_status.st_mode & 0777) == 0600);
  return 0;
}
