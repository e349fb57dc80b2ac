/*
 * Tells from the file system which whisper and Silero files can be used. Both size checks share
 * one helper that looks at the path itself before its size, and the two folder searches are built
 * on those checks. The whisper state check parses the file's contents instead. A failed file
 * system call is not reported: the file or folder simply counts as having nothing usable.
 */
#include "desktop/meeting/engine/models/model_files.h"

#include <string>
#include <system_error>

#include "speech-engine/families/whisper/legacy/whisper_bin.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

bool is_regular_file_of_at_least(const fs::path& path, std::uint64_t minimum) {
  // Needed first because file_size follows links: without it, a link to a large file would pass.
  if (!is_regular_file_entry(path)) return false;
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  // On failure file_size returns the largest possible value, so without the error test an
  // unreadable size would count as big enough.
  return !error && size >= minimum;
}

}  // namespace

std::array<std::string_view, kWhisperModelCatalog.size()> known_whisper_model_names() {
  std::array<std::string_view, kWhisperModelCatalog.size()> names{};
  for (std::size_t i = 0; i < kWhisperModelCatalog.size(); ++i) names[i] = kWhisperModelCatalog[i].file_name;
  return names;
}

bool is_known_whisper_model(std::string_view file_name) {
  for (const WhisperCatalogModel& model : kWhisperModelCatalog) {
    if (model.file_name == file_name) return true;
  }
  return false;
}

bool is_regular_file_entry(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  return !error && fs::is_regular_file(status);
}

bool is_valid_model_file(const fs::path& path) { return is_regular_file_of_at_least(path, kMinModelFileBytes); }

bool is_valid_vad_file(const fs::path& path) { return is_regular_file_of_at_least(path, kMinVadFileBytes); }

WhisperFileState whisper_model_file_state(const fs::path& path) {
  if (!is_regular_file_entry(path)) return WhisperFileState::absent;
  transcribe::whisper_bin::WhisperBinFile file;
  // The minimum size plays no part here: a file of a few bytes is unusable, not absent.
  const transcribe_status read = transcribe::whisper_bin::read_file(path.c_str(), file);
  return read == TRANSCRIBE_OK ? WhisperFileState::usable : WhisperFileState::unusable;
}

std::optional<fs::path> find_whisper_model_in_dir(const fs::path& folder) {
  for (const WhisperCatalogModel& model : kWhisperModelCatalog) {
    fs::path candidate = folder / std::string(model.file_name);
    if (is_valid_model_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_silero_in_dir(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::optional<fs::path> best;
  // A listing that fails midway ends the search, and the best file found so far is still returned.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    // The prefix and suffix are ASCII, so matching the raw bytes matches the leniently decoded name.
    const std::string name = path.filename().native();
    if (!name.starts_with("ggml-silero") || !name.ends_with(".bin")) continue;
    if (!is_valid_vad_file(path)) continue;
    // With "ggml-silero-v5.bin" and "ggml-silero-v6.bin" present, the second wins in whichever
    // order the folder lists them.
    if (!best || best->filename().native() < name) best = path;
  }
  return best;
}

}  // namespace hesk::meeting
