/*
 * Supplies the installation's identifier, stored as text in the application data folder.
 * load_device_id returns the stored text if it passes valid_device_id; otherwise it sets any
 * existing file aside, makes a new UUID from random bytes and tries to store it. Storage errors
 * are ignored, so the caller gets an identifier either way.
 */
#include "core/paths/device_id.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <system_error>

#include "core/paths/app_paths.h"
#include "core/paths/corrupt_file.h"
#include "support/base/text.h"
#include "support/fs/atomic_write.h"

namespace hesk::core {

namespace {

// Anything larger is not an identifier we wrote; treat it as corrupt rather than read it all.
constexpr std::size_t kMaxDeviceIdFileBytes = 64 * 1024;

std::optional<std::string> read_small_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  // One byte over the limit, so that a file of exactly the limit can be told from a larger one.
  bytes.resize(kMaxDeviceIdFileBytes + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Only bad() is tested, because reaching the end of a shorter file sets the fail bit as well.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxDeviceIdFileBytes) return std::nullopt;
  return bytes;
}

void fill_random(std::array<std::uint8_t, 16>& bytes) {
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) return;
  // OpenSSL could not seed itself; the kernel's generator behind random_device is the same
  // cryptographic source.
  std::random_device device;
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
}

}  // namespace

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  // The high four bits become 4 and the low four stay random: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become binary 10, so 0xFF turns into 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
    // valid_device_id expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

// Checks the form only: upper-case digits and other UUID versions pass too.
bool valid_device_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string load_device_id(const FolderProvider& folders) {
  const std::filesystem::path path = app_data_dir(folders) / "device_id";
  auto text = read_small_text_file(path);
  if (text && support::is_valid_utf8(*text)) {
    std::string_view id = support::trim(*text);
    if (valid_device_id(id)) return std::string(id);
  }
  std::error_code missing;
  // Also reached when the file exists but could not be read or is too large. The move must come
  // before the write below, which uses the same path.
  if (std::filesystem::exists(path, missing)) {
    (void)set_corrupt_file_aside(path, "not a device id", support::real_clock()->wall_now());
  }

  std::string id = new_uuid_v4();
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  (void)support::write_file_atomic(path, id);
  return id;
}

}  // namespace hesk::core
