#pragma once
// For the tests of what is said about the whisper model file: a file of any size that the
// engine's reader of legacy whisper files accepts, without writing the weights. The header has a
// tiny geometry, the mel filters are zeros, the vocabulary holds one token, and one tensor's
// payload (a hole, so a large model costs no disk) fills the rest.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace hesk::meeting::testing {

// Too small to hold the records, the file is all zeros, which no reader accepts.
inline void write_whisper_model_stub(const std::filesystem::path& path, std::uint64_t size) {
  { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
  std::filesystem::resize_file(path, size);
  constexpr std::uint64_t kRecordsWithoutName = 48 + 8 + 80 * 201 * 4 + 4 + 4 + 1 + 16;
  if (size < kRecordsWithoutName + 8) return;
  // The name's length puts the payload at a whole number of floats.
  const std::size_t name_length = 1 + (size - kRecordsWithoutName - 1) % 4;
  const std::uint64_t payload = size - kRecordsWithoutName - name_length;
  std::string bytes;
  const auto put = [&bytes](std::int32_t value) { bytes.append(reinterpret_cast<const char*>(&value), 4); };
  put(0x67676d6c);
  for (std::int32_t value : {51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1}) put(value);
  put(80);
  put(201);
  bytes.append(std::size_t{80} * 201 * 4, '\0');
  put(1);
  put(1);
  bytes += "a";
  put(1);
  put(static_cast<std::int32_t>(name_length));
  put(0);  // 32-bit floats
  put(static_cast<std::int32_t>(payload / 4));
  bytes.append(name_length, 'w');
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace hesk::meeting::testing
