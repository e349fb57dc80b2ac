#include "core/prefs/prefs_file.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "core/paths/app_paths.h"
#include "core/paths/corrupt_file.h"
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

}  // namespace

std::filesystem::path prefs_path(const FolderProvider& folders) { return app_data_dir(folders) / "desktop_prefs.json"; }

DesktopPrefs load_prefs(const FolderProvider& folders) {
  const std::filesystem::path path = prefs_path(folders);
  auto text = read_prefs_text(path);
  std::optional<DesktopPrefs> read;
  std::string why = "too large, unreadable or not UTF-8";
  if (text) {
    auto decoded = decode_desktop_prefs(*text);
    if (decoded) {
      read = std::move(*decoded);
    } else {
      why = decoded.error().text();
    }
  }
  if (!read) {
    // The user's choices (diagnostics turned off among them) are in there: the file is kept
    // for them rather than written over with defaults at the next save. Anything but a file
    // (a folder in its place) is not ours to move; the next save then fails and says so.
    std::error_code not_file;
    if (std::filesystem::is_regular_file(path, not_file)) {
      (void)set_corrupt_file_aside(path, why, support::real_clock()->wall_now());
    }
    return default_desktop_prefs();
  }
  DesktopPrefs prefs = std::move(*read);
  prefs.dictation_stt = upgrade_retired_dictation_stt(std::move(prefs.dictation_stt));
  return prefs;
}

namespace {

constexpr std::string_view kCreateStep = "create data dir: ";
constexpr std::string_view kWriteStep = "write prefs tmp: ";
constexpr std::string_view kRenameStep = "rename prefs tmp: ";

}  // namespace

std::string prefs_not_saved_sentence(std::string_view save_error) {
  std::string_view reason = save_error;
  for (std::string_view step : {kCreateStep, kWriteStep, kRenameStep}) {
    if (reason.starts_with(step)) reason.remove_prefix(step.size());
  }
  return "Your preferences could not be saved: " + std::string(reason) + ".";
}

support::Result<void> save_prefs(const FolderProvider& folders, const DesktopPrefs& prefs) {
  const std::filesystem::path path = prefs_path(folders);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(std::string(kCreateStep) + error.message());

  // Encoding a record of booleans and texts cannot fail, so "serialize prefs" never occurs.
  const std::string bytes = encode_desktop_prefs(prefs);

  support::AtomicWriteStep failed_step{};
  if (auto written = support::write_file_atomic(path, bytes, &failed_step); !written) {
    const std::string_view step = failed_step == support::AtomicWriteStep::rename ? kRenameStep : kWriteStep;
    return std::unexpected(std::string(step) + written.error().message());
  }
  return {};
}

}  // namespace hesk::core
