#pragma once
// For the library tests: a private app-data folder with a meetings folder in it, meeting files
// written into it, and WAV files built chunk by chunk.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/model/meeting_paths.h"

namespace hesk::meeting::testing {

class MeetingLibraryFolder {
 public:
  MeetingLibraryFolder() {
    folders_.local_app_data_folder = root_.path();
    std::filesystem::create_directories(meetings());
  }

  const core::FixedFolderProvider& folders() const { return folders_; }
  std::filesystem::path meetings() const { return meetings_dir(folders_); }
  std::filesystem::path meeting(std::string_view id) const { return meetings() / std::string(id); }
  const core::testing::TempFolder& root() const { return root_; }

  std::filesystem::path make_meeting(std::string_view id) const {
    std::filesystem::create_directories(meeting(id));
    return meeting(id);
  }

  // Writes `bytes` to the meeting's file `name`, creating the meeting folder.
  std::filesystem::path write(std::string_view id, std::string_view name, std::string_view bytes) const {
    return root_.write(std::filesystem::relative(meeting(id), root_.path()) / std::string(name), bytes);
  }

  // Sets a folder's last-write time `age` before a fixed instant, so the newest is known.
  void set_age(std::string_view id, std::chrono::seconds age) const {
    const auto base = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(meeting(id), base - age);
  }

 private:
  core::testing::TempFolder root_;
  core::FixedFolderProvider folders_;
};

inline void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

inline void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A chunk with a stated size that may differ from its body, and the pad byte of an odd body.
inline std::string wav_chunk(std::string_view id, std::string_view body, std::optional<std::uint32_t> stated = {}) {
  std::string out(id);
  put_u32(out, stated.value_or(static_cast<std::uint32_t>(body.size())));
  out += body;
  if (body.size() % 2 != 0) out.push_back('\0');
  return out;
}

inline std::string fmt_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  std::string body;
  put_u16(body, 1);  // PCM
  put_u16(body, channels);
  put_u32(body, rate);
  put_u32(body, rate * channels * (bits / 8));
  put_u16(body, static_cast<std::uint16_t>(channels * (bits / 8)));
  put_u16(body, bits);
  return body;
}

inline std::string riff_wave(const std::vector<std::string>& chunks) {
  std::string body = "WAVE";
  for (const std::string& chunk : chunks) body += chunk;
  std::string out = "RIFF";
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

// A plain PCM file with `data_bytes` of silence.
inline std::string pcm_wav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::size_t data_bytes) {
  return riff_wave(
      {wav_chunk("fmt ", fmt_body(channels, rate, bits)), wav_chunk("data", std::string(data_bytes, '\0'))});
}

}  // namespace hesk::meeting::testing
