#pragma once
// The three speech models that can run on the device for dictation: the Hinglish whisper model
// and two quantisations of the Nemotron streaming model. Keys, display names, files and sizes,
// and the small questions the program asks about them.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "support/base/result.h"

namespace hesk::stt {

inline constexpr std::string_view kOriserveKey = "oriserve";
inline constexpr std::string_view kNemotronQ4Key = "nemotron-q4";
inline constexpr std::string_view kNemotronQ8Key = "nemotron-q8";
// The older name of Q8, still found in stored preferences.
inline constexpr std::string_view kLegacyNemotronKey = "nemotron";

struct CatalogEntry {
  std::string_view key;
  std::string_view name;
  std::string_view size_hint;
};

// In the order every listing uses.
inline constexpr std::array<CatalogEntry, 3> kLocalModelCatalog{{
    {kOriserveKey, "Oriserve Hinglish", "~148 MB"},
    {kNemotronQ4Key, "Nemotron Streaming 3.5 (Q4)", "~496 MB"},
    {kNemotronQ8Key, "Nemotron Streaming 3.5 (Q8)", "~751 MB"},
}};

enum class NemotronVariant : std::uint8_t { Q4, Q8 };

struct NemotronFile {
  std::string_view key;
  std::string_view display_name;
  std::string_view file_name;
  // A file of exactly this length is the model; any other length is not installed.
  std::uint64_t exact_size;
};

const NemotronFile& nemotron_file(NemotronVariant variant);

// "nemotron" becomes "nemotron-q8"; every other text comes back as it is.
std::string canonical_local_model_key(std::string_view key);

// "nemotron-q4" gives Q4, "nemotron" and "nemotron-q8" give Q8, anything else none.
std::optional<NemotronVariant> nemotron_variant(std::string_view key);
// Whether the whole key, compared exactly, names a Nemotron variant.
bool is_nemotron_key(std::string_view key);

// The models folder, and a Nemotron variant's file in it.
std::filesystem::path models_dir(const core::FolderProvider& folders);
std::filesystem::path nemotron_model_path(const core::FolderProvider& folders, NemotronVariant variant);

// A regular file (links followed) of exactly the variant's size. A ".part" download beside it
// never counts.
bool nemotron_model_installed(const core::FolderProvider& folders, NemotronVariant variant);

// The variant the stored local model names, whatever the dictation route is.
std::optional<NemotronVariant> selected_nemotron_variant(const core::FolderProvider& folders);
bool nemotron_selected(const core::FolderProvider& folders);

inline constexpr std::string_view kOnDeviceNemotronLabel = "on-device/nemotron";
inline constexpr std::string_view kOnDeviceWhisperLabel = "on-device/whisper";

// The on-device engine meetings use: "on-device/nemotron" when the stored local model names a
// Nemotron variant, else "on-device/whisper".
std::string meeting_local_asr_provider(const core::FolderProvider& folders);

struct LocalModelFileStatus {
  bool installed = false;
  std::uint64_t size_bytes = 0;  // the file's current length, 0 when unreadable

  bool operator==(const LocalModelFileStatus&) const = default;
};

// The model file behind a catalogue key (not canonicalised: "nemotron" is refused too), or
// "Unsupported local speech model: {key}".
support::Result<LocalModelFileStatus> describe_local_model(const core::FolderProvider& folders, std::string_view key);

}  // namespace hesk::stt
