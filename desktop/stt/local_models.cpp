/*
 * Maps model keys to variants, files and labels, and answers from the disk and the stored
 * preferences on each call, with nothing cached. Nemotron questions go through nemotron_variant,
 * which also accepts the legacy key, while describe_local_model takes catalogue keys only. A
 * Nemotron file counts as installed by its length alone; its content is not read here.
 */
#include "desktop/stt/local_models.h"

#include <system_error>

#include <fmt/format.h>

#include "core/paths/app_paths.h"
#include "core/prefs/prefs_file.h"
#include "desktop/stt/whisper_model_info.h"
#include "support/base/result.h"

namespace hesk::stt {

namespace {

constexpr NemotronFile kQ4{kNemotronQ4Key, "Nemotron Streaming 3.5 (Q4)", "nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf",
                           495'831'520};
constexpr NemotronFile kQ8{kNemotronQ8Key, "Nemotron Streaming 3.5 (Q8)", "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf",
                           751'094'240};

// The length of a regular file, links followed; 0 for anything else or an unreadable entry.
std::uint64_t regular_file_size(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) || error) return 0;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

// The reference is to a constant that lives as long as the program, so callers may keep it.
const NemotronFile& nemotron_file(NemotronVariant variant) { return variant == NemotronVariant::Q4 ? kQ4 : kQ8; }

std::string canonical_local_model_key(std::string_view key) {
  if (key == kLegacyNemotronKey) return std::string(kNemotronQ8Key);
  return std::string(key);
}

std::optional<NemotronVariant> nemotron_variant(std::string_view key) {
  if (key == kNemotronQ4Key) return NemotronVariant::Q4;
  if (key == kNemotronQ8Key || key == kLegacyNemotronKey) return NemotronVariant::Q8;
  return std::nullopt;
}

bool is_nemotron_key(std::string_view key) { return nemotron_variant(key).has_value(); }

std::filesystem::path models_dir(const core::FolderProvider& folders) { return core::app_data_dir(folders) / "models"; }

std::filesystem::path nemotron_model_path(const core::FolderProvider& folders, NemotronVariant variant) {
  return models_dir(folders) / std::string(nemotron_file(variant).file_name);
}

bool nemotron_model_installed(const core::FolderProvider& folders, NemotronVariant variant) {
  const std::filesystem::path path = nemotron_model_path(folders, variant);
  std::error_code error;
  // The error_code overloads report a missing or unreadable file through the return value instead
  // of throwing, so it simply counts as not installed.
  if (!std::filesystem::is_regular_file(path, error) || error) return false;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return !error && size == nemotron_file(variant).exact_size;
}

// Needs no canonical_local_model_key first, because nemotron_variant already maps the legacy name
// to Q8.
std::optional<NemotronVariant> selected_nemotron_variant(const core::FolderProvider& folders) {
  return nemotron_variant(core::load_prefs(folders).local_stt_model);
}

bool nemotron_selected(const core::FolderProvider& folders) { return selected_nemotron_variant(folders).has_value(); }

std::string meeting_local_asr_provider(const core::FolderProvider& folders) {
  return std::string(nemotron_selected(folders) ? kOnDeviceNemotronLabel : kOnDeviceWhisperLabel);
}

support::Result<LocalModelFileStatus> describe_local_model(const core::FolderProvider& folders, std::string_view key) {
  if (key == kOriserveKey) {
    LocalWhisperModelInfo info = whisper_model_info(folders);
    return LocalModelFileStatus{info.complete, info.size_bytes};
  }
  // Compared directly rather than through nemotron_variant, which would let "nemotron" in.
  if (key == kNemotronQ4Key || key == kNemotronQ8Key) {
    const NemotronVariant variant = key == kNemotronQ4Key ? NemotronVariant::Q4 : NemotronVariant::Q8;
    // The two values are read separately, so a cut-off file shows as not installed with its real
    // length: 100,000,000 bytes of Q4 gives false and 100,000,000.
    return LocalModelFileStatus{nemotron_model_installed(folders, variant),
                                regular_file_size(nemotron_model_path(folders, variant))};
  }
  return std::unexpected(fmt::format("Unsupported local speech model: {}", key));
}

}  // namespace hesk::stt
