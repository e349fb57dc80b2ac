/*
 * Works out the path for a saved recording in three steps: choose the folder, clean the suggested
 * name, find a name not yet taken. save_to_downloads runs them in that order and passes on the
 * error when no folder is known. The disk is only read; nothing is created or reserved.
 */
#include "desktop/shell/xdg/downloads.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "support/base/text.h"

namespace hesk::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDownloadKey = "XDG_DOWNLOAD_DIR";
constexpr std::string_view kHomePrefix = "$HOME";

// Takes an unsigned char because UTF-8 bytes from 0x80 up would be negative as a signed char and
// count as control characters.
bool reserved(unsigned char c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return c < 0x20 || c == 0x7F;
  }
}

std::optional<fs::path> user_dirs_entry(const fs::path& file, const fs::path& home) {
  // A file that is missing or can't be opened reads as empty text and so gives no entry.
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return user_dirs_download_entry(text.str(), home);
}

}  // namespace

std::optional<fs::path> user_dirs_download_entry(std::string_view file_text, const fs::path& home) {
  std::istringstream in{std::string(file_text)};
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    std::string_view text = support::trim(line);
    if (text.empty() || text.front() == '#' || !text.starts_with(kDownloadKey)) continue;
    text.remove_prefix(kDownloadKey.size());
    text = support::trim(text);
    // Also turns away longer keys that merely begin with the wanted one, such as
    // XDG_DOWNLOAD_DIRS.
    if (!text.starts_with('=')) continue;
    text = support::trim(text.substr(1));
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') continue;
    std::string_view value = text.substr(1, text.size() - 2);
    fs::path folder;
    if (value.starts_with(kHomePrefix)) {
      std::string_view rest = value.substr(kHomePrefix.size());
      // "$HOMEWORK/x" is not below the home folder, so it is skipped. The slashes are stripped
      // next because appending an absolute path would replace home altogether.
      if (!rest.empty() && rest.front() != '/') continue;
      while (rest.starts_with('/')) rest.remove_prefix(1);
      folder = rest.empty() ? home : home / std::string(rest);
    } else if (value.starts_with('/')) {
      folder = std::string(value);
    } else {
      continue;
    }
    // The last entry wins, as a later assignment would in a shell.
    found = folder;
  }
  // Checked after the loop, so a last entry of "$HOME/" gives none even if an earlier line named a
  // real folder.
  if (found && found->lexically_normal() == home.lexically_normal()) return std::nullopt;
  return found;
}

std::optional<fs::path> downloads_folder(const core::FolderProvider& folders, const support::Env& env) {
  std::optional<fs::path> home = folders.profile();
  if (!home || home->empty()) return std::nullopt;
  fs::path config = *home / ".config";
  // A relative value is ignored and ~/.config stays in use.
  if (auto value = env.get_bytes("XDG_CONFIG_HOME"); value && !value->empty() && value->front() == '/') {
    config = *value;
  }
  if (auto entry = user_dirs_entry(config / "user-dirs.dirs", *home)) return entry;
  std::error_code error;
  fs::path fallback = *home / "Downloads";
  if (fs::is_directory(fallback, error)) return fallback;
  return std::nullopt;
}

support::Result<fs::path> download_folder(const core::FolderProvider& folders, const support::Env& env) {
  if (auto downloads = downloads_folder(folders, env)) return *downloads;
  if (auto home = folders.profile(); home && !home->empty()) return *home;
  return std::unexpected(std::string("Downloads folder not found"));
}

std::string download_file_name(std::string_view suggested, bool wav) {
  std::string replaced;
  replaced.reserve(suggested.size());
  for (std::size_t i = 0; i < suggested.size(); ++i) {
    auto c = static_cast<unsigned char>(suggested[i]);
    // U+0080..U+009F, the second block of control characters, is C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < suggested.size()) {
      auto next = static_cast<unsigned char>(suggested[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        replaced += '-';
        // Skips the second byte, so the pair C2 85 becomes one "-" rather than two.
        ++i;
        continue;
      }
    }
    replaced += reserved(c) ? '-' : static_cast<char>(c);
  }
  std::string_view name = support::trim(replaced);
  while (name.starts_with('.')) name.remove_prefix(1);
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return std::string(kDefaultDownloadName);
  std::string out(name);
  // "take.WAV" stays as it is, while "take.mp3" becomes "take.mp3.wav".
  if (wav && !support::to_ascii_lower(out).ends_with(".wav")) out += ".wav";
  return out;
}

fs::path free_download_path(const fs::path& folder, const std::string& file_name) {
  std::error_code error;
  fs::path plain = folder / file_name;
  // symlink_status does not follow links, so a link whose target is gone still counts as taken.
  if (!fs::exists(fs::symlink_status(plain, error))) return plain;
  std::string stem = file_name;
  std::string extension = "wav";
  // Splits at the last dot: "a.b.wav" is followed by "a.b-2.wav". A name without a dot gets "wav",
  // so "notes" is followed by "notes-2.wav".
  if (auto dot = file_name.rfind('.'); dot != std::string::npos) {
    stem = file_name.substr(0, dot);
    extension = file_name.substr(dot + 1);
  }
  if (stem.empty()) stem = "hesk-recording";
  for (int n = kFirstNumberedVariant; n <= kLastNumberedVariant; ++n) {
    fs::path candidate = folder / fmt::format("{}-{}.{}", stem, n, extension);
    if (!fs::exists(fs::symlink_status(candidate, error))) return candidate;
  }
  return folder / fmt::format("{}-copy.{}", stem, extension);
}

support::Result<fs::path> save_to_downloads(const core::FolderProvider& folders, const support::Env& env,
                                            std::string_view suggested) {
  TRY_ASSIGN(fs::path folder, download_folder(folders, env));
  return free_download_path(folder, download_file_name(suggested, true));
}

}  // namespace hesk::shell
