#include "core/prefs/prefs_file.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "core/paths/app_paths.h"
#include "support/base/text.h"
#include "support/fs/atomic_write.h"

namespace hesk::core {

namespace {

// Far above any file we write; a larger one is not ours and reads as corrupt.
constexpr std::size_t kMaxPrefsFileBytes = 1024 * 1024;

std::optional<std::string> read_prefs_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kMaxPrefsFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxPrefsFileBytes || !support::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// The atomic writer reports one error for every step. The temporary file holding all of the new
// bytes means only the final rename went wrong.
bool failed_at_rename(const std::filesystem::path& tmp, std::size_t size) {
  std::error_code error;
  return std::filesystem::is_regular_file(tmp, error) && std::filesystem::file_size(tmp, error) == size && !error;
}

}  // namespace

std::filesystem::path prefs_path(const FolderProvider& folders) { return app_data_dir(folders) / "desktop_prefs.json"; }

DesktopPrefs load_prefs(const FolderProvider& folders) {
  auto text = read_prefs_text(prefs_path(folders));
  if (!text) return default_desktop_prefs();
  auto decoded = decode_desktop_prefs(*text);
  DesktopPrefs prefs = decoded ? std::move(*decoded) : default_desktop_prefs();
  prefs.dictation_stt = upgrade_retired_dictation_stt(std::move(prefs.dictation_stt));
  return prefs;
}

support::Result<void> save_prefs(const FolderProvider& folders, const DesktopPrefs& prefs) {
  const std::filesystem::path path = prefs_path(folders);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected("create data dir: " + error.message());

  // Encoding a record of booleans and texts cannot fail, so "serialize prefs" never occurs.
  const std::string bytes = encode_desktop_prefs(prefs);

  if (auto written = support::write_file_atomic(path, bytes); !written) {
    const char* step = failed_at_rename(support::tmp_path_for(path), bytes.size()) ? "rename" : "write";
    return std::unexpected(std::string(step) + " prefs tmp: " + written.error().message());
  }
  return {};
}

}  // namespace hesk::core
